/*
 * Checks that messages pushed from other threads are delivered on the thread that iterates the
 * main context, in each sender's order, and that destroying the handover drops what is still
 * queued. The fixture iterates a private context by hand, so the tests decide when delivery can
 * happen.
 */
#include "src/desktop/ui_handover.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::desktop {
namespace {

// A main context of the test's own stands in for GTK's.
struct UiHandoverTest : ::testing::Test {
  GMainContext* context = g_main_context_new();
  std::thread::id uiThread = std::this_thread::get_id();
  std::vector<std::string> delivered;
  bool offThread = false;

  ~UiHandoverTest() override { g_main_context_unref(context); }
  UiHandover::Deliver collect() {
    return [this](const std::string& message) {
      if (std::this_thread::get_id() != uiThread) offThread = true;
      delivered.push_back(message);
    };
  }
  // Polls without blocking and returns silently after ten seconds, so the caller must check the
  // count itself.
  void runUntil(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (delivered.size() < count && std::chrono::steady_clock::now() < deadline)
      g_main_context_iteration(context, FALSE);
  }
};

TEST_F(UiHandoverTest, MessagesFromManyThreadsArriveOnTheUiThreadEachInItsOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  UiHandover handover(collect(), context);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&handover, t] {
      for (int i = 0; i < kEach; ++i) handover.push(std::to_string(t) + ":" + std::to_string(i));
    });
  runUntil(kThreads * kEach);  // delivering while the senders still push
  for (auto& sender : senders) sender.join();
  runUntil(kThreads * kEach);

  ASSERT_EQ(delivered.size(), std::size_t{kThreads * kEach});
  EXPECT_FALSE(offThread);
  // Holds the number due next from each sender, starting at 0: after "2:0" the next message of
  // sender 2 must be "2:1", whatever arrives from the others in between.
  std::map<std::string, int> next;
  for (const auto& message : delivered) {
    const auto colon = message.find(':');
    const auto sender = message.substr(0, colon);
    EXPECT_EQ(std::stoi(message.substr(colon + 1)), next[sender]++) << message;
  }
}

TEST_F(UiHandoverTest, NothingIsDeliveredAfterItIsGone) {
  {
    UiHandover handover(collect(), context);
    // Still queued when the handover goes, as the context has not been iterated yet; the loop
    // below would deliver it if its source outlived the handover.
    handover.push("late");
  }
  while (g_main_context_iteration(context, FALSE)) {
  }
  EXPECT_TRUE(delivered.empty());
}

}  // namespace
}  // namespace tarnel::desktop
