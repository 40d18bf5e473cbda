/*
 * Supplies time from two sources: the system clocks with an asio timer, and a counter of virtual
 * milliseconds. In virtual time a sleeping coroutine parks on an event filed under its due time;
 * advancing takes entries from the front, moves the counter to their key, sets the event and polls
 * the loop until nothing is ready. Wall and monotonic virtual time both derive from that counter,
 * so they move in step.
 */
#include "core/runtime/clock.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "core/runtime/event.h"

namespace tarnel {

std::chrono::system_clock::time_point RealClock::now() const {
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point RealClock::steadyNow() const {
  return std::chrono::steady_clock::now();
}

Task<void> RealClock::sleep(milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(use_awaitable);
}

struct VirtualClock::Sleeper {
  explicit Sleeper(asio::any_io_executor executor) : woken(std::move(executor)) {}
  Event woken;
};

VirtualClock::VirtualClock(asio::io_context& loop, std::chrono::system_clock::time_point start)
    : loop_(loop), start_(start) {}

std::chrono::system_clock::time_point VirtualClock::now() const { return start_ + elapsed_; }

std::chrono::steady_clock::time_point VirtualClock::steadyNow() const {
  return std::chrono::steady_clock::time_point{} + elapsed_;
}

Task<void> VirtualClock::sleep(milliseconds duration) {
  auto executor = co_await asio::this_coro::executor;
  if (duration <= milliseconds{0}) {
    co_await asio::post(executor, use_awaitable);
    co_return;
  }
  auto sleeper = std::make_shared<Sleeper>(executor);
  sleepers_.emplace(elapsed_ + duration, sleeper);
  try {
    co_await sleeper->woken.wait();
  } catch (...) {
    // A cancelled wait must take its entry along, or a later advance would still stop for it. The
    // search goes by pointer because several sleepers can share a due time.
    for (auto it = sleepers_.begin(); it != sleepers_.end(); ++it)
      if (it->second == sleeper) {
        sleepers_.erase(it);
        break;
      }
    throw;
  }
}

void VirtualClock::wake(std::multimap<milliseconds, std::shared_ptr<Sleeper>>::iterator entry) {
  elapsed_ = std::max(elapsed_, entry->first);
  auto sleeper = entry->second;
  sleepers_.erase(entry);
  sleeper->woken.set();
  runUntilIdle();
}

void VirtualClock::runUntilIdle() {
  // An io_context that ran out of work stays stopped, and poll() would then run nothing until a
  // restart.
  if (loop_.stopped()) loop_.restart();
  while (loop_.poll() > 0) {
  }
}

void VirtualClock::advance(milliseconds duration) {
  const auto target = elapsed_ + duration;
  // Coroutines started just before get to register their sleeps before time moves. With a loop
  // sleeping 30 ms each round, advance(100) from 0 wakes it at 30, 60 and 90, then ends at 100.
  runUntilIdle();
  while (!sleepers_.empty() && sleepers_.begin()->first <= target) wake(sleepers_.begin());
  elapsed_ = target;
  runUntilIdle();
}

bool VirtualClock::advanceToNext() {
  runUntilIdle();
  if (sleepers_.empty()) return false;
  wake(sleepers_.begin());
  return true;
}

}  // namespace tarnel
