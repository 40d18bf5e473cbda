/*
 * Sends JSON calls over a shared HTTP client and turns each answer into parsed data or an
 * exception. The verb methods funnel into one coroutine, which builds the request, fetches it, may
 * wait out a rate limit, and hands the last answer to handleResponse to judge. The token is the
 * state the calls share: it is read when the headers are built and dropped on a 401, so later
 * calls go without it until setAuthToken is called again.
 */
#include "core/bluesky/xrpc_client.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tarnel {

namespace {

// Whatever the status: an empty or non-JSON body reads as null.
Json parseBody(const std::string& body) {
  Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  return parsed.is_discarded() ? Json(nullptr) : parsed;
}

}  // namespace

XrpcClient::XrpcClient(HttpClient& http, std::string baseUrl)
    : http_(http), baseUrl_(std::move(baseUrl)) {
  while (baseUrl_.ends_with("/")) baseUrl_.pop_back();
}

void XrpcClient::setAuthToken(std::optional<std::string> token) { authToken_ = std::move(token); }

Task<Json> XrpcClient::get(const std::string& path, XrpcOptions options) {
  return request(path, "GET", nullptr, options);
}

Task<Json> XrpcClient::post(const std::string& path, Json body, XrpcOptions options) {
  return request(path, "POST", std::move(body), options);
}

Task<Json> XrpcClient::put(const std::string& path, Json body, XrpcOptions options) {
  return request(path, "PUT", std::move(body), options);
}

Task<Json> XrpcClient::del(const std::string& path, XrpcOptions options) {
  return request(path, "DELETE", nullptr, options);
}

std::string XrpcClient::urlFor(const std::string& path) const {
  return path.starts_with("http") ? path : baseUrl_ + "/xrpc/" + path;
}

HttpHeaders XrpcClient::buildHeaders(const XrpcOptions&) const {
  HttpHeaders headers{{"Content-Type", "application/json"}};
  if (authToken_ && !authToken_->empty())
    headers.emplace_back("Authorization", "Bearer " + *authToken_);
  return headers;
}

// Takes its strings by value because the verb methods return the task without awaiting it, when
// references to their own arguments may no longer hold.
Task<Json> XrpcClient::request(std::string path, std::string method, Json body,
                               XrpcOptions options) {
  const milliseconds limit = options.timeout.value_or(defaultTimeout);
  HttpRequest httpRequest;
  httpRequest.method = method;
  httpRequest.url = urlFor(path);
  // Headers are built once, before the first suspension, so the repeat after a rate limit carries
  // the same token even if it was changed during the wait.
  httpRequest.headers = buildHeaders(options);
  httpRequest.timeout = limit;
  httpRequest.maxBodyBytes = maxBodyBytes;
  if ((method == "POST" || method == "PUT") && !body.is_null()) httpRequest.body = body.dump();

  HttpResponse response;
  // The flag turns true after the first pass, so the second answer is final whatever its status.
  // Each pass has the full time limit: with the default, 60 s, a 10 s wait and 60 s more are
  // possible.
  for (bool waited = false;; waited = true) {
    try {
      response = co_await http_.fetch(httpRequest);
    } catch (const HttpTimeout&) {
      throw Error("Request timeout after " + std::to_string(limit.count()) + "ms");
    } catch (const HttpBodyTooLarge&) {
      throw Error("Response too large: the service sent more than 16 MiB");
    }
    if (response.status != 429 || waited) break;
    const auto wait = rateLimitWait(response);
    if (!wait || *wait > kLongestRateLimitWait) break;
    co_await http_.clock().sleep(*wait);
  }
  co_return handleResponse(response).data;
}

std::optional<milliseconds> XrpcClient::rateLimitWait(const HttpResponse& response) const {
  const auto reset = response.header("ratelimit-reset");
  if (!reset || reset->empty() || reset->size() > 18) return std::nullopt;
  std::int64_t seconds = 0;
  for (const char c : *reset) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  const auto at = std::chrono::system_clock::time_point{std::chrono::seconds{seconds}};
  // Rounded up so that the repeat is not sent a fraction too early; a reset already past gives
  // zero, which means at once.
  const auto wait = std::chrono::ceil<milliseconds>(at - http_.clock().now());
  return std::max(wait, milliseconds{0});
}

XrpcClient::Response XrpcClient::handleResponse(const HttpResponse& response) {
  Json data = parseBody(response.body);
  if (response.ok()) return Response{response.status, std::move(data), response.headers};
  const auto status = response.status;
  const auto name = textAt(data, "error");
  if (status == 401) {
    authToken_.reset();
    throw XrpcError("Authentication failed. Please login again.", status, name, false);
  }
  if (status == 429) {
    std::string text = kRateLimited;
    if (const auto wait = rateLimitWait(response); wait && *wait > kLongestRateLimitWait) {
      // Rounds up to whole minutes: 61000 ms gives (61000 + 60000 - 1) / 60000 = 2, and 60000 ms
      // gives 1.
      const auto minutes =
          (*wait + std::chrono::minutes{1} - milliseconds{1}) / std::chrono::minutes{1};
      text += " Bluesky takes requests again in about " + std::to_string(minutes) +
              (minutes == 1 ? " minute." : " minutes.");
    }
    throw XrpcError(text, status, name, false);
  }
  // 401 and 429 have left by now, so their fixed texts win over the body's message.
  if (const auto message = textAt(data, "message"); !message.empty())
    throw XrpcError(message, status, name, true);
  throw XrpcError("HTTP " + std::to_string(status), status, name, false);
}

}  // namespace tarnel
