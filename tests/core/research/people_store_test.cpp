/*
 * Drives a people store from profiles to ratings and checks that its memory, its storage and, for
 * batches, its journal agree. Profiles built by the helpers go in through the upsert calls,
 * ratings are requested from a scripted fake server, and results are read back both from the
 * tracked list and straight from storage. Tests that need ratings first connect, set an author bio
 * and load the people, since a rating is refused without a connection or a bio. The journal tests
 * add a second view, the batch events as text lines, and build further stores on the same storage
 * and batch service to play a restart. Time comes from a clock the tests advance themselves, so
 * timestamps and the order they give are under their control.
 */
#include "core/research/people_store.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>

#include "tests/core/research/research_fixture.h"

namespace tarnel {
namespace {

using testing::ConsoleCapture;
using testing::OllamaReply;
using testing::run;
using testing::start;

// Builds a full profile whose fields derive from the name, then applies the overrides in extra. A
// null override removes the key, which lets a case express a missing field as distinct from an
// empty one: {"avatar", nullptr} gives a profile with no avatar key at all.
Json profile(const std::string& name, Json extra = Json::object()) {
  Json made{{"did", "did:plc:" + name},
            {"handle", name + ".bsky.social"},
            {"displayName", "Name " + name},
            {"avatar", "https://cdn.example/" + name + ".jpg"},
            {"description", "About " + name},
            {"followersCount", 10},
            {"followsCount", 20},
            {"postsCount", 30}};
  for (auto& [key, value] : extra.items()) {
    if (value.is_null())
      made.erase(key);
    else
      made[key] = value;
  }
  return made;
}

// Joins the names of the people in list order, each followed by a space, so one string comparison
// checks a whole ordering. The 8 skipped characters are the "did:plc:" prefix: "did:plc:u1"
// becomes "u1 ".
std::string order(const std::vector<Json>& people) {
  std::string out;
  for (const auto& person : people) out += person["did"].get<std::string>().substr(8) + " ";
  return out;
}

class PeopleStoreTest : public testing::ResearchTest {
 protected:
  // Brings the store to the state in which ratings are possible: model offered, connection made,
  // bio set, people loaded, then the named ones added in order. Calling it again refreshes people
  // who are already tracked and keeps their scores.
  void ready(const std::vector<std::string>& names) {
    fake.setModels({"m"});  // the model these tests rate with
    ASSERT_TRUE(connect());
    settings.set("authorBio", "I write about compilers");
    run(loop, people.loadPeople());
    std::vector<Json> profiles;
    for (const auto& name : names) profiles.push_back(profile(name));
    run(loop, people.upsertPeople(profiles));
  }
  // Rating prompts that name this person fail with a server error, every time.
  void failRatingsOf(const std::string& name) {
    // The match is the handle line of the rating prompt, so prompts about other people still get
    // the normal answer. Repeat keeps the failure in force for retries too; a reply that is used
    // once would let the second attempt succeed.
    OllamaReply reply;
    reply.match = "Handle: @" + name + ".bsky.social";
    reply.repeat = true;
    reply.status = 500;
    fake.script(reply);
  }
  // Reads the person from storage rather than from the store's memory, so a test can tell whether
  // a change was really written. An absent person comes back as a JSON null, which the callers
  // test with is_null().
  Json storedPerson(const std::string& name) {
    for (auto& person : run(loop, storage.getAllPeople()).records)
      if (person["did"] == "did:plc:" + name) return person;
    return nullptr;
  }
};

TEST_F(PeopleStoreTest, MergesProfilesByTheRules) {
  run(loop, people.loadPeople());
  run(loop, people.upsertPerson(profile("a")));
  const std::string firstSeen = people.trackedPeople()[0]["firstSeenAt"];
  // Puts the list in newest-first order so that the later addition of "b" means something: "b" is
  // the newer person, and finding it at index 1 shows that an upsert appends without sorting
  // again.
  people.sortPeople("newest");
  // Moves time on so that a refresh gets a timestamp different from firstSeenAt; without it the
  // check on lastUpdatedAt could not tell an updated record from an untouched one.
  clock.advance(std::chrono::seconds(5));

  struct Case {
    const char* what;
    Json profile;
    Json expected;  // fields of the stored person after the refresh
  };
  // The first case also sends a changed handle and expects the old one back: a refresh keeps the
  // stored handle. Counts follow another rule than texts, as a missing or negative count is stored
  // as 0, so -3 posts become 0.
  const Case cases[] = {
      {"empty texts and missing counts keep the texts and zero the counts",
       profile("a", {{"handle", "renamed.bsky.social"},
                     {"displayName", ""},
                     {"avatar", nullptr},
                     {"description", ""},
                     {"followersCount", nullptr},
                     {"followsCount", nullptr},
                     {"postsCount", nullptr}}),
       {{"handle", "a.bsky.social"},
        {"displayName", "Name a"},
        {"avatar", "https://cdn.example/a.jpg"},
        {"description", "About a"},
        {"followersCount", 0},
        {"followsCount", 0},
        {"postsCount", 0}}},
      {"new values replace the old ones",
       profile("a", {{"displayName", "New"}, {"followersCount", 1500}, {"postsCount", -3}}),
       {{"handle", "a.bsky.social"},
        {"displayName", "New"},
        {"followersCount", 1500},
        {"postsCount", 0}}},
  };
  for (const auto& c : cases) {
    run(loop, people.upsertPerson(c.profile));
    // The same expectations run against the tracked copy and the stored one, so a merge that
    // reaches only one of them fails.
    for (const Json& record : {people.trackedPeople()[0], storedPerson("a")}) {
      for (auto& [key, value] : c.expected.items())
        EXPECT_EQ(record[key], value) << c.what << ": " << key;
      EXPECT_EQ(record["firstSeenAt"], firstSeen) << c.what;
      EXPECT_NE(record["lastUpdatedAt"], firstSeen) << c.what;
    }
  }

  // A basic author view without counts or avatar makes a new person at the end, unsorted.
  run(loop, people.upsertPerson(Json{{"did", "did:plc:b"}, {"handle", "b.test"}}));
  // An assertion that ends the test, since the lines below index element 1.
  ASSERT_EQ(people.trackedPeople().size(), 2u);
  // Comparing the dumps checks the whole record, so a field added to only one of the two copies is
  // caught as well.
  EXPECT_EQ(people.trackedPeople()[1].dump(), storedPerson("b").dump());
  EXPECT_EQ(people.trackedPeople()[1]["displayName"], "");
  EXPECT_FALSE(people.trackedPeople()[1].contains("avatar"));
  EXPECT_FALSE(people.trackedPeople()[1].contains("compatibilityScore"));
  EXPECT_EQ(people.trackedPeople()[1]["postsCount"], 0);

  // A profile without a DID is refused with a text; the others of a list still count.
  run(loop, people.upsertPeople({Json{{"handle", "x"}}, Json("text"), profile("c")}));
  EXPECT_EQ(people.trackedPeople().size(), 3u);
  EXPECT_TRUE(people.state().peopleError);
}

TEST_F(PeopleStoreTest, SortsStablyByEachKey) {
  run(loop, people.loadPeople());
  // A null score means no score field at all, while 0 is written as a real value. The two must
  // sort alike, so both are seeded.
  struct Seed {
    const char* name;
    Json score;
    int followers, posts;
  };
  // Ties are built in on purpose: u2 and z0 share 9 followers, u1 and h50 share 5, and h50 and
  // h50b share the score 50. Only a stable sort gives the expected orders below.
  const Seed seeds[] = {{"u1", nullptr, 5, 1}, {"z0", 0, 9, 3},       {"h50", 50, 5, 3},
                        {"o1", 1, 1, 2},       {"u2", nullptr, 9, 1}, {"h50b", 50, 0, 0}};
  for (const auto& seed : seeds) {
    run(loop, people.upsertPerson(profile(
                  seed.name, {{"followersCount", seed.followers}, {"postsCount", seed.posts}})));
    // Gives each person a different first-seen time, without which "newest" would have only ties
    // to sort.
    clock.advance(std::chrono::milliseconds(10));
  }
  // Scores as a rating leaves them, then the load's compatibility order.
  std::vector<Json> records;
  // Takes each person by value, because the score is added to a copy and reaches the store only
  // through storage and the reload.
  for (Json person : people.trackedPeople()) {
    // Looks the seed up by DID instead of by position, so the test does not depend on the order in
    // which the store lists people.
    const auto& seed = *std::find_if(std::begin(seeds), std::end(seeds), [&](const Seed& s) {
      return person["did"] == "did:plc:" + std::string(s.name);
    });
    if (!seed.score.is_null()) person["compatibilityScore"] = seed.score;
    records.push_back(person);
  }
  run(loop, storage.savePeople(records));
  run(loop, people.loadPeople());  // storage gives them by DID: h50 h50b o1 u1 u2 z0
  EXPECT_EQ(order(people.trackedPeople()), "h50 h50b o1 u1 u2 z0 ");

  // The cases depend on their order. For example "posts" starts from "u2 z0 h50 u1 o1 h50b": z0
  // and h50 tie at 3 posts and keep that order, o1 follows with 2, then u2 and u1 tie at 1. An
  // unknown key leaves the list as it is.
  const std::pair<const char*, const char*> cases[] = {
      // Each sort starts from the order the one before left.
      {"followers", "u2 z0 h50 u1 o1 h50b "},     {"unknown", "u2 z0 h50 u1 o1 h50b "},
      {"posts", "z0 h50 o1 u2 u1 h50b "},         {"newest", "h50b u2 o1 h50 z0 u1 "},
      {"compatibility", "h50b h50 o1 u2 z0 u1 "},  // 0 counts as unrated
  };
  // After "newest" has put h50b ahead of h50, the compatibility sort keeps them so at 50 each, and
  // u2, z0 and u1 stay in their previous order as unrated people.
  for (const auto& [key, expected] : cases) {
    people.sortPeople(key);
    EXPECT_EQ(order(people.trackedPeople()), expected) << key;
  }
}

TEST_F(PeopleStoreTest, ShowsTheWindowThePageAsksForInTheListsOrder) {
  run(loop, people.loadPeople());
  const std::pair<const char*, const char*> seeds[] = {
      {"ann", "Ann Lee"}, {"bob", "Ünal Bob"}, {"cyd", "ÜNAL Cyd"}, {"dan", "Δάφνη"}, {"eve", ""}};
  for (const auto& [name, display] : seeds) {
    run(loop, people.upsertPerson(profile(name, {{"displayName", display}})));
    // Distinct first-seen times make the later "newest" order exactly the reverse of the order of
    // insertion.
    clock.advance(std::chrono::milliseconds(10));
  }
  // Reads the window through fieldValue and shortens each handle to its first three letters, which
  // is the whole name for these seeds.
  const auto shown = [&] {
    std::string out;
    const Json window = people.fieldValue("peopleWindow");
    for (const auto& person : window["items"])
      out += person["handle"].get<std::string>().substr(0, 3) + " ";
    return out;
  };
  struct Case {
    const char* filter;
    std::size_t offset, count;
    const char* shown;
    std::size_t total;
  };
  // The total counts the people who pass the filter, not those in the window: offset 1 with count
  // 2 shows two people but reports 5. An offset past the end is pulled back to show a full window,
  // so 9 with count 2 over 5 people starts at index 3. The Greek and Ü filters need case folding
  // beyond ASCII.
  const Case cases[] = {
      {"", 0, 0, "", 5},  // nothing until the page asks
      {"", 0, 10, "ann bob cyd dan eve ", 5},
      {"", 1, 2, "bob cyd ", 5},
      {"ünal", 0, 10, "bob cyd ", 2},  // the name, without regard to case
      {"ΔΆΦΝΗ", 0, 10, "dan ", 1},
      {"@EVE", 0, 10, "eve ", 1},  // the handle, with or without its "@"
      {"eve.bsky", 0, 10, "eve ", 1},
      {"  ann  ", 0, 10, "ann ", 1},
      {"nobody", 0, 10, "", 0},
      {"", 9, 2, "dan eve ", 5},  // past the end: the last ones
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.filter + "\" " + std::to_string(c.offset));
    people.showPeople(c.filter, c.offset, c.count);
    EXPECT_EQ(shown(), c.shown);
    EXPECT_EQ(people.fieldValue("peopleWindow")["total"], c.total);
  }
  // The window follows the list's order and its changes.
  people.showPeople("", 0, 10);
  people.sortPeople("newest");
  EXPECT_EQ(shown(), "eve dan cyd bob ann ");
  run(loop, people.removePerson("did:plc:dan"));
  EXPECT_EQ(shown(), "eve cyd bob ann ");
  EXPECT_EQ(people.fieldValue("peopleCount"), 4);
}

TEST_F(PeopleStoreTest, SingleRatingPreconditionsSetTheirTexts) {
  run(loop, people.loadPeople());
  run(loop, people.upsertPerson(profile("a")));
  struct Case {
    std::string did;
    bool connected;
    std::string bio;
    std::string error;
  };
  // Each row breaks one condition and meets the others, so the text identifies the check that
  // fired. The connection is set up again for each row because the middle one breaks it.
  const Case cases[] = {
      {"did:plc:none", true, "bio", "Person not found"},
      {"did:plc:a", false, "bio", "Ollama is not available. Cannot score compatibility."},
      {"did:plc:a", true, "", "Please set your Author Bio in Settings to score compatibility."},
  };
  for (const auto& c : cases) {
    if (c.connected)
      ASSERT_TRUE(connect());
    else {
      // Points the client at an address where the connection test is expected to fail, then runs
      // that test so the client knows it is disconnected.
      storeAddress("127.0.0.1", 9);
      run(loop, ollama.testConnection());
    }
    settings.set("authorBio", c.bio);
    EXPECT_EQ(run(loop, people.scoreCompatibility(c.did, "m")), std::nullopt);
    EXPECT_EQ(people.state().peopleError, c.error);
  }
  // All three refusals happened before a prompt was sent, which also makes the request read at
  // index 0 below the one from the successful rating.
  EXPECT_TRUE(fake.generateRequests().empty());
  settings.set("authorBio", "bio");
  EXPECT_EQ(run(loop, people.scoreCompatibility("did:plc:a", "m")), 75);
  EXPECT_EQ(storedPerson("a")["compatibilityScore"], 75);
  const auto request = fake.generateRequests().at(0);
  EXPECT_NE(request["prompt"].get<std::string>().find("Handle: @a.bsky.social"), std::string::npos);
  EXPECT_EQ(request["options"]["num_ctx"], 2048);
}

TEST_F(PeopleStoreTest, AStructuredScoreKeepsItsReasonUntilTheScoreGoes) {
  ready({"a"});
  settings.set("structuredAnswers", true);
  // The scripted reply serves one request. The plain rating further down therefore gets the fake's
  // usual 75, and the reply has to be scripted again before the next structured one.
  OllamaReply structured = OllamaReply::answer(R"({"score": 64, "reason": "Also writes C++."})");
  fake.script(structured);
  EXPECT_EQ(run(loop, people.scoreCompatibility("did:plc:a", "m")), 64);
  EXPECT_EQ(storedPerson("a")["compatibilityReason"], "Also writes C++.");
  run(loop, people.upsertPerson(profile("a", {{"displayName", "Renamed"}})));
  EXPECT_EQ(storedPerson("a")["compatibilityReason"], "Also writes C++.") << "kept on a refresh";

  // A plain score has no reason: the older one no longer explains it.
  settings.set("structuredAnswers", false);
  EXPECT_EQ(run(loop, people.scoreCompatibility("did:plc:a", "m")), 75);
  EXPECT_FALSE(storedPerson("a").contains("compatibilityReason"));

  settings.set("structuredAnswers", true);
  fake.script(structured);
  run(loop, people.scoreCompatibility("did:plc:a", "m"));
  run(loop, people.resetScores());
  EXPECT_FALSE(storedPerson("a").contains("compatibilityReason"));
  EXPECT_FALSE(people.trackedPeople()[0].contains("compatibilityReason"));
}

TEST_F(PeopleStoreTest, BatchGivesUpAPersonAfterThreeAttemptsAndRatesTheRest) {
  ready({"p1", "p2", "bad", "p4", "p5", "p6", "p7"});
  failRatingsOf("bad");
  ConsoleCapture console;
  const auto began = clock.elapsed();
  std::vector<int> progress;
  // The field pointer can be null, so it is tested before it is read. Recording each notification,
  // not just the final value, lets the test check every step of the progress.
  people.onChange = [&](Store&, const std::string* field) {
    if (field && *field == "batchProcessed") progress.push_back(people.state().batchProcessed);
  };

  finish(people.scoreAllCompatibility("m"));

  // Six of the seven have a score; "bad" has none and has moved from third place to last, because
  // the finished batch leaves the list in compatibility order with the unrated at the end.
  EXPECT_EQ(people.fieldValue("scoredCount"), 6);
  EXPECT_FALSE(people.trackedPeople().back().contains("compatibilityScore"));
  EXPECT_EQ(people.trackedPeople().back()["did"], "did:plc:bad");
  EXPECT_EQ(testing::occurrences(console, "Failed to score person did:plc:bad after 3 attempts"),
            1u);
  // Giving one person up is reported on the console only; it is not an error of the whole batch.
  EXPECT_FALSE(people.state().peopleError);
  EXPECT_FALSE(people.state().batchScoring);
  EXPECT_EQ(people.state().batchProcessed, 0);
  EXPECT_EQ(people.state().batchTotal, 0);
  // Seven people give only the steps 1 to 6, because a person given up does not advance the
  // counter.
  EXPECT_EQ(progress, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 0}));  // reset, each rating, end
  // Back-off 1000 + 2000 ms and one pause between the two slices, at least.
  EXPECT_GE(clock.elapsed() - began, std::chrono::milliseconds(3500));
  // Six people rated at the first attempt plus three attempts for "bad" make 9 requests.
  EXPECT_EQ(fake.generateRequests().size(), 9u);
  for (const char* name : {"p1", "p7"}) EXPECT_EQ(storedPerson(name)["compatibilityScore"], 75);
}

TEST_F(PeopleStoreTest, BatchFollowsPeopleAddedRemovedAndResetMeanwhile) {
  ready({"p1", "p2", "p3", "p4", "p5", "p6"});
  failRatingsOf("p3");
  ConsoleCapture console;
  // Started without waiting for its end, so that the test can change the people while the batch is
  // under way.
  auto batch = start(loop, people.scoreAllCompatibility("m"));
  // During the first slice: a search adds people, the user removes one in the next slice and
  // resets the scores.
  drive([&] { return people.state().batchProcessed >= 2; });
  ASSERT_FALSE(batch->done);
  run(loop, people.upsertPeople({profile("late1"), profile("late2")}));
  run(loop, people.removePerson("did:plc:p6"));
  // The total stays at the 6 people the batch started with, although two were added and one was
  // removed.
  EXPECT_EQ(people.state().batchTotal, 6);
  // With p3 given up, the count of 4 is reached by p1, p2, p4 and p5, and the reset then takes
  // away scores that this batch has already given.
  drive([&] { return people.state().batchProcessed >= 4; });
  // The reset must land while the batch still has people to rate, or nothing is tested.
  ASSERT_FALSE(batch->done);
  ASSERT_LT(people.state().batchProcessed, people.state().batchTotal);
  run(loop, people.resetScores());
  drive([&] { return batch->done; });

  EXPECT_TRUE(batch->value);
  // Everyone but the given-up person ends rated, in memory and in storage alike.
  for (const auto& person : people.trackedPeople()) {
    const std::string name = person["did"].get<std::string>().substr(8);
    EXPECT_EQ(person.contains("compatibilityScore"), name != "p3") << name;
    EXPECT_EQ(storedPerson(name).dump(), person.dump()) << name;
  }
  EXPECT_EQ(people.trackedPeople().size(), 7u);
  EXPECT_TRUE(storedPerson("p6").is_null());
  EXPECT_EQ(testing::occurrences(console, "Failed to score person did:plc:p3 after 3 attempts"),
            1u);
  // One line in total means that p3 was not tried afresh after the reset or in a later pass: a
  // person given up stays so for the whole batch.
  EXPECT_EQ(testing::occurrences(console, "Failed to score person"), 1u);
  EXPECT_FALSE(people.state().peopleError);
  EXPECT_EQ(people.state().batchProcessed, 0);
}

TEST_F(PeopleStoreTest, BatchPreconditionsAndASecondStartAreRefused) {
  run(loop, people.loadPeople());
  finish(people.scoreAllCompatibility("m"));
  EXPECT_EQ(people.state().peopleError, "No people to score");

  ready({"p1", "p2"});
  settings.set("authorBio", "");
  // Both the model and the bio are unset here, so the text also fixes the order of the checks: the
  // model comes first.
  finish(people.startBatchScoring());
  EXPECT_EQ(people.state().peopleError, "Please select an AI model in Settings");
  settings.set("scoringModel", "m");
  finish(people.startBatchScoring());
  EXPECT_EQ(people.state().peopleError, "Please set your Author Bio in Settings first");
  settings.set("authorBio", "bio");

  auto first = start(loop, people.startBatchScoring());
  drive([&] { return people.state().batchScoring; });
  // The refused start must leave the running batch alone: the flag stays set, and the two requests
  // counted at the end show that nobody was rated twice.
  finish(people.scoreAllCompatibility("m"));
  EXPECT_EQ(people.state().peopleError, "Compatibility scoring is already running");
  EXPECT_TRUE(people.state().batchScoring);
  drive([&] { return first->done; });
  EXPECT_EQ(people.fieldValue("scoredCount"), 2);
  EXPECT_EQ(fake.generateRequests().size(), 2u);

  finish(people.scoreAllCompatibility("m"));  // everyone rated
  EXPECT_EQ(people.state().peopleError, "No people to score");
  EXPECT_EQ(fake.generateRequests().size(), 2u);
}

TEST_F(PeopleStoreTest, ACancelledBatchLeavesNoTraces) {
  ready({"p1", "bad", "p3"});
  failRatingsOf("bad");
  ConsoleCapture console;
  // Stands for the page going away. The signal is declared before the batch is spawned and
  // outlives it, as the slot bound to the coroutine refers to it.
  asio::cancellation_signal reload;
  bool ended = false;
  asio::co_spawn(
      loop, people.scoreAllCompatibility("m"),
      asio::bind_cancellation_slot(reload.slot(), [&](std::exception_ptr) { ended = true; }));
  // One request for p1 and two for "bad" make three, so p3 has not been reached when the
  // cancellation arrives.
  drive([&] { return fake.generateRequests().size() >= 3; });  // in the back-off of "bad"
  // Taken just before the cancellation, so that any state written while the coroutine unwinds
  // shows up as a difference.
  const Json before = people.snapshot();
  reload.emit(asio::cancellation_type::terminal);
  drive([&] { return ended; });
  EXPECT_EQ(people.snapshot(), before);  // counters and flags as they were: the page is gone
  EXPECT_EQ(testing::occurrences(console, "Failed to score person"), 0u);
  EXPECT_EQ(testing::occurrences(console, "Batch operation failed"), 0u);
  EXPECT_TRUE(storedPerson("p3").value("compatibilityScore", Json()).is_null());
}

TEST_F(PeopleStoreTest, ResetRemoveAndClearKeepMemoryAndStorageAlike) {
  ready({"p1", "p2"});
  finish(people.scoreAllCompatibility("m"));
  run(loop, people.resetScores());
  EXPECT_EQ(people.fieldValue("scoredCount"), 0);
  for (const char* name : {"p1", "p2"})
    EXPECT_FALSE(storedPerson(name).contains("compatibilityScore"));

  // Started rather than simply run, because this removal ends with an exception and the test wants
  // its text. The same text must also appear in the store's state.
  auto failure = start(loop, people.removePerson("did:plc:none"));
  testing::runUntil(loop, [&] { return failure->done; });
  EXPECT_EQ(failure->errorText(), "Person not found");
  EXPECT_EQ(people.state().peopleError, "Person not found");

  // Two refusals, one for each question asked below; both people must survive them.
  answers = {false, false};
  run(loop, people.confirmRemovePerson("did:plc:p1"));
  run(loop, people.clearPeople());
  EXPECT_EQ(people.trackedPeople().size(), 2u);
  answers = {true, true};
  run(loop, people.confirmRemovePerson("did:plc:p1"));
  EXPECT_TRUE(storedPerson("p1").is_null());
  run(loop, people.clearPeople());
  EXPECT_TRUE(people.trackedPeople().empty());
  EXPECT_TRUE(run(loop, storage.getAllPeople()).records.empty());
  EXPECT_EQ(questions.back(),
            "Are you sure you want to permanently delete all people? This cannot be undone.");
}

TEST_F(PeopleStoreTest, NeverWritesOverAStoredPersonItHasNotRead) {
  run(loop, people.loadPeople());
  run(loop, people.upsertPerson(profile("a")));
  run(loop, people.upsertPerson(profile("b")));
  // The score is written straight to storage, behind the back of the first store, so a store that
  // trusted only its own memory would lose it.
  Json scored = storedPerson("a");
  scored["compatibilityScore"] = 88;
  run(loop, storage.savePerson(scored));
  testing::rawSql(dir.path() / StorageService::DB_FILE,
                  "UPDATE people SET record = 'garbage' WHERE did = 'did:plc:b'");

  // This store never loads the people before the upsert. For "a" it must read the stored record
  // and merge into it, keeping 88 while taking the new name; for "b" the record cannot be read, so
  // the save fails and the row stays as it was.
  PeopleStore fresh{storage, ollama, settings, batch, clock, confirmer(), ""};
  run(loop, fresh.upsertPeople({profile("a", {{"displayName", "Fresh"}}), profile("b")}));
  EXPECT_EQ(storedPerson("a")["compatibilityScore"], 88);
  EXPECT_EQ(storedPerson("a")["displayName"], "Fresh");
  EXPECT_EQ(fresh.state().peopleError, "Failed to save person");
  EXPECT_EQ(testing::rawQuery(dir.path() / StorageService::DB_FILE,
                              "SELECT record FROM people WHERE did = 'did:plc:b'"),
            std::vector<std::string>{"garbage"});
}

class PeopleJournalTest : public PeopleStoreTest {
 protected:
  // The journal as compact lines: the event type, then the person and their score or error.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& event : run(loop, storage.getAllBatchEvents()).records) {
      std::string line = event["type"];
      const Json& payload = event["payload"];
      if (payload.contains("itemId")) {
        line += " " + payload["itemId"].get<std::string>().substr(8);
        line += payload.contains("data") ? " " + payload["data"]["compatibilityScore"].dump()
                                         : " error: " + payload.value("error", "");
      }
      if (payload.contains("reason")) line += " " + payload["reason"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  // Asks for a stop from inside the change notification, at the moment the counter equals rated.
  // The handler stays installed and refers to the store, so a test must clear it before a resume:
  // a resumed batch starts again from the same count and would be stopped once more.
  void stopAfter(PeopleStore& store, int rated) {
    store.onChange = [&store, rated](Store&, const std::string* field) {
      if (field && *field == "batchProcessed" && store.state().batchProcessed == rated)
        store.stopBatchScoring();
    };
  }
  // Relies on the batches being listed oldest first.
  std::string newestBatch() { return run(loop, batch.getAllBatches()).back()["batchId"]; }
};

TEST_F(PeopleJournalTest, AFullBatchJournalsEachPersonAndCompletes) {
  ready({"p1", "bad", "p3"});
  failRatingsOf("bad");
  finish(people.scoreAllCompatibility("m"));

  auto all = lines();
  ASSERT_EQ(all.size(), 5u);
  // The error text is checked by its prefix only, and the line is then replaced by a fixed word so
  // the rest can be compared as a whole.
  EXPECT_TRUE(all[2].starts_with("ITEM_PROCESSED bad error: ")) << all[2];
  all[2] = "given up";
  EXPECT_EQ(all, (std::vector<std::string>{"BATCH_STARTED", "ITEM_PROCESSED p1 75", "given up",
                                           "ITEM_PROCESSED p3 75", "BATCH_COMPLETED"}));
  const Json state = run(loop, batch.getBatchState(newestBatch())).value();
  EXPECT_EQ(state["operationType"], "scorePeople");
  EXPECT_EQ(state["model"], "m");
  EXPECT_EQ(state["topicSummary"], "I write about compilers");
  // The journal keeps everyone the batch set out to rate, including the person it later gave up.
  EXPECT_EQ(state["itemIds"], (Json{"did:plc:p1", "did:plc:bad", "did:plc:p3"}));
  EXPECT_TRUE(people.state().pausedBatch.is_null());
}

TEST_F(PeopleJournalTest, AStoppedBatchResumesWithExactlyThePeopleLeft) {
  ready({"p1", "p2", "p3", "p4", "p5", "p6"});
  stopAfter(people, 2);
  finish(people.scoreAllCompatibility("m"));

  EXPECT_EQ(lines(), (std::vector<std::string>{"BATCH_STARTED", "ITEM_PROCESSED p1 75",
                                               "ITEM_PROCESSED p2 75", "BATCH_PAUSED stopped"}));
  EXPECT_FALSE(people.state().batchScoring);
  EXPECT_EQ(people.state().pausedBatch,
            (Json{{"batchId", newestBatch()}, {"left", 4}, {"total", 6}}));
  EXPECT_EQ(fake.generateRequests().size(), 2u);

  people.onChange = nullptr;
  std::vector<std::pair<int, int>> progress;
  people.onChange = [&](Store&, const std::string* field) {
    // Leaves out notifications sent while the total is 0, such as the reset at the end, so the
    // first pair recorded is the resumed position.
    if (field && *field == "batchProcessed" && people.state().batchTotal > 0)
      progress.emplace_back(people.state().batchProcessed, people.state().batchTotal);
  };
  finish(people.resumeBatchScoring());
  EXPECT_EQ(fake.generateRequests().size(), 6u);
  EXPECT_EQ(people.fieldValue("scoredCount"), 6);
  EXPECT_TRUE(people.state().pausedBatch.is_null());
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), (std::pair{2, 6})) << "the progress goes on where it stopped";
  const auto all = lines();
  EXPECT_EQ(all[4], "BATCH_RESUMED");
  // Four lines from the stopped run, the resume, four ratings and the completion make 10.
  EXPECT_EQ(all.size(), 10u);
  EXPECT_EQ(all.back(), "BATCH_COMPLETED");
}

TEST_F(PeopleJournalTest, AnInterruptedBatchIsOfferedAfterARestartAndResumed) {
  ready({"p1", "p2", "p3", "p4", "p5", "p6"});
  OllamaReply held = OllamaReply::answer("75");
  held.match = "Handle: @p3.bsky.social";
  // Holds the answer back before any of it is sent, which keeps the batch waiting on p3 while the
  // test closes it.
  held.holdAfter = 0;
  fake.script(held);
  asio::cancellation_signal closed;
  bool ended = false;
  asio::co_spawn(
      loop, people.scoreAllCompatibility("m"),
      asio::bind_cancellation_slot(closed.slot(), [&](std::exception_ptr) { ended = true; }));
  drive([&] { return fake.streamsHeld() == 1; });
  closed.emit(asio::cancellation_type::terminal);
  drive([&] { return ended; });
  fake.release();
  // Unlike a stop, a cancellation writes no pause event. The restarted store has to recognise the
  // batch as unfinished from the missing end alone.
  EXPECT_EQ(lines().back(), "ITEM_PROCESSED p2 75");

  PeopleStore restarted{storage, ollama, settings, batch, clock, confirmer(), ""};
  run(loop, restarted.loadPeople());
  run(loop, restarted.loadPausedBatch());
  // p3 was in flight and has no journal entry, so it counts among those left: 6 - 2 = 4.
  EXPECT_EQ(restarted.state().pausedBatch,
            (Json{{"batchId", newestBatch()}, {"left", 4}, {"total", 6}}));
  const auto before = fake.generateRequests().size();
  finish(restarted.resumeBatchScoring());
  EXPECT_EQ(fake.generateRequests().size() - before, 4u);
  for (const char* name : {"p1", "p3", "p6"})
    EXPECT_EQ(storedPerson(name)["compatibilityScore"], 75);
  EXPECT_EQ(lines().back(), "BATCH_COMPLETED");
  EXPECT_TRUE(restarted.state().pausedBatch.is_null());
}

TEST_F(PeopleJournalTest, AStoppedBatchIsDiscardedOrReplacedByANewOne) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced);
    ready({"p1", "p2", "p3"});
    // In the second round the people still carry scores from the first, and the batch would find
    // fewer than three to rate.
    run(loop, people.resetScores());
    stopAfter(people, 1);
    finish(people.scoreAllCompatibility("m"));
    people.onChange = nullptr;
    const std::string stopped = people.state().pausedBatch["batchId"];
    if (replaced)
      finish(people.scoreAllCompatibility("m"));
    else
      run(loop, people.discardBatchScoring());
    EXPECT_TRUE(people.state().pausedBatch.is_null());
    EXPECT_EQ(run(loop, batch.getBatchState(stopped)).value()["status"], "cancelled");
    // Discarding keeps the one score already given. Replacing adds the other two, which is also
    // why the new batch has a total of 2.
    EXPECT_EQ(people.fieldValue("scoredCount"), replaced ? 3 : 1) << "the scores given stay";
    if (replaced) {
      const Json newest = run(loop, batch.getBatchState(newestBatch())).value();
      EXPECT_EQ(newest["status"], "completed");
      EXPECT_EQ(newest["totalItems"], 2);
    }
  }
}

// People opened while start-up still reads them: the resume rates the stored people instead
// of finding an empty list and ending the batch with nobody rated.
TEST_F(PeopleJournalTest, AResumeBeforeThePeopleHaveLoadedRatesThemAll) {
  ready({"p1", "p2", "p3", "p4"});
  stopAfter(people, 1);
  finish(people.scoreAllCompatibility("m"));
  people.onChange = nullptr;

  PeopleStore restarted{storage, ollama, settings, batch, clock, confirmer(), ""};
  // Only the paused batch is loaded, not the people, so the list is still empty when the resume is
  // asked for.
  run(loop, restarted.loadPausedBatch());
  ASSERT_EQ(restarted.state().pausedBatch["left"], 3);
  finish(restarted.resumeBatchScoring());
  EXPECT_EQ(fake.generateRequests().size(), 4u);
  for (const char* name : {"p1", "p2", "p3", "p4"})
    EXPECT_EQ(storedPerson(name)["compatibilityScore"], 75) << name;
  EXPECT_EQ(restarted.fieldValue("scoredCount"), 4);
  // The count spans both runs, one rating before the stop and three after it.
  EXPECT_EQ(run(loop, batch.getBatchState(newestBatch())).value()["successCount"], 4);
}

// Two stored rows naming one DID (a row whose key differs from its record's did): the
// person is tracked once, and the batch rates each person once and ends.
TEST_F(PeopleJournalTest, TwoRowsOfOneDidAreOnePersonRatedOnce) {
  ready({"p1", "p2"});
  Json copy = storedPerson("p1");
  copy["displayName"] = "Second row";
  testing::rawSql(
      dir.path() / StorageService::DB_FILE,
      "INSERT INTO people (did, record) VALUES ('did:plc:p1-old', '" + copy.dump() + "')");
  PeopleStore fresh{storage, ollama, settings, batch, clock, confirmer(), ""};
  run(loop, fresh.loadPeople());
  EXPECT_EQ(order(fresh.trackedPeople()), "p1 p2 ");
  finish(fresh.scoreAllCompatibility("m"));
  EXPECT_EQ(fake.generateRequests().size(), 2u);
  EXPECT_FALSE(fresh.state().batchScoring);
  EXPECT_EQ(fresh.fieldValue("scoredCount"), 2);
}

// Stop pressed at once, before the batch's start reaches the journal, is honoured.
TEST_F(PeopleJournalTest, AStopBeforeTheStartIsWrittenPausesTheBatch) {
  ready({"p1", "p2", "p3"});
  auto batchRun = start(loop, people.scoreAllCompatibility("m"));
  // Waits only for the flag, which is raised before the start is journaled. The stop falls into
  // that gap, and the journal must still receive the start first and then the pause.
  testing::runUntil(loop, [&] { return people.state().batchScoring; });
  people.stopBatchScoring();
  drive([&] { return batchRun->done; });
  EXPECT_EQ(fake.generateRequests().size(), 0u);
  EXPECT_EQ(lines(), (std::vector<std::string>{"BATCH_STARTED", "BATCH_PAUSED stopped"}));
  EXPECT_EQ(people.state().pausedBatch["left"], 3);
}

// A resume whose model the server no longer offers says so and rates nobody; the batch stays
// offered. People given up in a finished batch are offered again: "Retry N failed".
TEST_F(PeopleJournalTest, AGoneModelIsNamedAndGivenUpPeopleCanBeRetried) {
  ready({"p1", "p2", "p3"});
  stopAfter(people, 1);
  finish(people.scoreAllCompatibility("m"));
  people.onChange = nullptr;
  fake.setModels({"other"});
  ASSERT_TRUE(connect());
  finish(people.resumeBatchScoring());
  EXPECT_EQ(people.state().peopleError,
            "The model \"m\" is no longer available: choose one in Settings, or Discard");
  // The single request is the one from before the stop. The last journal line below is still the
  // pause, so the refused resume wrote nothing either.
  EXPECT_EQ(fake.generateRequests().size(), 1u);
  EXPECT_EQ(people.state().pausedBatch["left"], 2);
  EXPECT_EQ(lines().back(), "BATCH_PAUSED stopped");

  // A model chosen in Settings meanwhile takes over; "p3" fails every time.
  settings.set("scoringModel", "other");
  failRatingsOf("p3");
  finish(people.resumeBatchScoring());
  EXPECT_EQ(lines().back(), "BATCH_COMPLETED");
  EXPECT_TRUE(people.state().pausedBatch.is_null());
  EXPECT_EQ(people.state().retryBatch, (Json{{"batchId", newestBatch()}, {"failed", 1}}));

  // Drops the scripted failure of p3 and the requests counted so far, so the single request
  // expected below belongs to the retry. The model list is then set again.
  fake.reset();
  fake.setModels({"other"});
  finish(people.retryFailedScoring());
  EXPECT_EQ(fake.generateRequests().size(), 1u) << "only the person given up";
  EXPECT_EQ(storedPerson("p3")["compatibilityScore"], 75);
  EXPECT_TRUE(people.state().retryBatch.is_null());
  EXPECT_TRUE(run(loop, batch.getItemsToRetry(newestBatch())).empty());
}

}  // namespace
}  // namespace tarnel
