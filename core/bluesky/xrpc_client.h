#pragma once
#include <optional>
#include <string>

#include "core/runtime/http_client.h"
#include "core/runtime/json.h"
#include "core/runtime/task.h"

namespace tarnel {

// A refusal by the service. `name` is the XRPC error name of the body ("ExpiredToken"), empty
// when none; `fromService` says the text is the service's own words, which may echo what it
// was sent, rather than one of the client's fixed texts.
class XrpcError : public Error {
 public:
  XrpcError(const std::string& text, long status, std::string name, bool fromService)
      : Error(text), status(status), name(std::move(name)), fromService(fromService) {}
  long status;
  std::string name;
  bool fromService;
};

struct XrpcOptions {
  std::optional<milliseconds> timeout;  // the client's default when not given
};

// The one HTTP client of the Bluesky service: XRPC method ids to URLs, the bearer token, JSON
// in and out, a time limit per call, and every failure as one user-facing text. It never
// refreshes a session by itself. The one retry: a 429 whose `ratelimit-reset` is at most
// kLongestRateLimitWait away is waited out and sent once more; a longer wait fails at once and
// says how long.
class XrpcClient {
 public:
  static constexpr milliseconds defaultTimeout{60000};
  // Answers beyond this are refused rather than held in memory.
  static constexpr std::size_t maxBodyBytes = 16 * 1024 * 1024;
  static constexpr milliseconds kLongestRateLimitWait{10000};
  static constexpr const char* kRateLimited = "Rate limited. Please wait before trying again.";

  struct Response {
    long status = 0;
    Json data;  // the parsed body; null when empty or not JSON
    HttpHeaders headers;
  };

  // baseUrl: scheme and host of the service, no trailing slash.
  XrpcClient(HttpClient& http, std::string baseUrl);

  void setAuthToken(std::optional<std::string> token);
  const std::optional<std::string>& authToken() const { return authToken_; }
  const std::string& baseUrl() const { return baseUrl_; }

  // path: an XRPC method id with its already encoded query, or a whole URL beginning "http".
  Task<Json> get(const std::string& path, XrpcOptions options = {});
  Task<Json> post(const std::string& path, Json body, XrpcOptions options = {});
  Task<Json> put(const std::string& path, Json body, XrpcOptions options = {});
  Task<Json> del(const std::string& path, XrpcOptions options = {});
  // A null body sends none; only POST and PUT ever carry one.
  Task<Json> request(std::string path, std::string method, Json body = nullptr,
                     XrpcOptions options = {});

  HttpHeaders buildHeaders(const XrpcOptions& options = {}) const;
  // The parsed answer of a 2xx status; any other status throws its error text (a 401 also
  // clears the token).
  Response handleResponse(const HttpResponse& response);
  // How long until the service takes requests again, from a 429's `ratelimit-reset` (seconds
  // since the epoch); none when it names no usable time.
  std::optional<milliseconds> rateLimitWait(const HttpResponse& response) const;

 private:
  std::string urlFor(const std::string& path) const;

  HttpClient& http_;
  std::string baseUrl_;
  std::optional<std::string> authToken_;
};

}  // namespace tarnel
