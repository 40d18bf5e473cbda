/*
 * Hands messages from a producer to the one current stream through a queue, with a mutex guarding
 * the queue, stream number, gate and closed flag. connect() raises the number, which makes waiting
 * next() calls for older streams return Ended.
 */
#include "src/browser/event_stream.h"

namespace tarnel {

void EventStream::push(std::string message) {
  {
    std::lock_guard lock(mutex_);
    if (toCurrentPage_.admit(message) == PageGate::Verdict::Drop) return;
    pending_.push_back(std::move(message));
  }
  // Waiters may hold different ids, so waking just one could pick a replaced stream and leave the
  // current one asleep.
  changed_.notify_all();
}

std::uint64_t EventStream::connect() {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = ++current_;
    // Before the first page there was nobody to send to: what waits is the first page's.
    if (id > 1) {
      pending_.clear();
      toCurrentPage_.pageReplaced();
    }
  }
  changed_.notify_all();
  return id;
}

bool EventStream::superseded(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  return id < current_;
}

EventStream::Next EventStream::next(std::uint64_t id, std::chrono::milliseconds wait,
                                    std::string& message) {
  std::unique_lock lock(mutex_);
  const bool woken =
      changed_.wait_for(lock, wait, [&] { return closed_ || current_ != id || !pending_.empty(); });
  // Ending is checked before the queue, so a replaced stream never takes its successor's message.
  // Past both checks the queue cannot be empty.
  if (closed_ || current_ != id) return Next::Ended;
  if (!woken) return Next::KeepAlive;
  message = std::move(pending_.front());
  pending_.pop_front();
  return Next::Message;
}

void EventStream::putBack(std::uint64_t id, std::string message) {
  {
    std::lock_guard lock(mutex_);
    if (id != current_) return;
    pending_.push_front(std::move(message));
  }
  changed_.notify_all();
}

void EventStream::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::string formatEvent(const std::string& message) {
  std::string event;
  event.reserve(message.size() + 16);
  std::size_t start = 0;
  for (;;) {
    // A bare "\r" also ends a line for the page's parser, so both start a new data line.
    const auto end = message.find_first_of("\r\n", start);
    event += "data: ";
    event.append(message, start, end == std::string::npos ? std::string::npos : end - start);
    event += '\n';
    if (end == std::string::npos) break;
    // "\r\n" counts as one break: "a\r\nb" becomes "data: a\ndata: b\n\n". An empty message still
    // yields one empty data line.
    start = end + (message.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return event + '\n';
}

}  // namespace tarnel
