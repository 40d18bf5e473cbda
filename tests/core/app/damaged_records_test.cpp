// Damaged stored records through the start-up, the calls each page makes when it opens, and
// the patches that follow: a record that does not fit its kind is set aside (kept on disk,
// left out in memory, one console line naming it), and nothing else stops.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/app/app.h"
#include "core/runtime/clock.h"
#include "tests/core/support.h"

namespace tarnel {
namespace {

namespace fs = std::filesystem;

// Both start-ups in the test send this same text, so the fingerprint is equal before and after the
// reload and cannot be the reason a record is refused.
constexpr const char* kHello =
    R"({"type":"hello","online":true,"fingerprint":{"ua":"test","lang":"en","screenW":1400,
    "screenH":900,"colorDepth":24,"pixelDepth":24,"timezone":"UTC","hardwareConcurrency":2}})";

// Builds one run as raw text, so that a case can put in values of the wrong kind. An empty runId
// leaves the field out altogether. The extra text takes the place of totalLikes: run("run_1",
// R"("totalLikes":-1)") holds that field once, with -1, and an extra that names another field
// would leave totalLikes out.
std::string run(const std::string& runId, const std::string& extra = "") {
  std::string text = R"({)";
  if (!runId.empty()) text += R"("runId":")" + runId + R"(",)";
  text += R"("date":"2026-01-01T00:00:00.000Z","limit":25,"totalPosts":2,"relevantCount":1,)"
          R"("spamCount":0,"totalRelevanceScore":150,"postsScoredForRelevance":2,)"
          R"("totalReplies":0,"totalReposts":0,"authorDids":["did:plc:a"])";
  text += extra.empty() ? R"(,"totalLikes":4})" : "," + extra + "}";
  return text;
}

// The runs are pasted between the brackets as they are: one run, several joined by commas by the
// caller, or nothing for an empty list. The id also serves as the keywords, so a group made here
// fails only through its runs or through the key it is stored under.
std::string group(const std::string& id, const std::string& runs,
                  const std::string& lastUpdated = "2026-01-01T00:00:00.000Z") {
  return R"({"id":")" + id + R"(","keywords":")" + id + R"(","postSummary":"","runs":[)" + runs +
         R"(],"firstRan":"2026-01-01T00:00:00.000Z","lastUpdated":")" + lastUpdated + R"("})";
}

// Runs a real App on a folder of its own, with time moved by hand. What the app sends to the page
// collects in sent, which call() searches for results and storeState() replays. The app is
// declared after the loop, clock, client and list it uses, so these are there before it is made.
struct DamagedRecordsTest : ::testing::Test {
  asio::io_context loop;
  VirtualClock clock{loop};
  HttpClient http{loop.get_executor(), clock};
  fs::path dataDir = fs::temp_directory_path() / ("tarnel-damaged-" + std::to_string(::getpid()));
  std::vector<Json> sent;
  testing::ConsoleCapture console;
  std::unique_ptr<App> app;
  int calls = 0;

  DamagedRecordsTest() {
    // The folder name depends only on the process id, so a folder left by an earlier process with
    // the same id could still be there, and its records would be loaded.
    fs::remove_all(dataDir);
    CoreConfig config;
    config.dataDir = dataDir;
    config.blueskyUrl = "http://127.0.0.1:9";  // nothing listens: no outside traffic
    app = std::make_unique<App>(loop.get_executor(), clock, http, config,
                                [this](const std::string& m) { sent.push_back(Json::parse(m)); });
  }
  ~DamagedRecordsTest() override {
    // The app goes before its folder, as it works with the files in it. Left to the member
    // destructors, it would end only after the folder had been removed.
    app.reset();
    fs::remove_all(dataDir);
  }

  // Starts the page, or reloads it when called again, and returns once one more start-up line is
  // on the console. The count is taken first because the console keeps the lines of earlier
  // start-ups, which would otherwise end the second wait at once.
  void start() {
    const auto before = startUps();
    app->receive(kHello);
    testing::runUntil(loop, [&] {
      // The virtual clock stands still unless it is advanced, so a timer the start-up waits for
      // would never fire without this.
      clock.advance(std::chrono::milliseconds(100));
      return startUps() > before;
    });
    // The journal's compaction follows the start-up on the storage thread; a read queued behind
    // it returns once the test may write the file itself.
    if (Instance* instance = app->instance(); instance && instance->storage)
      testing::run(loop, instance->storage->getAllHistory());
  }
  // A failed start-up counts as well as a successful one, so the wait in start() ends either way.
  // rfind with position 0 matches only at the beginning of the line, and each line adds 0 or 1.
  std::size_t startUps() const {
    std::size_t n = 0;
    for (const auto& line : console.lines())
      n += line.text.rfind("App initialized successfully", 0) == 0 ||
           line.text.rfind("Failed to initialize app:", 0) == 0;
    return n;
  }
  // Runs one statement on a connection of its own, past the app's code for saving, so the app has
  // no chance to refuse the damaged text. It returns void because ASSERT_EQ returns from the
  // function it stands in; such a failure ends this helper and not its caller.
  void sql(const std::string& statement, const std::vector<std::string>& texts) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dataDir / "quorvane-tarnel.sqlite3").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);  // the program's own connection may be writing
    sqlite3_stmt* query = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &query, nullptr), SQLITE_OK);
    // SQLite numbers its parameters from 1, so texts[0] goes to the first question mark.
    for (std::size_t i = 0; i < texts.size(); ++i)
      sqlite3_bind_text(query, static_cast<int>(i + 1), texts[i].c_str(), -1, SQLITE_TRANSIENT);
    // SQLITE_DONE is what a statement without result rows gives; a SELECT that finds a row would
    // fail here.
    EXPECT_EQ(sqlite3_step(query), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(query);
    sqlite3_close(db);
  }
  // Counts the rows on disk whatever the app makes of them. Table and column names cannot be bound
  // as parameters, so they are joined into the text and must be plain names; the key is bound. A
  // count gives exactly one row, even for no match, so one step is enough.
  std::size_t rows(const std::string& table, const std::string& keyColumn, const std::string& key) {
    sqlite3* db = nullptr;
    sqlite3_open((dataDir / "quorvane-tarnel.sqlite3").c_str(), &db);
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* query = nullptr;
    const std::string statement = "SELECT count(*) FROM " + table + " WHERE " + keyColumn + " = ?";
    sqlite3_prepare_v2(db, statement.c_str(), -1, &query, nullptr);
    sqlite3_bind_text(query, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(query);
    const auto count = static_cast<std::size_t>(sqlite3_column_int64(query, 0));
    sqlite3_finalize(query);
    sqlite3_close(db);
    return count;
  }
  // Calls an action as the page does and waits for its result.
  Json call(const std::string& store, const std::string& action, Json args = Json::array()) {
    // Ids keep rising through the whole test, so the result of an earlier call that is still in
    // the list cannot be taken for this one.
    const int id = ++calls;
    app->receive(
        Json{{"type", "call"}, {"id", id}, {"store", store}, {"action", action}, {"args", args}}
            .dump());
    std::optional<Json> result;
    testing::runUntil(loop, [&] {
      clock.advance(std::chrono::milliseconds(100));
      for (const auto& m : sent)
        if (m["type"] == "result" && m["id"] == id) result = m;
      return result.has_value();
    });
    return *result;
  }
  // The messages are replayed in the order they were sent, since a patch fits only the state left
  // by the one before it. A later snapshot replaces what was built so far. The name must be one
  // the snapshot carries, because indexing a const Json does not add a missing key.
  Json storeState(const std::string& name) {
    // The page's copy: the snapshot with every patch since applied.
    Json state;
    for (const auto& m : sent) {
      if (m["type"] == "snapshot") state = m["stores"][name];
      if (m["type"] == "patch" && m["store"] == name) state = state.patch(m["ops"]);
    }
    return state;
  }
};

TEST_F(DamagedRecordsTest, ARecordThatDoesNotFitIsSetAsideAndNothingElseStops) {
  start();  // the files and tables exist from here on
  // Belongs to the instance of the first start-up and is used only up to the reload.
  auto& storage = *app->instance()->storage;
  // The largest signed 64-bit integer: valid as a single count, but two of them no longer fit when
  // added.
  const std::string huge = "9223372036854775807";
  // The key is the row's key column, which may differ from the id inside the record. It stays
  // empty for batch events, which are all stored under 'b'. The problem is matched as a part of
  // the console line, so it may be cut short.
  struct Case {
    const char* name;
    const char* table;  // history, people or batchEvents
    std::string key;
    std::string record;
    const char* problem;  // the console's reason, or null for a record that is used
  };
  // Neighbouring cases mark the limits. Both "sun" rows hold a record with the id "sun"; the one
  // stored under "sun-copy" is refused and the one under its own key is used. A count of
  // 9223372036854775807 is accepted, while 18446744073709551615 is refused. Missing or repeated
  // run ids are no damage: those groups are used and their runs get ids.
  const Case cases[] = {
      {"a number for the group's id", "history", "7",
       R"({"id":7,"keywords":"x","runs":[],"lastUpdated":"2026-01-01T00:00:00.000Z"})",
       "id must be text"},
      {"a group without keywords", "history", "nokeywords", R"({"id":"nokeywords","runs":[]})",
       "keywords is missing"},
      {"a run count as text", "history", "textcount",
       group("textcount", run("run_1", R"("totalLikes":"4")")), "runs[0].totalLikes must be"},
      {"a run count below zero", "history", "negative",
       group("negative", run("run_1", R"("totalLikes":-1)")), "runs[0].totalLikes must be"},
      {"a second row of the same group", "history", "sun-copy", group("sun", run("run_9")),
       "id differs from the key"},
      {"the group itself", "history", "sun", group("sun", run("run_1")), nullptr},
      {"runs without ids", "history", "older", group("older", run("") + "," + run("")), nullptr},
      {"runs sharing an id", "history", "shared",
       group("shared", run("run_5") + "," + run("run_5", R"("totalLikes":7)")), nullptr},
      {"the largest counts", "history", "huge",
       group("huge", run("run_1", R"("totalLikes":)" + huge) + "," +
                         run("run_2", R"("totalLikes":)" + huge)),
       nullptr},
      {"a count past every integer", "history", "past",
       group("past", run("run_1", R"("totalLikes":18446744073709551615)")),
       "runs[0].totalLikes must be"},
      {"a number for a DID", "people", "did:plc:n", R"({"did":5,"handle":"n.test"})",
       "did must be text"},
      {"a person without a handle", "people", "did:plc:h", R"({"did":"did:plc:h"})",
       "handle is missing"},
      {"a score out of range", "people", "did:plc:s",
       R"({"did":"did:plc:s","handle":"s.test","compatibilityScore":250})",
       "compatibilityScore must be"},
      {"a person stored under another key", "people", "did:plc:other",
       R"({"did":"did:plc:bob","handle":"bob.test"})", "did differs from the key"},
      {"a person", "people", "did:plc:bob",
       R"({"did":"did:plc:bob","handle":"bob.test","followersCount":)" + huge + "}", nullptr},
      {"a start without its items", "batchEvents", "",
       R"({"batchId":"b1","type":"BATCH_STARTED","timestamp":1,"payload":{"operationType":)"
       R"("scorePeople","totalItems":1,"itemIds":"did:plc:bob","model":"m","topicSummary":""}})",
       "payload.itemIds must be"},
      {"an event of no known kind", "batchEvents", "",
       R"({"batchId":"b2","type":"EXPLODED","timestamp":1,"payload":{}})", "type is not a known"},
  };
  for (const auto& c : cases) {
    if (std::string(c.table) == "history")
      sql("INSERT INTO history (id, record) VALUES (?, ?)", {c.key, c.record});
    else if (std::string(c.table) == "people")
      sql("INSERT INTO people (did, record) VALUES (?, ?)", {c.key, c.record});
    else
      sql("INSERT INTO batchEvents (batchId, record) VALUES ('b', ?)", {c.record});
  }
  // Written behind the journal's index: it is built again from the events when the file opens.
  sql("DROP TABLE batchIndex", {});
  // The preferences: settings with one wrong field, a session without its access token.
  testing::run(loop, storage.saveSettings(Json{{"selectedModel", "m"}, {"brandVoice", 5}}));
  testing::run(loop, storage.saveSession(
                         Json{{"refreshJwt", "r"}, {"handle", "h.test"}, {"did", "did:plc:h"}}));

  // Drops the messages of the first start-up, so the states built below come from the reload
  // alone.
  sent.clear();
  start();  // a reload: everything is read again
  // Each page as it opens; every call is answered.
  const std::pair<const char*, const char*> opening[] = {
      {"SearchStore", "clearSearchError"},   {"SearchStore", "loadPausedBatch"},
      {"HistoryStore", "clearHistoryError"}, {"HistoryStore", "loadHistory"},
      {"PeopleStore", "clearPeopleError"},   {"PeopleStore", "loadPausedBatch"},
      {"AuthStore", "clearAuthError"},       {"SettingsStore", "clearSettingsError"},
  };
  for (const auto& [store, action] : opening) {
    SCOPED_TRACE(std::string(store) + "." + action);
    EXPECT_EQ(call(store, action)["ok"], true);
  }
  EXPECT_EQ(call("SearchStore", "resumeRerun", Json::array({25}))["ok"], true);
  // The checks below read historyWindow and peopleWindow, so both windows are asked for before the
  // states are copied.
  EXPECT_EQ(call("HistoryStore", "showHistory", Json::array({"recent", "", 0, 60}))["ok"], true);
  EXPECT_EQ(call("PeopleStore", "showPeople", Json::array({"", 0, 60}))["ok"], true);
  // The stored settings do name the model "m", but the wrong brandVoice beside it sets the whole
  // record aside, so the answer is empty.
  EXPECT_EQ(call("SettingsStore", "modelForTask", Json::array({"scoring"}))["value"], "");

  // These are copies as of now; the deletions further down do not change them.
  const Json history = storeState("HistoryStore");
  const Json people = storeState("PeopleStore");
  const auto shown = [&](const std::string& table, const std::string& key) {
    const Json& list =
        table == "history" ? history["historyWindow"]["items"] : people["peopleWindow"]["items"];
    const char* field = table == "history" ? "id" : "did";
    for (const auto& record : list)
      if (record[field] == key) return true;
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = c.table;
    if (c.problem) {
      // One line naming the store and the key, with what is wrong.
      const std::string named = table + " " + (table == "batchEvents" ? "\"" : Json(c.key).dump());
      // Key and quotes are matched together, as in: history "7". For a batch event only the
      // opening quote is matched, so any key will do and the reason tells the cases apart. One
      // line or more is accepted, because a table may be read more than once.
      std::size_t lines = 0;
      for (const auto& line : console.lines())
        if (line.text.find("does not fit its kind: " + named) != std::string::npos &&
            line.text.find(c.problem) != std::string::npos)
          ++lines;
      EXPECT_GE(lines, 1u) << console.all();
    }
    // Batch events appear in neither window, so the console line is their whole check.
    if (table == "batchEvents") continue;
    EXPECT_EQ(shown(table, c.key), c.problem == nullptr);
    // Exactly one row for used and refused records alike: a refused one is not deleted, and a used
    // one is not stored twice.
    EXPECT_EQ(rows(table, table == "history" ? "id" : "did", c.key), 1u) << "kept on disk";
  }
  EXPECT_FALSE(console.contains("could not build the state")) << console.all();
  EXPECT_FALSE(console.contains("Core loop caught")) << console.all();

  // Settings are not half-used, and a session without its token is no session.
  EXPECT_TRUE(console.contains("Failed to load settings:"));
  EXPECT_EQ(storeState("SettingsStore")["selectedModel"], "");
  EXPECT_TRUE(console.contains("Failed to load session:"));
  EXPECT_EQ(storeState("AuthStore")["isLoggedIn"], false);

  // Runs get ids that are unique in their group, the same at the next read, and deletable.
  std::map<std::string, Json> groups;
  for (const auto& g : history["historyWindow"]["items"]) groups[g["id"]] = g;
  for (const char* id : {"older", "shared"}) {
    SCOPED_TRACE(id);
    const Json& runs = groups[id]["runs"];
    // Stops the test here if a run was lost, since the next lines index both.
    ASSERT_EQ(runs.size(), 2u);
    ASSERT_TRUE(runs[0]["runId"].is_string());
    EXPECT_NE(runs[0]["runId"], runs[1]["runId"]);
  }
  // The first run to hold an id keeps it; only the second run_5 gets a new one.
  EXPECT_EQ(groups["shared"]["runs"][0]["runId"], "run_5");
  // Kept in order, so the comparison after the next read also fails if the two ids change places.
  const Json olderIds = {groups["older"]["runs"][0]["runId"], groups["older"]["runs"][1]["runId"]};
  EXPECT_EQ(call("HistoryStore", "loadHistory")["ok"], true);
  const Json again = storeState("HistoryStore");
  for (const auto& g : again["historyWindow"]["items"]) {
    if (g["id"] != "older") continue;
    EXPECT_EQ((Json{g["runs"][0]["runId"], g["runs"][1]["runId"]}), olderIds);
  }
  // The stored runs of this group have no ids, so the deletion works only if the id shown to the
  // page leads back to the same run.
  EXPECT_EQ(call("HistoryStore", "deleteRun", Json::array({"older", olderIds[1]}))["ok"], true);
  EXPECT_EQ(call("HistoryStore", "deleteRun",
                 Json::array({"shared", groups["shared"]["runs"][1]["runId"]}))["ok"],
            true);

  // The largest counts add up without overflow.
  Json stats;
  const Json shownNow = storeState("HistoryStore");
  for (const auto& g : shownNow["historyWindow"]["items"])
    if (g["id"] == "huge") stats = g["stats"];
  // Each run has 2 posts, which makes 4. The likes come to about 1.8e19, and spread over 4 posts
  // that is about 4.6e18, above the bound. A sum wrapped in signed 64 bits would be -2 and fail.
  EXPECT_EQ(stats["totalPosts"], 4);
  EXPECT_GT(stats["avgLikes"].get<double>(), 4e18);

  // What was set aside is still on disk after the page's work.
  EXPECT_EQ(rows("history", "id", "7"), 1u);
  EXPECT_EQ(rows("people", "did", "did:plc:other"), 1u);
}

}  // namespace
}  // namespace tarnel
