/*
 * Signs accounts in and out through an AuthStore on a fake service and checks three places after
 * each step: the store's state, the bearer token the client holds, and the session kept in
 * storage. The first group of tests scripts the service's answers one by one; the expiry group
 * lets the fake act as a service with accounts and token lifetimes. Tasks run on the fixture's
 * single loop, so an answer has to be scripted before the call that needs it is driven. Held
 * answers let a test act while a request is still open, and the recorded snapshots show what the
 * page would have received.
 */
#include "core/bluesky/auth_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/core/bluesky/bluesky_fixture.h"

namespace tarnel {
namespace {

using namespace testing;

// The text of a refused sign-in is the "Login failed: " prefix plus the client's fixed wording for
// a 401, not words taken from the answer.
const std::string kWrongPassword = "Login failed: Authentication failed. Please login again.";

// The store is built on the base fixture's service and client, so a token set by one is visible
// through the other.
class AuthStoreTest : public testing::BlueskyFixture {
 protected:
  AuthStoreTest() {
    // The snapshot is taken inside the callback because the store changes again afterwards;
    // reading it later would show just the final state and lose the loading phase.
    auth.onChange = [this](Store& store, const std::string*) {
      pageSaw.push_back(store.snapshot());
    };
  }
  // Runs an action by its registered name with positional JSON arguments. The result of findAction
  // is used at once, so the name must be one the store has registered.
  Json callAction(const std::string& name, Json args = Json::array()) {
    return run(auth.findAction(name)->run(args));
  }

  AuthStore auth{bluesky, client};
  std::vector<Json> pageSaw;  // every state the page was sent
};

TEST_F(AuthStoreTest, LoginSignsInAndShowsThePageTheAccountButNoTokens) {
  fake.scriptJson(kCreate, 200, kSession);
  callAction("login", {"alice.test", kPassword});

  EXPECT_TRUE(auth.isLoggedIn());
  // The store keeps the full session, tokens included, while the snapshot below is the reduced
  // form for the page. The two are compared separately for that reason.
  EXPECT_EQ(auth.state().session, kSession);
  EXPECT_EQ(client.authToken(), "access-1");
  const Json state = auth.snapshot();
  EXPECT_EQ(state["isLoggedIn"], true);
  EXPECT_EQ(state["authLoading"], false);
  EXPECT_EQ(state["authError"], nullptr);
  EXPECT_EQ(state["session"]["handle"], "alice.test");
  EXPECT_EQ(state["session"]["did"], "did:plc:alice");
  EXPECT_FALSE(state["session"].contains("accessJwt"));
  EXPECT_FALSE(state["session"].contains("refreshJwt"));
  // The first snapshot dates from before the answer arrived, so the page can show that the sign-in
  // is running.
  EXPECT_EQ(pageSaw.front()["authLoading"], true);
}

TEST_F(AuthStoreTest, LoginWithAWrongPasswordRecordsTheErrorAndRaisesIt) {
  fake.scriptJson(kCreate, 401, {{"error", "AuthenticationRequired"}});
  EXPECT_EQ(failureOf(auth.login("alice.test", "wrong")), kWrongPassword);
  EXPECT_FALSE(auth.isLoggedIn());
  EXPECT_EQ(auth.state().authError, kWrongPassword);
  EXPECT_FALSE(auth.state().authLoading);

  // The error stays until the next action starts or it is cleared.
  callAction("clearAuthError");
  EXPECT_EQ(auth.snapshot()["authError"], nullptr);
}

TEST_F(AuthStoreTest, RestoreLoginKeepsTheSessionTheServiceGives) {
  // One row per start-up situation. An empty refreshAnswer means that no answer is scripted; token
  // is what the client must hold once the restore has ended.
  struct Case {
    const char* name;
    std::optional<Json> stored;
    std::optional<ScriptedResponse> refreshAnswer;
    bool restored;
    Json session;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, std::nullopt, false, nullptr, std::nullopt},
      {"refreshed", kSession, ScriptedResponse::withJson(200, kRefreshed), true, kRefreshed,
       "access-2"},
      // A 401 cleared the token during the refresh; the kept session's token comes back.
      {"refresh refused", kSession, ScriptedResponse::withJson(401, nullptr), true, kSession,
       "access-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one storage folder, so a session saved by the previous row would otherwise
    // turn "nothing stored" into a restore.
    testing::run(loop, storage.clearSession());
    if (c.stored) testing::run(loop, storage.saveSession(*c.stored));
    if (c.refreshAnswer) fake.script(kRefresh, *c.refreshAnswer);
    AuthStore fresh(bluesky, client);
    // The client outlives the row. Without this reset, "access-2" from the second row would still
    // be set when the third begins.
    client.setAuthToken(std::nullopt);
    // A refused refresh still counts as restored: the third row returns true with the old session
    // and leaves no error, because the user did not ask for this call.
    EXPECT_EQ(run(fresh.findAction("restoreLogin")->run(Json::array())), c.restored);
    EXPECT_EQ(fresh.state().session, c.session);
    EXPECT_EQ(client.authToken(), c.token);
    EXPECT_EQ(fresh.state().authError, std::nullopt);
    EXPECT_FALSE(fresh.state().authLoading);
  }
}

TEST_F(AuthStoreTest, AfterLogoutNothingIsRestored) {
  fake.scriptJson(kCreate, 200, kSession);
  run(auth.login("alice.test", kPassword));
  callAction("logout");
  EXPECT_FALSE(auth.isLoggedIn());
  EXPECT_EQ(client.authToken(), std::nullopt);

  // A second store over the same storage stands for the next start of the application; it begins
  // with no state of its own.
  AuthStore nextStart(bluesky, client);
  EXPECT_FALSE(run(nextStart.restoreLogin()));
  // The one request counted is the sign-in at the top.
  EXPECT_EQ(fake.requestCount(), 1u) << "neither logout nor restore sent anything";
}

TEST_F(AuthStoreTest, A401DuringASearchClearsTheTokenButNotTheSignIn) {
  fake.scriptJson(kCreate, 200, kSession);
  run(auth.login("alice.test", kPassword));
  // The status decides here. With 401 the token is dropped and the search fails, although the body
  // carries the same error name that starts a renewal when it comes with a 400.
  fake.scriptJson(kSearch, 401, {{"error", "ExpiredToken"}});
  EXPECT_EQ(failureOf(bluesky.searchPosts("topic")),
            "Search failed: Authentication failed. Please login again.");
  // Being logged in follows from the session in the store and not from the client's token, so the
  // two can differ after a refused call.
  EXPECT_TRUE(auth.isLoggedIn());
  EXPECT_EQ(client.authToken(), std::nullopt);
}

TEST_F(AuthStoreTest, OverlappingActionsShareOneLoadingFlag) {
  fake.script(kCreate, {.body = kSession.dump(), .hold = true});
  auto login = testing::start(loop, auth.login("alice.test", kPassword));
  // Logout must start while the sign-in is truly open, so the loop runs until the request has
  // reached the fake.
  testing::runUntil(loop, [&] { return fake.requestCount() == 1; });
  EXPECT_TRUE(auth.state().authLoading);

  testing::run(loop, auth.logout());
  EXPECT_FALSE(auth.state().authLoading) << "the first action to end clears the flag";

  fake.release();
  testing::runUntil(loop, [&] { return login->done; });
  EXPECT_FALSE(auth.state().authLoading);
  // Logout does not cancel the open sign-in. Its answer arrives later and signs the user in, so
  // the action that ends last decides the state.
  EXPECT_TRUE(auth.isLoggedIn());
}

// Everything the core wrote while signing in, refreshing and failing to sign in: console
// lines, the diagnostic log, error texts and the state sent to the page.
TEST_F(AuthStoreTest, NoSecretReachesTheConsoleTheLogTheErrorsOrThePage) {
  std::string written;
  fake.scriptJson(kCreate, 200, kSession);
  run(auth.login("alice.test", kPassword));

  fake.scriptJson(kRefresh, 200, kRefreshed);
  AuthStore restarted(bluesky, client);
  // The fixture's recorder listens to auth alone, so this second store needs a callback of its own
  // for its snapshots to be searched too.
  restarted.onChange = [&](Store& store, const std::string*) {
    written += store.snapshot().dump();
  };
  EXPECT_TRUE(run(restarted.restoreLogin()));
  // The message repeats the refresh token in use. The raised text of a failed refresh is a fixed
  // sentence, so the echo could surface just in the console or the log.
  fake.scriptJson(kRefresh, 500, {{"message", "Refresh broke for refresh-2"}});
  written += failureOf(bluesky.refreshSession(kRefreshed));

  // Both statuses are needed: a 401 is replaced by a fixed text, while a 400 passes the service's
  // message on and depends on the password being cut out of it.
  fake.scriptJson(kCreate, 401, {{"message", "Wrong password " + kPassword}});
  written += failureOf(auth.login("alice.test", kPassword));
  fake.scriptJson(kCreate, 400, {{"message", "Invalid password " + kPassword}});
  written += failureOf(auth.login("alice.test", kPassword));

  written += console.all();
  for (const auto& entry : debug.logs()) written += entry.dump();
  for (const auto& state : pageSaw) written += state.dump();
  // Guards against an empty result: if nothing had been collected, the search for secrets below
  // would succeed without checking anything.
  ASSERT_TRUE(written.find("Login failed: ") != std::string::npos);
  const std::vector<std::string> secrets = {kPassword,        "access-1",  "refresh-1",
                                            "access-2",       "refresh-2", kSession.dump(),
                                            kRefreshed.dump()};
  for (const auto& secret : secrets) EXPECT_EQ(written.find(secret), std::string::npos) << secret;
}

// A reload cancels the page's work: no failure is reported or recovered from, nothing is kept.
TEST_F(AuthStoreTest, AReloadCancelsTheActionsWithoutReportingAFailure) {
  struct Case {
    const char* name;
    const char* path;
    std::function<Task<void>()> action;
  };
  const std::vector<std::string> oneActor = {"a.test"};
  // The lambdas that are coroutines read their captures through the closure object, so this vector
  // has to outlive the tasks started from it. They also drop the results, which gives the four
  // calls one type.
  const std::vector<Case> cases = {
      {"login", testing::kCreate, [&] { return auth.login("alice.test", kPassword); }},
      {"restoreLogin", testing::kRefresh, [&]() -> Task<void> { co_await auth.restoreLogin(); }},
      {"search", testing::kSearch, [&]() -> Task<void> { co_await bluesky.searchPosts("topic"); }},
      {"profiles", testing::kProfiles,
       [&]() -> Task<void> { co_await bluesky.getProfiles(oneActor); }},
  };
  // Gives restoreLogin something to refresh, and serves as the value that must be unchanged at the
  // end.
  testing::run(loop, storage.saveSession(kSession));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    // The held answer is a valid session. An action that survived the cancellation would sign in
    // with it or overwrite what is stored.
    fake.script(c.path, {.body = kRefreshed.dump(), .hold = true});
    asio::cancellation_signal reload;
    std::exception_ptr outcome;
    bool done = false;
    asio::co_spawn(loop, c.action(),
                   asio::bind_cancellation_slot(reload.slot(), [&](std::exception_ptr e) {
                     outcome = e;
                     done = true;
                   }));
    testing::runUntil(loop, [&] { return fake.requestCount() == 1; });
    // Sent once the request is open, so it interrupts a waiting call and not one that has yet to
    // start.
    reload.emit(asio::cancellation_type::terminal);
    testing::runUntil(loop, [&] { return done; });
    // The answer is let go after the action has ended, so the end seen above came from the
    // cancellation alone.
    fake.release();
    // Even getProfiles raises here, although it turns an ordinary failure into an empty list.
    EXPECT_EQ(messageOf(outcome), "The operation was aborted");
    EXPECT_FALSE(auth.isLoggedIn());
    EXPECT_FALSE(auth.state().authLoading);
    EXPECT_EQ(auth.state().authError, std::nullopt);
  }
  EXPECT_EQ(console.all().find("Failed"), std::string::npos) << console.all();
  EXPECT_EQ(testing::run(loop, storage.getSession()), kSession);
}

// The service's access tokens live about two hours; it then answers 400 "ExpiredToken".
class SessionExpiryTest : public AuthStoreTest {
 protected:
  // Sets up an account, a post and a profile that the fake serves by itself, then signs in. The
  // sign-in stays in the request list, but its snapshots are dropped.
  SessionExpiryTest() {
    fake.addAccount("alice.test", "did:plc:alice", kPassword);
    fake.addPost({{"uri", "at://did:plc:bob/app.bsky.feed.post/1"},
                  {"author", {{"did", "did:plc:bob"}, {"handle", "bob.test"}}},
                  {"record", {{"text", "A topic of interest"}}}});
    fake.addProfile({{"did", "did:plc:bob"}, {"handle", "bob.test"}});
    run(auth.login("alice.test", kPassword));
    pageSaw.clear();
  }
  // The core's time and the service's move together.
  void timePasses(milliseconds by) {
    clock.advance(by);
    fake.advanceClock(by);
  }
  std::size_t refreshes() const {
    // The list is copied once because paths() returns a new vector each time; begin and end must
    // come from the same one.
    const auto all = paths();
    return std::count(all.begin(), all.end(), std::string("/xrpc/") + kRefresh);
  }
  Task<Json> search() { return bluesky.searchPosts("topic"); }
  Task<Json> profiles() { return bluesky.getProfiles({"bob.test"}); }
};

TEST_F(SessionExpiryTest, AnExpiredTokenIsRenewedOnceAndTheCallRepeatedOnce) {
  const Json first = auth.state().session;
  timePasses(FakeBluesky::accessTokenLifetime);
  EXPECT_EQ(run(search())["posts"].size(), 1u);
  // The sign-in comes from the constructor. Then the search is refused, the session is refreshed,
  // and the same search is sent again.
  EXPECT_EQ(paths(), std::vector<std::string>(
                         {std::string("/xrpc/") + kCreate, std::string("/xrpc/") + kSearch,
                          std::string("/xrpc/") + kRefresh, std::string("/xrpc/") + kSearch}));
  EXPECT_TRUE(auth.isLoggedIn());
  EXPECT_NE(auth.state().session["accessJwt"], first["accessJwt"]);
  EXPECT_EQ(client.authToken(), auth.state().session["accessJwt"].get<std::string>());
  // Store, client and storage must hold the same renewed session; otherwise a restart would
  // refresh with an outdated one.
  EXPECT_EQ(testing::run(loop, storage.getSession()), auth.state().session);
  EXPECT_EQ(auth.state().authError, std::nullopt);

  // A second expiry shows that the renewed session can itself be renewed, this time from
  // getProfiles.
  timePasses(FakeBluesky::accessTokenLifetime);
  EXPECT_EQ(run(profiles()).size(), 1u);
  EXPECT_EQ(refreshes(), 2u);
  EXPECT_EQ(console.all().find("Failed"), std::string::npos) << console.all();
}

// Two calls that meet the expiry together share one renewal, whether it succeeds or not.
TEST_F(SessionExpiryTest, TwoCallsThatExpireTogetherShareOneRenewal) {
  struct Case {
    const char* name;
    milliseconds elapsed;
    bool renewed;
  };
  const std::vector<Case> cases = {
      {"access token expired", FakeBluesky::accessTokenLifetime, true},
      {"refresh token expired too", FakeBluesky::refreshTokenLifetime, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row that ends signed out leaves no session for the next. The sign-in comes before the
    // reset, so it is not part of the counts below.
    if (!auth.isLoggedIn()) run(auth.login("alice.test", kPassword));
    fake.reset();
    timePasses(c.elapsed);
    // The renewal waits until both calls have been refused.
    fake.script(kRefresh, {.hold = true, .asService = true});
    auto searched = start(loop, search());
    auto profiled = start(loop, profiles());
    // Three requests are the two refused calls and one refresh. A single sleeper means just the
    // refresh still has a timeout running, so both calls are now waiting for it.
    runUntil(loop, [&] { return fake.requestCount() == 3 && clock.sleeperCount() == 1; });
    fake.release();
    runUntil(loop, [&] { return searched->done && profiled->done; });

    EXPECT_EQ(refreshes(), 1u);
    EXPECT_EQ(auth.isLoggedIn(), c.renewed);
    if (c.renewed) {
      EXPECT_FALSE(searched->error) << searched->errorText();
      EXPECT_EQ(searched->value->at("posts").size(), 1u);
      EXPECT_EQ(profiled->value->size(), 1u);
      // Two refused calls, one refresh and two repeats make five.
      EXPECT_EQ(fake.requestCount(), 5u);
    } else {
      // Signed out, as a failed refresh asks the user to sign in again.
      EXPECT_EQ(searched->errorText(),
                "Search failed: Session refresh failed. Please login again.");
      EXPECT_EQ(profiled->value->size(), 0u);
      // Neither call is repeated after a failed renewal, so the count stays at three.
      EXPECT_EQ(fake.requestCount(), 3u);
      EXPECT_EQ(auth.state().authError, "Session refresh failed. Please login again.");
      EXPECT_EQ(auth.snapshot()["isLoggedIn"], false);
      EXPECT_EQ(testing::run(loop, storage.getSession()), std::nullopt);
      EXPECT_EQ(client.authToken(), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace tarnel
