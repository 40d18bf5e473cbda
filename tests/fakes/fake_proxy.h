#pragma once
// A loopback stand-in for the page-fetching proxy: GET /get?url=<address> answers
// {"contents": <html>} for the pages it was given, {"contents": null} for any other address,
// or a scripted raw answer (any status and body, held until released, or very large).
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/fakes/fake_server.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tarnel::testing {

struct ProxyAnswer {
  int status = 200;
  std::string body;              // sent as is
  bool hold = false;             // no answer until release() (or the server stops)
  std::size_t repeatBodyTo = 0;  // when set, the body is repeated up to this many bytes

  // The proxy's usual answer for a page.
  static ProxyAnswer page(const std::string& html);
  // Control API form: {html} or {status, body, hold, repeatBodyTo}.
  static ProxyAnswer fromJson(const nlohmann::json& entry);
};

class FakeProxy {
 public:
  explicit FakeProxy(int port = 0);
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  int port() const { return server_->port(); }
  std::string url() const { return server_->url(); }

  // The answer for one page address, as the proxy receives it (decoded).
  void setPage(const std::string& address, ProxyAnswer answer);
  void release();
  void reset();
  // Each request's raw target ("/get?url=...") as sent.
  std::vector<std::string> requests() const;

  // Serves the control API as well: POST /__page {url, html | status, body, hold,
  // repeatBodyTo}, GET /__requests, POST /__release, POST /__reset.
  void enableControlApi();

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  bool controlApi_ = false;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t releases_ = 0;
  bool stopping_ = false;
  std::map<std::string, ProxyAnswer> pages_;
  std::vector<std::string> requests_;
  std::unique_ptr<LoopbackServer> server_;  // last: its handlers use everything above
};

}  // namespace tarnel::testing
