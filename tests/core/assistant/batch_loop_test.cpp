/*
 * Runs the rating loop through nine scenarios, for posts and for people, and checks its outcome,
 * its journal and the number of model requests. A test turns a list of item names into a BatchJob
 * whose callbacks work on the fixture: pending lists what is not yet in rated, attempt plays the
 * model and fills rated, gaveUp collects the failures. start spawns the loop and driveUntil turns
 * the io_context, so a scenario can halt at a chosen point, call stop or supersede or send a
 * cancellation, and then drive on to the end.
 */
#include "core/assistant/batch_loop.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <fstream>
#include <map>

#include "core/assistant/batch_service.h"
#include "core/runtime/cancellation.h"
#include "tests/core/storage/storage_fixture.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;

// The loop's scenarios, run for both kinds of job in virtual time. A fake model answers each
// item by its name: "bad..." never gives a rating, "slow..." takes a minute, the rest rate at
// once. Every attempt counts as one model request.
enum class Scenario {
  // The values index the names table in nameOf, so both lists must keep the same order, starting
  // from 0.
  Complete,
  Stop,
  StopBeforeTheStartIsWritten,
  Supersede,
  RefusedSecondRun,
  InterruptAndResumeAfterRestart,
  ModelGone,
  DuplicateItem,
  JournalRefusesWrites,
};

// The operation type is written to the journal and used to look up open batches. The prefix begins
// the batch id, as in "posts_", and also the name of the test.
struct Kind {
  const char* operationType;
  const char* prefix;
};

class BatchLoopTest : public ::testing::TestWithParam<std::tuple<Kind, Scenario>> {
 protected:
  // The job over `items` (read again after each slice from the vector, which a test may change).
  BatchJob job(std::vector<std::string>* items, std::string resumed = {}) {
    const Kind kind = std::get<0>(GetParam());
    BatchJob job;
    job.operationType = kind.operationType;
    job.idPrefix = kind.prefix;
    job.model = "m";
    job.topic = "the sun";
    job.resumedBatchId = std::move(resumed);
    // The vector is held by pointer, so it must outlive the job and the run that uses it.
    job.pending = [this, items] {
      std::vector<std::string> left;
      for (const auto& item : *items)
        if (!rated.contains(item)) left.push_back(item);
      return left;
    };
    // The item is taken by value so that it lives in the coroutine's frame across the sleep. The
    // captured this lives in the lambda object instead, so job.attempt must outlive the tasks it
    // returns.
    job.attempt = [this](std::string item) -> Task<std::optional<Json>> {
      // Counted before the sleep, so a request that is cut off half-way is still in the number.
      ++requests;
      attempted.push_back(item);
      if (item.starts_with("slow")) co_await clock.sleep(60s);
      if (item.starts_with("bad") || modelGone) {
        // Set before returning, because the loop learns the reason through job.lastError and the
        // text ends up in the journal.
        lastError = "Scoring failed: no number in " + item;
        co_return std::nullopt;
      }
      // A bad item never gets here, so pending goes on listing it. The loop itself has to remember
      // that it gave the item up.
      rated.insert(item);
      co_return Json{{"score", 70}};
    };
    job.lastError = [this] { return lastError; };
    job.gaveUp = [this](const std::string& item) { givenUp.push_back(item); };
    return job;
  }

  // Runs the loop until `done` holds, virtual time moving only when nothing else can.
  void driveUntil(const std::function<bool()>& done) {
    // The cap turns a loop that hangs into a failed test. The assertion leaves only this function,
    // so the caller still runs on.
    for (int turns = 0; !done(); ++turns) {
      ASSERT_LT(turns, 10000) << "never done";
      // An io_context that ran out of work is stopped, and poll would do nothing until it is
      // restarted.
      if (loop.stopped()) loop.restart();
      loop.poll();
      // Time jumps to the next sleeper once the ready handlers have run. With no sleeper left, the
      // awaited work is happening outside the loop, such as a journal write, and gets up to 5 ms
      // of real time.
      if (!done() && !clock.advanceToNext()) loop.run_one_for(5ms);
    }
  }
  // Spawns a run without waiting for it. The state is shared with the completion handler, while
  // the batch loop is held by reference and must outlive the run, as must the caller's signal.
  std::shared_ptr<testing::Started<BatchOutcome>> start(
      BatchLoop& on, BatchJob what, asio::cancellation_signal* caller = nullptr) {
    auto state = std::make_shared<testing::Started<BatchOutcome>>();
    // After an exception the value is just a default one, so it is not stored. That way value is
    // set only for a run that ended normally.
    auto handler = [state](std::exception_ptr e, BatchOutcome value) {
      state->error = e;
      if (!e) state->value = std::move(value);
      state->done = true;
    };
    if (caller)
      asio::co_spawn(loop, on.run(std::move(what)),
                     asio::bind_cancellation_slot(caller->slot(), handler));
    else
      asio::co_spawn(loop, on.run(std::move(what)), handler);
    return state;
  }
  BatchOutcome runToEnd(BatchLoop& on, BatchJob what) {
    auto started = start(on, std::move(what));
    driveUntil([&] { return started->done; });
    if (started->error) std::rethrow_exception(started->error);
    return *started->value;
  }

  // The journal as compact lines: type, then the item and its outcome.
  std::vector<std::string> lines(StorageService& from) {
    std::vector<std::string> out;
    for (const auto& event : testing::run(loop, from.getAllBatchEvents()).records) {
      std::string line = event["type"];
      const Json& payload = event["payload"];
      // The start event carries itemIds and not itemId, so it stays a bare word, while a pause
      // gains its reason, as in "BATCH_PAUSED stopped".
      if (payload.contains("itemId"))
        line += " " + payload["itemId"].get<std::string>() +
                (payload["success"] == true ? " ok" : " failed");
      if (payload.contains("reason")) line += " " + payload["reason"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  Json state(const std::string& batchId) {
    return testing::run(loop, journal.getBatchState(batchId)).value_or(Json());
  }

  // Each service is built on the ones above it, and destruction runs the other way: the batch loop
  // goes first and the directory last, after the storage that works in it.
  testing::TempDir dir;
  asio::io_context loop;
  VirtualClock clock{loop};
  CryptoService crypto{loop.get_executor()};
  StorageService storage{dir.path(), crypto};
  BatchService journal{storage, clock};
  BatchLoop batchLoop{journal, clock};
  std::set<std::string> rated;
  std::vector<std::string> attempted, givenUp;
  std::string lastError;
  bool modelGone = false;
  std::size_t requests = 0;
};

TEST_P(BatchLoopTest, Scenario) {
  const Kind kind = std::get<0>(GetParam());
  std::vector<std::string> items = {"a", "b", "bad", "d", "e", "f", "g"};
  const auto began = clock.elapsed();

  switch (std::get<1>(GetParam())) {
    case Scenario::Complete: {
      const auto outcome = runToEnd(batchLoop, job(&items));
      EXPECT_EQ(outcome.end, BatchEnd::Completed);
      EXPECT_EQ(outcome.left, 0u);
      EXPECT_EQ(outcome.givenUp, std::vector<std::string>{"bad"});
      EXPECT_EQ(givenUp, std::vector<std::string>{"bad"});
      // Six good items take one request each, and "bad" takes three before it is given up.
      EXPECT_EQ(requests, 6u + 3u);
      // Back-off 1000 + 2000 ms and one pause between the two slices.
      EXPECT_EQ(clock.elapsed() - began, 3500ms);
      const auto journaled = lines(storage);
      EXPECT_EQ(journaled.front(), "BATCH_STARTED");
      EXPECT_EQ(journaled[3], "ITEM_PROCESSED bad failed");
      EXPECT_EQ(journaled.back(), "BATCH_COMPLETED");
      // One start, seven items and one completion. The three tries of "bad" make a single entry,
      // written once the loop gives up.
      EXPECT_EQ(journaled.size(), 9u);
      const Json kept = state(outcome.batchId);
      EXPECT_EQ(kept["operationType"], kind.operationType);
      EXPECT_TRUE(outcome.batchId.starts_with(std::string(kind.prefix) + "_"));
      EXPECT_EQ(kept["failedItemIds"]["bad"], "Scoring failed: no number in bad");
      EXPECT_FALSE(batchLoop.running());
      break;
    }
    case Scenario::Stop: {
      auto run = start(batchLoop, job(&items));
      // The loop is caught right after rating "b". The item in hand is still journaled, and "bad"
      // is never tried: 7 - 2 = 5 left.
      driveUntil([&] { return rated.size() == 2; });
      batchLoop.stop();
      EXPECT_TRUE(batchLoop.stopping());
      driveUntil([&] { return run->done; });
      ASSERT_FALSE(run->error);
      EXPECT_EQ(run->value->end, BatchEnd::Stopped);
      EXPECT_EQ(run->value->left, 5u);
      EXPECT_TRUE(run->value->journaled);
      EXPECT_EQ(requests, 2u);
      EXPECT_EQ(lines(storage),
                (std::vector<std::string>{"BATCH_STARTED", "ITEM_PROCESSED a ok",
                                          "ITEM_PROCESSED b ok", "BATCH_PAUSED stopped"}));
      EXPECT_EQ(state(run->value->batchId)["status"], "paused");
      EXPECT_FALSE(batchLoop.stopping());
      break;
    }
    case Scenario::StopBeforeTheStartIsWritten: {
      auto run = start(batchLoop, job(&items));
      loop.poll_one();  // the run has begun, its start is on its way to the journal
      ASSERT_TRUE(batchLoop.running());
      batchLoop.stop();
      driveUntil([&] { return run->done; });
      ASSERT_FALSE(run->error);
      EXPECT_EQ(run->value->end, BatchEnd::Stopped);
      EXPECT_EQ(run->value->left, 7u);
      EXPECT_EQ(requests, 0u);
      // The start is written even though the stop came first, and the pause follows it. The batch
      // therefore exists in the journal with its seven items open.
      EXPECT_EQ(lines(storage),
                (std::vector<std::string>{"BATCH_STARTED", "BATCH_PAUSED stopped"}));
      break;
    }
    case Scenario::Supersede: {
      items = {"a", "slow", "c"};
      auto run = start(batchLoop, job(&items));
      // Two attempts begun means that "a" is rated and "slow" is inside its minute of sleep.
      // Unlike stop, supersede does not let that item finish, so it gets no journal entry.
      driveUntil([&] { return attempted.size() == 2; });
      batchLoop.supersede();
      driveUntil([&] { return run->done; });
      ASSERT_FALSE(run->error);
      EXPECT_EQ(run->value->end, BatchEnd::Superseded);
      EXPECT_EQ(requests, 2u);
      EXPECT_EQ(clock.sleeperCount(), 0u) << "the request under way was cut off";
      EXPECT_EQ(lines(storage), (std::vector<std::string>{"BATCH_STARTED", "ITEM_PROCESSED a ok",
                                                          "BATCH_CANCELLED"}));
      EXPECT_FALSE(batchLoop.running());
      break;
    }
    case Scenario::RefusedSecondRun: {
      auto first = start(batchLoop, job(&items));
      driveUntil([&] { return rated.size() == 1; });
      std::vector<std::string> others = {"x", "y"};
      auto second = start(batchLoop, job(&others));
      driveUntil([&] { return second->done; });
      EXPECT_EQ(second->errorText(), "A rating is already running");
      EXPECT_TRUE(batchLoop.running()) << "the refusal leaves the running loop alone";
      driveUntil([&] { return first->done; });
      ASSERT_FALSE(first->error);
      EXPECT_EQ(first->value->end, BatchEnd::Completed);
      // The same nine requests as an undisturbed run, so the refused one cost none.
      EXPECT_EQ(requests, 9u);
      EXPECT_FALSE(rated.contains("x"));
      break;
    }
    case Scenario::InterruptAndResumeAfterRestart: {
      items = {"a", "b", "slow", "d", "e", "f"};
      asio::cancellation_signal closed;
      auto run = start(batchLoop, job(&items), &closed);
      driveUntil([&] { return attempted.size() == 3; });
      closed.emit(asio::cancellation_type::terminal);
      driveUntil([&] { return run->done; });
      EXPECT_TRUE(isCancellation(run->error));
      EXPECT_EQ(lines(storage).back(), "ITEM_PROCESSED b ok") << "nothing journaled on the way out";
      // The cancelled run ended with an exception and returned no outcome, so its id has to come
      // from the journal.
      const std::string batchId = testing::run(loop, journal.getAllBatches())[0]["batchId"];
      EXPECT_EQ(state(batchId)["status"], "active");

      // A new service and a new loop over the same storage play the restarted program. What they
      // know of the batch comes from the journal.
      BatchService restartedJournal{storage, clock};
      BatchLoop restarted{restartedJournal, clock};
      const Json open =
          testing::run(loop, restartedJournal.getOpenBatch(kind.operationType, "")).value();
      EXPECT_EQ(BatchService::itemsLeft(open), (std::vector<std::string>{"slow", "d", "e", "f"}));
      const auto outcome = runToEnd(restarted, job(&items, batchId));
      EXPECT_EQ(outcome.end, BatchEnd::Completed);
      // "slow" is counted twice: once when it was cut off and once after the resume. The other
      // five items take one request each.
      EXPECT_EQ(requests, 3u + 4u);
      EXPECT_EQ(state(batchId)["status"], "completed");
      // Two successes from before the interruption and four from after it, added up under one
      // batch id.
      EXPECT_EQ(state(batchId)["successCount"], 6);
      break;
    }
    case Scenario::ModelGone: {
      items = {"a", "b"};
      modelGone = true;
      const auto outcome = runToEnd(batchLoop, job(&items));
      EXPECT_EQ(outcome.givenUp, (std::vector<std::string>{"a", "b"}));
      // Two items with three tries each. The retry further down adds one request per item and
      // brings the total to 8.
      EXPECT_EQ(requests, 6u);
      // A failed item is not lost: it stays to be retried.
      EXPECT_TRUE(BatchService::itemsLeft(state(outcome.batchId)).empty());
      EXPECT_EQ(testing::run(loop, journal.getItemsToRetry(outcome.batchId)),
                (std::vector<std::string>{"a", "b"}));
      modelGone = false;
      const auto retried = runToEnd(batchLoop, job(&items, outcome.batchId));
      EXPECT_EQ(retried.end, BatchEnd::Completed);
      EXPECT_EQ(requests, 8u);
      // A later success takes an item off the retry list, even though its failure stays in the
      // journal.
      EXPECT_TRUE(testing::run(loop, journal.getItemsToRetry(outcome.batchId)).empty());
      break;
    }
    case Scenario::DuplicateItem: {
      // Two copies of one item: rating the first leaves the second pending for ever.
      items = {"a", "twin", "twin", "d"};
      auto pendingWithTwin = job(&items);
      pendingWithTwin.pending = [this, &items] {
        std::vector<std::string> left;
        bool twinRated = false;
        for (const auto& item : items) {
          // Only the first copy is dropped once the name is rated. With "a", "twin" and "d" rated,
          // this still returns one "twin", so the loop must finish although pending is not empty.
          if (item == "twin" && rated.contains(item) && !twinRated) {
            twinRated = true;
            continue;
          }
          if (!rated.contains(item) || item == "twin") left.push_back(item);
        }
        return left;
      };
      const auto outcome = runToEnd(batchLoop, std::move(pendingWithTwin));
      EXPECT_EQ(outcome.end, BatchEnd::Completed);
      EXPECT_EQ(requests, 3u);
      EXPECT_EQ(attempted, (std::vector<std::string>{"a", "twin", "d"}));
      break;
    }
    case Scenario::JournalRefusesWrites: {
      const auto notAFolder = dir.path() / "file";
      std::ofstream(notAFolder) << "x";
      // The parent of this path is a regular file, so no database can be created below it and the
      // journal writes fail.
      StorageService broken(notAFolder / "data", crypto);
      BatchService refusing(broken, clock);
      BatchLoop unjournaled{refusing, clock};
      testing::ConsoleCapture console;
      const auto outcome = runToEnd(unjournaled, job(&items));
      EXPECT_EQ(outcome.end, BatchEnd::Completed);
      EXPECT_EQ(rated.size(), 6u) << "the rating goes on";
      EXPECT_FALSE(outcome.journaled);
      EXPECT_TRUE(console.contains("Failed to write the batch journal:"));
      // Makes the items pending again; otherwise the second run would find only "bad" to do.
      rated.clear();
      auto stopped = start(unjournaled, job(&items));
      testing::runUntil(loop, [&] { return unjournaled.running(); });
      unjournaled.stop();
      driveUntil([&] { return stopped->done; });
      EXPECT_EQ(stopped->value->end, BatchEnd::Stopped);
      EXPECT_FALSE(stopped->value->journaled) << "nothing could resume it";
      break;
    }
  }
}

// Builds names such as "posts_Stop". GoogleTest needs them to be unique and made of letters,
// digits and underscores, so a new prefix must follow that too.
std::string nameOf(const ::testing::TestParamInfo<BatchLoopTest::ParamType>& info) {
  static const char* names[] = {"Complete",
                                "Stop",
                                "StopBeforeTheStartIsWritten",
                                "Supersede",
                                "RefusedSecondRun",
                                "InterruptAndResumeAfterRestart",
                                "ModelGone",
                                "DuplicateItem",
                                "JournalRefusesWrites"};
  return std::string(std::get<0>(info.param).prefix) + "_" +
         names[static_cast<int>(std::get<1>(info.param))];
}

// Two kinds times nine scenarios give 18 tests. A scenario that is added to the enum but not
// listed here does not run.
INSTANTIATE_TEST_SUITE_P(
    PostsAndPeople, BatchLoopTest,
    ::testing::Combine(
        ::testing::Values(Kind{"scorePosts", "posts"}, Kind{"scorePeople", "people"}),
        ::testing::Values(Scenario::Complete, Scenario::Stop, Scenario::StopBeforeTheStartIsWritten,
                          Scenario::Supersede, Scenario::RefusedSecondRun,
                          Scenario::InterruptAndResumeAfterRestart, Scenario::ModelGone,
                          Scenario::DuplicateItem, Scenario::JournalRefusesWrites)),
    nameOf);

}  // namespace
}  // namespace tarnel
