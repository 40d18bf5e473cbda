#pragma once
// What every loopback fake shares: an HTTP server on 127.0.0.1 running on a thread of its own,
// and the command line of the runnable fakes.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace tarnel::testing {

class LoopbackServer {
 public:
  // `routes` installs the handlers before the server starts; port 0 picks a free one.
  LoopbackServer(int port, const std::string& name,
                 const std::function<void(httplib::Server&)>& routes);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Stops listening and waits for the handlers, so release anything they wait on first.
  void stop();
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> listenEnded_{false};
};

// main() of a runnable fake: `<name> [--port N]`; prints the port as the first line of
// standard output, serves the control API, and runs until SIGINT or SIGTERM.
int parseFakeServerPort(int argc, char** argv, const std::string& name);  // -1: bad usage
// Before the server starts, so that its threads inherit the blocked signals.
void blockStopSignals();
void announcePortAndWaitForSignal(int port);

template <class Fake>
int runFakeServer(int argc, char** argv, const std::string& name) {
  const int port = parseFakeServerPort(argc, argv, name);
  if (port < 0) return 2;
  blockStopSignals();
  Fake fake(port);
  fake.enableControlApi();
  announcePortAndWaitForSignal(fake.port());
  return 0;
}

}  // namespace tarnel::testing
