/*
 * Checks the two loop-bound primitives for coroutines: an Event that releases its waiters when
 * set, and a OneAtATime guard that admits one holder and lets others wait until it is idle. Waits
 * begin and end only while the loop is pumped, so the tests change state, pump, and then look at
 * the flags.
 */
#include "core/runtime/event.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include "core/runtime/cancellation.h"
#include "core/runtime/error.h"
#include "tests/core/support.h"

namespace tarnel {
namespace {

struct EventTest : ::testing::Test {
  asio::io_context loop;
  // poll() leaves the io_context stopped once it runs out of work, and a stopped one ignores later
  // work; hence the restart before each further turn.
  void pump() {
    if (loop.stopped()) loop.restart();
    loop.poll();
  }
  // A waiter on the loop, cancellable through `signal`; records how its wait ended.
  struct Waiter {
    asio::cancellation_signal signal;
    bool done = false;
    std::exception_ptr error;
  };
  // The completion handler shares ownership of the Waiter, so the signal and its slot outlive the
  // wait even if the test drops its pointer.
  std::shared_ptr<Waiter> waitOn(Event& event) {
    auto waiter = std::make_shared<Waiter>();
    asio::co_spawn(
        loop, event.wait(),
        asio::bind_cancellation_slot(waiter->signal.slot(), [waiter](std::exception_ptr e) {
          waiter->error = e;
          waiter->done = true;
        }));
    return waiter;
  }
};

TEST_F(EventTest, SetWakesEveryWaiterAndCancellationEndsOnlyItsOwnWait) {
  Event event(loop.get_executor());
  auto first = waitOn(event);
  auto second = waitOn(event);
  auto cancelled = waitOn(event);
  // Brings all three coroutines to their wait; until then there would be nothing to wake or
  // cancel.
  pump();
  EXPECT_FALSE(first->done);
  cancelled->signal.emit(asio::cancellation_type::terminal);
  pump();
  ASSERT_TRUE(cancelled->done);
  EXPECT_TRUE(isCancellation(cancelled->error));
  EXPECT_FALSE(first->done);

  event.set();
  event.reset();  // before the waiters resume: they were woken all the same
  pump();
  EXPECT_TRUE(first->done && !first->error);
  EXPECT_TRUE(second->done && !second->error);

  auto late = waitOn(event);  // reset: waits again
  pump();
  EXPECT_FALSE(late->done);
  event.set();
  auto afterSet = waitOn(event);  // set: returns at once
  pump();
  EXPECT_TRUE(late->done && !late->error);
  EXPECT_TRUE(afterSet->done && !afterSet->error);
}

TEST_F(EventTest, OneAtATimeRefusesASecondStartUntilTheFirstEnds) {
  OneAtATime guard(loop.get_executor());
  EXPECT_FALSE(guard.busy());
  auto lease = guard.tryEnter();
  ASSERT_TRUE(lease);
  EXPECT_TRUE(guard.busy());
  EXPECT_FALSE(guard.tryEnter());

  bool idle = false;
  asio::co_spawn(loop, guard.idle(), [&](std::exception_ptr) { idle = true; });
  pump();
  EXPECT_FALSE(idle);
  // Dropping the lease frees the guard, but the coroutine in idle() resumes only with the next
  // pump.
  lease.reset();
  pump();
  EXPECT_TRUE(idle);
  EXPECT_FALSE(guard.busy());

  // A run that fails (or is cancelled) releases the guard as it unwinds.
  auto run = [&]() -> Task<void> {
    auto held = guard.tryEnter();
    if (!held) throw Error("already running");
    throw Error("the run failed");
    // Never reached, yet needed: without a coroutine keyword in its body the lambda would not be a
    // coroutine.
    co_return;
  };
  EXPECT_THROW(testing::run(loop, run()), Error);
  EXPECT_FALSE(guard.busy());
  EXPECT_TRUE(guard.tryEnter());
}

}  // namespace
}  // namespace tarnel
