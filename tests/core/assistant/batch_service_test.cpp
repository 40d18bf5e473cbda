/*
 * Checks what BatchService appends to the batch journal and what its lookups make of those events.
 * A test writes starts, items, pauses and endings for a batch id, then reads back the state, the
 * status, the items left or the batch to resume. testing::run carries each call to its end before
 * the next begins, so events are stored in the order of the calls. Their timestamps come from a
 * virtual clock that stands still until a test moves it, which puts ties and ages under the test's
 * control. Some tests open the same directory with a second StorageService.
 */
#include "core/assistant/batch_service.h"

#include <gtest/gtest.h>

#include "core/storage/crypto_service.h"
#include "core/storage/storage_service.h"
#include "tests/core/storage/storage_fixture.h"

namespace tarnel {
namespace {

class BatchServiceTest : public ::testing::Test {
 protected:
  // Passes an empty result through, so a lookup can be compared directly with an id or with
  // nullopt.
  std::optional<std::string> idOf(const std::optional<Json>& batch) {
    if (!batch) return std::nullopt;
    return (*batch)["batchId"].get<std::string>();
  }
  // Gives the events that follow a later timestamp. Without a tick, successive events share the
  // same one.
  void tick() { clock.advance(std::chrono::milliseconds(10)); }

  // Declared in order of use: the storage needs the directory and the crypto service, and the
  // batch service needs the storage and the clock. Destruction runs in reverse, so the storage is
  // gone before its directory.
  testing::TempDir temp;
  asio::io_context loop;
  VirtualClock clock{loop};
  CryptoService crypto{loop.get_executor()};
  StorageService storage{temp.path(), crypto};
  BatchService batches{storage, clock};
};

TEST_F(BatchServiceTest, EventsHaveTheirShape) {
  testing::run(loop, batches.startBatch("b1", "scorePosts", {"p1", "p2"}, "llama3", "cats"));
  testing::run(loop, batches.recordItemProcessed("b1", "p1", true, Json{{"relevance", 80}}));
  testing::run(loop, batches.recordItemProcessed("b1", "p2", false));
  testing::run(loop, batches.pauseBatch("b1", "backgroundApp"));
  // Computed once after the four calls, because the clock did not move between them.
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  Json expected = Json::array();
  // The operation type appears twice in a start event, inside the payload and beside it. The other
  // kinds of event have it in neither place.
  expected.push_back({{"batchId", "b1"},
                      {"type", "BATCH_STARTED"},
                      {"payload",
                       {{"operationType", "scorePosts"},
                        {"totalItems", 2},
                        {"itemIds", {"p1", "p2"}},
                        {"model", "llama3"},
                        {"topicSummary", "cats"}}},
                      {"timestamp", millis},
                      {"operationType", "scorePosts"},
                      {"eventId", 1}});
  expected.push_back(
      {{"batchId", "b1"},
       {"type", "ITEM_PROCESSED"},
       {"payload", {{"itemId", "p1"}, {"success", true}, {"data", {{"relevance", 80}}}}},
       {"timestamp", millis},
       {"eventId", 2}});
  // Called without data or error text, so neither key may appear in the payload, not even as null.
  expected.push_back({{"batchId", "b1"},
                      {"type", "ITEM_PROCESSED"},
                      {"payload", {{"itemId", "p2"}, {"success", false}}},
                      {"timestamp", millis},
                      {"eventId", 3}});
  expected.push_back({{"batchId", "b1"},
                      {"type", "BATCH_PAUSED"},
                      {"payload", {{"reason", "backgroundApp"}}},
                      {"timestamp", millis},
                      {"eventId", 4}});
  // Comparing the dumped text is stricter than comparing Json values, where 2 and 2.0 count as
  // equal.
  EXPECT_EQ(testing::run(loop, storage.getAllBatchEvents()).records.dump(), expected.dump());
}

TEST_F(BatchServiceTest, StateCountsEventsAndKeepsLatestErrors) {
  testing::run(loop, batches.startBatch("b", "scorePeople", {"a", "b", "c"}, "m", "topic"));
  testing::run(loop, batches.recordItemProcessed("b", "a", false, std::nullopt, "timeout"));
  // A later success adds to successCount but does not erase the error: "a" keeps "timeout" in
  // failedItemIds.
  testing::run(loop, batches.recordItemProcessed("b", "a", true));
  testing::run(loop, batches.recordItemProcessed("b", "b", false, std::nullopt, "first"));
  testing::run(loop, batches.recordItemProcessed("b", "b", false, std::nullopt, "second"));
  testing::run(loop,
               batches.recordItemProcessed("b", "c", false));  // no error text: counted, not listed
  // An empty error text is treated like a missing one, so "c" is still not listed.
  testing::run(loop, batches.recordItemProcessed("b", "c", false, std::nullopt, ""));
  testing::run(loop, batches.completeBatch("b"));
  testing::run(loop, batches.startBatch("b", "other", {}, "ignored",
                                        "ignored"));  // a later start changes nothing

  auto state = testing::run(loop, batches.getBatchState("b"));
  ASSERT_TRUE(state);
  // Items are counted once, events each time. The three ids give processedCount 3, while the
  // failures add up to 5: one for "a", two for "b" and two for "c". For "b" the later text,
  // "second", replaced the first.
  EXPECT_EQ(state->dump(), Json::parse(R"({"batchId":"b","status":"completed","totalItems":3,
      "processedCount":3,"successCount":1,"failureCount":5,"operationType":"scorePeople",
      "model":"m","topicSummary":"topic","itemIds":["a","b","c"],
      "processedItemIds":["a","b","c"],"failedItemIds":{"a":"timeout","b":"second"}})")
                               .dump());
  EXPECT_EQ(testing::run(loop, batches.getProcessedItemIds("b")), Json::parse(R"(["a","b","c"])"));
  EXPECT_EQ(testing::run(loop, batches.getFailedItems("b")),
            Json::parse(R"({"a":"timeout","b":"second"})"));
  // An unknown batch gives an empty list or object here, where getBatchState would give nullopt.
  EXPECT_EQ(testing::run(loop, batches.getProcessedItemIds("missing")), Json::array());
  EXPECT_EQ(testing::run(loop, batches.getFailedItems("missing")), Json::object());
}

TEST_F(BatchServiceTest, StatusFollowsTheLastStatusEvent) {
  struct Case {
    std::string name;
    std::vector<std::string> steps;  // after a start
    std::string status;
  };
  // Item events leave the status alone, as the cancelled case shows on both sides of the cancel. A
  // resume after completion does reopen the batch: the last status event wins, whatever came
  // before it.
  for (const auto& c : std::vector<Case>{
           {"started", {}, "active"},
           {"paused", {"pause"}, "paused"},
           {"paused then resumed", {"pause", "resume"}, "active"},
           {"paused twice", {"pause", "pause"}, "paused"},
           {"resumed after completion", {"complete", "resume"}, "active"},
           {"cancelled", {"item", "cancel", "item"}, "cancelled"},
       }) {
    // The case name is the batch id, so the cases share one journal without touching each other's
    // events.
    std::string id = c.name;
    testing::run(loop, batches.startBatch(id, "op", {"x"}, "m", "t"));
    for (const auto& step : c.steps) {
      if (step == "pause") testing::run(loop, batches.pauseBatch(id, "r"));
      if (step == "resume") testing::run(loop, batches.resumeBatch(id));
      if (step == "complete") testing::run(loop, batches.completeBatch(id));
      if (step == "cancel") testing::run(loop, batches.cancelBatch(id));
      if (step == "item") testing::run(loop, batches.recordItemProcessed(id, "x", true));
    }
    EXPECT_EQ((*testing::run(loop, batches.getBatchState(id)))["status"], c.status) << c.name;
  }
}

TEST_F(BatchServiceTest, BatchesWithoutAStartHaveNoState) {
  // Items and pauses are accepted for a batch that was never started. Its state needs the start
  // event, so the lookups below have nothing to build one from.
  testing::run(loop, batches.recordItemProcessed("orphan", "x", true));
  testing::run(loop, batches.pauseBatch("orphan", "r"));
  EXPECT_EQ(testing::run(loop, batches.getBatchState("orphan")), std::nullopt);
  EXPECT_EQ(testing::run(loop, batches.getBatchState("never")), std::nullopt);
  EXPECT_EQ(testing::run(loop, batches.getActiveBatch()), std::nullopt);
  // The paused orphan wins the lookup but has no state to give.
  EXPECT_EQ(testing::run(loop, batches.getPausedBatch()), std::nullopt);
  EXPECT_EQ(testing::run(loop, batches.getAllBatches()), Json::array());
}

TEST_F(BatchServiceTest, EmptyJournal) {
  EXPECT_EQ(testing::run(loop, batches.getActiveBatch()), std::nullopt);
  EXPECT_EQ(testing::run(loop, batches.getPausedBatch()), std::nullopt);
  EXPECT_EQ(testing::run(loop, batches.getAllBatches()), Json::array());
}

// "done" has ended, and both others are open. The answer is "resumed" because it was started
// before "later"; pausing it again does not move it back.
TEST_F(BatchServiceTest, ActiveBatchIsTheFirstOpenOne) {
  testing::run(loop, batches.startBatch("done", "op", {}, "m", "t"));
  testing::run(loop, batches.completeBatch("done"));
  testing::run(loop, batches.startBatch("resumed", "op", {}, "m", "t"));
  testing::run(loop, batches.pauseBatch("resumed", "r"));
  testing::run(loop, batches.resumeBatch("resumed"));
  testing::run(loop, batches.startBatch("later", "op", {}, "m", "t"));
  EXPECT_EQ(idOf(testing::run(loop, batches.getActiveBatch())), "resumed");
  EXPECT_EQ(testing::run(loop, batches.getPausedBatch()), std::nullopt);

  testing::run(loop, batches.pauseBatch("resumed", "r"));  // paused batches are open too
  EXPECT_EQ(idOf(testing::run(loop, batches.getActiveBatch())), "resumed");
}

TEST_F(BatchServiceTest, PausedBatchIsTheMostRecentlyTouched) {
  testing::run(loop, batches.startBatch("first", "op", {"x"}, "m", "t"));
  testing::run(loop, batches.startBatch("second", "op", {"x"}, "m", "t"));
  // With the starts at 0 ms, "first" is paused at 10 and "second" at 20, so "second" wins. The
  // item recorded for "first" at 30 then turns the answer round: the last event of either kind
  // counts, not the last pause.
  tick();
  testing::run(loop, batches.pauseBatch("first", "r"));
  tick();
  testing::run(loop, batches.pauseBatch("second", "r"));
  EXPECT_EQ(idOf(testing::run(loop, batches.getPausedBatch())), "second");
  tick();
  testing::run(loop,
               batches.recordItemProcessed("first", "x", true));  // paused earlier, touched later
  EXPECT_EQ(idOf(testing::run(loop, batches.getPausedBatch())), "first");
}

// No tick here, so the five events share one timestamp and the tie rule alone decides. "late" is
// paused before "early" and still loses, because the start of "early" came before the start of
// "late".
TEST_F(BatchServiceTest, PausedBatchTieKeepsTheFirstByStatusEvent) {
  // "late" has the first event, but "early" the first status-setting event.
  testing::run(loop, batches.recordItemProcessed("late", "x", true));
  testing::run(loop, batches.startBatch("early", "op", {}, "m", "t"));
  testing::run(loop, batches.startBatch("late", "op", {}, "m", "t"));
  testing::run(loop, batches.pauseBatch("late", "r"));
  testing::run(loop, batches.pauseBatch("early", "r"));
  EXPECT_EQ(idOf(testing::run(loop, batches.getPausedBatch())), "early");
}

TEST_F(BatchServiceTest, AllBatchesWithFilters) {
  testing::run(loop, batches.recordItemProcessed("c", "x", true));  // first event, no start yet
  testing::run(loop, batches.startBatch("a", "scorePosts", {}, "m", "t"));
  testing::run(loop, batches.startBatch("b", "scorePeople", {}, "m", "t"));
  testing::run(loop, batches.startBatch("c", "scorePosts", {}, "m", "t"));
  testing::run(loop, batches.completeBatch("c"));
  testing::run(loop, batches.recordItemProcessed("orphan", "x", true));
  // Collects the ids in the order returned. A filter holds a status and an operation type, and a
  // part left empty lets everything through.
  auto ids = [&](const BatchFilter& filter) {
    std::vector<std::string> out;
    for (const auto& batch : testing::run(loop, batches.getAllBatches(filter)))
      out.push_back(batch["batchId"]);
    return out;
  };
  using Ids = std::vector<std::string>;
  // "c" comes first through its item event, although its start was written last. "orphan" has no
  // start and is missing.
  EXPECT_EQ(ids({}), (Ids{"c", "a", "b"}));
  EXPECT_EQ(ids({"active", std::nullopt}), (Ids{"a", "b"}));
  EXPECT_EQ(ids({std::nullopt, "scorePosts"}), (Ids{"c", "a"}));
  EXPECT_EQ(ids({"completed", "scorePosts"}), (Ids{"c"}));
  EXPECT_EQ(ids({"paused", std::nullopt}), Ids{});
}

TEST_F(BatchServiceTest, WhatAPageNeedsToResumeItsBatch) {
  // Opaque to the journal: the test expects it back unchanged in the state, and no "restore" key
  // at all for a batch started without it.
  const Json restore = {{"posts", Json::array({{{"uri", "p1"}}})}, {"query", "cats"}};
  testing::run(loop, batches.startBatch("old", "scorePosts", {"p1"}, "m", "cats"));
  testing::run(loop,
               batches.startBatch("new", "scorePosts", {"p1", "p2", "p3"}, "m", "cats", restore));
  testing::run(loop, batches.startBatch("people", "scorePeople", {"d1"}, "m", "bio"));
  testing::run(loop, batches.recordItemProcessed("new", "p2", true, Json{{"relevance", 10}}));
  testing::run(loop, batches.recordItemProcessed("new", "p1", false, std::nullopt, "timeout"));
  testing::run(loop, batches.recordItemProcessed("new", "p2", true, Json{{"relevance", 20}}));
  testing::run(loop, batches.pauseBatch("new", "stopped"));

  const Json state = testing::run(loop, batches.getBatchState("new")).value();
  EXPECT_EQ(state["restore"], restore);
  EXPECT_FALSE(testing::run(loop, batches.getBatchState("old")).value().contains("restore"));
  // A failed item counts as processed, so "p1" is not left over. Of three items only "p3" remains,
  // which gives the offer its 1 of 3.
  EXPECT_EQ(BatchService::itemsLeft(state), std::vector<std::string>{"p3"});
  EXPECT_EQ(BatchService::offerOf(state), (Json{{"batchId", "new"}, {"left", 1}, {"total", 3}}));
  // The latest data of each item that succeeded.
  EXPECT_EQ(testing::run(loop, batches.getItemData("new")), (Json{{"p2", {{"relevance", 20}}}}));

  struct Case {
    const char* operationType;
    const char* except;
    std::optional<std::string> found;
  };
  // "new" is paused and still counts as open. Where getActiveBatch takes the first open batch,
  // this lookup takes the newest, so "old" shows up only when "new" is excluded.
  const Case cases[] = {
      {"scorePosts", "", "new"},     // the newest open one of its kind
      {"scorePosts", "new", "old"},  // leaving out the one whose loop runs
      {"scorePeople", "", "people"},
      {"scorePeople", "people", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operationType) + " except " + c.except);
    EXPECT_EQ(idOf(testing::run(loop, batches.getOpenBatch(c.operationType, c.except))), c.found);
  }
  // With "old" cancelled and "new" excluded, no open scorePosts batch remains.
  testing::run(loop, batches.cancelBatch("old"));
  EXPECT_EQ(testing::run(loop, batches.getOpenBatch("scorePosts", "new")), std::nullopt);
}

TEST_F(BatchServiceTest, AppendFailuresPassOn) {
  // A regular file in the place of the parent directory makes the storage below it impossible to
  // open.
  std::filesystem::path notAFolder = temp.path() / "file";
  std::ofstream(notAFolder) << "x";
  StorageService broken(notAFolder / "data", crypto);
  BatchService journal(broken, clock);
  testing::ConsoleCapture console;
  EXPECT_EQ(
      testing::errorOf([&] { testing::run(loop, journal.startBatch("b", "op", {}, "m", "t")); }),
      "Failed to add batch event");
  EXPECT_TRUE(console.contains("Failed to add batch event:"));
  // A failed read does not throw as a failed append does. The lookup answers as if the journal
  // were empty, and the cause shows up only on the console.
  EXPECT_EQ(testing::run(loop, journal.getActiveBatch()), std::nullopt);
  EXPECT_TRUE(console.contains("Failed to get all batch events:"));
}

// The lookups read the journal's index; a journal written before the index existed is
// indexed when the file opens, with the same answers.
TEST_F(BatchServiceTest, TheLookupsAnswerFromTheIndexAlsoForAJournalWrittenBeforeIt) {
  testing::run(loop, batches.startBatch("done", "scorePosts", {"p"}, "m", "t"));
  testing::run(loop, batches.completeBatch("done"));
  tick();
  testing::run(loop, batches.startBatch("posts", "scorePosts", {"p"}, "m", "t"));
  testing::run(loop, batches.pauseBatch("posts", "stopped"));
  tick();
  testing::run(loop, batches.startBatch("people", "scorePeople", {"d"}, "m", "t"));
  testing::run(loop, batches.recordItemProcessed("orphan", "x", true));  // no start: no status
  // Asks the five lookups in a fixed order, so the same expected list can be held against the
  // original journal and the reopened one.
  auto answers = [&](BatchService& journal) {
    return std::vector<std::optional<std::string>>{
        idOf(testing::run(loop, journal.getActiveBatch())),
        idOf(testing::run(loop, journal.getPausedBatch())),
        idOf(testing::run(loop, journal.getOpenBatch("scorePosts", ""))),
        idOf(testing::run(loop, journal.getOpenBatch("scorePeople", ""))),
        idOf(testing::run(loop, journal.getOpenBatch("scorePosts", "posts")))};
  };
  // "posts" is paused but open and older than "people", so it answers the first three. Excluding
  // it leaves "done", which has ended, hence the final nullopt.
  const std::vector<std::optional<std::string>> expected = {"posts", "posts", "posts", "people",
                                                            std::nullopt};
  EXPECT_EQ(answers(batches), expected);

  // Dropping the table leaves the events in place and gives the file the shape of a journal from
  // before the index.
  testing::rawSql(temp.path() / StorageService::DB_FILE, "DROP TABLE batchIndex");
  StorageService reopened{temp.path(), crypto};
  BatchService journal{reopened, clock};
  EXPECT_EQ(answers(journal), expected);
  // Goes through the reopened storage, so this also checks that the rebuilt index follows new
  // events.
  testing::run(loop, journal.resumeBatch("posts"));
  EXPECT_EQ(idOf(testing::run(loop, journal.getPausedBatch())), std::nullopt);
}

// Start-up keeps the newest 200 ended batches of the last 30 days; open ones stay whatever
// their age. "NUKE EVERYTHING" empties the journal.
TEST_F(BatchServiceTest, CompactionKeepsOpenBatchesAndTheNewestEndedOnes) {
  testing::run(loop, batches.startBatch("old-open", "scorePosts", {"p"}, "m", "t"));
  testing::run(loop, batches.startBatch("old-ended", "scorePosts", {"p"}, "m", "t"));
  testing::run(loop, batches.cancelBatch("old-ended"));
  // 31 days puts the first two batches beyond the 30-day limit, while those started below are new.
  clock.advance(std::chrono::hours(24 * 31));
  // Three more than the limit of 200. The clock stands still in this loop, so the batches have
  // equal timestamps and their order in the journal settles that b0, b1 and b2 are the oldest.
  for (int i = 0; i < 203; ++i) {
    const std::string id = "b" + std::to_string(i);
    testing::run(loop, batches.startBatch(id, "scorePeople", {"d"}, "m", "t"));
    testing::run(loop, batches.recordItemProcessed(id, "d", true));
    testing::run(loop, batches.completeBatch(id));
  }
  // Stopped at the end of the program (here before it began), it gives up and deletes nothing.
  {
    StorageService ending{temp.path(), crypto};
    BatchService journal{ending, clock};
    // Must come before compact, which then returns 0. The count of 205 is made up of the two old
    // batches and the 203 new ones.
    ending.stopUpkeep();
    EXPECT_EQ(testing::run(loop, journal.compact()), 0u);
    EXPECT_EQ(testing::run(loop, journal.getAllBatches()).size(), 205u);
  }
  EXPECT_EQ(testing::run(loop, batches.compact()), 4u);  // b0, b1, b2 and old-ended
  const Json left = testing::run(loop, batches.getAllBatches());
  // 205 batches less the four deleted: "old-open" plus b3 to b202.
  ASSERT_EQ(left.size(), 201u);
  EXPECT_EQ(left[0]["batchId"], "old-open");
  EXPECT_EQ(left[1]["batchId"], "b3");
  // A second pass finds nothing more to delete.
  EXPECT_EQ(testing::run(loop, batches.compact()), 0u);
  EXPECT_EQ(idOf(testing::run(loop, batches.getActiveBatch())), "old-open");

  testing::run(loop, storage.clearAllBatchEvents());
  EXPECT_EQ(testing::run(loop, storage.getAllBatchEvents()).records, Json::array());
  // Clearing the events must empty the lookups too, since "old-open" was the active batch a moment
  // ago.
  EXPECT_EQ(testing::run(loop, batches.getActiveBatch()), std::nullopt);
}

}  // namespace
}  // namespace tarnel
