// An answer of the Bluesky service as raw bytes on the wire, status line, headers and body,
// read by the real HTTP client (our header reading runs inside libcurl's callbacks) and the
// XRPC client above it. A loopback socket plays the service: it reads the request, writes the
// input and closes. Every outcome is a value or one Error with its text; nothing else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/bluesky/xrpc_client.h"
#include "core/runtime/error.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace tarnel;

// One connection at a time: read the request head, answer with the current input, close.
class RawServer {
 public:
  RawServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      fuzz::fail("cannot listen on loopback");
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  int port() const { return port_; }
  void setAnswer(std::string answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

 private:
  void serve() {
    for (;;) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const auto got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        answer = answer_;
      }
      for (std::size_t sent = 0; sent < answer.size();) {
        const auto wrote =
            ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) break;
        sent += static_cast<std::size_t>(wrote);
      }
      ::shutdown(connection, SHUT_RDWR);
      ::close(connection);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::string answer_;
};

struct Harness {
  RawServer server;
  asio::io_context loop;
  RealClock clock;
  HttpClient http{loop.get_executor(), clock};
  XrpcClient client{http, "http://127.0.0.1:" + std::to_string(server.port())};
};

Harness& harness() {
  static auto* created = new Harness;
  return *created;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUpProcess();
  // Loopback is never proxied: the raw server must be reached directly.
  ::setenv("no_proxy", "127.0.0.1", 1);
  harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& h = harness();
  h.server.setAnswer(std::string(reinterpret_cast<const char*>(data), size));
  h.client.setAuthToken("token");
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(
      h.loop,
      [&]() -> Task<void> {
        const Json answer = co_await h.client.get("app.bsky.feed.searchPosts?q=fuzz",
                                                  {.timeout = milliseconds(5000)});
        (void)answer.dump(-1, ' ', false, Json::error_handler_t::strict);
      },
      [&](std::exception_ptr e) {
        failure = e;
        done = true;
      });
  while (!done) {
    if (h.loop.stopped()) h.loop.restart();
    h.loop.run_one_for(std::chrono::milliseconds(5));
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const Error&) {
      // The one way a failure may leave the client: a user-facing text.
    } catch (const std::exception& e) {
      fuzz::fail("a failure other than Error left the client:", e.what());
    }
  }
  return 0;
}
