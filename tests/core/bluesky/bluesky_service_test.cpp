/*
 * Checks what BlueskyService sends, returns, stores, logs and raises for sign-in, refresh,
 * restore, logout, profiles and search. Most tests are tables: a row scripts the fake's answer,
 * makes one call, and compares the request, the result and the state left behind. Calls differ in
 * how they fail: sign-in, refresh and search raise, while a failed profile request is written to
 * the console and gives an empty list. Rows share the fixture's fake, client and storage, so loops
 * reset whatever the previous row could have left.
 */
#include "core/bluesky/bluesky_service.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>

#include "tests/core/bluesky/bluesky_fixture.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class BlueskyServiceTest : public testing::BlueskyFixture {};

TEST_F(BlueskyServiceTest, SignInSendsTheCredentialsStoresTheSessionAndSetsTheToken) {
  fake.scriptJson(kCreate, 200, kSession);
  EXPECT_EQ(run(bluesky.createSession("alice.test", kPassword)), kSession);

  const auto sent = fake.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  // Compared as parsed JSON, so the order of the two keys in the body does not matter.
  EXPECT_EQ(Json::parse(sent.body), Json({{"identifier", "alice.test"}, {"password", kPassword}}));
  EXPECT_EQ(testing::run(loop, storage.getSession()), kSession);
  EXPECT_EQ(client.authToken(), "access-1");
}

TEST_F(BlueskyServiceTest, AFailedSignInStoresNothingAndSetsNoToken) {
  // tokenAfter tells two outcomes apart: a 401 clears the client's token, while the other failures
  // leave the one that was set before the call.
  struct Case {
    const char* name;
    ScriptedResponse answer;
    bool storageBroken;
    std::string error;
    std::optional<std::string> tokenAfter;
  };
  const std::vector<Case> cases = {
      {"wrong password", ScriptedResponse::withJson(401, {{"error", "AuthenticationRequired"}}),
       false, "Login failed: Authentication failed. Please login again.", std::nullopt},
      {"answer without tokens",
       ScriptedResponse::withJson(200, {{"did", "did:plc:alice"}, {"handle", "alice.test"}}), false,
       "Login failed: The service answered without a valid session (no accessJwt)", "before"},
      {"empty 2xx answer",
       {.status = 200},
       false,
       "Login failed: The service answered without a valid session (no accessJwt)",
       "before"},
      {"session cannot be stored", ScriptedResponse::withJson(200, kSession), true,
       "Login failed: Failed to save session", "before"},
      {"server echoes the password",
       ScriptedResponse::withJson(400, {{"message", "Bad password " + kPassword}}), false,
       "Login failed: Bad password [redacted]", "before"},
  };
  // Crypto that was not initialized cannot seal a session, so saving fails although the service's
  // answer is good. The folder is the same one the working storage uses.
  CryptoService uninitialized(loop.get_executor());
  StorageService brokenStorage(dir.path(), uninitialized);
  BlueskyService withBrokenStorage(client, brokenStorage, debug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    // A known old token makes "left alone" visible. Starting from no token, an untouched client
    // and a cleared one would look the same.
    client.setAuthToken("before");
    fake.script(kCreate, c.answer);
    auto& service = c.storageBroken ? withBrokenStorage : bluesky;
    EXPECT_EQ(failureOf(service.createSession("alice.test", kPassword)), c.error);
    // Read through the working storage in every row, including the one whose service writes
    // through the broken storage, since both point at one folder.
    EXPECT_EQ(testing::run(loop, storage.getSession()), std::nullopt);
    // For the row that cannot store its session this is still "before": a sign-in that was not
    // saved does not replace the token in use.
    EXPECT_EQ(client.authToken(), c.tokenAfter);
    EXPECT_TRUE(console.contains("Failed to create session:"));
  }
}

// Only the service's own words can echo a secret back; the client's fixed texts must come out
// whole whatever the password or token is, however short, long or overlapping.
TEST_F(BlueskyServiceTest, ServerTextIsRedactedAndFixedTextsStayWhole) {
  const auto signIn = [&](std::string password) {
    // The password is captured by value because the returned function runs in the loop at the end,
    // long after the parameter is gone.
    return [this, password] { return bluesky.createSession("alice.test", password); };
  };
  const auto refresh = [&](std::string access, std::string refreshJwt) {
    return [this, access, refreshJwt] {
      return bluesky.refreshSession(
          FakeBluesky::session("alice.test", "did:plc:alice", access, refreshJwt));
    };
  };
  const auto withToken = [&](std::string token, std::function<Task<Json>()> call) {
    return [this, token, call] {
      // The token is set when the row is called and not when the table is built. Otherwise each
      // row would run with the token of the last one added.
      client.setAuthToken(token);
      return call();
    };
  };
  const auto search = [&] { return bluesky.searchPosts("topic"); };
  const auto profiles = [&] { return bluesky.getProfiles({"a.test"}); };
  // The 401 brings a message of its own, which must not appear: the fixed text is used in its
  // place.
  const auto refused = ScriptedResponse::withJson(
      401, {{"error", "AuthenticationRequired"}, {"message", "Invalid identifier or password"}});
  // A 400 is answered with the service's own message, the kind of text that has to be redacted.
  const auto says = [](int status, std::string message) {
    return ScriptedResponse::withJson(status, {{"error", "InvalidRequest"}, {"message", message}});
  };
  const std::string wrong = "Login failed: Authentication failed. Please login again.";
  const std::string longSecret(4096, 'e');

  struct Case {
    std::string name;
    const char* path;
    std::function<Task<Json>()> call;
    ScriptedResponse answer;
    // A refresh raises one fixed sentence and a profile request raises nothing, so for those two
    // the detail is looked for on the console.
    std::string outcome;  // the error text, or the console line of a call that never raises
  };
  std::vector<Case> cases;
  // These passwords are pieces of the fixed text or of the marker. Replacing "e" throughout the
  // finished message, for example, would turn "Please" into "Pl[redacted]as[redacted]".
  for (const std::string password :
       {"e", "a", "d", "t", "ed", "in", "login", "Please login again.", "[redacted]", "]"})
    cases.push_back({"wrong password " + password, kCreate, signIn(password), refused, wrong});
  cases.push_back({"wrong long password", kCreate, signIn(longSecret), refused, wrong});
  cases.push_back({"rate limited", kCreate, signIn("a"),
                   ScriptedResponse::withJson(429, {{"message", "a a a"}}),
                   "Login failed: Rate limited. Please wait before trying again."});
  // With an empty body the client makes up "HTTP 502" itself, so the "2" in it stays although it
  // is also the password.
  cases.push_back(
      {"status text", kCreate, signIn("2"), {.status = 502, .body = ""}, "Login failed: HTTP 502"});
  cases.push_back({"echoed password", kCreate, signIn("ed"), says(400, "bad ed: ed"),
                   "Login failed: bad [redacted]: [redacted]"});
  // Matching goes from left to right without overlap: in "aaa" the first two letters become the
  // marker and the third remains.
  cases.push_back({"password overlapping itself", kCreate, signIn("aa"), says(400, "aaa"),
                   "Login failed: [redacted]a"});
  // Replacing the marker by itself leaves the text as it was, and the inserted marker is not
  // searched again.
  cases.push_back({"password that is the marker", kCreate, signIn("[redacted]"),
                   says(400, "no [redacted] here"), "Login failed: no [redacted] here"});
  cases.push_back({"echoed long password", kCreate, signIn(longSecret),
                   says(400, "got " + longSecret), "Login failed: got [redacted]"});
  cases.push_back({"refresh refused", kRefresh, refresh("a", "e"), refused,
                   "Failed to refresh session: Authentication failed. Please login again."});
  // Both tokens are cut out. In "xyz" the match "xy" takes the y, so "z" remains; in "yzx" the
  // match "yz" leaves "x".
  cases.push_back({"refresh echoing overlapping tokens", kRefresh, refresh("xy", "yz"),
                   says(400, "xyz yzx"), "Failed to refresh session: [redacted]z [redacted]x"});
  cases.push_back({"search refused", kSearch, withToken("e", search), refused,
                   "Search failed: Authentication failed. Please login again."});
  cases.push_back({"search echoing the token", kSearch, withToken("tok-1", search),
                   says(400, "Bad token tok-1"), "Search failed: Bad token [redacted]"});
  // No error is raised here, so the row is decided by the console line.
  cases.push_back({"profiles refused", kProfiles, withToken("a", profiles), refused,
                   "Failed to fetch profiles: Authentication failed. Please login again."});
  cases.push_back({"profiles echoing the token", kProfiles, withToken("tok-1", profiles),
                   says(400, "Bad token tok-1"), "Failed to fetch profiles: Bad token [redacted]"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    fake.script(c.path, c.answer);
    // Started and then awaited through done, since some rows raise and others return; an exception
    // is held in the call object instead of ending the test.
    auto call = testing::start(loop, c.call());
    testing::runUntil(loop, [&] { return call->done; });
    // The line break after the expected text means that a console line with anything added at its
    // end does not match.
    EXPECT_TRUE(call->errorText() == c.outcome || console.contains(c.outcome + "\n"))
        << call->errorText() << "\n"
        << console.all();
  }
}

TEST_F(BlueskyServiceTest, RefreshSendsTheRefreshTokenWithoutABodyThenSetsAndStores) {
  fake.scriptJson(kRefresh, 200, kRefreshed);
  EXPECT_EQ(run(bluesky.refreshSession(kSession)), kRefreshed);

  const auto sent = fake.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, std::string("/xrpc/") + kRefresh);
  // The refresh token takes the place of the access token as bearer for this one request, and
  // "access-2" replaces it once the answer is in.
  EXPECT_EQ(sent.header("Authorization"), "Bearer refresh-1");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // The content type is sent although the body is empty.
  EXPECT_EQ(sent.body, "");
  EXPECT_EQ(client.authToken(), "access-2");
  EXPECT_EQ(testing::run(loop, storage.getSession()), kRefreshed);
}

TEST_F(BlueskyServiceTest, OverlappingRefreshesShareOneRequestAndItsResult) {
  fake.script(kRefresh, {.body = kRefreshed.dump(), .hold = true});
  auto first = testing::start(loop, bluesky.refreshSession(kSession));
  // The second caller joins the refresh that is already open. Its own token, "unused", is not
  // sent, and it receives the first caller's result.
  auto second = testing::start(loop, bluesky.refreshSession(Json{{"refreshJwt", "unused"}}));
  // The answer is held until the request is out, so both calls are pending at the same time.
  testing::runUntil(loop, [&] { return fake.requestCount() == 1; });
  fake.release();
  testing::runUntil(loop, [&] { return first->done && second->done; });
  EXPECT_EQ(first->value, kRefreshed);
  EXPECT_EQ(second->value, kRefreshed);
  EXPECT_EQ(fake.requestCount(), 1u);

  // Once settled, the next refresh is a request of its own.
  fake.scriptJson(kRefresh, 500, {{"message", "down"}});
  EXPECT_EQ(failureOf(bluesky.refreshSession(kRefreshed)),
            "Session refresh failed. Please login again.");
  EXPECT_EQ(fake.requestCount(), 2u);
}

TEST_F(BlueskyServiceTest, AFailedRefreshLeavesTheTokenAsTheFailureLeftIt) {
  struct Case {
    ScriptedResponse answer;
    // The refresh token is set on the client for the request and is not taken back when it fails,
    // which is why "refresh-1" remains. A 401 clears it as it does for other calls.
    std::optional<std::string> tokenAfter;
  };
  const std::vector<Case> cases = {
      {ScriptedResponse::withJson(500, {{"message", "Internal"}}), "refresh-1"},
      {ScriptedResponse::withJson(401, {{"error", "ExpiredToken"}}), std::nullopt},
      {ScriptedResponse::withJson(200, {{"handle", "alice.test"}}), "refresh-1"},
  };
  // A refresh that fails must not touch the stored session; a later start can then try again with
  // it.
  testing::run(loop, storage.saveSession(kSession));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    fake.script(kRefresh, c.answer);
    // The three causes raise the same sentence, an answer of 200 without tokens included. The
    // cause itself goes to the console.
    EXPECT_EQ(failureOf(bluesky.refreshSession(kSession)),
              "Session refresh failed. Please login again.");
    EXPECT_EQ(client.authToken(), c.tokenAfter);
    EXPECT_EQ(testing::run(loop, storage.getSession()), kSession);
    EXPECT_TRUE(console.contains("Failed to refresh session:"));
  }
}

TEST_F(BlueskyServiceTest, RestoreReadsTheStoredSessionAndRefreshesItOnce) {
  // A null result means there is no session to restore. A stored record without tokens counts as
  // none and costs no request, while a failed refresh gives back the stored session as it was.
  struct Case {
    const char* name;
    std::optional<Json> stored;
    std::optional<ScriptedResponse> refreshAnswer;
    Json result;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, std::nullopt, nullptr, 0},
      {"refresh succeeds", kSession, ScriptedResponse::withJson(200, kRefreshed), kRefreshed, 1},
      {"refresh fails", kSession, ScriptedResponse::withJson(502, nullptr), kSession, 1},
      {"stored record lacks its tokens", Json{{"handle", "alice.test"}}, std::nullopt, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    // Removes the session of the row before, including the renewed one that a successful refresh
    // has written.
    testing::run(loop, storage.clearSession());
    if (c.stored) testing::run(loop, storage.saveSession(*c.stored));
    if (c.refreshAnswer) fake.script(kRefresh, *c.refreshAnswer);
    EXPECT_EQ(run(bluesky.restoreSession()), c.result);
    EXPECT_EQ(fake.requestCount(), c.requests);
  }
}

TEST_F(BlueskyServiceTest, RestoreOfASessionSealedOnAnotherDeviceGivesNull) {
  // A different fingerprint gives crypto that cannot open what the other sealed. The folder is
  // shared, so the record is present but unreadable, and this ends as null and not as an error.
  auto otherDevice = testing::initializedCrypto(loop, testing::testFingerprint(1920));
  StorageService otherStorage(dir.path(), *otherDevice);
  testing::run(loop, otherStorage.saveSession(kSession));
  EXPECT_EQ(run(bluesky.restoreSession()), nullptr);
  EXPECT_EQ(fake.requestCount(), 0u);
}

TEST_F(BlueskyServiceTest, LogoutForgetsTheSessionAndTokenWithoutARequest) {
  // Session and token are put in place directly and not by signing in, so the request count at the
  // end can be zero.
  testing::run(loop, storage.saveSession(kSession));
  client.setAuthToken("access-1");
  testing::run(loop, bluesky.logout());
  EXPECT_EQ(testing::run(loop, storage.getSession()), std::nullopt);
  EXPECT_EQ(client.authToken(), std::nullopt);
  EXPECT_EQ(fake.requestCount(), 0u);
}

TEST_F(BlueskyServiceTest, GetProfilesSendsOneRequestOfAtMost25Actors) {
  const Json profiles = Json::array({{{"did", "did:plc:a"}, {"handle", "a.test"}}});
  // An empty answer or query marks the row that must not reach the service. The results show that
  // a missing "profiles" field and a failed request both become an empty list.
  struct Case {
    const char* name;
    std::vector<std::string> actors;
    std::optional<ScriptedResponse> answer;
    std::optional<std::string> query;  // nullopt: no request
    Json result;
  };
  // Actors are sent as a repeated parameter in the order given. In "did:plc:a b" the colons become
  // %3A and the space becomes a plus sign.
  const std::vector<Case> cases = {
      {"empty list", {}, std::nullopt, std::nullopt, Json::array()},
      {"two actors in order",
       {"b.test", "did:plc:a b"},
       ScriptedResponse::withJson(200, {{"profiles", profiles}}),
       "actors=b.test&actors=did%3Aplc%3Aa+b",
       profiles},
      {"answer without profiles",
       {"a.test"},
       ScriptedResponse::withJson(200, Json::object()),
       "actors=a.test",
       Json::array()},
      {"failed request",
       {"a.test"},
       ScriptedResponse::withJson(500, {{"message", "x"}}),
       "actors=a.test",
       Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    if (c.answer) fake.script(kProfiles, *c.answer);
    EXPECT_EQ(run(bluesky.getProfiles(c.actors)), c.result);
    // Stops the test on a wrong count, because the next check reads the first request.
    ASSERT_EQ(fake.requestCount(), c.query ? 1u : 0u);
    if (c.query) {
      EXPECT_EQ(fake.requests().at(0).query, *c.query);
    }
  }
  // The empty list does not tell a failure from an answer without profiles; this console line
  // does.
  EXPECT_TRUE(console.contains("Failed to fetch profiles: x"));

  // One more than the limit of 25. Unlike a failure of the service, this raises, and it does so
  // before a request is made.
  const std::vector<std::string> tooMany(26, "a.test");
  fake.reset();
  EXPECT_EQ(failureOf(bluesky.getProfiles(tooMany)), "Cannot fetch more than 25 profiles at once");
  EXPECT_EQ(fake.requestCount(), 0u);
}

TEST_F(BlueskyServiceTest, SearchBuildsItsQueryInOrderWithFormEncoding) {
  // The query string is compared as a whole, so the order of the parameters matters as well:
  // cursor comes last and sort just before it.
  struct Case {
    std::string query;
    int limit;
    std::optional<std::string> cursor;
    std::string sent;
    Json filters = Json::object();
  };
  // Letters outside ASCII are encoded byte by byte from UTF-8, so é becomes %C3%A9. A date without
  // a time becomes a midnight instant: since takes the start of its day, and until 2026-12-02
  // becomes the start of 2026-12-03, so the named day is included. Tags are split at commas,
  // trimmed and stripped of "#", and the author loses its outer spaces.
  const std::vector<Case> cases = {
      {"rust & c++ news", 25, std::nullopt, "q=rust+%26+c%2B%2B+news&limit=25&sort=latest"},
      {"café=1", 100, "page/2", "q=caf%C3%A9%3D1&limit=100&sort=latest&cursor=page%2F2"},
      {"a*b-c._d~", 10, std::nullopt, "q=a*b-c._d%7E&limit=10&sort=latest"},
      // Every filter, each under the endpoint's own name, the tags repeated.
      {"x",
       25,
       "c1",
       "q=x&limit=25&since=2026-12-01T00%3A00%3A00.000Z&until=2026-12-03T00%3A00%3A00.000Z"
       "&author=alice.bsky.social&mentions=did%3Aplc%3Abob&lang=ja&domain=example.com"
       "&tag=ai&tag=%E6%9C%AA%E6%9D%A5&sort=top&cursor=c1",
       {{"since", "2026-12-01"},
        {"until", "2026-12-02"},
        {"author", " alice.bsky.social "},
        {"mentions", "did:plc:bob"},
        {"lang", "ja"},
        {"domain", "example.com"},
        {"tags", "#ai, 未来"},
        {"sort", "top"}}},
      // Blank filters send nothing; a time passes through as the instant it names.
      {"x",
       25,
       std::nullopt,
       "q=x&limit=25&since=2026-12-01T10%3A30%3A00.001Z&sort=latest",
       {{"since", "2026-12-01T10:30:00.001Z"}, {"author", "  "}, {"tags", ""}, {"sort", ""}}},
  };
  for (const auto& c : cases) {
    fake.reset();
    fake.scriptJson(kSearch, 200, {{"posts", Json::array()}});
    // Rows without filters pass an empty object, which gives sort=latest and no filter parameters.
    run(bluesky.searchPosts(c.query, c.limit, c.cursor, SearchFilters::fromJson(c.filters)));
    EXPECT_EQ(fake.requests().at(0).query, c.sent);
  }
}

TEST_F(BlueskyServiceTest, SearchReturnsThePageAndLogsItsStartAndSuccess) {
  const Json post = {{"uri", "at://did:plc:a/app.bsky.feed.post/1"}, {"indexedAt", "2026-01-01"}};
  fake.scriptJson(kSearch, 200,
                  {{"posts", {post, post}}, {"cursor", "next-1"}, {"hitsTotal", 1234}});
  EXPECT_EQ(run(bluesky.searchPosts("topic", 50)),
            Json({{"posts", {post, post}}, {"cursor", "next-1"}, {"hitsTotal", 1234}}));
  // An answer without posts still gives the caller an empty posts array, and no cursor key is
  // added.
  fake.scriptJson(kSearch, 200, Json::object());
  EXPECT_EQ(run(bluesky.searchPosts("topic", 25, "next-1")), Json({{"posts", Json::array()}}));

  std::vector<Json> entries;
  for (const auto& entry : debug.logs()) {
    // The log is shared with other parts that use the same DebugService, so entries from other
    // sources are skipped.
    if (entry["source"] != "BlueskyService") continue;
    // Just the three compared fields are copied; anything else an entry holds does not take part
    // in the comparison.
    entries.push_back(
        {{"level", entry["level"]}, {"message", entry["message"]}, {"data", entry["data"]}});
  }
  // The first search was given no cursor and its entry has none; the second one records "next-1".
  // Success entries carry counts and not the posts.
  const std::vector<Json> expected = {
      {{"level", "api"}, {"message", "searchPosts"}, {"data", {{"query", "topic"}, {"limit", 50}}}},
      {{"level", "api"},
       {"message", "searchPosts success"},
       {"data", {{"posts", 2}, {"hasCursor", true}}}},
      {{"level", "api"},
       {"message", "searchPosts"},
       {"data", {{"query", "topic"}, {"limit", 25}, {"cursor", "next-1"}}}},
      {{"level", "api"},
       {"message", "searchPosts success"},
       {"data", {{"posts", 0}, {"hasCursor", false}}}},
  };
  EXPECT_EQ(entries, expected);
}

TEST_F(BlueskyServiceTest, AFailedSearchIsLoggedAndRaisedWithItsPrefix) {
  fake.scriptJson(kSearch, 500, {{"error", "InternalServerError"}, {"message", "Upstream down"}});
  EXPECT_EQ(failureOf(bluesky.searchPosts("topic")), "Search failed: Upstream down");
  const Json last = debug.logs().back();
  EXPECT_EQ(last["level"], "error");
  EXPECT_EQ(last["source"], "BlueskyService");
  // The log holds the bare cause, while the raised text above adds the "Search failed: " prefix
  // for the user.
  EXPECT_EQ(last["message"], "searchPosts failed: Error: Upstream down");
  EXPECT_EQ(last["data"], Json({{"error", {{"name", "Error"}, {"message", "Upstream down"}}},
                                {"query", "topic"}}));
}

TEST_F(BlueskyServiceTest, EveryCallIsLimitedTo30Seconds) {
  struct Case {
    const char* name;
    const char* path;
    std::function<Task<Json>()> call;
    std::string outcome;  // the error text, or the console text of a call that never raises
  };
  // Refresh and profiles are checked by their console text, since a refresh raises a general
  // sentence and a profile request raises nothing.
  const std::vector<Case> cases = {
      {"sign-in", kCreate, [&] { return bluesky.createSession("alice.test", kPassword); },
       "Login failed: Request timeout after 30000ms"},
      {"refresh", kRefresh, [&] { return bluesky.refreshSession(kSession); },
       "Failed to refresh session: Request timeout after 30000ms"},
      {"profiles", kProfiles, [&] { return bluesky.getProfiles({"a.test"}); },
       "Failed to fetch profiles: Request timeout after 30000ms"},
      {"search", kSearch, [&] { return bluesky.searchPosts("topic"); },
       "Search failed: Request timeout after 30000ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    fake.script(c.path, {.hold = true});
    auto call = testing::start(loop, c.call());
    // The timeout's sleeper must exist before the clock moves. Time advanced earlier would not
    // count towards it, and the call would still be waiting at the end.
    testing::runUntil(loop, [&] { return fake.requestCount() == 1 && clock.sleeperCount() > 0; });
    // Together with the next step this makes exactly 30000 ms: one millisecond short the call is
    // still open, and the last one ends it.
    clock.advance(29999ms);
    EXPECT_FALSE(call->done);
    clock.advance(1ms);
    testing::runUntil(loop, [&] { return call->done; });
    EXPECT_TRUE(call->errorText() == c.outcome || console.contains(c.outcome)) << call->errorText();
    // The held answer is let go so that the request of this row does not stay open into the next.
    fake.release();
  }
}

// The service reads "+" as a space, so a literal plus must travel as %2B.
TEST_F(BlueskyServiceTest, SearchSendsAQueryAsTheServiceReadsIt) {
  fake.addAccount("alice.test", "did:plc:alice", kPassword);
  // The posts with "c++" and with a plain "c" are told apart just by the plus signs. Sent
  // unencoded, they would arrive as spaces.
  for (const char* text : {"I write c++ daily", "I write c daily", "café au lait & more"})
    fake.addPost({{"uri", std::string("at://p/") + text}, {"record", {{"text", text}}}});
  run(bluesky.createSession("alice.test", kPassword));
  for (const std::string query : {"c++", "café au lait & more"}) {
    SCOPED_TRACE(query);
    const Json found = run(bluesky.searchPosts(query));
    // Must hold before the first post is read below.
    ASSERT_EQ(found["posts"].size(), 1u);
    EXPECT_NE(found["posts"][0]["record"]["text"].get<std::string>().find(query),
              std::string::npos);
  }
}

// GTK sets the user's locale; in a single-byte one the C library counts letters of other
// scripts as alphanumeric. The encoding must not follow it.
TEST(FormEncode, IsTheSameInEveryLocale) {
  testing::TempDir dir;
  const std::string locale = "en_US.ISO-8859-1";
  // Builds the single-byte locale inside the temporary folder, so the test does not depend on
  // which locales the system has installed.
  const std::string command =
      "localedef -c -i en_US -f ISO-8859-1 '" + (dir.path() / locale).string() + "' 2>/dev/null";
  // The exit status is not used: localedef can report warnings through it and still write the
  // locale. Whether the folder exists is what counts.
  [[maybe_unused]] const int status = std::system(command.c_str());
  ASSERT_TRUE(std::filesystem::exists(dir.path() / locale)) << "localedef (package locales)";
  // The C library looks for locales under LOCPATH, so this has to be set before setlocale is
  // called.
  setenv("LOCPATH", dir.path().c_str(), 1);
  ASSERT_NE(setlocale(LC_ALL, locale.c_str()), nullptr);
  // A precondition: if the locale did not count this byte as a letter, an encoder that relied on
  // isalnum would pass unnoticed.
  ASSERT_TRUE(std::isalnum(0xE9)) << "the locale counts é (0xE9) as a letter";

  std::string expected, all;
  // Covers each byte value except zero, in one string.
  for (int byte = 1; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    all += c;
    // The expected text is built from fixed byte ranges and not with isalnum, which would follow
    // the locale under test. Byte 0xE9 gives the digits 14 and 9, so it becomes "%E9".
    if (std::string_view("*-._").find(c) != std::string_view::npos ||
        (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= 'a' && byte <= 'z'))
      expected += c;
    else if (c == ' ')
      expected += '+';
    else
      expected +=
          "%" + std::string(1, "0123456789ABCDEF"[byte >> 4]) + "0123456789ABCDEF"[byte & 15];
  }
  // Encoded while the locale is active. The locale is then set back before the comparison, as it
  // belongs to the whole process and would reach later tests.
  const auto encoded = BlueskyService::formEncode(all);
  setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  EXPECT_EQ(encoded, expected);
}

}  // namespace
}  // namespace tarnel
