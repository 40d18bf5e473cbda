#pragma once
// Shared helpers of the core tests: run coroutines to completion on a test-owned loop,
// drive virtual time, and capture console lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime/console.h"
#include "core/runtime/task.h"

namespace tarnel::testing {

// A loopback port the test holds bound but not listening: a connection there is refused at
// once, and no other program can take the port meanwhile (unlike a "well-known unused" one).
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("ClosedPort: cannot bind a loopback port");
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// Runs the loop until `done()` holds, failing after `limit` of real time.
inline void runUntil(asio::io_context& loop, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("runUntil: condition not reached in time");
    if (loop.stopped()) loop.restart();
    loop.run_one_for(std::chrono::milliseconds(5));
  }
}

// A coroutine started on the loop, whose outcome the test can inspect.
template <class T>
struct Started {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  std::string errorText() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }
};

template <class T>
std::shared_ptr<Started<T>> start(asio::io_context& loop, Task<T> task) {
  auto state = std::make_shared<Started<T>>();
  asio::co_spawn(loop, std::move(task), [state](std::exception_ptr e, T value) {
    state->error = e;
    if (!e) state->value = std::move(value);
    state->done = true;
  });
  return state;
}

inline std::shared_ptr<Started<bool>> start(asio::io_context& loop, Task<void> task) {
  auto state = std::make_shared<Started<bool>>();
  asio::co_spawn(loop, std::move(task), [state](std::exception_ptr e) {
    state->error = e;
    if (!e) state->value = true;
    state->done = true;
  });
  return state;
}

// Runs a coroutine to its end and returns its value; rethrows its failure.
template <class T>
T run(asio::io_context& loop, Task<T> task,
      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto state = start(loop, std::move(task));
  runUntil(
      loop, [&] { return state->done; }, limit);
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

// Collects console lines while alive.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    console::setSink([this](console::Level level, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back({level, line});
    });
  }
  ~ConsoleCapture() { console::resetSink(); }
  struct Line {
    console::Level level;
    std::string text;
  };
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string all() const {
    std::string out;
    for (const auto& line : lines()) out += line.text + "\n";
    return out;
  }
  bool contains(const std::string& text) const { return all().find(text) != std::string::npos; }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace tarnel::testing
