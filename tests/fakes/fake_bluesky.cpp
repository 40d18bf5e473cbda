#include "tests/fakes/fake_bluesky.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

namespace tarnel::testing {

using json = nlohmann::ordered_json;

namespace {

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string repeatTo(const std::string& pattern, std::size_t size) {
  const std::string unit = pattern.empty() ? std::string(" ") : pattern;
  std::string out;
  out.reserve(size);
  while (out.size() < size) out += unit.substr(0, size - out.size());
  return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (lowerCase(key) == lowerCase(name)) return value;
  return std::nullopt;
}

json RecordedRequest::toJson() const {
  json headerObject = json::object();
  for (const auto& [key, value] : headers) headerObject[lowerCase(key)] = value;
  return {{"method", method},
          {"path", path},
          {"query", query},
          {"headers", headerObject},
          {"body", body}};
}

ScriptedResponse ScriptedResponse::withJson(int status, const nlohmann::ordered_json& body) {
  ScriptedResponse response;
  response.status = status;
  response.body = body.dump();
  return response;
}

ScriptedResponse ScriptedResponse::fromJson(const nlohmann::ordered_json& entry) {
  if (!entry.is_object()) throw std::invalid_argument("a script entry must be an object");
  ScriptedResponse response;
  response.status = entry.value("status", 200);
  if (entry.contains("text")) {
    response.body = entry["text"].get<std::string>();
    response.contentType = "text/plain";
  } else if (entry.contains("body")) {
    response.body = entry["body"].dump();
  }
  response.contentType = entry.value("contentType", response.contentType);
  const json headers = entry.value("headers", json::object());
  for (const auto& [name, value] : headers.items())
    response.headers.emplace_back(name, value.get<std::string>());
  response.delayMs = entry.value("delayMs", 0);
  response.hold = entry.value("hold", false);
  response.stallAfterHead = entry.value("stallAfterHead", false);
  response.repeatBodyTo = entry.value("repeatBodyTo", std::size_t{0});
  response.repeat = entry.value("repeat", false);
  return response;
}

json FakeBluesky::session(const std::string& handle, const std::string& did,
                          const std::string& accessJwt, const std::string& refreshJwt) {
  return {{"did", did},
          {"handle", handle},
          {"email", handle + "@example.test"},
          {"accessJwt", accessJwt},
          {"refreshJwt", refreshJwt},
          {"active", true}};
}

FakeBluesky::FakeBluesky(int port) {
  server_ = std::make_unique<LoopbackServer>(port, "fake Bluesky", [this](httplib::Server& server) {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      handle(request, response);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    server.Patch(".*", handler);
  });
}

FakeBluesky::~FakeBluesky() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  server_->stop();
}

std::string FakeBluesky::normalPath(const std::string& path) {
  return path.starts_with("/") ? path : "/xrpc/" + path;
}

void FakeBluesky::script(const std::string& path, ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  scripts_[normalPath(path)].push_back(std::move(response));
}

void FakeBluesky::scriptJson(const std::string& path, int status, const json& body) {
  script(path, ScriptedResponse::withJson(status, body));
}

void FakeBluesky::release() {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  wake_.notify_all();
}

void FakeBluesky::reset() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
  requests_.clear();
}

std::vector<RecordedRequest> FakeBluesky::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeBluesky::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void FakeBluesky::enableControlApi() { controlApi_ = true; }

bool FakeBluesky::waitFor(const ScriptedResponse& scripted, std::uint64_t releasesSeen) {
  std::unique_lock lock(mutex_);
  if (scripted.delayMs > 0)
    wake_.wait_for(lock, std::chrono::milliseconds(scripted.delayMs), [&] { return stopping_; });
  if (scripted.hold) wake_.wait(lock, [&] { return stopping_ || releases_ != releasesSeen; });
  return !stopping_;
}

void FakeBluesky::handle(const httplib::Request& request, httplib::Response& response) {
  if (controlApi_ && request.path.starts_with("/__")) {
    try {
      if (request.path == "/__script" && request.method == "POST") {
        const json body = json::parse(request.body);
        for (const auto& entry : body.is_array() ? body : json::array({body}))
          script(entry.at("path").get<std::string>(), ScriptedResponse::fromJson(entry));
      } else if (request.path == "/__requests" && request.method == "GET") {
        json list = json::array();
        for (const auto& recorded : requests()) list.push_back(recorded.toJson());
        response.set_content(list.dump(), "application/json");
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

  RecordedRequest recorded{request.method, request.path, "", {}, request.body};
  if (const auto mark = request.target.find('?'); mark != std::string::npos)
    recorded.query = request.target.substr(mark + 1);
  for (const auto& [name, value] : request.headers) {
    // httplib adds the socket's addresses as pseudo-headers; they were never sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT")
      continue;
    recorded.headers.emplace_back(name, value);
  }

  std::optional<ScriptedResponse> scripted;
  std::uint64_t releasesSeen = 0;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
    releasesSeen = releases_;
    auto& queue = scripts_[request.path];
    if (!queue.empty()) {
      scripted = queue.front();
      if (!scripted->repeat) queue.pop_front();
    }
  }
  wake_.notify_all();
  if (!scripted) {
    scripted = ScriptedResponse::withJson(
        501, {{"error", "NotScripted"}, {"message", "No scripted answer for " + request.path}});
  }
  if (!waitFor(*scripted, releasesSeen)) {
    response.status = 503;
    return;
  }
  answer(*scripted, response);
}

void FakeBluesky::answer(const ScriptedResponse& scripted, httplib::Response& response) {
  response.status = scripted.status;
  for (const auto& [name, value] : scripted.headers) response.set_header(name, value);
  const std::string body =
      scripted.repeatBodyTo ? repeatTo(scripted.body, scripted.repeatBodyTo) : scripted.body;
  if (!scripted.stallAfterHead) {
    response.set_content(body, scripted.contentType);
    return;
  }
  const std::string full = body.size() < 2 ? repeatTo(body, 2) : body;
  std::uint64_t releasesSeen = 0;
  {
    std::lock_guard lock(mutex_);
    releasesSeen = releases_;
  }
  response.set_content_provider(
      full.size(), scripted.contentType,
      [this, full, releasesSeen](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(full.data(), 1);
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || releases_ != releasesSeen; });
        if (stopping_) return false;
        return sink.write(full.data() + offset, full.size() - offset);
      });
}

}  // namespace tarnel::testing
