/*
 * Starts an App over a throw-away data directory and checks what start-up prints, sends to the
 * page and brings back from disk. A test builds the App with makeApp, hands it a hello through
 * helloAndSettle and then reads two records kept by the fixture: the captured console, which
 * startUpLines reduces to known marks, and the messages in sent. The App, the HTTP client and the
 * virtual clock share one event loop, which turns while a helper drives it. A second hello to the
 * same App plays a page reload, and the directory kept between the two shows what gets restored.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/app/app.h"
#include "core/runtime/clock.h"
#include "tests/core/storage/fake_keyring.h"
#include "tests/core/support.h"
#include "tests/fakes/fake_bluesky.h"

namespace tarnel {
namespace {

namespace fs = std::filesystem;

// Shared by the filter in startUpLines and by the expected lists, so both sides compare the same
// text.
constexpr const char* kNoHostEvents = "Host plug-ins not available";

// The loop comes first because the clock and the HTTP client are built on it. An App made in a
// test body is destroyed before the fixture, so the callback that captures this stays valid for
// the App's whole life.
struct StartUpTest : ::testing::Test {
  asio::io_context loop;
  VirtualClock clock{loop};
  HttpClient http{loop.get_executor(), clock};
  // The process id and the test name keep test processes that run side by side out of each other's
  // files.
  fs::path dataDir =
      fs::temp_directory_path() / ("tarnel-startup-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::vector<Json> sent;
  // Lines pile up over a whole test, across several hellos and Apps, so tests look at the last
  // line or remember a count taken before the step they check.
  testing::ConsoleCapture console;

  // Clearing on the way in as well covers a directory left behind by a run that died before its
  // destructor.
  StartUpTest() { fs::remove_all(dataDir); }
  ~StartUpTest() override { fs::remove_all(dataDir); }

  // Nothing answers on it: no outside traffic, and no Ollama that runs on this machine.
  testing::ClosedPort closed;

  // An empty URL is replaced by the closed port, so a test that does not care about Bluesky cannot
  // reach it by accident. A null keyring stands for a host that offers none.
  std::unique_ptr<App> makeApp(std::string blueskyUrl = "",
                               std::shared_ptr<Keyring> keyring = nullptr) {
    CoreConfig config;
    config.dataDir = dataDir;
    config.keyring = std::move(keyring);
    config.blueskyUrl = blueskyUrl.empty() ? closed.url() : std::move(blueskyUrl);
    config.ollama = {"127.0.0.1", closed.port()};
    return std::make_unique<App>(loop.get_executor(), clock, http, config,
                                 [this](const std::string& m) { sent.push_back(Json::parse(m)); });
  }
  // TheHostsKeyringKeepsTheSessionKey replaces the first "1400" in this text, so the screen width
  // must stay the first place where those digits occur.
  static constexpr const char* fullHello =
      R"({"type":"hello","online":true,"fingerprint":{"ua":"test","lang":"en",
      "screenW":1400,"screenH":900,"colorDepth":24,"pixelDepth":24,"timezone":"UTC",
      "hardwareConcurrency":2}})";
  // Delivers a hello and turns the loop until start-up has printed a closing line, then waits for
  // the storage work behind it. The wait needs that line to be printed from the loop, because the
  // starting count is taken after receive has returned.
  void helloAndSettle(App& app, const char* hello = fullHello) {
    app.receive(hello);
    auto finished = [&] {
      std::size_t count = 0;
      // Success and failure both count as an end, so a start-up that fails does not leave the wait
      // hanging.
      for (const auto& line : startUpLines())
        if (line == "App initialized successfully" || line == "Failed to initialize app:") ++count;
      return count;
    };
    // Earlier starts have left their closing lines in the console. On a first reload this is 1,
    // and the wait ends when the count reaches 2.
    const auto before = finished();
    testing::runUntil(loop, [&] {
      // Each check moves virtual time by 100 ms, so timers inside start-up come due without real
      // waiting.
      clock.advance(std::chrono::milliseconds(100));
      return finished() > before;
    });
    // Start-up goes on to compact the journal on the storage thread. A read queued behind it
    // returns once that is done, so no storage job outlives the test's loop.
    if (Instance* instance = app.instance(); instance && instance->storage)
      testing::run(loop, instance->storage->getAllHistory());
  }
  // Keeps the mark and drops the rest of the line: "Session restored: alice.test" becomes "Session
  // restored:". Searching backwards from position 0 can match only at the start of a line, and no
  // mark is the beginning of another, so a line gives at most one entry.
  std::vector<std::string> startUpLines() const {
    std::vector<std::string> out;
    for (const auto& line : console.lines())
      for (const char* mark : {kNoHostEvents, "Initializing app...", "Session restored:",
                               "Found paused batch operation:", "App initialized successfully",
                               "Failed to initialize app:"})
        if (line.text.rfind(mark, 0) == 0) out.push_back(mark);
    return out;
  }
};

TEST_F(StartUpTest, AFreshStartOpensEverythingAndSaysSo) {
  auto app = makeApp();
  helloAndSettle(*app);
  EXPECT_EQ(startUpLines(), (std::vector<std::string>{kNoHostEvents, "Initializing app...",
                                                      "App initialized successfully"}));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front()["type"], "snapshot");
  for (const char* store : {"AuthStore", "SettingsStore", "OllamaService"})
    EXPECT_TRUE(sent.front()["stores"].contains(store)) << store;
  // The fixture removed the directory beforehand, so finding it now means that start-up created
  // it.
  EXPECT_TRUE(fs::exists(dataDir));
}

// A hello from another or older page may leave fields out or give them odd types.
TEST_F(StartUpTest, AHelloWithMissingOrOddFieldsStillStarts) {
  for (const char* hello : {R"({"type":"hello","fingerprint":{}})",
                            R"({"type":"hello","fingerprint":{},"online":"yes"})",
                            R"({"type":"hello","fingerprint":{"ua":7},"online":false})"}) {
    SCOPED_TRACE(hello);
    // The checks below look at the first message, which must come from this round's App and not
    // from the one before.
    sent.clear();
    auto app = makeApp();
    helloAndSettle(*app, hello);
    EXPECT_EQ(startUpLines().back(), "App initialized successfully");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front()["type"], "snapshot");
  }
}

TEST_F(StartUpTest, AnUnreadableDatabaseStopsTheSequenceButNotThePage) {
  fs::create_directories(dataDir);
  // The file is planted before the App exists, so its first attempt to open the database meets
  // content that is not SQLite.
  for (const auto& name : {"quorvane-tarnel.sqlite3"}) {
    std::ofstream(dataDir / name) << "this is not a database, and must stay as it is";
  }
  auto app = makeApp();
  helloAndSettle(*app);
  EXPECT_EQ(startUpLines(), (std::vector<std::string>{kNoHostEvents, "Initializing app...",
                                                      "Failed to initialize app:"}));
  EXPECT_TRUE(console.contains("Storage initialization failed"));
  // The page still works: its calls get answers.
  sent.clear();
  app->receive(R"({"type":"call","id":1,"store":"AuthStore","action":"clearAuthError","args":[]})");
  // The result need not be the first message after the call, so the wait looks at the newest one.
  // The empty check must come first, since sent was just cleared.
  testing::runUntil(loop, [&] { return !sent.empty() && sent.back()["type"] == "result"; });
  EXPECT_EQ(sent.back()["ok"], true);
}

TEST_F(StartUpTest, AReloadStartsAFreshInstance) {
  auto app = makeApp();
  helloAndSettle(*app);
  // Kept for its address alone; it must not be dereferenced after the second hello.
  auto* first = app->instance();
  const auto linesBefore = startUpLines().size();
  helloAndSettle(*app);
  EXPECT_NE(app->instance(), first);
  // With nothing stored, both starts print the same three lines, so 3 becomes 6.
  EXPECT_EQ(startUpLines().size(), linesBefore * 2);
}

TEST_F(StartUpTest, StoredHistoryAndPeopleAreInTheirStoresOnceStarted) {
  auto app = makeApp();
  helloAndSettle(*app);
  // This reference belongs to the first instance, so both writes are finished before the reload
  // below. They go straight to storage, which means that what the stores hold afterwards was read
  // from it at start-up.
  auto& storage = *app->instance()->storage;
  Json group{{"id", "sunspots"},
             {"keywords", "sunspots"},
             {"postSummary", ""},
             {"runs", Json::array()},
             {"firstRan", "2026-12-01T00:00:00.000Z"},
             {"lastUpdated", "2026-12-01T00:00:00.000Z"}};
  testing::run(loop, storage.saveHistoryGroup(group));
  Json person{{"did", "did:plc:bob"}, {"handle", "bob.test"}};
  testing::run(loop, storage.savePerson(person));

  helloAndSettle(*app);
  EXPECT_EQ(startUpLines().back(), "App initialized successfully");
  EXPECT_EQ(app->instance()->history->historyGroups().size(), 1u);
  ASSERT_EQ(app->instance()->people->trackedPeople().size(), 1u);
  EXPECT_EQ(app->instance()->people->trackedPeople()[0]["handle"], "bob.test");
}

TEST_F(StartUpTest, ASavedSessionAndAPausedBatchAreReportedInOrder) {
  testing::FakeBluesky bluesky;
  bluesky.scriptJson("com.atproto.server.createSession", 200,
                     testing::FakeBluesky::session("alice.test", "did:plc:alice", "a1", "r1"));
  auto app = makeApp(bluesky.url());
  helloAndSettle(*app);
  app->receive(
      R"({"type":"call","id":1,"store":"AuthStore","action":"login","args":["alice.test","pw"]})");
  testing::runUntil(loop, [&] { return !sent.empty() && sent.back()["type"] == "result"; });
  ASSERT_EQ(sent.back()["ok"], true) << sent.back().dump();
  auto& batch = *app->instance()->batch;
  testing::run(loop, batch.startBatch("batch-7", "compatibility", {"did:plc:bob"}, "llama3", ""));
  testing::run(loop, batch.pauseBatch("batch-7", "backgroundApp"));

  const auto before = console.lines().size();
  helloAndSettle(*app);  // the page reloads: the sequence runs again on what is stored
  std::vector<std::string> lines;
  for (std::size_t i = before; i < console.lines().size(); ++i)
    lines.push_back(console.lines()[i].text);
  const std::vector<std::string> expected = {
      kNoHostEvents, "Initializing app...", "Session restored: alice.test",
      "Found paused batch operation: batch-7", "App initialized successfully"};
  std::vector<std::string> seen;
  // The expected texts serve as the marks here, with the handle and batch id included. The lists
  // match only if each text turns up once and in this order.
  for (const auto& line : lines)
    for (const auto& mark : expected)
      if (line.rfind(mark, 0) == 0) seen.push_back(mark);
  EXPECT_EQ(seen, expected) << console.all();
}

// With the host's keyring the session outlives a window that opens at another size, and the
// account section says where its key lives.
TEST_F(StartUpTest, TheHostsKeyringKeepsTheSessionKey) {
  testing::FakeBluesky bluesky;
  for (const bool withKeyring : {true, false}) {
    SCOPED_TRACE(withKeyring ? "with a keyring" : "without one");
    bluesky.scriptJson("com.atproto.server.createSession", 200,
                       testing::FakeBluesky::session("alice.test", "did:plc:alice", "a1", "r1"));
    // Without this the second round would start on the session stored by the first.
    fs::remove_all(dataDir);
    // Created in both rounds, so the round that does not hand it over can check that it stayed
    // empty.
    auto keyring = std::make_shared<testing::FakeKeyring>();
    auto app = makeApp(bluesky.url(), withKeyring ? keyring : nullptr);
    helloAndSettle(*app);
    auto& auth = *app->instance()->auth;
    EXPECT_EQ(auth.snapshot()["sessionKey"], withKeyring ? "keyring" : "device");
    app->receive(
        R"({"type":"call","id":1,"store":"AuthStore","action":"login","args":["alice.test","pw"]})");
    testing::runUntil(loop, [&] { return !sent.empty() && sent.back()["type"] == "result"; });
    ASSERT_EQ(sent.back()["ok"], true) << sent.back().dump();
    EXPECT_EQ(keyring->item().has_value(), withKeyring);

    const auto before = console.lines().size();
    std::string resized = fullHello;
    // A changed width gives a changed fingerprint. The test expects the stored session to survive
    // that with the keyring and to be lost without it.
    resized.replace(resized.find("1400"), 4, "1024");
    helloAndSettle(*app, resized.c_str());
    bool restored = false;
    for (std::size_t i = before; i < console.lines().size(); ++i)
      restored = restored || console.lines()[i].text == "Session restored: alice.test";
    EXPECT_EQ(restored, withKeyring) << console.all();
  }
}

TEST_F(StartUpTest, OpenRatingBatchesAreOfferedOnTheirPages) {
  auto app = makeApp();
  helloAndSettle(*app);
  auto& batch = *app->instance()->batch;
  // People: stopped by the user. Posts: cut off mid-way, so still active in the journal.
  testing::run(loop,
               batch.startBatch("people-1", "scorePeople", {"did:plc:a", "did:plc:b"}, "m", "bio"));
  // One of the two people is done, which is why the offer below says 1 left of 2.
  testing::run(loop, batch.recordItemProcessed("people-1", "did:plc:a", true));
  testing::run(loop, batch.pauseBatch("people-1", "stopped"));
  testing::run(loop, batch.startBatch("posts-1", "scorePosts", {"at://p/1"}, "m", "sun"));

  helloAndSettle(*app);
  EXPECT_EQ(app->instance()->people->state().pausedBatch,
            (Json{{"batchId", "people-1"}, {"left", 1}, {"total", 2}}));
  EXPECT_EQ(app->instance()->search->state().pausedBatch,
            (Json{{"batchId", "posts-1"}, {"left", 1}, {"total", 1}, {"resumable", false}}));
}

}  // namespace
}  // namespace tarnel
