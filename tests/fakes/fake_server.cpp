/*
 * Runs an HTTP server on a background thread and gives the runnable fakes their command line and
 * signal handling. The constructor installs the routes and binds the port before the thread
 * starts, so the port is known once it returns. A runnable fake blocks the stop signals first,
 * then builds its server, and finally waits for a signal.
 */
#include "tests/fakes/fake_server.h"

#include <httplib.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace tarnel::testing {

LoopbackServer::LoopbackServer(int port, const std::string& name,
                               const std::function<void(httplib::Server&)>& routes)
    : server_(std::make_unique<httplib::Server>()) {
  // One request per connection, so that stopping never waits on an idle keep-alive.
  server_->set_keep_alive_max_count(1);
  routes(*server_);
  port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                    : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  // Thrown before the thread exists, so a failed bind leaves nothing to join.
  if (port_ <= 0) throw std::runtime_error(name + ": cannot listen on 127.0.0.1");
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    // Lets stop() leave its polling loop when listening ended before it saw the server running.
    listenEnded_ = true;
  });
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop() {
  // Makes a second call harmless: an owner may stop the server early and the destructor calls this
  // again.
  if (!thread_.joinable()) return;
  // stop() only works once the listen loop runs.
  while (!server_->is_running() && !listenEnded_)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  thread_.join();
}

std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int parseFakeServerPort(int argc, char** argv, const std::string& name) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: " << name << " [--port N]\n";
      return -1;
    }
  }
  return port;
}

namespace {
sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}
}  // namespace

void blockStopSignals() {
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void announcePortAndWaitForSignal(int port) {
  // std::endl flushes, so a parent reading through a pipe gets the port at once.
  std::cout << port << std::endl;
  const sigset_t signals = stopSignals();
  int received = 0;
  sigwait(&signals, &received);
}

}  // namespace tarnel::testing
