#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/clock.h"
#include "core/runtime/error.h"
#include "core/runtime/task.h"

namespace tarnel {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  static constexpr long maxRedirects = 5;
  std::string method = "GET";
  std::string url;
  HttpHeaders headers{};
  std::optional<std::string> body{};  // nullopt: the request carries no body
  // 0 means no limit. By default the limit covers the whole exchange, body included;
  // with limitCoversBody false it ends once the response head has arrived.
  milliseconds timeout{0};
  bool limitCoversBody = true;
  std::size_t maxBodyBytes = 16 * 1024 * 1024;
};

struct HttpResponse {
  long status = 0;
  std::string reason;  // the status line's reason phrase; empty over HTTP/2
  HttpHeaders headers{};
  std::string body;
  bool ok() const { return status >= 200 && status < 300; }
  std::optional<std::string> header(std::string_view name) const;
};

// The time limit of a request ran out.
class HttpTimeout : public Error {
 public:
  explicit HttpTimeout(milliseconds limit);
  milliseconds limit;
};

// The request never got an answer: refused connection, unknown host, broken transfer.
class HttpNetworkError : public Error {
  using Error::Error;
};

// The body grew past the request's maxBodyBytes.
class HttpBodyTooLarge : public Error {
  using Error::Error;
};

class HttpStream;

// HTTP on libcurl. Transfers run on a worker thread of their own; every result and body
// piece is handed to the core loop, so no call here ever blocks it. Cancelling the awaiting
// operation (asio cancellation) aborts the transfer.
class HttpClient {
 public:
  HttpClient(asio::any_io_executor coreExecutor, Clock& clock);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The whole response, body included.
  Task<HttpResponse> fetch(HttpRequest request);
  // Resolves when the response head has arrived; the body is read piece by piece.
  Task<std::shared_ptr<HttpStream>> open(HttpRequest request);
  // The clock its time limits run on, for callers that wait between requests.
  Clock& clock() const { return clock_; }

  struct Worker;
  struct Transfer;

 private:
  asio::any_io_executor executor_;
  Clock& clock_;
  std::shared_ptr<Worker> worker_;
};

class HttpStream {
 public:
  ~HttpStream();
  long status() const;
  const std::string& reason() const;
  const HttpHeaders& headers() const;
  // The next piece of the body as it arrived, or nullopt at its end.
  Task<std::optional<std::string>> read();
  // Reads what is left of the body.
  Task<std::string> readAll();

 private:
  friend class HttpClient;
  std::shared_ptr<HttpClient::Transfer> transfer_;
};

}  // namespace tarnel
