/*
 * Runs HTTP transfers through libcurl's multi interface on one worker thread and feeds their
 * results to coroutines on the core executor. open() pairs an Easy, which the worker owns, with a
 * Transfer under the same id, queues the Easy and waits for the head. The worker's callbacks post
 * the head, then body pieces, then the end; each handler fills the Transfer and wakes its reader
 * through notify(). Aborts travel the other way, through a locked list and a wakeup of the
 * worker's poll.
 */
#include "core/runtime/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <asio/multiple_exceptions.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/runtime/cancellation.h"
#include "core/runtime/event.h"

namespace tarnel {

using namespace std::chrono;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, so bytes above 0x7F must pass through unsigned
  // char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // All white space: substr() would throw on npos as its start.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Built as a function-local static in Worker's constructor, so libcurl is initialised once, before
// the first multi handle, however many clients there are.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

// Names match without regard to case and the first match wins; for a repeated field such as
// Set-Cookie, walk headers instead.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const auto wanted = lowerCase(name);
  for (const auto& [key, value] : headers)
    if (lowerCase(key) == wanted) return value;
  return std::nullopt;
}

HttpTimeout::HttpTimeout(milliseconds limit_)
    : Error("Request timed out after " + std::to_string(limit_.count()) + " ms"), limit(limit_) {}

// Core-loop side of one transfer. Only the core thread touches it, and only the core thread
// holds it: the worker keeps a weak reference that its handlers, posted to the core executor,
// lock there. So the transfer, its timer and its error are always destroyed on the core thread.
struct HttpClient::Transfer {
  Transfer(asio::any_io_executor executor, Clock& clock_) : signal(executor), clock(clock_) {}

  Event signal;  // set by notify(); the reader resets it before it waits again
  // Counts notifications, so a waiter that noted the value earlier can tell whether anything has
  // happened since.
  std::uint64_t generation = 0;
  Clock& clock;
  // Weak, so a stream that outlives the client does not keep the worker thread alive; abort() then
  // has nobody to tell.
  std::weak_ptr<Worker> worker;
  std::uint64_t id = 0;

  // Empty when there is no limit, and cleared by open() after the head when the limit does not
  // cover the body.
  std::optional<steady_clock::time_point> deadline;
  milliseconds limit{0};
  bool limitCoversBody = true;

  bool headArrived = false;
  bool done = false;
  bool aborted = false;
  long status = 0;
  std::string reason;
  HttpHeaders headers;
  std::deque<std::string> chunks;
  std::exception_ptr error;

  void notify() {
    ++generation;
    signal.set();
  }
  void abort();
  Task<void> waitSignal(std::uint64_t seen);
  template <class Ready>
  Task<void> waitUntil(Ready ready);
};

// Everything libcurl touches lives on the worker thread.
struct HttpClient::Worker {
  // How a transfer ended, as plain data: the error object is made on the core thread, so
  // none crosses between the threads.
  enum class Failure { none, bodyTooLarge, network };

  // One transfer as libcurl sees it. libcurl holds raw pointers to this object, its errorText and
  // its body, so it stays at one heap address behind a unique_ptr until its handle has left the
  // multi handle.
  struct Easy {
    CURL* handle = nullptr;
    curl_slist* headerList = nullptr;
    std::string body;
    std::uint64_t id = 0;
    std::weak_ptr<Transfer> transfer;
    asio::any_io_executor executor;
    std::size_t received = 0;
    std::size_t maxBody = 0;
    bool tooLarge = false;
    bool headPosted = false;
    long status = 0;
    std::string reason;
    HttpHeaders headers;
    char errorText[CURL_ERROR_SIZE] = {};
    ~Easy() {
      // The handle goes first, since it refers to the header list until it is cleaned up.
      if (handle) curl_easy_cleanup(handle);
      if (headerList) curl_slist_free_all(headerList);
    }
  };

  Worker() {
    static CurlGlobal global;
    multi = curl_multi_init();
    // Started last, because run() uses multi straight away.
    thread = std::thread([this] { run(); });
  }
  ~Worker() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    // Cuts short a poll that could otherwise hold up the join for as long as a second.
    curl_multi_wakeup(multi);
    thread.join();
    // After the join this thread may touch active. Handles must leave the multi handle before
    // either is cleaned up.
    for (auto& [id, easy] : active) curl_multi_remove_handle(multi, easy->handle);
    active.clear();
    curl_multi_cleanup(multi);
  }

  void start(std::unique_ptr<Easy> easy) {
    {
      std::lock_guard lock(mutex);
      starts.push_back(std::move(easy));
    }
    curl_multi_wakeup(multi);
  }
  void abort(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      aborts.push_back(id);
    }
    curl_multi_wakeup(multi);
  }

  // The worker's loop: take queued work, let libcurl move all transfers on, report those that
  // ended, then sleep until there is activity or a wakeup.
  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Easy>> newStarts;
      std::vector<std::uint64_t> newAborts;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        // Swapping empties the queues under a brief lock, so the core thread never waits for a
        // libcurl call.
        newStarts.swap(starts);
        newAborts.swap(aborts);
      }
      // Starts come before aborts: when both for one transfer arrive in the same round, the abort
      // must find it in active, or it would be dropped and the transfer would run on.
      for (auto& easy : newStarts) {
        const auto id = easy->id;
        curl_multi_add_handle(multi, easy->handle);
        active.emplace(id, std::move(easy));
      }
      for (auto id : newAborts) {
        auto it = active.find(id);
        // The transfer ended by itself before the abort got here.
        if (it == active.end()) continue;
        curl_multi_remove_handle(multi, it->second->handle);
        active.erase(it);
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        // Removing the handle inside finish() invalidates message, so its fields are passed along
        // and it is not read afterwards.
        finish(message->easy_handle, message->data.result);
      }
      // A wakeup sent before this call still ends it at once, so work queued since the swap does
      // not wait out the 1000 ms.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  void finish(CURL* handle, CURLcode result) {
    Easy* easy = nullptr;
    curl_easy_getinfo(handle, CURLINFO_PRIVATE, &easy);
    const auto id = easy->id;
    auto failure = Failure::none;
    std::string text;
    // Checked before result: the refusal in onBody reaches here as a libcurl write error, which
    // would hide the real cause.
    if (easy->tooLarge) {
      failure = Failure::bodyTooLarge;
      text = "Response body exceeds " + std::to_string(easy->maxBody) + " bytes";
    } else if (result != CURLE_OK) {
      failure = Failure::network;
      text = easy->errorText[0] ? easy->errorText : curl_easy_strerror(result);
    } else {
      // Makes sure a successful transfer has a head before its end is posted, even if no header
      // line or body piece triggered one.
      postHead(*easy);
    }
    asio::post(easy->executor, [weak = easy->transfer, failure, text = std::move(text)] {
      const auto transfer = weak.lock();
      // After an abort the Transfer already has its final state, so late news from the worker is
      // dropped.
      if (!transfer || transfer->aborted) return;
      transfer->done = true;
      transfer->error = errorOf(failure, text);
      transfer->notify();
    });
    curl_multi_remove_handle(multi, handle);
    // Frees the Easy and its handle, which is why the handler above carries its own copies.
    active.erase(id);
  }

  static std::exception_ptr errorOf(Failure failure, const std::string& text) {
    switch (failure) {
      case Failure::none:
        return nullptr;
      case Failure::bodyTooLarge:
        return std::make_exception_ptr(HttpBodyTooLarge(text));
      case Failure::network:
        return std::make_exception_ptr(HttpNetworkError(text));
    }
    return nullptr;
  }

  // Called at the end of a head, before each body piece and on success; the flag lets only the
  // first call through.
  static void postHead(Easy& easy) {
    if (easy.headPosted) return;
    easy.headPosted = true;
    // Copies the head, as the worker may go on changing the Easy while the handler waits for the
    // core thread.
    asio::post(easy.executor, [weak = easy.transfer, status = easy.status, reason = easy.reason,
                               headers = easy.headers] {
      const auto transfer = weak.lock();
      if (!transfer || transfer->aborted) return;
      transfer->status = status;
      transfer->reason = reason;
      transfer->headers = headers;
      transfer->headArrived = true;
      transfer->notify();
    });
  }

  // libcurl calls this once per header line; returning anything but the full size would fail the
  // transfer.
  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& easy = *static_cast<Easy*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // A new status line (after 100 Continue, say) starts a new head.
      easy.headers.clear();
      const auto firstSpace = line.find(' ');
      if (firstSpace != std::string_view::npos) {
        const auto rest = line.substr(firstSpace + 1);
        // For "HTTP/1.1 404 Not Found" rest is "404 Not Found": the first three characters give
        // 404, and the reason starts at index 4.
        easy.status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
        easy.reason = rest.size() > 4 ? trimmed(rest.substr(4)) : "";
      }
    } else if (trimmed(line).empty()) {
      // A redirect that is followed is no answer of its own.
      const bool followed =
          easy.status >= 300 && easy.status < 400 && easy.status != 304 &&
          std::any_of(easy.headers.begin(), easy.headers.end(),
                      [](const auto& h) { return lowerCase(h.first) == "location"; });
      // Interim heads below 200 are held back, and so is a 301 with a Location, since the next
      // head replaces it. A 301 without Location, or a 304, is the answer itself.
      if (easy.status >= 200 && !followed) postHead(easy);
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      // Splits at the first colon only, so a value such as a time of 10:20:30 stays whole.
      easy.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    return size * count;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& easy = *static_cast<Easy*>(user);
    const size_t length = size * count;
    // A piece that would pass the limit is refused whole: with maxBody 10 and 8 bytes received, 2
    // more fit but 3 do not.
    if (easy.received + length > easy.maxBody) {
      easy.tooLarge = true;
      // A count short of length tells libcurl to end the transfer.
      return 0;
    }
    easy.received += length;
    postHead(easy);
    // The piece is copied because libcurl's buffer is only valid during this callback.
    asio::post(easy.executor, [weak = easy.transfer, piece = std::string(data, length)] {
      const auto transfer = weak.lock();
      if (!transfer || transfer->aborted) return;
      transfer->chunks.push_back(piece);
      transfer->notify();
    });
    return length;
  }

  // Used by the worker thread while it runs, except for curl_multi_wakeup, which libcurl allows
  // from other threads.
  CURLM* multi = nullptr;
  std::thread thread;
  std::mutex mutex;
  bool stopping = false;
  // starts, aborts and stopping are shared with the core thread and guarded by mutex.
  std::vector<std::unique_ptr<Easy>> starts;
  std::vector<std::uint64_t> aborts;
  std::map<std::uint64_t, std::unique_ptr<Easy>> active;  // worker thread only
};

// Settles the Transfer at once instead of waiting for the worker to confirm, so a reader wakes
// with the error right away. Once the transfer is done, this does nothing.
void HttpClient::Transfer::abort() {
  if (done || aborted) return;
  aborted = true;
  done = true;
  error = std::make_exception_ptr(Error("Request aborted"));
  if (auto w = worker.lock()) w->abort(id);
  notify();
}

Task<void> HttpClient::Transfer::waitSignal(std::uint64_t seen) {
  while (generation == seen) {
    // Without the reset, a signal left set would let wait() return at once. Nothing suspends
    // between the check and the wait, so no notification is lost.
    signal.reset();  // the last notification was seen already
    co_await signal.wait();
  }
}

template <class Ready>
Task<void> HttpClient::Transfer::waitUntil(Ready ready) {
  try {
    while (!ready()) {
      // Noted right after ready() said no, so a notification from here on ends the wait.
      const auto seen = generation;
      if (!deadline) {
        co_await waitSignal(seen);
        continue;
      }
      const auto now = clock.steadyNow();
      if (now < *deadline) {
        // Rounded up: with 0.4 ms left it sleeps 1 ms, where rounding down would give 0 and spin
        // until the deadline.
        const auto remaining = ceil<milliseconds>(*deadline - now);
        auto outcome = co_await (waitSignal(seen) || clock.sleep(remaining));
        // Data may arrive just as the sleep ends, so ready() gets a last say before the timeout.
        if (outcome.index() == 0 || ready()) continue;
      }
      abort();
      throw HttpTimeout(limit);
    }
  } catch (...) {
    abort();  // cancelled or out of time: stop the transfer too
    // Cancelled while racing the time limit, both waits report: pass on the plain cancellation.
    rethrowIfCancelled();
    throw;
  }
}

HttpClient::HttpClient(asio::any_io_executor coreExecutor, Clock& clock)
    : executor_(std::move(coreExecutor)), clock_(clock), worker_(std::make_shared<Worker>()) {}

HttpClient::~HttpClient() = default;

Task<std::shared_ptr<HttpStream>> HttpClient::open(HttpRequest request) {
  // Shared by all clients, so ids are unique across the process; 0 is never handed out.
  static std::atomic<std::uint64_t> nextId{0};
  auto transfer = std::make_shared<Transfer>(executor_, clock_);
  transfer->id = ++nextId;
  transfer->worker = worker_;
  transfer->limit = request.timeout;
  transfer->limitCoversBody = request.limitCoversBody;
  // Counted from before the transfer is queued, so name lookup and connecting use up the limit
  // too.
  if (request.timeout > milliseconds{0}) transfer->deadline = clock_.steadyNow() + request.timeout;

  auto easy = std::make_unique<Worker::Easy>();
  easy->id = transfer->id;
  easy->transfer = transfer;
  easy->executor = executor_;
  easy->maxBody = request.maxBodyBytes;
  CURL* h = easy->handle = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals, which do not suit a process with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PRIVATE, easy.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, easy->errorText);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Worker::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, easy.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Worker::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, easy.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed a few times, and never from https down to http.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, HttpRequest::maxRedirects);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                   request.url.starts_with("https:") ? "https" : "http,https");
  // Removing a transfer whose name lookup still runs would otherwise wait for that lookup
  // (the threaded resolver joins its thread), stalling every other transfer of this worker.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Tells libcurl to expect no body, whatever Content-Length the answer states.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "POST") {
    // A POST is made by its body below; a custom method string would be kept on redirects
    // that turn it into a GET.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // Moved into the Easy first, because CURLOPT_POSTFIELDS keeps the pointer and does not copy
    // the bytes.
    easy->body = std::move(*request.body);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, easy->body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(easy->body.size()));
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    // Sends an explicit empty body; without it a bodyless POST would go out as libcurl's default
    // GET.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
  }
  // An empty Expect removes the header libcurl may add to larger uploads, and with it the pause
  // for a 100 Continue.
  easy->headerList = curl_slist_append(nullptr, "Expect:");
  for (const auto& [name, value] : request.headers)
    easy->headerList = curl_slist_append(easy->headerList, (name + ": " + value).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy->headerList);

  // From here the Easy belongs to the worker thread, so h must not be used any more.
  worker_->start(std::move(easy));

  // Made before the wait, so that dropping this coroutine midway aborts the transfer through the
  // stream's destructor.
  auto stream = std::shared_ptr<HttpStream>(new HttpStream);
  stream->transfer_ = transfer;
  co_await transfer->waitUntil([&] { return transfer->headArrived || transfer->done; });
  // A failure after the head is left for read() to report, so the caller can still see the status.
  if (!transfer->headArrived && transfer->error) std::rethrow_exception(transfer->error);
  if (!transfer->limitCoversBody) transfer->deadline.reset();
  co_return stream;
}

Task<HttpResponse> HttpClient::fetch(HttpRequest request) {
  auto stream = co_await open(std::move(request));
  HttpResponse response;
  response.status = stream->status();
  response.reason = stream->reason();
  response.headers = stream->headers();
  response.body = co_await stream->readAll();
  co_return response;
}

HttpStream::~HttpStream() {
  // Stops a transfer whose body was not read to its end; a finished one is left as it is.
  if (transfer_) transfer_->abort();
}

long HttpStream::status() const { return transfer_->status; }
const std::string& HttpStream::reason() const { return transfer_->reason; }
const HttpHeaders& HttpStream::headers() const { return transfer_->headers; }

Task<std::optional<std::string>> HttpStream::read() {
  auto& t = *transfer_;
  co_await t.waitUntil([&] { return !t.chunks.empty() || t.done; });
  // Queued pieces go out before an error or the end, so a broken transfer still yields what had
  // arrived. Once drained, each further call gives the same error or nullopt.
  if (!t.chunks.empty()) {
    std::string piece = std::move(t.chunks.front());
    t.chunks.pop_front();
    co_return piece;
  }
  if (t.error) std::rethrow_exception(t.error);
  co_return std::nullopt;
}

Task<std::string> HttpStream::readAll() {
  std::string body;
  while (auto piece = co_await read()) body += *piece;
  co_return body;
}

}  // namespace tarnel
