/*
 * Checks a clock whose time moves only when told to: coroutines sleep on it, a poll of the loop
 * lets them register, and advancing the clock wakes those that are due. The checks follow
 * `advance()` without another poll, so advancing must itself run the woken coroutines.
 */
#include "core/runtime/clock.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>

#include "tests/core/support.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClock, SleepersWakeInDueOrderOnlyWhenTimeAdvances) {
  asio::io_context loop;
  VirtualClock clock(loop);
  std::vector<std::string> woke;
  auto sleeper = [&](milliseconds ms, std::string name) -> Task<void> {
    co_await clock.sleep(ms);
    woke.push_back(name + "@" + std::to_string(clock.elapsed().count()));
  };
  testing::start(loop, sleeper(2000ms, "b"));
  testing::start(loop, sleeper(1000ms, "a"));
  testing::start(loop, sleeper(3000ms, "c"));
  loop.poll();
  EXPECT_EQ(clock.sleeperCount(), 3u);
  clock.advance(999ms);
  EXPECT_TRUE(woke.empty());
  // 999 + 1001 = 2000 ms passes two due times in one step. "a@1000" shows that a sleeper sees its
  // own due time as elapsed, not the end of the step.
  clock.advance(1001ms);
  EXPECT_EQ(woke, (std::vector<std::string>{"a@1000", "b@2000"}));
  EXPECT_TRUE(clock.advanceToNext());
  EXPECT_EQ(woke.back(), "c@3000");
  EXPECT_FALSE(clock.advanceToNext());
}

TEST(VirtualClock, ChainedSleepsSeeTimeMoveStepByStep) {
  asio::io_context loop;
  VirtualClock clock(loop);
  std::vector<long> at;
  auto sleepThrice = [&]() -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      co_await clock.sleep(500ms);
      at.push_back(clock.elapsed().count());
    }
  };
  testing::start(loop, sleepThrice());
  loop.poll();
  // One advance also has to serve sleeps that begin while it is under way: each wake at 500 and
  // 1000 starts the next sleep.
  clock.advance(10s);
  EXPECT_EQ(at, (std::vector<long>{500, 1000, 1500}));
}

TEST(VirtualClock, CancelledSleepLeavesNoSleeperBehind) {
  asio::io_context loop;
  VirtualClock clock(loop);
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(loop, clock.sleep(5000ms),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   error = e;
                   done = true;
                 }));
  loop.poll();
  EXPECT_EQ(clock.sleeperCount(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  // The cancelled sleep completes through the loop, so `done` and `error` are set only by this
  // second poll.
  loop.poll();
  EXPECT_TRUE(done);
  EXPECT_TRUE(error);
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

}  // namespace
}  // namespace tarnel
