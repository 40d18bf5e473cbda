#include "src/browser/browser_host.h"

#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string_view>
#include <thread>

#include "core/app/core.h"
#include "core/runtime/error.h"
#include "src/assets/assets.h"
#include "src/browser/event_stream.h"

namespace tarnel {

namespace {

constexpr auto kKeepAliveInterval = std::chrono::seconds(15);
constexpr int kServerThreads = 16;
constexpr std::string_view kKeepAlive = ": keep-alive\n\n";

// The value of one cookie from a Cookie header ("a=1; b=2").
std::string cookieValue(const std::string& header, const std::string& name) {
  std::size_t start = 0;
  while (start < header.size()) {
    auto end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    auto pair = std::string_view(header).substr(start, end - start);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
        pair[name.size()] == '=')
      return std::string(pair.substr(name.size() + 1));
    start = end + 1;
  }
  return {};
}

void forbid(httplib::Response& response) {
  response.status = 403;
  response.set_content("Forbidden", "text/plain");
}

}  // namespace

std::string randomToken() {
  if (sodium_init() < 0) throw Error("Random source unavailable");
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

BrowserHost::BrowserHost(CoreConfig config, std::string token)
    : token_(std::move(token)),
      events_(std::make_unique<EventStream>()),
      server_(std::make_unique<httplib::Server>()) {
  if (token_.empty()) throw Error("The access token must not be empty");
  // Every open event stream holds a server thread.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server_->set_payload_max_length(kMaxBridgeBody);
  // An idle connection holds its thread this long, and stop() waits for every thread.
  server_->set_keep_alive_timeout(1);
  server_->set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        return allowed(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                          : httplib::Server::HandlerResponse::Handled;
      });
  server_->Post("/bridge", [this](const httplib::Request& request, httplib::Response& response) {
    if (request.body.empty()) {
      response.status = 400;
      response.set_content("Empty message", "text/plain");
      return;
    }
    core_->post(request.body);
    response.status = 204;
  });
  server_->Get("/events", [this](const httplib::Request& request, httplib::Response& response) {
    serveEvents(request, response);
  });
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    serveAsset(request, response);
  });
  core_ = std::make_unique<Core>(std::move(config), [events = events_.get()](std::string message) {
    events->push(std::move(message));
  });
}

BrowserHost::~BrowserHost() {
  stop();
  // The core goes first: it may still be sending while it shuts down.
  core_.reset();
}

int BrowserHost::bind(int port) {
  const int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                              : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) throw Error("Cannot listen on 127.0.0.1:" + std::to_string(port));
  port_ = bound;
  return port_;
}

void BrowserHost::run() {
  running_ = true;
  if (!stopping_) server_->listen_after_bind();
  running_ = false;
}

void BrowserHost::stop() {
  stopping_ = true;
  // Streams first: the server waits for its threads, and a stream holds one.
  events_->close();
  // The server ignores a stop that comes before it listens, so a run() under way is let
  // start first.
  while (running_ && !server_->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
}

std::string BrowserHost::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

std::string BrowserHost::cookieName() const { return "tarnel_token_" + std::to_string(port_); }

bool BrowserHost::tokenMatches(const std::string& candidate) const {
  return candidate.size() == token_.size() &&
         sodium_memcmp(candidate.data(), token_.data(), token_.size()) == 0;
}

bool BrowserHost::allowed(const httplib::Request& request, httplib::Response& response) const {
  // A page from another site that rebinds its name to 127.0.0.1 still sends its own name.
  const auto host = request.get_header_value("Host");
  const auto port = ":" + std::to_string(port_);
  if (host != "127.0.0.1" + port && host != "localhost" + port) {
    forbid(response);
    return false;
  }
  if (request.method == "GET" && request.has_param("token")) {
    if (!tokenMatches(request.get_param_value("token"))) {
      forbid(response);
      return false;
    }
    // Keep the token out of the address bar and history: a cookie carries it from now on.
    response.set_header("Set-Cookie",
                        cookieName() + "=" + token_ + "; HttpOnly; SameSite=Strict; Path=/");
    response.set_header("Cache-Control", "no-store");
    response.set_redirect(request.path, 303);
    return false;
  }
  if (tokenMatches(request.get_header_value("X-Tarnel-Token")) ||
      tokenMatches(cookieValue(request.get_header_value("Cookie"), cookieName())))
    return true;
  forbid(response);
  return false;
}

void BrowserHost::serveAsset(const httplib::Request& request, httplib::Response& response) const {
  const auto* asset = assets::find(request.path);
  if (!asset) {
    response.status = 404;
    response.set_content("Not found", "text/plain");
    return;
  }
  response.set_header("Content-Security-Policy",
                      std::string(assets::kBrowserContentSecurityPolicy));
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Cache-Control", "no-cache");
  response.set_content(assets::decompress(*asset), std::string(asset->mediaType));
}

void BrowserHost::serveEvents(const httplib::Request& request, httplib::Response& response) {
  // A page whose stream another page took over reconnects with the id it was given; 204 tells
  // its EventSource to stop, so two pages do not take the stream from each other in turn.
  const auto lastId = request.get_header_value("Last-Event-ID");
  if (!lastId.empty() && std::all_of(lastId.begin(), lastId.end(), ::isdigit) &&
      lastId.size() < 20 && events_->superseded(std::stoull(lastId))) {
    response.status = 204;
    return;
  }
  const auto id = events_->connect();
  response.set_header("Cache-Control", "no-store");
  response.set_chunked_content_provider(
      "text/event-stream",
      [this, id, opened = false](std::size_t, httplib::DataSink& sink) mutable {
        if (!opened) {
          // Sent at once, so the page learns that its stream is open and which one it is; a
          // dropped stream is taken up again after a second.
          opened = true;
          const auto open = "retry: 1000\nid: " + std::to_string(id) + "\n\n";
          return sink.write(open.data(), open.size());
        }
        std::string message;
        switch (events_->next(id, kKeepAliveInterval, message)) {
          case EventStream::Next::Ended:
            sink.done();
            return true;
          case EventStream::Next::KeepAlive:
            return sink.write(kKeepAlive.data(), kKeepAlive.size());
          case EventStream::Next::Message: {
            const auto event = formatEvent(message);
            if (sink.write(event.data(), event.size())) return true;
            events_->putBack(id, std::move(message));
            return false;
          }
        }
        return false;
      });
}

}  // namespace tarnel
