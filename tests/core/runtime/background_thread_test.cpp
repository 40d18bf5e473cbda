/*
 * Checks that a job given to `run()` executes off the thread that drives the loop, that what it
 * returns or throws reaches the awaiting coroutine, and that destroying the thread object leaves
 * that coroutine unresumed. Each test owns its io_context and turns it by hand, so handlers run
 * only while the test is pumping.
 */
#include "core/runtime/background_thread.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/runtime/error.h"
#include "tests/core/support.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundThread, RunsTheJobOffTheLoopWhichGoesOnMeanwhile) {
  asio::io_context loop;
  BackgroundThread thread;
  std::promise<void> loopTurned;
  auto turned = loopTurned.get_future();
  const auto loopThread = std::this_thread::get_id();
  // The job waits for a handler of the loop: on the loop itself it would wait in vain.
  auto job = [&turned] {
    const bool seen = turned.wait_for(10s) == std::future_status::ready;
    return std::make_pair(seen, std::this_thread::get_id());
  };
  auto running = testing::start(loop, thread.run(job));
  asio::post(loop, [&] { loopTurned.set_value(); });
  testing::runUntil(loop, [&] { return running->done; });
  ASSERT_FALSE(running->error) << running->errorText();
  EXPECT_TRUE(running->value->first);
  EXPECT_NE(running->value->second, loopThread);
}

TEST(BackgroundThread, GivesTheJobsFailureToItsCaller) {
  asio::io_context loop;
  BackgroundThread thread;
  auto job = []() -> std::string { throw Error("The page is not HTML"); };
  EXPECT_THROW(
      {
        try {
          testing::run(loop, thread.run(job));
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "The page is not HTML");
          // Rethrown so that EXPECT_THROW still sees the Error after its text has been compared.
          throw;
        }
      },
      Error);
}

TEST(BackgroundThread, AThreadGoneWithAJobUnderWayResumesNoCaller) {
  asio::io_context loop;
  auto thread = std::make_unique<BackgroundThread>();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> started{false};
  auto job = [&started, released] {
    started = true;
    released.wait();
    return 1;
  };
  auto running = testing::start(loop, thread->run(job));
  testing::runUntil(loop, [&] { return started.load(); });
  // Must come before the reset: destruction waits for the job, and the job waits for this promise.
  release.set_value();
  thread.reset();  // waits for the job
  // A stopped io_context runs nothing in poll(), so without the restart a resumption queued by
  // mistake would go unnoticed.
  loop.restart();
  loop.poll();
  EXPECT_FALSE(running->done);
}

}  // namespace
}  // namespace tarnel
