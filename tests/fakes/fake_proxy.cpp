/*
 * Answers page requests from a table of scripted answers, which a test fills directly or over HTTP
 * through the control paths. Handlers run on the server's own threads, so mutex_ guards the table,
 * the request log, the release counter and both flags. handle() copies what it needs under the
 * lock and builds the response after letting it go. A held answer waits on wake_ until release()
 * or the destructor wakes it.
 */
#include "tests/fakes/fake_proxy.h"

#include <httplib.h>

namespace tarnel::testing {

using json = nlohmann::json;

ProxyAnswer ProxyAnswer::page(const std::string& html) {
  return ProxyAnswer{200, json{{"contents", html}, {"status", {{"http_code", 200}}}}.dump()};
}

ProxyAnswer ProxyAnswer::fromJson(const json& entry) {
  // An "html" field wins: status, body, hold and repeatBodyTo in the same entry are then ignored.
  if (entry.contains("html")) return page(entry.at("html").get<std::string>());
  ProxyAnswer answer;
  answer.status = entry.value("status", 200);
  answer.body = entry.value("body", std::string());
  answer.hold = entry.value("hold", false);
  answer.repeatBodyTo = entry.value("repeatBodyTo", std::size_t{0});
  return answer;
}

FakeProxy::FakeProxy(int port)
    : server_(std::make_unique<LoopbackServer>(port, "fake proxy", [this](httplib::Server& s) {
        s.Get(".*", [this](const auto& req, auto& res) { handle(req, res); });
        s.Post(".*", [this](const auto& req, auto& res) { handle(req, res); });
      })) {}

FakeProxy::~FakeProxy() {
  {
    // The flag must be set and the waiters woken before stop(), which waits for running handlers:
    // one still held would block it for good.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  server_->stop();
}

void FakeProxy::setPage(const std::string& address, ProxyAnswer answer) {
  std::lock_guard lock(mutex_);
  pages_[address] = std::move(answer);
}

void FakeProxy::release() {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  wake_.notify_all();
}

void FakeProxy::reset() {
  // releases_ stays as it is, and a request already held keeps waiting with the answer it copied
  // earlier.
  std::lock_guard lock(mutex_);
  pages_.clear();
  requests_.clear();
}

std::vector<std::string> FakeProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeProxy::enableControlApi() {
  std::lock_guard lock(mutex_);
  controlApi_ = true;
}

void FakeProxy::handle(const httplib::Request& request, httplib::Response& response) {
  bool control = false;
  {
    std::lock_guard lock(mutex_);
    // The lock ends with this block because setPage(), requests(), release() and reset() take the
    // same non-recursive mutex.
    control = controlApi_ && request.path.starts_with("/__");
  }
  if (control) {
    try {
      if (request.path == "/__page" && request.method == "POST") {
        const json entry = json::parse(request.body);
        setPage(entry.at("url").get<std::string>(), ProxyAnswer::fromJson(entry));
      } else if (request.path == "/__requests" && request.method == "GET") {
        response.set_content(json(requests()).dump(), "application/json");
        return;
      } else if (request.path == "/__release" && request.method == "POST") {
        release();
      } else if (request.path == "/__reset" && request.method == "POST") {
        reset();
      } else {
        response.status = 404;
        return;
      }
      response.set_content("{}", "application/json");
    } catch (const std::exception& e) {
      response.status = 400;
      response.set_content(json{{"error", e.what()}}.dump(), "application/json");
    }
    return;
  }
  if (request.path != "/get") {
    response.status = 404;
    return;
  }
  // An address without a page still gets HTTP 200; the 404 is only inside the JSON.
  ProxyAnswer answer{200, json{{"contents", nullptr}, {"status", {{"http_code", 404}}}}.dump()};
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request.target);
    // Read under the lock that logs the request, so a test that sees the request in requests() and
    // then calls release() frees it even before the wait begins: seen is 0, releases_ becomes 1,
    // and the wait ends at once.
    seen = releases_;
    if (auto it = pages_.find(request.get_param_value("url")); it != pages_.end())
      answer = it->second;
  }
  if (answer.hold) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return stopping_ || releases_ != seen; });
    if (stopping_) {
      response.status = 503;
      return;
    }
  }
  std::string body = answer.body;
  // Whole copies are appended, so 3 bytes with a target of 10 end as 12. An empty body would never
  // grow, hence the check.
  if (answer.repeatBodyTo && !body.empty())
    while (body.size() < answer.repeatBodyTo) body += answer.body;
  response.status = answer.status;
  response.set_content(body, "application/json");
}

}  // namespace tarnel::testing
