/*
 * Checks how research runs are filed into per-topic groups, shown through a window, deleted and
 * rerun, with a store, a clock and storage that come from the shared fixture. Free functions and
 * the group statistics are tested on plain JSON first; the fixture tests then drive the store's
 * tasks to completion on one loop. They compare three views that must agree: the groups in memory,
 * the published fields such as historyWindow, and the records read back from storage. Order
 * depends on update times, so tests that rely on it move the clock between filings.
 */
#include "core/research/history_store.h"

#include <gtest/gtest.h>

#include "tests/core/research/research_fixture.h"

namespace tarnel {
namespace {

using testing::run;
using testing::start;

// Builds a run record in which the fields a test does not care about hold fixed values. The date
// is the same for every run, so tests of order rely on the clock at filing and not on this field.
Json searchRun(const std::string& runId, int posts = 2, Json extra = Json::object()) {
  Json made{{"runId", runId},
            {"date", "2026-01-01T10:00:00.000Z"},
            {"limit", 25},
            {"totalPosts", posts},
            {"relevantCount", 1},
            {"spamCount", 0},
            {"totalRelevanceScore", 0},
            {"postsScoredForRelevance", 0},
            {"totalLikes", 0},
            {"totalReposts", 0},
            {"totalReplies", 0},
            {"authorDids", Json::array()}};
  // Entries of extra replace defaults of the same name and add new ones: totalLikes 5 overrides
  // the 0 above, while filters and lastPostDate exist only when a test passes them.
  for (auto& [key, value] : extra.items()) made[key] = value;
  return made;
}

// Adds short helpers over the fixture's members (loop, clock, storage, history), so each test
// starts from its own store and clock.
class HistoryStoreTest : public testing::ResearchTest {
 protected:
  // The run is filed before the clock moves, so the first add happens at the starting time and
  // whatever follows an add is at least a second later than it. Without that step, consecutive
  // groups would share an update time and their order would prove nothing.
  void add(const std::string& keywords, const std::string& summary, const std::string& runId) {
    run(loop, history.addRunToHistory(keywords, summary, searchRun(runId)));
    clock.advance(std::chrono::milliseconds(1000));  // each run a second after the last
  }
  // Reads the records through storage and not through the store, so a test can tell a change that
  // was saved from one made only in memory.
  Json stored() {
    Json groups = Json::array();
    for (auto& group : run(loop, storage.getAllHistory()).records) groups.push_back(group);
    return groups;
  }
  // Gives the ids in the order the store holds its groups, which is what the tests of order
  // compare.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& group : history.historyGroups()) out.push_back(group["id"]);
    return out;
  }
  // Does not itself require a failure: it waits for the task and returns its error text, so the
  // caller must compare that text with the message it expects.
  std::string failureOf(Task<void> task) {
    auto started = start(loop, std::move(task));
    testing::runUntil(loop, [&] { return started->done; });
    return started->errorText();
  }
};

TEST(HistoryGroupId, LowerCasesByUnicodeRulesAndTrimsOnlyTheEnds) {
  const std::pair<const char*, const char*> cases[] = {
      {"Rust", "rust"},
      {"  RUST Lang \t\n", "rust lang"},
      {"rust  lang", "rust  lang"},                // inner white space stays
      {"\u00a0\u3000\ufeffÉCOLE\u2028", "école"},  // other scripts' spaces trimmed too
      {"İstanbul", "i\u0307stanbul"},              // no Turkish rule: dotted i kept as a mark
      {"ΟΔΟΣ ΚΑΙ", "οδος και"},                    // final sigma
      {"ẞ ǅ ＡＢ", "ß ǆ ａｂ"},
      {"東京", "東京"},
      {"   ", ""},
  };
  for (const auto& [keywords, id] : cases) EXPECT_EQ(historyGroupId(keywords), id) << keywords;
}

// Averages divide by the total posts of all runs. In the third case relevance is (90 + 75) / 2 =
// 82.5, which becomes 83, and likes are 5 / 2 = 2.5. Relevance is rounded to a whole number, the
// others to one decimal: 5 / 4 = 1.25 gives 1.3, and 1 / 8 = 0.125 gives 0.1. Authors are counted
// once across runs, so x, y and y, z make 3.
TEST(HistoryGroupStats, SumsAndRoundsHalvesUpward) {
  struct Case {
    Json runs;
    Json stats;
  };
  // Expected both for no runs and for runs without posts, where a plain average would divide by
  // zero.
  const Json zero = {{"totalPosts", 0},   {"spamCount", 0}, {"uniqueAuthors", 0},
                     {"avgRelevance", 0}, {"avgLikes", 0},  {"avgReposts", 0},
                     {"avgReplies", 0}};
  const Case cases[] = {
      {Json::array(), zero},
      {Json::array({searchRun("a", 0), searchRun("b", 0)}), zero},
      {Json::array({searchRun("a", 1,
                              {{"totalRelevanceScore", 90},
                               {"authorDids", {"x", "y"}},
                               {"spamCount", 1},
                               {"totalLikes", 5},
                               {"totalReplies", 1}}),
                    searchRun("b", 1, {{"totalRelevanceScore", 75}, {"authorDids", {"y", "z"}}})}),
       {{"totalPosts", 2},
        {"spamCount", 1},
        {"uniqueAuthors", 3},
        {"avgRelevance", 83},
        {"avgLikes", 2.5},
        {"avgReposts", 0.0},
        {"avgReplies", 0.5}}},
      {Json::array({searchRun("a", 4, {{"totalLikes", 5}, {"totalReposts", 1}})}),
       {{"totalPosts", 4},
        {"spamCount", 0},
        {"uniqueAuthors", 0},
        {"avgRelevance", 0},
        {"avgLikes", 1.3},
        {"avgReposts", 0.3},
        {"avgReplies", 0.0}}},
      {Json::array({searchRun("a", 8, {{"totalLikes", 1}, {"totalRelevanceScore", 4}})}),
       {{"totalPosts", 8},
        {"spamCount", 0},
        {"uniqueAuthors", 0},
        {"avgRelevance", 1},
        {"avgLikes", 0.1},
        {"avgReposts", 0.0},
        {"avgReplies", 0.0}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HistoryStore::groupStats({{"runs", c.runs}}), c.stats) << c.runs.dump();
}

// Times are compared as instants: a, c and e name the same moment although e has no milliseconds,
// so they stay in input order behind b. The unreadable time of d sorts last, even though d came
// before e.
TEST(HistoryGroupOrder, NewestUpdateFirstAndEqualTimesKeepTheirOrder) {
  std::vector<Json> groups = {
      {{"id", "a"}, {"lastUpdated", "2026-01-01T10:00:00.000Z"}},
      {{"id", "b"}, {"lastUpdated", "2026-01-02T10:00:00.000Z"}},
      {{"id", "c"}, {"lastUpdated", "2026-01-01T10:00:00.000Z"}},
      {{"id", "d"}, {"lastUpdated", "not a time"}},
      {{"id", "e"}, {"lastUpdated", "2026-01-01T10:00:00Z"}},
  };
  sortGroupsByLastUpdated(groups);
  std::string order;
  for (const auto& group : groups) order += group["id"].get<std::string>();
  EXPECT_EQ(order, "baced");
}

TEST_F(HistoryStoreTest, FilesRunsByTopicNewestFirstAndStoresTheWholeGroup) {
  run(loop, history.loadHistory());
  add("Rust Lang", "first summary", "run_1");
  add("ai", "", "run_2");
  add("  rust lang ", "", "run_3");  // same topic: summary replaced by empty text, moves up
  add("rust  lang", "two spaces", "run_4");

  // The double space makes a topic of its own, filed last and so first here. The third run moved
  // its group above "ai", which was filed before it.
  EXPECT_EQ(ids(), (std::vector<std::string>{"rust  lang", "rust lang", "ai"}));
  const Json& rust = history.historyGroups()[1];
  // The keywords keep the spelling of the first run, although the third one was typed differently;
  // only the summary follows the newest run.
  EXPECT_EQ(rust["keywords"], "Rust Lang");
  EXPECT_EQ(rust["postSummary"], "");
  EXPECT_EQ(rust["runs"][0]["runId"], "run_3");
  EXPECT_EQ(rust["runs"][1]["runId"], "run_1");
  // Comparing the texts is enough, because UTC times in one fixed-width ISO format sort in the
  // order of time.
  EXPECT_LT(rust["firstRan"].get<std::string>(), rust["lastUpdated"].get<std::string>());
  EXPECT_EQ(history.fieldValue("groupCount"), 3);
  EXPECT_EQ(history.fieldValue("runCount"), 4);
  history.showHistory("recent", "", 0, 10);
  // Item 1 is the "rust lang" group, whose two runs of 2 posts each add up to 4.
  EXPECT_EQ(history.fieldValue("historyWindow")["items"][1]["stats"]["totalPosts"], 4);

  // Two runs filed in one millisecond keep keys of their own.
  run(loop, history.addRunToHistory("ai", "", searchRun("run_2")));
  // The clock stands still between these two calls and run_2 is already in the group, so the same
  // id is taken twice over: the first call gets the suffix _2, the second _3, and the newest
  // stands first.
  run(loop, history.addRunToHistory("ai", "", searchRun("run_2")));
  const Json& ai = *history.findGroup("ai");
  EXPECT_EQ(ai["runs"][0]["runId"], "run_2_3");
  EXPECT_EQ(ai["runs"][1]["runId"], "run_2_2");
  EXPECT_EQ(ai["runs"][2]["runId"], "run_2");

  // A fresh load shows exactly what memory held.
  const Json memory = history.fieldValue("historyWindow");
  run(loop, history.loadHistory());
  EXPECT_EQ(history.fieldValue("historyWindow"), memory);
  EXPECT_EQ(stored().size(), 3u);
}

TEST_F(HistoryStoreTest, ShowsTheWindowThePageAsksForInItsOrderOverEveryGroup) {
  // Filed oldest first: "Straße" has the most posts, "rust" the best relevance.
  const auto file = [&](const std::string& keywords, int posts, int relevance) {
    // The score is stored as a total, so multiplying by the posts makes the group's average come
    // out as the relevance given: 90 * 2 / 2 = 90. With 0 posts the average is 0, which puts "zig"
    // last by relevance.
    run(loop, history.addRunToHistory(keywords, "",
                                      searchRun("run_" + keywords, posts,
                                                {{"totalRelevanceScore", relevance * posts}})));
    clock.advance(std::chrono::milliseconds(1000));
  };
  file("Straße", 9, 10);
  file("rust", 2, 90);
  file("RUST lang", 5, 50);
  file("東京 tips", 5, 50);
  file("zig", 0, 0);
  const auto keywords = [&](const Json& window) {
    std::vector<std::string> out;
    for (const auto& group : window["items"]) out.push_back(group["keywords"]);
    return out;
  };
  using List = std::vector<std::string>;
  struct Case {
    const char* sort;
    const char* filter;
    std::size_t offset, count;
    List shown;
    std::size_t total;
  };
  // "東京 tips" and "RUST lang" have equal posts and relevance, so only their update times separate
  // them. An offset of 40 in a list of 5 with a count of 2 falls back to offset 3, the last two
  // groups. A count of 0 shows no items but still reports the total.
  const Case cases[] = {
      {"recent", "", 0, 10, {"zig", "東京 tips", "RUST lang", "rust", "Straße"}, 5},
      {"updated", "", 1, 2, {"東京 tips", "RUST lang"}, 5},
      // Ties by the last update, newest first.
      {"posts", "", 0, 10, {"Straße", "東京 tips", "RUST lang", "rust", "zig"}, 5},
      {"relevance", "", 0, 10, {"rust", "東京 tips", "RUST lang", "Straße", "zig"}, 5},
      // Without regard to case, by the default Unicode folding, outer white space ignored.
      {"recent", " rust ", 0, 10, {"RUST lang", "rust"}, 2},
      {"recent", "STRASSE", 0, 10, {"Straße"}, 1},
      {"posts", "東京", 0, 10, {"東京 tips"}, 1},
      {"recent", "nothing like it", 0, 10, {}, 0},
      // Past the end (the list shrank under the page): the last ones.
      {"recent", "", 40, 2, {"rust", "Straße"}, 5},
      {"recent", "", 0, 0, {}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sort) + " \"" + c.filter + "\" " + std::to_string(c.offset));
    history.showHistory(c.sort, c.filter, c.offset, c.count);
    const Json window = history.fieldValue("historyWindow");
    EXPECT_EQ(keywords(window), c.shown);
    EXPECT_EQ(window["total"], c.total);
    EXPECT_EQ(window["sort"], c.sort);
  }
  // Each group comes with its figures, computed over all its runs.
  history.showHistory("posts", "", 0, 1);
  // The groups are held newest first, so the last one is "Straße", filed first and also the one
  // with the most posts.
  EXPECT_EQ(history.fieldValue("historyWindow")["items"][0]["stats"],
            HistoryStore::groupStats(history.historyGroups().back()));

  // The window follows the groups: a new run moves its group, a deleted group leaves it.
  history.showHistory("recent", "rust", 0, 10);
  // No new showHistory call follows: the window keeps its sort and filter and is brought up to
  // date by the change itself.
  file("rust", 1, 1);
  EXPECT_EQ(keywords(history.fieldValue("historyWindow")), (List{"rust", "RUST lang"}));
  run(loop, history.deleteGroup("rust"));
  EXPECT_EQ(keywords(history.fieldValue("historyWindow")), (List{"RUST lang"}));
  EXPECT_EQ(history.fieldValue("groupCount"), 4);

  // A sort the view does not offer is refused and changes nothing; a huge count is cut.
  EXPECT_THROW(history.showHistory("oldest", "", 0, 10), Error);
  EXPECT_EQ(keywords(history.fieldValue("historyWindow")), (List{"RUST lang"}));
  // With the four groups left this makes 254, enough for the limit on the count to be what decides
  // the number of items.
  for (int i = 0; i < 250; ++i) file("topic " + std::to_string(i), 1, 1);
  history.showHistory("recent", "", 0, 100000);
  EXPECT_EQ(history.fieldValue("historyWindow")["items"].size(), ListWindow::kMaxCount);
}

TEST_F(HistoryStoreTest, DeletesRunsAndGroupsWithTheirTexts) {
  run(loop, history.loadHistory());
  add("one", "", "run_1");
  add("one", "", "run_2");
  add("two", "", "run_3");

  struct Case {
    std::string group, run, error;
  };
  // The first case names a run that exists in another group, the second a group that exists
  // without that run, so each message comes from its own check.
  const Case failures[] = {{"none", "run_1", "Group not found"}, {"one", "run_9", "Run not found"}};
  for (const auto& c : failures) {
    EXPECT_EQ(failureOf(history.deleteRun(c.group, c.run)), c.error);
    EXPECT_EQ(history.state().historyError, c.error);
  }
  EXPECT_EQ(failureOf(history.deleteGroup("none")), "Group not found");
  history.clearHistoryError();

  // Deleting a run that is not the last touches the group; the store keeps its order.
  run(loop, history.deleteRun("one", "run_2"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"two", "one"}));
  // The deletion gave "one" a later update time than "two", yet "one" still stands second: the
  // list is not sorted again after a run is deleted.
  EXPECT_GT(history.historyGroups()[1]["lastUpdated"].get<std::string>(),
            history.historyGroups()[0]["lastUpdated"].get<std::string>());
  // The last run takes its group along, in storage too.
  run(loop, history.deleteRun("one", "run_1"));
  run(loop, history.deleteGroup("two"));
  EXPECT_TRUE(history.historyGroups().empty());
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(history.state().historyError);
}

TEST_F(HistoryStoreTest, QuestionsDeclinedChangeNothing) {
  run(loop, history.loadHistory());
  add("topic", "", "run_1");
  add("topic", "", "run_2");
  const Json before = history.snapshot();

  // One answer for each of the three questions below; the snapshot taken before them must match
  // afterwards, and so must the stored group.
  answers = {false, false, false};
  run(loop, history.confirmDeleteRun("topic", "run_1"));
  run(loop, history.confirmDeleteGroup("topic"));
  run(loop, history.clearHistory());
  EXPECT_EQ(history.snapshot(), before);
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(questions, (std::vector<std::string>{
                           "Delete this run?", "Delete this search group and all its runs?",
                           "Are you sure you want to permanently delete all search history? This "
                           "cannot be undone."}));

  answers = {true, true};
  run(loop, history.confirmDeleteRun("topic", "run_1"));
  EXPECT_EQ(history.historyGroups()[0]["runs"].size(), 1u);
  run(loop, history.clearHistory());
  EXPECT_TRUE(history.historyGroups().empty());
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(history.state().historyError);
}

TEST_F(HistoryStoreTest, NeverWritesOverStoredRunsItHasNotRead) {
  run(loop, history.loadHistory());
  add("kept", "", "run_1");
  add("broken", "", "run_2");
  // Damages the record directly in the database, behind the store's back, so that the next store
  // to load finds a row it cannot parse.
  testing::rawSql(dir.path() / StorageService::DB_FILE,
                  "UPDATE history SET record = '{not json' WHERE id = 'broken'");

  // A store that has not loaded yet reads the stored groups before filing.
  HistoryStore fresh{storage, clock, confirmer(), session};
  run(loop, fresh.addRunToHistory("Kept", "", searchRun("run_3")));
  // Only "kept" is readable, so it is the one group in memory. The assertion stops the test here
  // if the list is empty, before the next line indexes it.
  ASSERT_EQ(fresh.historyGroups().size(), 1u);
  EXPECT_EQ(fresh.historyGroups()[0]["runs"].size(), 2u);

  // The unreadable group is not replaced by one holding only the new run.
  EXPECT_EQ(failureOf(fresh.addRunToHistory("broken", "", searchRun("run_4"))),
            "Failed to save history");
  EXPECT_EQ(fresh.state().historyError, "Failed to save history");
  EXPECT_EQ(testing::rawQuery(dir.path() / StorageService::DB_FILE,
                              "SELECT record FROM history WHERE id = 'broken'"),
            std::vector<std::string>{"{not json"});
}

TEST_F(HistoryStoreTest, RerunLeavesKeywordsAndSummaryForTheSearchView) {
  run(loop, history.loadHistory());
  add("Bluesky Tools", "a context", "run_1");
  // The group is found by its id in lower case, but the search view receives the keywords as they
  // were first typed.
  history.rerun("bluesky tools");
  EXPECT_EQ(session[HistoryStore::kRerunQuery], "Bluesky Tools");
  EXPECT_EQ(session[HistoryStore::kRerunSummary], "a context");
  EXPECT_THROW(history.rerun("missing"), Error);
  EXPECT_EQ(history.state().historyError, "Group not found");
}

TEST_F(HistoryStoreTest, RerunBringsBackTheNewestFiltersAndCanAskOnlyForNewPosts) {
  run(loop, history.loadHistory());
  add("sun", "", "run_1");  // no filters, no post dates
  history.rerun("sun", true);
  EXPECT_EQ(session[HistoryStore::kRerunFilters], "{}");

  // The run filed first has the later post date and the run filed second the newer filters, so the
  // test can tell which run each value is taken from.
  const Json older = {{"lastPostDate", "2026-12-14T09:00:00.500Z"}, {"filters", {{"lang", "pt"}}}};
  const Json newer = {{"lastPostDate", "2026-12-13T08:00:00.000Z"},
                      {"filters", {{"author", "a.test"}, {"until", "2026-12-20"}}}};
  run(loop, history.addRunToHistory("sun", "", searchRun("run_2", 2, older)));
  run(loop, history.addRunToHistory("sun", "", searchRun("run_3", 2, newer)));
  history.rerun("sun");
  EXPECT_EQ(Json::parse(session[HistoryStore::kRerunFilters]),
            Json({{"author", "a.test"}, {"until", "2026-12-20"}}));
  // From just after the newest post of any run, with no end.
  history.rerun("sun", true);
  // The author comes from run_3, while since is run_2's 09:00:00.500 plus one millisecond, so that
  // post is not found again. The until of run_3 is dropped, because an old end date could shut out
  // the new posts.
  EXPECT_EQ(Json::parse(session[HistoryStore::kRerunFilters]),
            Json({{"author", "a.test"}, {"since", "2026-12-14T09:00:00.501Z"}}));
}

}  // namespace
}  // namespace tarnel
