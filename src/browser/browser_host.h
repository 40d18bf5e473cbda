#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "core/app/config.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tarnel {

class Core;
class EventStream;

// The interface and the bridge over loopback HTTP, for tests and development: the embedded
// files, POST /bridge (page to core) and GET /events (core to page, Server-Sent Events).
// Every request must name the loopback address as its Host and carry the token: as ?token=
// on the first page load (exchanged for a cookie), as that cookie, or as X-Tarnel-Token.
class BrowserHost {
 public:
  static constexpr std::size_t kMaxBridgeBody = 8 * 1024 * 1024;

  BrowserHost(CoreConfig config, std::string token);
  ~BrowserHost();
  BrowserHost(const BrowserHost&) = delete;
  BrowserHost& operator=(const BrowserHost&) = delete;

  // Listens on 127.0.0.1 (port 0: any free port) and returns the port; throws Error.
  int bind(int port);
  // Serves until stop(); call after bind().
  void run();
  // Ends run() and every open event stream; callable from any thread.
  void stop();

  int port() const { return port_; }
  // The address a browser opens first: http://127.0.0.1:PORT/?token=TOKEN
  std::string url() const;
  // The name of the cookie that carries the token; it names the port, because cookies are
  // shared by every port of a host.
  std::string cookieName() const;

 private:
  bool allowed(const httplib::Request& request, httplib::Response& response) const;
  bool tokenMatches(const std::string& candidate) const;
  void serveAsset(const httplib::Request& request, httplib::Response& response) const;
  void serveEvents(const httplib::Request& request, httplib::Response& response);

  std::string token_;
  int port_ = 0;
  std::atomic<bool> running_ = false;
  std::atomic<bool> stopping_ = false;
  std::unique_ptr<EventStream> events_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<Core> core_;
};

// A fresh random token (64 hex digits).
std::string randomToken();

}  // namespace tarnel
