/*
 * Drives a SearchStore through whole searches in virtual time, with scripted answers in place of
 * the post service, the model server and the page proxy. A test scripts the answers first, then
 * sets the store's fields, then drives a coroutine such as searchAndRate, loadMore or resumeRating
 * to its end, and at last compares the store's state, the requests the fakes received and the runs
 * handed to the history callback. The later tests also read the batch journal back from storage
 * and build further stores over the same services and journal, which shows what outlives a store.
 * Scripted answers are used up as requests come in, so their order and number belong to each
 * test's setup.
 */
#include "core/research/search_store.h"

#include <gtest/gtest.h>

#include <asio/cancellation_signal.hpp>
#include <fstream>

#include "core/assistant/batch_service.h"
#include "core/bluesky/auth_store.h"
#include "core/research/settings_store.h"
#include "core/runtime/cancellation.h"
#include "tests/core/bluesky/bluesky_fixture.h"
#include "tests/fakes/fake_ollama.h"
#include "tests/fakes/fake_proxy.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using testing::OllamaReply;
using testing::ProxyAnswer;

// One call of the addRunToHistory callback. The entries stand in call order, so a test can tell
// which of two overlapping searches filed first.
struct Filed {
  std::string keywords;
  std::string context;
  Json run;
};

Json makePost(int i, const std::string& stamp = "p", const std::string& handle = "") {
  return Json{{"uri", "at://did:plc:a" + std::to_string(i) + "/app.bsky.feed.post/" + stamp +
                          std::to_string(i)},
              {"author",
               {{"did", "did:plc:a" + std::to_string(i)},
                {"handle", handle.empty() ? "a" + std::to_string(i) + ".test" : handle}}},
              {"record", {{"text", "POST-" + stamp + "-" + std::to_string(i) + "."}}},
              {"indexedAt", "2026-12-1" + std::to_string(i % 10) + "T08:00:00.123456Z"},
              {"likeCount", i},
              {"repostCount", 2 * i},
              {"replyCount", 1}};
}

// Numbers run from 0, so with the same stamp a longer list starts with the very posts of a shorter
// one. TheProgressIsOfThePageBeingRated uses this: postsOf(7) after postsOf(4) brings three unseen
// posts.
Json postsOf(int count, const std::string& stamp = "p") {
  Json posts = Json::array();
  for (int i = 0; i < count; ++i) posts.push_back(makePost(i, stamp));
  return posts;
}

// The order of the members matters: services() hands out the ones declared before search, so they
// must be constructed before it and destroyed after it.
class SearchStoreTest : public testing::BlueskyFixture {
 protected:
  // The Ollama service is constructed with the port of noOllama. The fake server's port has to be
  // saved and then loaded before the connection test at the end can succeed, and the model must be
  // listed by then too.
  SearchStoreTest() {
    testing::run(loop, storage.saveSettings(Json{{"ollamaHost", "127.0.0.1"},
                                                 {"ollamaPort", ollamaFake.port()},
                                                 {"selectedModel", "llama3"}}));
    testing::run(loop, settings.loadAppSettings());
    testing::run(loop, ollama.loadSettings());
    ollamaFake.setModels({"llama3"});
    EXPECT_TRUE(testing::run(loop, ollama.testConnection()));
    // Records the message at each change of searchError, with "" for a cleared one, so errors
    // holds the whole sequence and not just the last value. A test that assigns its own onChange
    // ends this recording.
    search.onChange = [this](Store&, const std::string* field) {
      if (field && *field == "searchError")
        errors.push_back(search.state().searchError.value_or(""));
    };
  }

  // Queues the answer to one search request; two calls answer two searches in that order. The
  // cursor tells the store that a further page exists.
  void scriptSearch(const Json& posts) {
    fake.scriptJson(testing::kSearch, 200, Json{{"posts", posts}, {"cursor", "more"}});
  }
  // One answer serves one profile request, so the number must cover every batch of authors a test
  // causes. The did in it belongs to no author made by makePost.
  void scriptProfiles(int times) {
    for (int i = 0; i < times; ++i)
      fake.script(testing::kProfiles,
                  {.body = R"({"profiles":[{"did":"did:plc:x","handle":"x.test"}]})"});
  }
  // Scripts the answer for prompts that contain the text. A test that wants one post treated
  // differently scripts that narrower text first and the general one after it, as with "POST-p-1."
  // before "POST-p-".
  void rate(const std::string& text, const std::string& answer, bool repeat = true) {
    OllamaReply reply = OllamaReply::answer(answer);
    reply.match = text;
    reply.repeat = repeat;
    ollamaFake.script(reply);
  }

  // Runs an operation to its end, moving virtual time on in small steps while it waits, so
  // that pauses pass and requests in flight see no more than a few steps of it.
  template <class T>
  auto drive(Task<T> task) {
    // The returned handle also carries the task's value or error, so a caller can look at the
    // outcome after the run.
    auto started = testing::start(loop, std::move(task));
    driveUntil([&] { return started->done; });
    return started;
  }
  // Alternates between running the loop for a real millisecond and moving virtual time by 10 ms. A
  // back-off of one second therefore takes about a hundred rounds, in which sockets still get real
  // time to deliver. FAIL() can only stand in a function that returns void, and it leaves this
  // function only, not the test.
  void driveUntil(const std::function<bool()>& done) {
    // This limit is on the real clock: virtual time would not move at all if nothing slept, and a
    // hang would then never end.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) FAIL() << "not done in time";
      // An asio context that ran out of work stays stopped, and run_for would return at once
      // without this.
      loop.restart();
      loop.run_for(1ms);
      // Time stands still while no one sleeps, so waiting for a socket alone costs no virtual
      // time. The second look at done() keeps the clock from moving past the moment the task
      // ended, which matters to tests that measure elapsed time.
      if (!done() && clock.sleeperCount() > 0) clock.advance(10ms);
    }
  }

  // Only prompts with the rating phrase count, so a request for keyword suggestions does not. The
  // number covers all stores over this fake server, which is why tests with a second store compare
  // it with an earlier count.
  std::size_t ratingRequests() const {
    std::size_t n = 0;
    for (const auto& request : ollamaFake.generateRequests())
      if (request.dump().find("Rate this post") != std::string::npos) ++n;
    return n;
  }

  testing::FakeOllama ollamaFake;
  testing::FakeProxy proxy;
  AuthStore auth{bluesky, client};
  // Supplies the port the service starts with, before the saved settings replace it.
  testing::ClosedPort noOllama;
  OllamaService ollama{http, storage, {"127.0.0.1", noOllama.port()}};
  SettingsStore settings{storage, ollama};
  BatchService batch{storage, clock};
  // Shared with the store: a test puts the values for a rerun here and afterwards sees that the
  // store has taken them out.
  std::map<std::string, std::string> sessionStorage;
  std::vector<Filed> filed;
  // One inner list for each call, so the outer size counts calls and not people: 60 authors still
  // give a size of 1.
  std::vector<std::vector<Json>> upserted;
  std::vector<std::string> errors;
  // The services of a search store; a second store over them stands for a restart.
  SearchStore::Services services(BatchService* journal = nullptr) {
    // Only the journal can be swapped. All else is shared, so a second store files into the same
    // filed list and asks the same fake servers.
    return SearchStore::Services{
        .executor = loop.get_executor(),
        .clock = clock,
        .http = http,
        .bluesky = bluesky,
        .auth = auth,
        .ollama = ollama,
        .settings = settings,
        .batch = journal ? *journal : batch,
        .sessionStorage = sessionStorage,
        .addRunToHistory = [this](std::string keywords, std::string context,
                                  Json run) -> Task<void> {
          // Runs to its end without waiting, so the run is in filed as soon as the store's own
          // wait on this callback is over.
          filed.push_back({std::move(keywords), std::move(context), std::move(run)});
          co_return;
        },
        .upsertPeople = [this](std::vector<Json> people) -> Task<void> {
          upserted.push_back(std::move(people));
          co_return;
        },
        .proxyUrl = proxy.url(),
        .blueskyAppUrl = "https://app.example"};
  }
  // Stays the last member, because its initializer calls services(), which refers to the members
  // above.
  SearchStore search{services()};
};

// Sixty authors need three requests of 25, 25 and 10. Progress messages appear only when there is
// more than one request, and people are handed on in a single call however many requests it took.
TEST_F(SearchStoreTest, RegistersAuthorsTwentyFivePerRequest) {
  struct Case {
    int authors;
    std::vector<std::string> progress;
  };
  const Case cases[] = {
      {60,
       {"Loading author profiles 1/3...", "Loading author profiles 2/3...",
        "Loading author profiles 3/3...", ""}},
      {25, {}},
      {0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authors);
    // The round with 25 authors uses one of the three scripted profile answers and the round with
    // none uses no answer, so leftovers and recorded requests must not reach the next round.
    fake.reset();
    errors.clear();
    upserted.clear();
    scriptSearch(postsOf(c.authors));
    scriptProfiles(3);
    search.set("query", "topic");
    drive(search.searchAndRate(100));
    std::vector<std::size_t> sizes;
    // The authors stand in the query as repeated parameters joined by '&', so 25 of them show 24
    // separators.
    for (const auto& request : fake.requests())
      if (request.path.ends_with(testing::kProfiles))
        sizes.push_back(std::count(request.query.begin(), request.query.end(), '&') + 1);
    const std::vector<std::size_t> expected = c.authors == 60 ? std::vector<std::size_t>{25, 25, 10}
                                              : c.authors == 25 ? std::vector<std::size_t>{25}
                                                                : std::vector<std::size_t>{};
    EXPECT_EQ(sizes, expected);
    // For 60 authors the closing "" is the progress message being taken away. For 25 and for 0 the
    // field never changes, not even to be cleared.
    EXPECT_EQ(errors, c.progress);
    EXPECT_EQ(upserted.size(), c.authors ? 1u : 0u);
  }
}

// The four answers sit on both sides of each border: 29 is spam, 30 and 60 are neither, 61 is
// relevant. So one post falls into each counted band while all four add to the sum of 180.
TEST_F(SearchStoreTest, CountsRatingsByTheirBands) {
  const std::pair<const char*, std::string> ratings[] = {
      {"POST-p-0.", "29"}, {"POST-p-1.", "30"}, {"POST-p-2.", "60"}, {"POST-p-3.", "61"}};
  for (const auto& [text, answer] : ratings) rate(text, answer);
  scriptSearch(postsOf(4));
  scriptProfiles(1);
  search.set("query", "sun");
  search.set("contextText", "The sun");
  drive(search.searchAndRate(25));
  EXPECT_EQ(search.state().spamCount, 1);
  EXPECT_EQ(search.state().relevantCount, 1);
  EXPECT_EQ(search.state().totalRelevanceScore, 29 + 30 + 60 + 61);
  EXPECT_EQ(search.state().scores.size(), 4u);
  // The comparison is exact, so it also shows that a rating from a plain number carries no
  // "reason" entry.
  EXPECT_EQ(search.state().scores[search.state().posts[0]["uri"].get<std::string>()],
            (Json{{"isSpam", true}, {"relevance", 29}}));
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].keywords, "sun");
  EXPECT_EQ(filed[0].context, "The sun");
  const Json& run = filed[0].run;
  EXPECT_EQ(run["relevantCount"], 1);
  EXPECT_EQ(run["spamCount"], 1);
  EXPECT_EQ(run["totalRelevanceScore"], 180);
  EXPECT_EQ(run["postsScoredForRelevance"], 4);
  EXPECT_FALSE(search.state().scoring);
  EXPECT_EQ(search.state().searchError, std::nullopt);
}

// An answer without a number is tried again after about one second and then after two, and the
// third failure ends the attempts. The other two posts are still rated, and the search ends as a
// normal one with its run filed.
TEST_F(SearchStoreTest, GivesUpAPostThatNeverGetsANumberAfterThreeAttempts) {
  rate("POST-p-1.", "Relevant, I think.");
  scriptSearch(postsOf(3));
  scriptProfiles(1);
  search.set("query", "sun");
  search.set("contextText", "The sun");
  std::vector<milliseconds> attempts;
  // The predicate below runs again in every round. This index keeps it from stamping a request
  // twice, so attempts gets one virtual time for each request about this post.
  std::size_t seen = 0;
  auto road = testing::start(loop, search.searchAndRate(25));
  driveUntil([&] {
    for (const auto& request : ollamaFake.generateRequests()) (void)request;
    const auto n = ollamaFake.generateRequests().size();
    for (; seen < n; ++seen)
      if (ollamaFake.generateRequests()[seen].dump().find("POST-p-1.") != std::string::npos)
        attempts.push_back(clock.elapsed());
    return road->done;
  });
  ASSERT_EQ(attempts.size(), 3u);
  // At least the back-off waits: virtual time also moves on while a request is on its way,
  // by as much as a busy machine makes it take, so there is no upper bound to check here.
  EXPECT_GE((attempts[1] - attempts[0]).count(), 1000);
  EXPECT_GE((attempts[2] - attempts[1]).count(), 2000);
  const auto warnings = console.all();
  // Posts keep the order of the search answer, so posts[1] is the post with the text "POST-p-1.".
  EXPECT_NE(warnings.find("Failed to score post " +
                          search.state().posts[1]["uri"].get<std::string>() + " after 3 attempts"),
            std::string::npos);
  EXPECT_EQ(search.state().scores.size(), 2u);
  EXPECT_FALSE(search.state().scores.contains(search.state().posts[1]["uri"].get<std::string>()));
  EXPECT_EQ(search.state().searchError, std::nullopt);  // the loop ended normally
  ASSERT_EQ(filed.size(), 1u);
  // A post that was given up counts neither as rated nor as spam; the run still reports the two
  // ratings that were made.
  EXPECT_EQ(filed[0].run["postsScoredForRelevance"], 2);
}

// Missing context or a missing model skips the rating only. The search still loads its three
// posts, registers their authors and files a run with no post scored.
TEST_F(SearchStoreTest, RatesNothingWithoutContextOrModel) {
  struct Case {
    const char* name;
    std::string context;
    bool model;
  };
  // The page reads "Search" from contextBlank exactly when no rating runs for lack of context.
  const Case cases[] = {{"blank context", " \n\t ", true},
                        {"no-break and ideographic spaces", "\u00A0\u3000\u00A0", true},
                        {"no model", "The sun", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    filed.clear();
    // Nothing sets the model back, so this case has to stay the last one in the list.
    if (!c.model) settings.set("selectedModel", "");
    scriptSearch(postsOf(3));
    scriptProfiles(1);
    search.set("query", "sun");
    search.set("contextText", c.context);
    // The model flag doubles as the expected value because both cases with a model have a blank
    // context, while the one without a model has a real context.
    EXPECT_EQ(search.fieldValue("contextBlank"), c.model);
    drive(search.searchAndRate(25));
    EXPECT_EQ(ratingRequests(), 0u);
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].run["postsScoredForRelevance"], 0);
    EXPECT_EQ(filed[0].run["totalPosts"], 3);
    EXPECT_EQ(upserted.size(), 1u);
    upserted.clear();
  }
}

// The old results go as soon as a new search fails, and the failure is still filed as a run with
// no posts. Otherwise the ratings of the first search would stand under the second one's error.
TEST_F(SearchStoreTest, AFailedSearchAfterARatedOneLeavesNothingBehind) {
  scriptSearch(postsOf(2));
  scriptProfiles(1);
  search.set("query", "sun");
  search.set("contextText", "The sun");
  drive(search.searchAndRate(25));
  ASSERT_EQ(search.state().scores.size(), 2u);

  fake.scriptJson(testing::kSearch, 400, {{"error", "InvalidRequest"}, {"message", "Bad query"}});
  drive(search.searchAndRate(25));
  EXPECT_TRUE(search.state().posts.empty());
  EXPECT_TRUE(search.state().scores.empty());
  EXPECT_EQ(
      search.state().relevantCount + search.state().spamCount + search.state().totalRelevanceScore,
      0);
  // Searching backwards from position 0 can only match at the very start, so this checks a prefix
  // and leaves the rest of the message open.
  EXPECT_EQ(search.state().searchError.value_or("").rfind("Search failed: ", 0), 0u);
  ASSERT_EQ(filed.size(), 2u);
  const Json& run = filed[1].run;
  EXPECT_EQ(run["totalPosts"], 0);
  // Without posts the author list is present but empty, while the two date fields are left out
  // altogether rather than set to null.
  EXPECT_EQ(run["authorDids"], Json::array());
  EXPECT_FALSE(run.contains("firstPostDate"));
  EXPECT_FALSE(run.contains("lastPostDate"));
}

// Wide and no-break spaces count as blank too. The query is refused before any request goes out,
// and no run is filed.
TEST_F(SearchStoreTest, ABlankQueryChangesNothing) {
  for (const char* query : {"   ", "\u3000", "\u00A0\t\u2003"}) {
    SCOPED_TRACE(query);
    search.set("query", query);
    drive(search.searchAndRate(25));
    EXPECT_EQ(search.state().searchError, "Please enter a search query");
    EXPECT_EQ(fake.requestCount(), 0u);
    EXPECT_TRUE(filed.empty());
  }
}

// Likes are 3 + 1 + 1 = 5 and reposts 6 + 2 + 2 = 10. The second and third posts share an author,
// so two dids remain, in the order they were first seen.
TEST_F(SearchStoreTest, BuildsTheRunInItsStoredForm) {
  Json posts = Json::array({makePost(3), makePost(1), makePost(1, "x")});
  // Times are turned into UTC with three decimals: 10:00 at +02:00 becomes 08:00:00.000Z, and ".5"
  // becomes ".500". The unreadable third time is skipped and does not spoil the first and last
  // dates.
  posts[0]["indexedAt"] = "2026-12-13T10:00:00+02:00";
  posts[1]["indexedAt"] = "2026-12-11T08:00:00.5Z";
  posts[2]["indexedAt"] = "not a time";
  // The time is passed in, so both the id and the date of the run are fixed. The id holds the same
  // moment in milliseconds since the epoch.
  const auto now =
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 7h + 12min + 52s + 123ms;
  const Json run = SearchStore::searchRun(posts, 1, 0, 70, 1, now);
  // Comparing the dumped text also fixes the order of the fields, which a look at single values
  // would not notice.
  EXPECT_EQ(
      run.dump(),
      R"({"runId":"run_)" +
          std::to_string(std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count()) +
          R"(","date":"2026-12-15T07:12:52.123Z","limit":25,"totalPosts":3,"relevantCount":1,)"
          R"("spamCount":0,"totalRelevanceScore":70,"postsScoredForRelevance":1,"totalLikes":5,)"
          R"("totalReposts":10,"totalReplies":3,"authorDids":["did:plc:a3","did:plc:a1"],)"
          R"("firstPostDate":"2026-12-11T08:00:00.500Z","lastPostDate":"2026-12-13T08:00:00.000Z"})");
}

// A run must read back as its kind: counts whole from 0, sums that stop at the largest.
TEST_F(SearchStoreTest, RunCountsStayWholeNumbersFromZero) {
  // Puts the given values into the like counts of otherwise normal posts and returns the sum the
  // run reports.
  const auto likes = [](std::vector<Json> counts) {
    Json posts = Json::array();
    for (std::size_t i = 0; i < counts.size(); ++i) {
      Json post = makePost(static_cast<int>(i));
      post["likeCount"] = counts[i];
      posts.push_back(post);
    }
    return SearchStore::searchRun(posts, 0, 0, 0, 0,
                                  std::chrono::system_clock::now())["totalLikes"];
  };
  constexpr auto top = std::numeric_limits<std::int64_t>::max();
  // A negative count adds nothing, so -5 and 3 give 3 and not -2.
  EXPECT_EQ(likes({-5, 3}), 3);
  // The sum stays at the largest signed 64-bit value instead of wrapping round to a negative one.
  EXPECT_EQ(likes({top, top}), top);
  // An unsigned value above the signed range is cut down to the top first, and the 1 after it
  // changes nothing.
  EXPECT_EQ(likes({Json(18446744073709551615ull), 1}), top);
  // The floating-point 2.0 is whole and counts as 2. The huge value and the text "7" add nothing,
  // so text is not read as a number.
  EXPECT_EQ(likes({1.5e300, 2.0, "7"}), 2);
}

// The query is trimmed, wide spaces included, and one space goes before the keyword, or none if
// the query was blank. A keyword already there is added once more.
TEST_F(SearchStoreTest, AddsKeywordsToTheTrimmedQuery) {
  const std::pair<const char*, const char*> cases[] = {{"", "solar"},
                                                       {"   ", "solar"},
                                                       {"  sun  ", "sun solar"},
                                                       {"\u3000sun\u00A0", "sun solar"},
                                                       {"sun solar", "sun solar solar"}};
  for (const auto& [query, expected] : cases) {
    search.set("query", query);
    search.addKeywordToQuery("solar");
    EXPECT_EQ(search.state().query, expected);
  }
}

TEST_F(SearchStoreTest, LoadsTheContextFromAPage) {
  std::string text;
  // Mixes one-byte and two-byte characters and ends one character past the limit. The 15000
  // characters kept take 25000 bytes (5000 of one byte, 10000 of two), so a limit counted in bytes
  // would cut far too early.
  for (int i = 0; i < 15001; ++i) text += i % 3 ? "\xD0\xB6" : "w";
  proxy.setPage("https://example.com/a", ProxyAnswer::page("<body>" + text + "</body>"));
  EXPECT_EQ(testing::run(loop, search.loadContextFromUrl("https://example.com/a")),
            "suggestionRequested");
  EXPECT_EQ(search.state().contextText, PageFetcher::firstCharacters(text, 15000));
  EXPECT_FALSE(search.state().suggestedKeywords.empty());

  EXPECT_EQ(testing::run(loop, search.loadContextFromUrl("https://my10.example.com/")), "failed");
  EXPECT_EQ(search.state().searchError,
            "Failed to load from URL: Local/private domains are not allowed");

  // Without a model the page still loads, but no suggestion is asked for. The return value tells
  // the caller which of the two happened.
  settings.set("selectedModel", "");
  EXPECT_EQ(testing::run(loop, search.loadContextFromUrl("https://example.com/a")),
            "loadedWithoutModel");
  EXPECT_EQ(search.state().searchError, "Please select an AI model in Settings");
}

// A new search while the rating loop runs: the running one stops at once, files its run with
// the ratings it made, and the new one starts afresh; neither run counts the other's posts.
TEST_F(SearchStoreTest, ANewSearchStopsTheRunningOneAndEachRunStaysConsistent) {
  OllamaReply slow = OllamaReply::answer("70");
  slow.match = "POST-a-";
  slow.repeat = true;
  slow.holdAfter = 0;              // every rating of the first search waits for release()
  rate("POST-a-0.", "70", false);  // the first rating lands, the next ones wait
  ollamaFake.script(slow);
  scriptSearch(postsOf(10, "a"));
  scriptSearch(postsOf(4, "b"));
  scriptProfiles(2);
  search.set("query", "first");
  search.set("contextText", "The sun");
  auto first = testing::start(loop, search.searchAndRate(25));
  // Waits for the exact moment in question: one rating is in, and the request for the next one
  // hangs at the server.
  driveUntil([&] { return search.state().scores.size() == 1 && ollamaFake.streamsHeld() == 1; });
  ASSERT_TRUE(search.state().scoring);

  search.set("query", "second");
  // Runs to its end while the first search's request is still held, so the new search cannot be
  // waiting for the old answer. The release comes after it.
  auto second = drive(search.searchAndRate(25));
  ollamaFake.release();
  driveUntil([&] { return first->done; });
  EXPECT_FALSE(first->error);
  EXPECT_FALSE(second->error);

  ASSERT_EQ(filed.size(), 2u);
  EXPECT_EQ(filed[0].keywords, "first");
  EXPECT_EQ(filed[0].run["totalPosts"], 10);
  EXPECT_EQ(filed[0].run["postsScoredForRelevance"], 1);
  EXPECT_EQ(filed[0].run["totalRelevanceScore"], 70);
  EXPECT_EQ(filed[1].keywords, "second");
  EXPECT_EQ(filed[1].run["totalPosts"], 4);
  EXPECT_EQ(filed[1].run["postsScoredForRelevance"], 4);
  // The stamp follows the last slash of a uri, so "/b" occurs only in posts of the second search.
  // A late rating from the first one would show up here.
  for (const auto& [uri, rating] : search.state().scores.items())
    EXPECT_NE(uri.find("/b"), std::string::npos);
  EXPECT_EQ(search.state().totalRelevanceScore, filed[1].run["totalRelevanceScore"].get<int>());
  // Stopping a request under way is not a failed attempt and must not be logged as one.
  EXPECT_EQ(console.all().find("Failed to score"), std::string::npos) << console.all();
}

// Cancelling from outside differs from a new search taking over: no run is filed although the
// posts were there. The coroutine ends with a cancellation error, and the scoring flag still goes
// back to false.
TEST_F(SearchStoreTest, AReloadDuringTheRoadLeavesNoTrace) {
  OllamaReply held = OllamaReply::answer("70");
  held.repeat = true;
  held.holdAfter = 0;
  ollamaFake.script(held);
  scriptSearch(postsOf(6));
  scriptProfiles(1);
  search.set("query", "sun");
  search.set("contextText", "The sun");
  asio::cancellation_signal reload;
  bool done = false;
  std::exception_ptr outcome;
  // Spawned by hand instead of through the start helper, because the test needs its own
  // cancellation slot on the coroutine.
  asio::co_spawn(loop, search.searchAndRate(25),
                 asio::bind_cancellation_slot(reload.slot(), [&](std::exception_ptr e) {
                   outcome = e;
                   done = true;
                 }));
  // The cancellation has to strike while a rating is in flight, which is the case once a stream is
  // held.
  driveUntil([&] { return ollamaFake.streamsHeld() == 1; });
  reload.emit(asio::cancellation_type::terminal);
  driveUntil([&] { return done; });
  ollamaFake.release();
  EXPECT_TRUE(isCancellation(outcome));
  EXPECT_TRUE(filed.empty());
  EXPECT_EQ(console.all().find("Failed"), std::string::npos) << console.all();
  EXPECT_FALSE(search.state().scoring);
}

TEST_F(SearchStoreTest, FiltersGoWithTheSearchAndAreKeptInItsRun) {
  scriptSearch(postsOf(2));
  scriptProfiles(1);
  search.set("query", "sun");
  search.set("filters", Json{{"author", "alice.test"}, {"tags", "#solar"}, {"sort", "top"}});
  drive(search.searchAndRate(25));
  // One search and one profile request; without context no rating follows.
  ASSERT_EQ(fake.requests().size(), 2u);
  // The '#' is dropped from the tag. The run further down keeps the same tag as a one-element
  // list, so the stored form differs from the text typed in.
  EXPECT_EQ(fake.requests()[0].query, "q=sun&limit=25&author=alice.test&tag=solar&sort=top");
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].run["filters"],
            Json({{"author", "alice.test"}, {"tags", {"solar"}}, {"sort", "top"}}));
  // The export names the search its results came from, not the form edited since.
  search.set("filters", Json{{"lang", "de"}});
  const auto exported = drive(search.exportResults("json"));
  ASSERT_TRUE(exported->value) << exported->errorText();
  ASSERT_TRUE(exported->value->last);
  const Json doc = Json::parse(exported->value->text);
  EXPECT_EQ(doc["query"], "sun");
  EXPECT_EQ(doc["filters"], filed[0].run["filters"]);

  // None set: the run holds no filters at all, as runs always did.
  search.set("filters", Json{{"author", " "}, {"sort", "latest"}});
  scriptSearch(postsOf(2));
  scriptProfiles(1);
  drive(search.searchAndRate(25));
  ASSERT_EQ(filed.size(), 2u);
  EXPECT_FALSE(filed[1].run.contains("filters"));

  // A date that cannot be read stops the search before anything is asked or filed.
  fake.reset();
  // Month 13 cannot exist. The fake was reset just before, so a request count of 0 means that this
  // search asked nothing.
  search.set("filters", Json{{"since", "2026-13-01"}});
  drive(search.searchAndRate(25));
  EXPECT_EQ(search.state().searchError,
            "The \"since\" date is not readable: use a date (2026-12-01) or a time with Z or an "
            "offset (2026-12-01T10:30:00Z, 2026-12-01T10:30:00+02:00)");
  EXPECT_EQ(fake.requestCount(), 0u);
  EXPECT_EQ(filed.size(), 2u);
  // Filters have to be an object; an array is refused when it is set and not at the next search.
  EXPECT_THROW(search.set("filters", Json::array()), Error);
}

TEST_F(SearchStoreTest, LoadMoreAppendsOnlyUnseenPostsAndFilesThePageAsItsOwnRun) {
  Json first = postsOf(5, "a");
  Json second = Json::array();  // two posts seen already, then three new ones
  // The pages overlap as real ones may: 3 and 4 were on the first page, so only 5, 6 and 7 are new
  // and the total becomes 5 + 3 = 8.
  for (const int i : {3, 4}) second.push_back(first[i]);
  for (const int i : {5, 6, 7}) second.push_back(makePost(i, "a"));
  fake.scriptJson(testing::kSearch, 200, Json{{"posts", first}, {"cursor", "c5"}});
  fake.scriptJson(testing::kSearch, 200, Json{{"posts", second}, {"cursor", "c10"}});
  // As the service does, a cursor comes back with the empty page past the end.
  fake.scriptJson(testing::kSearch, 200, Json{{"posts", Json::array()}, {"cursor", "c10"}});
  // Two are enough for three page requests, since the empty last page has no authors to look up.
  scriptProfiles(2);
  rate("POST-a-", "70");
  search.set("query", "sun");
  search.set("contextText", "The sun");
  search.set("filters", Json{{"lang", "en"}});
  drive(search.searchAndRate(5));
  EXPECT_EQ(search.state().cursor, "c5");

  search.set("query", "edited since");  // the next page belongs to the search shown
  search.set("filters", Json::object());
  drive(search.loadMore());
  // The requests so far are search, profiles, search, so index 2 is the second page. It repeats
  // the text, limit and language of the shown search and adds the cursor, while the edited form is
  // ignored.
  EXPECT_EQ(fake.requests()[2].query, "q=sun&limit=5&lang=en&sort=latest&cursor=c5");
  ASSERT_EQ(search.state().posts.size(), 8u);
  EXPECT_EQ(search.state().posts[7]["uri"], second[4]["uri"]);
  EXPECT_EQ(search.state().scores.size(), 8u);
  EXPECT_EQ(search.state().cursor, "c10");
  // The page's authors only, and each post rated once.
  ASSERT_EQ(fake.requests()[3].path, "/xrpc/" + std::string(testing::kProfiles));
  EXPECT_EQ(fake.requests()[3].query, "actors=a5.test&actors=a6.test&actors=a7.test");
  // Five ratings for the first page and three for the second; the two repeated posts are not rated
  // again.
  EXPECT_EQ(ratingRequests(), 8u);

  ASSERT_EQ(filed.size(), 2u);
  EXPECT_EQ(filed[1].keywords, "sun");
  EXPECT_EQ(filed[1].context, "The sun");
  EXPECT_EQ(filed[1].run["totalPosts"], 3);
  EXPECT_EQ(filed[1].run["postsScoredForRelevance"], 3);
  EXPECT_EQ(filed[1].run["relevantCount"], 3);
  // Three posts at 70 each: the run of a further page carries that page's sums and not the totals
  // of the list on screen.
  EXPECT_EQ(filed[1].run["totalRelevanceScore"], 210);
  EXPECT_EQ(filed[1].run["authorDids"], Json({"did:plc:a5", "did:plc:a6", "did:plc:a7"}));
  EXPECT_EQ(filed[1].run["filters"], Json({{"lang", "en"}}));
  // The group's sums stay the sums over what was found.
  EXPECT_EQ(filed[0].run["totalPosts"].get<int>() + filed[1].run["totalPosts"].get<int>(),
            static_cast<int>(search.state().posts.size()));

  // An empty page ends the list even though it came with a cursor. The store drops the cursor and
  // files no run for the page.
  drive(search.loadMore());
  EXPECT_EQ(search.state().posts.size(), 8u);
  EXPECT_EQ(search.state().cursor, std::nullopt);
  EXPECT_EQ(search.state().searchError, "No more results");
  EXPECT_EQ(filed.size(), 2u);

  // With the cursor gone the store answers by itself: the request count stays at five, from two
  // pages with profiles and the empty page.
  drive(search.loadMore());
  EXPECT_EQ(search.state().searchError, "There are no more results to load");
  EXPECT_EQ(fake.requests().size(), 5u);
}

TEST_F(SearchStoreTest, ResumesARerunOnceSignedIn) {
  // The handed-over values are read once and removed, so a second call finds nothing and a reload
  // cannot start the same search again.
  sessionStorage["rerun_query"] = "solar";
  sessionStorage["rerun_summary"] = "";
  sessionStorage["rerun_filters"] = R"({"lang":"ja","since":"2026-12-01T00:00:00.001Z"})";
  scriptSearch(postsOf(1));
  scriptProfiles(1);
  const auto before = clock.elapsed();
  drive(search.resumeRerun(25));
  EXPECT_TRUE(sessionStorage.empty());
  EXPECT_GE((clock.elapsed() - before).count(), 1000);  // waited the full second, signed out
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].keywords, "solar");
  EXPECT_EQ(search.state().query, "solar");
  EXPECT_EQ(search.state().filters, Json({{"lang", "ja"}, {"since", "2026-12-01T00:00:00.001Z"}}));
  EXPECT_EQ(filed[0].run["filters"], Json({{"since", "2026-12-01T00:00:00.001Z"}, {"lang", "ja"}}));

  drive(search.resumeRerun(25));  // nothing handed over: nothing runs
  EXPECT_EQ(filed.size(), 1u);
}

// The journal as compact lines: the event type, then the item and its outcome or the reason.
std::vector<std::string> journalLines(const std::vector<Json>& events) {
  // A rated post gives "ITEM_PROCESSED p0 70", a failed one "ITEM_PROCESSED p1 error: ...", and a
  // stopped batch "BATCH_PAUSED stopped". Events with neither an item nor a reason stay at their
  // bare type.
  std::vector<std::string> lines;
  for (const auto& event : events) {
    std::string line = event["type"];
    const Json& payload = event["payload"];
    if (payload.contains("itemId")) {
      const std::string uri = payload["itemId"];
      // Keeps only what follows the last slash of the uri, such as "p0", which is unique within
      // one list of posts.
      line += " " + uri.substr(uri.rfind('/') + 1);
      line += payload.contains("data")
                  ? " " + std::to_string(payload["data"]["relevance"].get<int>())
                  : " error: " + payload.value("error", "");
    }
    if (payload.contains("reason")) line += " " + payload["reason"].get<std::string>();
    lines.push_back(line);
  }
  return lines;
}

class SearchJournalTest : public SearchStoreTest {
 protected:
  // Reads the events back from storage at each call, so the tests see what was really written and
  // not what a store holds in memory.
  std::vector<Json> events() { return run(storage.getAllBatchEvents()).records; }
  std::vector<std::string> lines() { return journalLines(events()); }
  // Stops the loop as soon as `rated` posts have their rating.
  void stopAfter(SearchStore& store, std::size_t rated) {
    // Acts only when the count equals the number exactly, and ratings from before a resume are
    // part of it: stopping at 3 after an earlier stop at 1 allows two more. The store is captured
    // by reference and must outlive the callback.
    store.onChange = [&store, rated](Store&, const std::string* field) {
      if (field && *field == "scores" && store.state().scores.size() == rated) store.stopRating();
    };
  }
  // Only prepares: it scripts the answers and fills in the form, and the test starts the search
  // itself. A special answer for one post has to be scripted before this call, since the text used
  // here matches every post with the stamp "p".
  void searchSun(int posts) {
    rate("POST-p-", "70");
    scriptSearch(postsOf(posts));
    scriptProfiles(1);
    search.set("query", "sun");
    search.set("contextText", "The sun");
  }
};

TEST_F(SearchJournalTest, AFullLoopJournalsEachPostAndCompletes) {
  rate("POST-p-1.", "Relevant, I think.");
  searchSun(3);
  drive(search.searchAndRate(25));

  auto all = lines();
  ASSERT_EQ(all.size(), 5u);
  // The end of the error text is left open, so the line is checked by its start and then replaced
  // with a fixed word. That lets the whole journal be compared in one step below.
  EXPECT_TRUE(all[2].starts_with("ITEM_PROCESSED p1 error: Scoring failed: ")) << all[2];
  all[2] = "given up";
  EXPECT_EQ(all, (std::vector<std::string>{"BATCH_STARTED", "ITEM_PROCESSED p0 70", "given up",
                                           "ITEM_PROCESSED p2 70", "BATCH_COMPLETED"}));
  // The start event must hold all that a resume needs, the posts and the query included, because a
  // new store has no other source for them.
  const Json start = events()[0]["payload"];
  EXPECT_EQ(start["operationType"], "scorePosts");
  EXPECT_EQ(start["model"], "llama3");
  EXPECT_EQ(start["topicSummary"], "The sun");
  EXPECT_EQ(start["itemIds"].size(), 3u);
  EXPECT_EQ(start["restore"]["posts"], postsOf(3));
  EXPECT_EQ(start["restore"]["query"], "sun");
  EXPECT_TRUE(search.state().pausedBatch.is_null());
  EXPECT_EQ(filed.size(), 1u);
}

TEST_F(SearchJournalTest, AStoppedLoopWaitsAndResumesWithExactlyThePostsLeft) {
  searchSun(7);
  stopAfter(search, 2);
  drive(search.searchAndRate(25));

  EXPECT_EQ(lines(), (std::vector<std::string>{"BATCH_STARTED", "ITEM_PROCESSED p0 70",
                                               "ITEM_PROCESSED p1 70", "BATCH_PAUSED stopped"}));
  EXPECT_FALSE(search.state().scoring);
  EXPECT_FALSE(search.stoppingRating());
  EXPECT_TRUE(filed.empty()) << "a stopped page is filed when its batch ends";
  const std::string batchId = events()[0]["batchId"];
  EXPECT_EQ(search.state().pausedBatch,
            (Json{{"batchId", batchId}, {"left", 5}, {"total", 7}, {"resumable", true}}));
  // Stopping takes effect between posts: the second answer is kept and no third request goes out.
  EXPECT_EQ(ratingRequests(), 2u);

  // The old callback would call stopRating again whenever the scores are reported with two
  // entries, the number the resumed loop begins with.
  search.onChange = nullptr;
  // A double click resumes once.
  auto first = testing::start(loop, search.resumeRating());
  auto second = testing::start(loop, search.resumeRating());
  driveUntil([&] { return first->done && second->done; });
  // Two requests from before the stop and five for the posts left. Had both clicks started a loop,
  // some posts would have been asked for twice.
  EXPECT_EQ(ratingRequests(), 7u);
  EXPECT_EQ(search.state().scores.size(), 7u);
  EXPECT_TRUE(search.state().pausedBatch.is_null());
  const auto all = lines();
  EXPECT_EQ(all[4], "BATCH_RESUMED");
  EXPECT_EQ(all.back(), "BATCH_COMPLETED");
  // Four events up to the pause, one for the resume, five for the remaining posts and one for the
  // completion.
  EXPECT_EQ(all.size(), 11u);
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].run["postsScoredForRelevance"], 7);
  EXPECT_EQ(filed[0].run["totalRelevanceScore"], 7 * 70);
}

// The progress panel counts the page being rated: after "Load more" the new page only, after
// "Resume" the stopped page with the ratings it had.
TEST_F(SearchJournalTest, TheProgressIsOfThePageBeingRated) {
  // When a loop ends, the progress is set to null. That is the last entry, so the final count is
  // the one before it, at size() - 2.
  std::vector<Json> seen;
  const auto follow = [&](SearchStore& store) {
    store.onChange = [&](Store&, const std::string* field) {
      if (field && *field == "ratingProgress") seen.push_back(store.state().ratingProgress);
    };
  };
  const auto progress = [](int processed, int total, int before) {
    return Json{{"processed", processed}, {"total", total}, {"ratedBefore", before}};
  };
  searchSun(4);
  follow(search);
  drive(search.searchAndRate(25));
  EXPECT_EQ(seen.front(), progress(0, 4, 0));
  EXPECT_EQ(seen[seen.size() - 2], progress(4, 4, 0));
  EXPECT_TRUE(search.state().ratingProgress.is_null()) << "no loop runs";

  seen.clear();
  fake.scriptJson(testing::kSearch, 200, Json{{"posts", postsOf(7)}, {"cursor", "c2"}});
  scriptProfiles(1);
  drive(search.loadMore());
  ASSERT_EQ(search.state().posts.size(), 7u);
  // Four of the seven posts are known from the search before, so the new page counts three and
  // starts from zero.
  EXPECT_EQ(seen.front(), progress(0, 3, 0));
  EXPECT_EQ(seen[seen.size() - 2], progress(3, 3, 0));

  // Stopped after two of a new search's five, then resumed.
  scriptSearch(postsOf(5));
  scriptProfiles(1);
  // Takes the place of the following callback, so this part is not recorded. The clear() after it
  // removes the entries of the page before.
  stopAfter(search, 2);
  drive(search.searchAndRate(25));
  seen.clear();
  follow(search);
  drive(search.resumeRating());
  // A resumed page starts at the two posts already done and keeps 2 as the number rated before,
  // while the total stays at all five.
  EXPECT_EQ(seen.front(), progress(2, 5, 2));
  EXPECT_EQ(seen[seen.size() - 2], progress(5, 5, 2));
  EXPECT_TRUE(seen.back().is_null());
}

TEST_F(SearchJournalTest, AnInterruptedLoopIsOfferedAfterARestartAndResumedFromTheJournal) {
  OllamaReply held = OllamaReply::answer("70");
  // Holds the third post, so exactly two ratings are in the journal when the loop is cut off. The
  // hold serves one request only, so after the restart this post gets the general answer.
  held.match = "POST-p-2.";
  held.holdAfter = 0;
  ollamaFake.script(held);
  searchSun(6);
  search.set("filters", Json{{"lang", "en"}});
  asio::cancellation_signal closed;
  bool done = false;
  asio::co_spawn(
      loop, search.searchAndRate(25),
      asio::bind_cancellation_slot(closed.slot(), [&](std::exception_ptr) { done = true; }));
  driveUntil([&] { return ollamaFake.streamsHeld() == 1; });
  closed.emit(asio::cancellation_type::terminal);
  driveUntil([&] { return done; });
  ollamaFake.release();
  // No pause event follows a cut. The new store has to recognise the batch by its start without an
  // end, and finds 6 - 2 = 4 posts left.
  EXPECT_EQ(lines().back(), "ITEM_PROCESSED p1 70") << "nothing is journaled on the way out";

  SearchStore restarted{services()};
  drive(restarted.loadPausedBatch());
  const std::string batchId = events()[0]["batchId"];
  EXPECT_EQ(restarted.state().pausedBatch,
            (Json{{"batchId", batchId}, {"left", 4}, {"total", 6}, {"resumable", true}}));
  // The request that was cut off for the third post is already in this count, so only the
  // difference tells what the resume asked.
  const auto before = ratingRequests();
  drive(restarted.resumeRating());

  EXPECT_EQ(ratingRequests() - before, 4u);
  // This store never searched: its posts come from the start event, and the form fields checked
  // below are brought back along with them.
  EXPECT_EQ(restarted.state().posts, postsOf(6));
  EXPECT_EQ(restarted.state().scores.size(), 6u);
  EXPECT_EQ(restarted.state().totalRelevanceScore, 6 * 70);
  EXPECT_EQ(restarted.state().query, "sun");
  EXPECT_EQ(restarted.state().contextText, "The sun");
  EXPECT_EQ(restarted.state().filters, (Json{{"lang", "en"}}));
  EXPECT_TRUE(restarted.state().pausedBatch.is_null());
  EXPECT_EQ(lines().back(), "BATCH_COMPLETED");
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].keywords, "sun");
  EXPECT_EQ(filed[0].run["postsScoredForRelevance"], 6);
  EXPECT_EQ(filed[0].run["filters"], (Json{{"lang", "en"}}));
}

TEST_F(SearchJournalTest, TheModelsReasonIsJournaledAndShownAgainAfterARestart) {
  settings.set("structuredAnswers", true);
  rate("POST-p-", R"({"score": 70, "reason": "About the sun."})");
  scriptSearch(postsOf(3));
  // Describes the author of the first post only. The other two authors have no profile, so they
  // get no signals in the check below.
  fake.script(testing::kProfiles, {.body = R"({"profiles":[{"did":"did:plc:a0","handle":"a0.test",)"
                                           R"("followersCount":3,"followsCount":900}]})"});
  search.set("query", "sun");
  search.set("contextText", "The sun");
  stopAfter(search, 2);
  drive(search.searchAndRate(25));
  const std::string first = postsOf(1)[0]["uri"];
  EXPECT_EQ(search.state().scores[first],
            (Json{{"isSpam", false}, {"relevance", 70}, {"reason", "About the sun."}}));
  // Worked out from the profile the search fetched for the people store.
  EXPECT_EQ(
      search.state().signals,
      (Json{{first, {"Follows 900 accounts, followed by 3", "No avatar and no description"}}}));

  SearchStore restarted{services()};
  drive(restarted.loadPausedBatch());
  drive(restarted.resumeRating());
  // Two ratings come back from the journal and one is made now. The reason of a post rated before
  // the restart must survive that path.
  ASSERT_EQ(restarted.state().scores.size(), 3u);
  EXPECT_EQ(restarted.state().scores[first]["reason"], "About the sun.") << "from the journal";
  const auto exported = drive(restarted.exportResults("csv"));
  ASSERT_TRUE(exported->value) << exported->errorText();
  const std::string& csv = exported->value->text;
  EXPECT_NE(csv.find(",70,false,About the sun.,"), std::string::npos) << csv;
}

TEST_F(SearchJournalTest, AStoppedPageEndsOnceWithTheRatingsItHas) {
  // These are the ways a stopped batch can end. In each of them it must finish as cancelled and
  // its page must be filed exactly once.
  enum class End { Discard, DiscardAfterRestart, NewRating, StopAgainThenDiscard };
  for (const End end :
       {End::Discard, End::DiscardAfterRestart, End::NewRating, End::StopAgainThenDiscard}) {
    SCOPED_TRACE(static_cast<int>(end));
    filed.clear();
    searchSun(4);
    stopAfter(search, 1);
    drive(search.searchAndRate(25));
    search.onChange = nullptr;
    ASSERT_FALSE(search.state().pausedBatch.is_null());
    const std::string stopped = search.state().pausedBatch["batchId"];

    if (end == End::Discard) {
      drive(search.discardRating());
    } else if (end == End::DiscardAfterRestart) {
      // Ends the batch through the shared journal, but the first store is not told and still shows
      // it as paused, which is why the check further down excludes this case.
      SearchStore restarted{services()};
      drive(restarted.loadPausedBatch());
      drive(restarted.discardRating());
      EXPECT_TRUE(restarted.state().pausedBatch.is_null());
    } else if (end == End::NewRating) {
      // Starting another search ends the stopped batch by itself. Its page of four is filed first
      // and the new page second.
      searchSun(2);
      drive(search.searchAndRate(25));
    } else {
      // The one earlier rating counts towards the 3, so the resumed loop rates two more and leaves
      // one of the four.
      stopAfter(search, 3);
      drive(search.resumeRating());
      search.onChange = nullptr;
      EXPECT_EQ(search.state().pausedBatch["left"], 1);
      drive(search.discardRating());
    }
    const int rated = end == End::StopAgainThenDiscard ? 3 : 1;
    EXPECT_TRUE(search.state().pausedBatch.is_null() || end == End::DiscardAfterRestart);
    EXPECT_EQ(run(batch.getBatchState(stopped)).value()["status"], "cancelled");
    ASSERT_GE(filed.size(), 1u);
    EXPECT_EQ(filed[0].run["totalPosts"], 4);
    EXPECT_EQ(filed[0].run["postsScoredForRelevance"], rated);
    if (end == End::NewRating) {
      // Two runs and no more. The round before left a batch in this store that another store had
      // ended, and it must not be filed a second time here.
      ASSERT_EQ(filed.size(), 2u);
      EXPECT_EQ(run(batch.getAllBatches()).back()["status"], "completed");
    } else {
      EXPECT_EQ(filed.size(), 1u);
    }
  }
}

TEST_F(SearchJournalTest, AJournalThatRefusesWritesDoesNotStopTheRating) {
  const auto notAFolder = dir.path() / "file";
  std::ofstream(notAFolder) << "x";
  // The folder would have to lie below a regular file, so it cannot be created and each write to
  // this storage fails.
  StorageService broken(notAFolder / "data", *crypto);
  BatchService refusing(broken, clock);
  // Only the journal is broken; the settings and the model service still use the working storage.
  SearchStore store{services(&refusing)};
  rate("POST-p-", "70");
  scriptSearch(postsOf(3));
  scriptProfiles(1);
  store.set("query", "sun");
  store.set("contextText", "The sun");
  drive(store.searchAndRate(25));
  EXPECT_EQ(store.state().scores.size(), 3u);
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].run["postsScoredForRelevance"], 3);
  // The failure goes to the console and not to searchError: the user's search succeeded, and only
  // the chance to resume it is lost.
  EXPECT_TRUE(console.contains("Failed to write the batch journal:"));
  EXPECT_EQ(store.state().searchError, std::nullopt);
}

TEST_F(SearchJournalTest, ABatchThatKeptNoPostsCanOnlyBeDiscarded) {
  // Starts a batch with the uri of its item but no posts to restore. Such a batch can be shown and
  // ended but not rated, and as there is no page to sum up, discarding it files nothing.
  run(batch.startBatch("old", "scorePosts", {"at://x/app.bsky.feed.post/1"}, "llama3", "sun"));
  drive(search.loadPausedBatch());
  EXPECT_EQ(search.state().pausedBatch["resumable"], false);
  drive(search.resumeRating());
  EXPECT_EQ(search.state().searchError,
            "The posts of this rating were not kept; it can only be discarded");
  EXPECT_EQ(ratingRequests(), 0u);
  drive(search.discardRating());
  EXPECT_EQ(run(batch.getBatchState("old")).value()["status"], "cancelled");
  EXPECT_TRUE(filed.empty());
  EXPECT_TRUE(search.state().pausedBatch.is_null());
}

// A search that is refused (three spaces, a date that cannot be read) says why and leaves the
// rating under way alone: its loop runs on, its batch completes, its page is filed once.
TEST_F(SearchJournalTest, ARefusedSearchLeavesTheRunningRatingAlone) {
  struct Case {
    Json query;
    Json filters;
    const char* error;
  };
  const Case cases[] = {
      {"   ", Json::object(), "Please enter a search query"},
      {"moon", Json{{"since", "2026-13-01"}},
       "The \"since\" date is not readable: use a date (2026-12-01) or a time with Z or an "
       "offset (2026-12-01T10:30:00Z, 2026-12-01T10:30:00+02:00)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    filed.clear();
    // The repeating answer of the round before would otherwise still match, and the hold on the
    // second post must be met first. The model has to be listed again for the new round.
    ollamaFake.reset();
    ollamaFake.setModels({"llama3"});
    OllamaReply held = OllamaReply::answer("70");
    held.match = "POST-p-1.";
    held.holdAfter = 0;
    ollamaFake.script(held);
    searchSun(4);
    // Filters left over from another round could get this first search refused, so each round
    // begins without them.
    search.set("filters", Json::object());
    auto first = testing::start(loop, search.searchAndRate(25));
    // One post is rated and the second is waiting, so the refused search really meets a loop at
    // work.
    driveUntil([&] { return ollamaFake.streamsHeld() == 1; });
    search.set("query", c.query);
    search.set("filters", c.filters);
    drive(search.searchAndRate(25));
    EXPECT_EQ(search.state().searchError, c.error);
    EXPECT_TRUE(search.state().scoring) << "the rating under way goes on";
    ollamaFake.release();
    driveUntil([&] { return first->done; });
    EXPECT_EQ(search.state().scores.size(), 4u);
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].run["postsScoredForRelevance"], 4);
    EXPECT_EQ(lines().back(), "BATCH_COMPLETED");
  }
}

// Stopped, then resumed while the model server is away: nothing is rated, so nothing is filed
// and the batch stays offered. Resumed once the server is back, the page is filed once, and
// the ended batch is never offered (nor filed) again.
TEST_F(SearchJournalTest, AStoppedPageIsFiledOnceWhateverTheResumesMeet) {
  searchSun(5);
  stopAfter(search, 2);
  drive(search.searchAndRate(25));
  search.onChange = nullptr;
  const std::string batchId = search.state().pausedBatch["batchId"];

  SearchStore restarted{services()};
  drive(restarted.loadPausedBatch());
  ollamaFake.setTags(500, "down");
  // Each change of the fake server is followed by a connection test, so the service knows the new
  // state before the store relies on it.
  EXPECT_FALSE(testing::run(loop, ollama.testConnection()));
  drive(restarted.resumeRating());
  EXPECT_EQ(restarted.state().searchError, "Ollama is not available. Cannot score posts.");
  EXPECT_TRUE(filed.empty());
  EXPECT_EQ(restarted.state().pausedBatch["batchId"], batchId);
  EXPECT_EQ(run(batch.getBatchState(batchId)).value()["status"], "paused");

  // The server is back, but without the batch's model.
  ollamaFake.setModels({"mistral"});
  EXPECT_TRUE(testing::run(loop, ollama.testConnection()));
  const auto before = ratingRequests();
  drive(restarted.resumeRating());
  EXPECT_EQ(restarted.state().searchError,
            "The model \"llama3\" is no longer available: choose one in Settings, or Discard");
  EXPECT_EQ(ratingRequests(), before);
  EXPECT_TRUE(filed.empty());
  // Neither failed resume used up a post: 5 - 2 = 3 are still left, and the batch can be offered
  // again.
  EXPECT_EQ(restarted.state().pausedBatch["left"], 3);

  ollamaFake.setModels({"llama3"});
  EXPECT_TRUE(testing::run(loop, ollama.testConnection()));
  drive(restarted.resumeRating());
  EXPECT_EQ(ratingRequests(), before + 3);
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].run["postsScoredForRelevance"], 5);
  EXPECT_EQ(run(batch.getBatchState(batchId)).value()["status"], "completed");

  SearchStore later{services()};
  drive(later.loadPausedBatch());
  EXPECT_TRUE(later.state().pausedBatch.is_null());
  // With no batch on offer both calls do nothing, so the number of filed runs stays at one.
  drive(later.discardRating());
  drive(later.resumeRating());
  EXPECT_EQ(filed.size(), 1u);
}

// Stop pressed as soon as the rating shows, before its batch's start is written, is honoured.
TEST_F(SearchJournalTest, AStopBeforeTheStartIsWrittenIsHonoured) {
  searchSun(3);
  auto road = testing::start(loop, search.searchAndRate(25));
  // Returns at the first sign of scoring, earlier than any rating request, so the stop has to be
  // remembered until the loop looks for it.
  driveUntil([&] { return search.state().scoring; });
  search.stopRating();
  EXPECT_TRUE(search.stoppingRating());
  driveUntil([&] { return road->done; });
  EXPECT_EQ(ratingRequests(), 0u);
  // The start is still written before the pause. Without it the journal would have no batch to
  // offer again, and all three posts stay left for a resume.
  EXPECT_EQ(lines(), (std::vector<std::string>{"BATCH_STARTED", "BATCH_PAUSED stopped"}));
  EXPECT_EQ(search.state().pausedBatch["left"], 3);
  EXPECT_TRUE(filed.empty());
}

}  // namespace
}  // namespace tarnel
