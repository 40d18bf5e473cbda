#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "src/host/page_gate.h"

namespace tarnel {

// The core's outgoing messages on their way to the page's event stream. One stream at a time:
// connecting replaces the current one; messages wait here while no stream is connected. A
// stream that replaces another belongs to a new page (or a reconnected one, which says hello
// again): what was meant for the page before, queued or still coming until the core's next
// snapshot, is dropped.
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
  // Puts back a message that stream `id` could not write, to go first to its next connection;
  // dropped when a new page has taken over meanwhile.
  void putBack(std::uint64_t id, std::string message);
  // Ends every stream for good.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pending_;
  std::uint64_t current_ = 0;
  PageGate toCurrentPage_;
  bool closed_ = false;
};

// One message as a Server-Sent Event: each line of it a `data:` line (the page's EventSource
// joins them with "\n" again), then the blank line that ends the event.
std::string formatEvent(const std::string& message);

}  // namespace tarnel
