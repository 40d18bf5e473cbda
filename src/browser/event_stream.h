#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace tarnel {

// The core's outgoing messages on their way to the page's event stream. One stream at a time:
// connecting replaces the current one; messages wait here while no stream is connected.
// Thread-safe: the core thread pushes, server threads read.
class EventStream {
 public:
  enum class Next { Message, KeepAlive, Ended };

  void push(std::string message);
  // Makes a new stream the current one; the previous one ends at once.
  std::uint64_t connect();
  // Whether stream `id` has been replaced by a newer one.
  bool superseded(std::uint64_t id);
  // Waits up to `wait` for the next message of stream `id`. KeepAlive when none came in time;
  // Ended when the stream was replaced or everything is closing.
  Next next(std::uint64_t id, std::chrono::milliseconds wait, std::string& message);
  // Puts back a message that could not be written, to go first to the next stream.
  void putBack(std::string message);
  // Ends every stream for good.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pending_;
  std::uint64_t current_ = 0;
  bool closed_ = false;
};

// One message as a Server-Sent Event: each line of it a `data:` line (the page's EventSource
// joins them with "\n" again), then the blank line that ends the event.
std::string formatEvent(const std::string& message);

}  // namespace tarnel
