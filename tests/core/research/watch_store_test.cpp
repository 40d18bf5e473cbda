/*
 * Runs the watch scheduler against fake Bluesky and model servers under a virtual clock, and
 * checks when it searches, what it files in the group's history and whom it tells. A check that
 * falls due searches for posts newer than the group holds, has them rated, files a run, and keeps
 * the relevant ones as finds that raise a notice. It pauses while signed out or without a model
 * server, and gives way to the user's own search. The tests move virtual time with pass() and then
 * read the group, its status and the recorded requests.
 */
#include "core/research/watch_store.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include "core/assistant/batch_service.h"
#include "core/bluesky/auth_store.h"
#include "core/research/history_store.h"
#include "core/research/search_store.h"
#include "core/research/settings_store.h"
#include "core/runtime/time_format.h"
#include "tests/core/bluesky/bluesky_fixture.h"
#include "tests/fakes/fake_ollama.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using testing::OllamaReply;

// The post search of the fake service answers from these posts, by their text.
Json post(const std::string& id, const std::string& text, const std::string& indexedAt) {
  // The id makes up the address, the author and the handle, so two posts with different ids have
  // different authors. The bulky embed is there to show that a find drops it.
  return Json{{"uri", "at://did:plc:" + id + "/app.bsky.feed.post/" + id},
              {"cid", "cid-" + id},
              {"author", {{"did", "did:plc:" + id}, {"handle", id + ".test"}}},
              {"record", {{"text", text}, {"createdAt", indexedAt}}},
              {"indexedAt", indexedAt},
              {"likeCount", 1},
              {"repostCount", 0},
              {"replyCount", 0},
              {"embed", {{"big", std::string(1000, 'x')}}}};
}

// Wires the stores together as a program would, with fakes at the network's edge. Members are
// built in the order they stand, and several hold references to earlier ones, so a new member has
// to come after what it uses.
class WatchStoreTest : public testing::BlueskyFixture {
 protected:
  // Leaves a state in which a check can run: a model chosen and its server reached, an account
  // signed in, and one group in the history. Settings are saved before the two loads, since the
  // model service starts out with the closed port's address and learns the fake's from storage.
  WatchStoreTest() {
    run(storage.saveSettings(Json{{"ollamaHost", "127.0.0.1"},
                                  {"ollamaPort", ollamaFake.port()},
                                  {"selectedModel", "llama3"}}));
    run(settings.loadAppSettings());
    run(ollama.loadSettings());
    ollamaFake.setModels({"llama3"});
    EXPECT_TRUE(run(ollama.testConnection()));
    fake.addAccount("alice.test", "did:plc:alice", testing::kPassword);
    run(auth.login("alice.test", testing::kPassword));
    run(history.loadHistory());
    // Rated by what the text says.
    rate("GOOD", "85");
    rate("SPAM", "20");
    // The group a search filed: it has seen posts up to the first of December.
    fake.addPost(post("old", "solar news, GOOD", "2025-12-01T08:00:00.000Z"));
    // The same post is both on the server and in the group, so a check that searched from too
    // early a time would find it again.
    Json seen = Json::array({post("old", "solar news, GOOD", "2025-12-01T08:00:00.000Z")});
    run(history.addRunToHistory("Solar", "Solar power in cities",
                                SearchStore::searchRun(seen, 1, 0, 85, 1, clock.now())));
    // Collects announced notices; a change that sets the notice back to null is not one.
    watch.onChange = [this](Store&, const std::string* field) {
      if (field && *field == "notice" && !watch.state().notice.is_null())
        notices.push_back(watch.state().notice);
    };
  }
  // The scheduler's coroutine uses the clock, the watch and the other members, so it has to end
  // here, before they are destroyed.
  ~WatchStoreTest() override { stopScheduler(); }

  // Scripts a model answer for each prompt that contains the text. It repeats, as later checks
  // rate further posts with the same word.
  void rate(const std::string& text, const std::string& answer) {
    OllamaReply reply = OllamaReply::answer(answer);
    reply.match = text;
    reply.repeat = true;
    ollamaFake.script(reply);
  }
  void startScheduler() {
    // The completion handler holds its own share of the flag, so it can still write to it whenever
    // the coroutine ends.
    scheduler = std::make_shared<bool>(false);
    asio::co_spawn(loop, watch.watch(),
                   asio::bind_cancellation_slot(
                       stop.slot(), [done = scheduler](std::exception_ptr) { *done = true; }));
    // Asleep once the checks cut off last time are ended.
    testing::runUntil(loop, [this] { return clock.sleeperCount() > 0; });
  }
  void stopScheduler() {
    // Tests that never started the scheduler come through here from the destructor and have
    // nothing to stop.
    if (!scheduler) return;
    stop.emit(asio::cancellation_type::terminal);
    // Emitting only asks for the end. The loop has to run until the coroutine has unwound and its
    // handler has set the flag.
    testing::runUntil(loop, [this] { return *scheduler; });
    scheduler.reset();
  }

  // Lets `total` of virtual time pass a look at a time; a check under way runs in real time,
  // with virtual time moving in small steps while it waits.
  void pass(milliseconds total) {
    // The end is fixed once at the start. Steps are one look long and the last is cut short to
    // land on it, but a check under way adds small steps of its own, so time can end slightly past
    // it.
    const auto end = clock.elapsed() + total;
    while (clock.elapsed() < end) {
      clock.advance(std::min<milliseconds>(WatchStore::kLookEvery, end - clock.elapsed()));
      settle();
    }
  }
  // Returns at once when no group is being checked.
  void settle() {
    driveUntil([this] { return !checking(); });
  }
  void driveUntil(const std::function<bool()>& done) {
    // The limit is in real time: a check that hangs fails the test after 20 seconds instead of
    // blocking it, however far the virtual clock has moved.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "not done in time";
      // A loop that ran out of work stays stopped, and run_for() would then return without doing
      // anything; restart() clears that.
      loop.restart();
      loop.run_for(1ms);
      // Waits on the virtual clock inside a check would never end if it stood still. Steps of 10
      // ms let them pass without using up a request's time limit at a stroke.
      if (!done()) clock.advance(10ms);
    }
  }
  bool checking() const {
    for (const auto& [id, status] : watch.state().watchStatus.items())
      if (status["state"] == "checking") return true;
    return false;
  }

  // Counts the user's searches as well as the watch's, since both go to the same service.
  std::vector<testing::RecordedRequest> searches() const {
    std::vector<testing::RecordedRequest> found;
    for (const auto& request : fake.requests())
      if (request.path.ends_with(testing::kSearch)) found.push_back(request);
    return found;
  }
  // The group must exist: there is no null check, so after a delete a test has to ask findGroup()
  // itself.
  const Json& group() const { return *history.findGroup("solar"); }
  // Null while the group has no status.
  Json status() const { return watch.state().watchStatus.value("solar", Json()); }

  testing::FakeOllama ollamaFake;
  testing::ClosedPort noOllama;
  AuthStore auth{bluesky, client};
  OllamaService ollama{http, storage, {"127.0.0.1", noOllama.port()}};
  SettingsStore settings{storage, ollama};
  BatchService batch{storage, clock};
  std::map<std::string, std::string> sessionStorage;
  // Answers true to whatever it is asked, so no test waits on a question.
  HistoryStore history{storage, clock, [](std::string) -> Task<bool> { co_return true; },
                       sessionStorage};
  std::vector<std::vector<Json>> upserted;
  // Shared by the search and the watch, so upserted counts calls from both.
  std::function<Task<void>(std::vector<Json>)> upsert =
      [this](std::vector<Json> people) -> Task<void> {
    upserted.push_back(std::move(people));
    co_return;
  };
  // The last callback names watch, which is declared further down. That works because it captures
  // this and runs when a search starts, after construction is over.
  SearchStore search{SearchStore::Services{
      .executor = loop.get_executor(),
      .clock = clock,
      .http = http,
      .bluesky = bluesky,
      .auth = auth,
      .ollama = ollama,
      .settings = settings,
      .batch = batch,
      .sessionStorage = sessionStorage,
      .addRunToHistory =
          [this](std::string keywords, std::string context, Json run) {
            return history.addRunToHistory(std::move(keywords), std::move(context), std::move(run));
          },
      .upsertPeople = upsert,
      .proxyUrl = "http://127.0.0.1:9",
      .blueskyAppUrl = "https://app.example",
      .userWorkStarts = [this] { watch.yieldToUser(); }}};
  // Filled through the notify service, while notices below is filled from the store's announced
  // state. The two are separate routes for one event, and the tests compare them.
  std::vector<Notice> raised;
  WatchStore watch{
      WatchStore::Services{.clock = clock,
                           .auth = auth,
                           .ollama = ollama,
                           .settings = settings,
                           .bluesky = bluesky,
                           .batch = batch,
                           .history = history,
                           .userBusy = [this] { return search.busy(); },
                           .upsertPeople = upsert,
                           .notify = [this](const Notice& notice) { raised.push_back(notice); }}};
  std::vector<Json> notices;
  asio::cancellation_signal stop;
  std::shared_ptr<bool> scheduler;
};

TEST_F(WatchStoreTest, ChecksAtItsIntervalForNewerPostsFilesThemAndTellsOfRelevantOnes) {
  run(history.watchGroup("solar", 900));
  startScheduler();
  fake.addPost(post("a", "solar roofs, GOOD", "2025-12-02T08:00:00.000Z"));
  fake.addPost(post("b", "solar SPAM", "2025-12-02T09:00:00.000Z"));

  // The first check waits one interval.
  pass(899s);
  EXPECT_TRUE(searches().empty());
  EXPECT_EQ(status()["state"], "waiting");
  // 899 + 2 = 901 seconds, just past the interval of 900.
  pass(2s);
  ASSERT_EQ(searches().size(), 1u);
  // Only what is newer than the group holds, with the newest run's count.
  EXPECT_NE(searches()[0].query.find("since=2025-12-01T08%3A00%3A00.001Z"), std::string::npos)
      << searches()[0].query;
  EXPECT_NE(searches()[0].query.find("limit=25"), std::string::npos);

  const Json& runs = group()["runs"];
  // The run filed in the constructor and the new one, which stands first.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["totalPosts"], 2);
  // Both posts were rated, but only "a" at 85 is relevant; "b" at 20 counts in the totals and
  // makes no find.
  EXPECT_EQ(runs[0]["relevantCount"], 1);
  EXPECT_EQ(runs[0]["postsScoredForRelevance"], 2);
  EXPECT_EQ(upserted.size(), 1u);  // the authors, to the people store
  const Json& finds = group()["watch"]["finds"];
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0]["uri"], "at://did:plc:a/app.bsky.feed.post/a");
  EXPECT_EQ(finds[0]["seen"], false);
  EXPECT_EQ(finds[0]["rating"]["relevance"], 85);
  EXPECT_FALSE(finds[0]["post"].contains("embed"));  // a find keeps what shows the post
  EXPECT_EQ(history.state().historyError, std::nullopt);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].title, "1 new relevant post for 'Solar'");
  EXPECT_EQ(raised[0].body, "solar roofs, GOOD");
  EXPECT_EQ(raised[0].groupId, "solar");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["title"], raised[0].title);
  EXPECT_EQ(status()["state"], "waiting");
  EXPECT_EQ(status()["text"], "");

  // Nothing new: the check files nothing and tells nothing.
  pass(900s);
  // The search starts one millisecond after 09:00, the time of post "b". Irrelevant posts move the
  // mark too, or they would be fetched and rated again at each check.
  EXPECT_EQ(searches().size(), 2u);
  EXPECT_NE(searches()[1].query.find("since=2025-12-02T09%3A00%3A00.001Z"), std::string::npos);
  EXPECT_EQ(group()["runs"].size(), 2u);
  EXPECT_EQ(raised.size(), 1u);

  // New but not relevant: filed as a run, no notice.
  fake.addPost(post("c", "solar SPAM again", "2025-12-03T08:00:00.000Z"));
  pass(900s);
  EXPECT_EQ(group()["runs"].size(), 3u);
  EXPECT_EQ(group()["watch"]["finds"].size(), 1u);
  EXPECT_EQ(raised.size(), 1u);

  // Seen once looked at; the count of unseen follows.
  EXPECT_EQ(history.snapshot()["unseenCount"], 1);
  run(history.markSeen("solar"));
  EXPECT_EQ(history.snapshot()["unseenCount"], 0);
}

TEST_F(WatchStoreTest, PausesWhileSignedOutOrTheModelIsAwayAndGivesWayToTheUsersSearch) {
  run(history.watchGroup("solar", 900));
  startScheduler();
  fake.addPost(post("a", "solar roofs, GOOD", "2025-12-02T08:00:00.000Z"));

  run(auth.logout());
  // Longer than the interval, so the check falls due while signed out and has to be held over, not
  // dropped.
  pass(1000s);
  EXPECT_TRUE(searches().empty());
  EXPECT_EQ(status()["state"], "paused");
  EXPECT_EQ(status()["text"], "Paused while you are signed out");
  run(auth.login("alice.test", testing::kPassword));
  pass(1s);
  EXPECT_EQ(searches().size(), 1u);  // the check that was due runs at once
  EXPECT_EQ(group()["runs"].size(), 2u);

  // The model server away: paused, and asked again a minute later, not at every look.
  fake.addPost(post("b", "solar again, GOOD", "2025-12-02T09:00:00.000Z"));
  ollamaFake.setTags(500, "down");
  // The failed test is what tells the model service that its server is gone; the watch goes by
  // that state.
  EXPECT_FALSE(run(ollama.testConnection()));
  pass(900s);
  EXPECT_EQ(searches().size(), 1u);
  EXPECT_EQ(status()["text"], "Paused: the model server is not available");
  ollamaFake.setModels({"llama3"});
  // Just over the minute after which the server is asked again. No connection test is run by hand
  // here, so the watch has to notice the return itself.
  pass(61s);
  EXPECT_EQ(searches().size(), 2u);
  EXPECT_EQ(group()["runs"].size(), 3u);

  // A search of the user's under way: the check waits for it.
  fake.addPost(post("c", "solar sun, GOOD", "2025-12-03T08:00:00.000Z"));
  // Matches the user's post alone. The answer is held back from the start, which keeps the user's
  // search under way for as long as the test needs.
  OllamaReply held = OllamaReply::answer("70");
  held.match = "user topic";
  held.holdAfter = 0;
  ollamaFake.script(held);
  fake.addPost(post("u", "user topic only", "2025-12-03T10:00:00.000Z"));
  search.set("query", "user topic");
  search.set("contextText", "user topic");
  // Stops short of the next check, so that the user's search is the first to start. The 20 seconds
  // further down then carry time past the point where the check falls due.
  pass(890s);
  // Earlier checks have already made rating requests, so the wait below looks for one more than
  // this count.
  const auto rated = ollamaFake.generateRequests().size();
  auto users = testing::start(loop, search.searchAndRate(25));
  // The user's rating has reached the model server, which holds it.
  testing::runUntil(loop, [&] { return ollamaFake.generateRequests().size() == rated + 1; });
  pass(20s);                         // within the rating's time limit
  EXPECT_EQ(searches().size(), 3u);  // the user's search only
  EXPECT_EQ(status()["text"], "Waiting for your search or rating to finish");
  ollamaFake.release();
  // Finishing the search may need both the loop and the clock to move, which driveUntil() does
  // together.
  driveUntil([&] { return users->done; });
  pass(1s);
  // The held-over check runs within a second of the user's search ending, without waiting for
  // another interval.
  EXPECT_EQ(searches().size(), 4u);
  EXPECT_EQ(status()["state"], "waiting");
}

TEST_F(WatchStoreTest, AFailedCheckSaysWhyOnItsGroupAndRunsAgainAtTheNextInterval) {
  run(history.watchGroup("solar", 900));
  startScheduler();
  fake.addPost(post("a", "solar roofs, GOOD", "2025-12-02T08:00:00.000Z"));
  // The limit resets 900 + 300 seconds from now. The check runs after about 900, which leaves 300
  // seconds, the 5 minutes in the message.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch());
  fake.script(testing::kSearch,
              {.status = 429,
               .body = R"({"error":"RateLimitExceeded"})",
               .headers = {{"RateLimit-Reset", std::to_string(now.count() + 900 + 300)}}});
  pass(901s);
  EXPECT_EQ(status()["state"], "failed");
  EXPECT_NE(
      status()["text"].get<std::string>().find("The last check failed: Search failed: Rate "
                                               "limited. Please wait before trying again. Bluesky "
                                               "takes requests again in about 5 minutes."),
      std::string::npos)
      << status();
  EXPECT_TRUE(status()["nextCheckAt"].is_number());
  EXPECT_EQ(history.state().historyError, std::nullopt);  // on the group, not in a banner
  EXPECT_EQ(group()["runs"].size(), 1u);

  // The failed check filed nothing, so the group's newest post is unchanged and this check still
  // finds post "a".
  pass(900s);
  EXPECT_EQ(group()["runs"].size(), 2u);
  EXPECT_EQ(status()["state"], "waiting");
  EXPECT_EQ(raised.size(), 1u);
}

TEST_F(WatchStoreTest, AWatchLivesInItsGroupRecord) {
  // None of these is rounded to a permitted interval, not even 901, and a refusal must leave the
  // group without a watch.
  for (const std::int64_t refused : {0, 60, -900, 901}) {
    EXPECT_EQ(failureOf(history.watchGroup("solar", refused)),
              "A watch checks every 15 minutes, 1 hour, 4 hours or 24 hours");
    EXPECT_EQ(HistoryStore::watchOf(group()), nullptr);
  }
  EXPECT_EQ(failureOf(history.watchGroup("nothing", 900)), "Group not found");

  run(history.watchGroup("solar", 3600));
  // The start time tells one watch from another: fileCheck() is given it and files nothing if the
  // group's present watch began at another time. Copied, because the record changes below.
  const std::string started = group()["watch"]["startedAt"];
  auto finds = [](std::initializer_list<const char*> uris) {
    Json list = Json::array();
    for (const char* uri : uris)
      list.push_back(Json{{"uri", uri},
                          {"foundAt", "2025-12-02T08:00:00.000Z"},
                          {"seen", false},
                          {"post", Json::object()},
                          {"rating", {{"relevance", 90}}}});
    return list;
  };
  // A null run files finds without adding a run to the history.
  EXPECT_TRUE(run(history.fileCheck("solar", started, nullptr, finds({"x", "y"}))));
  // "x" is already held. The new list goes in front and the older copy is dropped: z, x, then y.
  EXPECT_TRUE(run(history.fileCheck("solar", started, nullptr, finds({"z", "x"}))));
  std::vector<std::string> uris;
  for (const Json& found : group()["watch"]["finds"]) uris.push_back(found["uri"]);
  EXPECT_EQ(uris, (std::vector<std::string>{"z", "x", "y"}));  // newest first, each once
  EXPECT_EQ(history.snapshot()["unseenCount"], 3);
  // Sixty finds with addresses of their own, "0" to "59", so none is dropped as a repeat and the
  // limit alone decides how many stay.
  Json many = Json::array();
  for (int i = 0; i < 60; ++i)
    many.push_back(finds({"m"})[0]), many.back()["uri"] = std::to_string(i);
  EXPECT_TRUE(run(history.fileCheck("solar", started, nullptr, many)));
  EXPECT_EQ(group()["watch"]["finds"].size(), HistoryStore::kKeptFinds);

  // Read back as stored, as at the next start.
  HistoryStore again{storage, clock, [](std::string) -> Task<bool> { co_return true; },
                     sessionStorage};
  run(again.loadHistory());
  ASSERT_NE(again.findGroup("solar"), nullptr);
  // The whole watch has to survive storage, its start time and its finds included.
  EXPECT_EQ((*again.findGroup("solar"))["watch"], group()["watch"]);

  // A check never outlives its watch: not after stopping, nor after a new watch, nor after the
  // group went; and it never brings a deleted group back.
  run(history.stopWatching("solar"));
  EXPECT_EQ(HistoryStore::watchOf(group()), nullptr);
  EXPECT_EQ(history.snapshot()["unseenCount"], 0);
  EXPECT_FALSE(run(history.fileCheck("solar", started, nullptr, finds({"late"}))));
  // Without this step the new watch would have the same start time as the old one, and the late
  // check would pass for its own.
  clock.advance(1s);
  run(history.watchGroup("solar", 900));
  EXPECT_FALSE(run(history.fileCheck("solar", started, nullptr, finds({"late"}))));
  run(history.deleteGroup("solar"));
  // Offers a run as well as finds, since filing a run is what could create the group again.
  EXPECT_FALSE(run(history.fileCheck("solar", started, Json::object(), finds({"late"}))));
  EXPECT_EQ(history.findGroup("solar"), nullptr);
}

TEST_F(WatchStoreTest, ACheckUnderWayGivesWayToASearchTheUserStartsAndRunsAfterIt) {
  run(history.watchGroup("solar", 900));
  startScheduler();
  fake.addPost(post("a", "solar roofs, GOOD", "2025-12-02T08:00:00.000Z"));
  // Holds the check's own rating this time, so the check is still under way when the user's search
  // starts. It does not repeat, so the later check gets the answer for "GOOD".
  OllamaReply held = OllamaReply::answer("85");
  held.match = "solar roofs";
  held.holdAfter = 0;
  ollamaFake.script(held);
  pass(900s);
  // Moved by hand, as pass() would go on driving until no check was under way, and this one cannot
  // finish while its rating is held.
  clock.advance(1s);
  testing::runUntil(loop, [&] { return ollamaFake.generateRequests().size() == 1; });
  EXPECT_EQ(status()["state"], "checking");

  fake.addPost(post("u", "user topic only", "2025-12-03T10:00:00.000Z"));
  search.set("query", "user topic");
  search.set("contextText", "user topic");
  auto users = testing::start(loop, search.searchAndRate(25));
  // Waits for both: the user's search has finished, and the check has left its "checking" state
  // although its rating was never released.
  driveUntil([&] { return users->done && !checking(); });
  EXPECT_EQ(group()["runs"].size(), 1u);  // the check filed nothing
  EXPECT_TRUE(raised.empty());

  // One second is enough because the interrupted check stayed due; a check put off to the next
  // interval would need 900.
  pass(1s);
  EXPECT_EQ(group()["runs"].size(), 2u);  // and ran again once the user's search was done
  EXPECT_EQ(raised.size(), 1u);
}

}  // namespace
}  // namespace tarnel
