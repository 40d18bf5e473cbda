#pragma once
#include <chrono>
#include <map>
#include <memory>

#include "core/runtime/task.h"

namespace tarnel {

using std::chrono::milliseconds;

// The one source of time and waits in the core, so that tests can run it in virtual time.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time, for the timestamps of stored records.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time, for time limits and measured durations.
  virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
  // Resumes after the duration; cancellable through the awaiting operation's cancellation slot.
  virtual Task<void> sleep(milliseconds duration) = 0;
};

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steadyNow() const override;
  Task<void> sleep(milliseconds duration) override;
};

// Time moves only when a test calls advance(); sleepers wake in due order, each wake-up
// followed by running the loop until it is idle, so work scheduled by one sleeper happens
// before the next is due.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(asio::io_context& loop,
                        std::chrono::system_clock::time_point start =
                            std::chrono::system_clock::time_point{std::chrono::hours{490000}});
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steadyNow() const override;
  Task<void> sleep(milliseconds duration) override;

  void advance(milliseconds duration);
  // Advances to the next due sleeper, if any; false when nobody sleeps.
  bool advanceToNext();
  std::size_t sleeperCount() const { return sleepers_.size(); }
  milliseconds elapsed() const { return elapsed_; }

 private:
  struct Sleeper;
  void wake(std::multimap<milliseconds, std::shared_ptr<Sleeper>>::iterator entry);
  void runUntilIdle();

  asio::io_context& loop_;
  std::chrono::system_clock::time_point start_;
  milliseconds elapsed_{0};
  std::multimap<milliseconds, std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace tarnel
