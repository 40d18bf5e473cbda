#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/runtime/task.h"

namespace tarnel {

// Something coroutines on the core loop wait for: set() wakes every waiter, and later waits
// return at once until reset(). A waiter's own cancellation ends its wait with a cancellation.
class Event {
 public:
  explicit Event(asio::any_io_executor executor);
  void set();
  void reset() { set_ = false; }
  bool isSet() const { return set_; }
  Task<void> wait();

 private:
  asio::steady_timer timer_;  // never expires; cancelling it wakes the waiters
  bool set_ = false;
  std::uint64_t sets_ = 0;
};

// Lets one run of an operation go at a time: a second start is refused while one runs.
//
//   auto lease = searching_.tryEnter();
//   if (!lease) throw Error("A search is already running");
//   ... the run; the lease ends with the scope, also on failure or cancellation ...
class OneAtATime {
  struct State;

 public:
  // Held while a run goes on; releasing it (destruction) ends the run.
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

   private:
    friend class OneAtATime;
    explicit Lease(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit OneAtATime(asio::any_io_executor executor);
  // A lease when nothing runs, else nothing.
  std::optional<Lease> tryEnter();
  bool busy() const;
  // Returns once nothing runs.
  Task<void> idle();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnel
