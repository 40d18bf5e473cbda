/*
 * Drives the XRPC client against the fake service over HTTP, while its waits and time limits run
 * on a virtual clock. A test scripts the answer for a path, runs the call on the fixture's loop,
 * and then checks the result or error text and the requests the fake recorded. Tables reset the
 * fake on each row, so that counts and request 0 belong to the current row. Where time matters,
 * the call is only started, and the test turns the loop and moves the clock itself.
 */
#include "core/bluesky/xrpc_client.h"

#include <gtest/gtest.h>

#include "tests/core/bluesky/bluesky_fixture.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeBluesky;
using testing::ScriptedResponse;

// The order of the members matters: the clock and the HTTP client are built on the loop, and the
// client needs the address of a fake that already exists. Destruction runs the other way, so the
// client goes before what it refers to.
class XrpcClientTest : public ::testing::Test {
 protected:
  Json run(Task<Json> task) { return testing::run(loop, std::move(task)); }
  std::string failureOf(Task<Json> task) { return testing::failureOf(loop, std::move(task)); }

  asio::io_context loop;
  VirtualClock clock{loop};
  HttpClient http{loop.get_executor(), clock};
  FakeBluesky fake;
  XrpcClient client{http, fake.url()};
};

TEST_F(XrpcClientTest, ReadsEveryStatusAsResultOrErrorText) {
  struct Case {
    int status;
    std::string body;
    Json result;        // for 2xx
    std::string error;  // for the rest
  };
  // A 2xx body that is empty or not JSON reads as null instead of failing. For other statuses the
  // service's message is used only if it is a non-empty string, so {"message":42} with a 403 gives
  // "HTTP 403". The 429 and 401 texts are fixed and win over any message.
  const std::vector<Case> cases = {
      {200, R"({"a":[1,2]})", Json{{"a", {1, 2}}}, ""},
      {200, "", nullptr, ""},
      {200, "not json", nullptr, ""},
      {201, "[1]", Json::array({1}), ""},
      {500, R"({"error":"InternalError","message":"Something broke"})", {}, "Something broke"},
      {502, "", {}, "HTTP 502"},
      {400, R"({"error":"InvalidRequest"})", {}, "HTTP 400"},
      {400, R"({"error":"InvalidRequest","message":""})", {}, "HTTP 400"},
      {404, "<html>not found</html>", {}, "HTTP 404"},
      {403, R"({"message":42})", {}, "HTTP 403"},
      {429, R"({"message":"Slow down"})", {}, "Rate limited. Please wait before trying again."},
      {401, R"({"message":"Token expired"})", {}, "Authentication failed. Please login again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    fake.reset();
    // Set again on each row, so the last check shows what this row's answer did to the token.
    client.setAuthToken("token-1");
    fake.script("com.example.call", {.status = c.status, .body = c.body});
    if (c.error.empty()) {
      EXPECT_EQ(run(client.get("com.example.call")), c.result);
    } else {
      EXPECT_EQ(failureOf(client.get("com.example.call")), c.error);
    }
    EXPECT_EQ(fake.requestCount(), 1u) << "no retries";
    EXPECT_EQ(client.authToken().has_value(), c.status != 401) << "only a 401 clears the token";
  }
}

// A 429 that names a near reset is waited out once, on the client's clock; a far or unreadable
// one fails at once, saying how long when it can.
TEST_F(XrpcClientTest, WaitsOutANearRateLimitOnceAndNamesAFarOne) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> resetIn;  // seconds from now; none: no header
    std::string header;                   // instead of resetIn, when set
    bool secondAlsoLimited = false;
    // 2 when the client waited and asked again, 1 when it failed at once.
    std::size_t requests;
    std::string error;  // empty: the second answer comes through
    std::chrono::milliseconds waited{0};
  };
  const std::string limited = XrpcClient::kRateLimited;
  // A reset 3 seconds away is waited out, one 11 seconds away is already too far. The far ones are
  // told in minutes, where 11 seconds becomes 1 and not 0. A reset in the past still earns the
  // second request, without a wait. A header that is missing or cannot be read as a time gives the
  // plain text.
  const std::vector<Case> cases = {
      {"near reset", 3, "", false, 2, "", 3000ms},
      {"reset already past", -30, "", false, 2, "", 0ms},
      {"limited again after the wait", 2, "", true, 2, limited, 2000ms},
      {"far reset", 300, "", false, 1,
       limited + " Bluesky takes requests again in about 5 minutes.", 0ms},
      {"just over the longest wait", 11, "", false, 1,
       limited + " Bluesky takes requests again in about 1 minute.", 0ms},
      {"no header", std::nullopt, "", false, 1, limited, 0ms},
      {"not a number", std::nullopt, "soon", false, 1, limited, 0ms},
      {"a huge number", std::nullopt, "99999999999999999999999", false, 1, limited, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    ScriptedResponse tooMany{.status = 429, .body = R"({"error":"RateLimitExceeded"})"};
    std::string header = c.header;
    if (c.resetIn) {
      // The header names a moment, not a duration, so it has to be worked out from the clock the
      // client reads and not from the system's.
      const auto now =
          std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch());
      header = std::to_string(now.count() + *c.resetIn);
    }
    if (!header.empty()) tooMany.headers = {{"RateLimit-Reset", header}};
    fake.script("com.example.call", tooMany);
    // The answers for one path are used in the order they were scripted. Rows that expect a single
    // request leave this second one unused, and the request count below proves it.
    if (c.secondAlsoLimited)
      fake.script("com.example.call", tooMany);
    else
      fake.scriptJson("com.example.call", 200, Json{{"ok", true}});

    const auto began = clock.now();
    // Started without waiting for it: the call sleeps on a clock that only the loop below moves,
    // so waiting here would never end.
    auto call = testing::start(loop, client.get("com.example.call"));
    // Measured in real time, so a call that never finishes fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!call->done && std::chrono::steady_clock::now() < deadline) {
      // An io_context that ran out of work stays stopped, and run_for would return at once without
      // this.
      loop.restart();
      loop.run_for(1ms);
      if (!call->done) clock.advance(100ms);
    }
    ASSERT_TRUE(call->done);
    EXPECT_EQ(call->errorText(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(*call->value, Json({{"ok", true}}));
    }
    EXPECT_EQ(fake.requestCount(), c.requests);
    // The header counts whole seconds from the epoch: up to one less than asked.
    EXPECT_GE(clock.now() - began, c.waited - 1s);
    // The clock gains 100 ms on each turn, including turns spent on the network, so the upper
    // bound leaves room for the exchange itself.
    EXPECT_LT(clock.now() - began, c.waited + 2s);
  }
}

TEST_F(XrpcClientTest, SendsJsonContentTypeOnEveryMethodAndABodyOnlyWhenThereIsOne) {
  struct Case {
    std::string method;
    Json body;
    std::string sentBody;
  };
  // A null body means that nothing is sent, yet the content type still goes out. Real bodies are
  // compact JSON with "ü" left as UTF-8 rather than escaped.
  const std::vector<Case> cases = {
      {"GET", nullptr, ""},
      {"DELETE", nullptr, ""},
      {"POST", nullptr, ""},
      {"POST", Json{{"identifier", "alice"}, {"n", 1}}, R"({"identifier":"alice","n":1})"},
      {"PUT", Json{{"x", "ü"}}, R"({"x":"ü"})"},
      {"PUT", nullptr, ""},
  };
  client.setAuthToken("abc");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body.dump());
    fake.reset();
    fake.scriptJson("com.example.call", 200, Json::object());
    run(client.request("com.example.call", c.method, c.body));
    const auto sent = fake.requests().at(0);
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Authorization"), "Bearer abc");
    EXPECT_EQ(sent.body, c.sentBody);
  }
}

TEST_F(XrpcClientTest, SendsAuthorizationOnlyWhileTheTokenIsNonEmpty) {
  // An empty string counts as no token: the header must be missing, not sent as "Bearer" with
  // nothing after it.
  const std::vector<std::optional<std::string>> noToken = {std::nullopt, std::string()};
  for (const auto& token : noToken) {
    fake.reset();
    client.setAuthToken(token);
    fake.scriptJson("com.example.call", 200, Json::object());
    run(client.get("com.example.call"));
    EXPECT_FALSE(fake.requests().at(0).header("Authorization").has_value());
  }
}

// The failing request still carries the old token. It is dropped when the 401 arrives, so the
// search after it goes out without Authorization.
TEST_F(XrpcClientTest, A401ClearsTheTokenForTheNextRequest) {
  client.setAuthToken("access-1");
  fake.scriptJson("com.atproto.server.createSession", 401, {{"error", "AuthenticationRequired"}});
  fake.scriptJson("app.bsky.feed.searchPosts", 200, {{"posts", Json::array()}});
  EXPECT_EQ(failureOf(client.post("com.atproto.server.createSession", Json::object())),
            "Authentication failed. Please login again.");
  run(client.get("app.bsky.feed.searchPosts"));
  const auto sent = fake.requests();
  EXPECT_EQ(sent.at(0).header("Authorization"), "Bearer access-1");
  EXPECT_FALSE(sent.at(1).header("Authorization").has_value());
}

TEST_F(XrpcClientTest, BuildsTheUrlFromAMethodIdOrTakesAWholeUrl) {
  // The method id goes under /xrpc/, and the query passes as written, with its "+" not encoded
  // again.
  fake.scriptJson("com.example.call", 200, Json::object());
  run(client.get("com.example.call?q=a+b&limit=5"));
  EXPECT_EQ(fake.requests().at(0).path, "/xrpc/com.example.call");
  EXPECT_EQ(fake.requests().at(0).query, "q=a+b&limit=5");

  // Nothing listens at this client's base address, so the call can succeed only if the whole URL
  // replaces the base.
  const testing::ClosedPort closed;
  XrpcClient elsewhere(http, closed.url());  // nothing answers there
  fake.script("/other/place", ScriptedResponse::withJson(200, {{"ok", true}}));
  EXPECT_EQ(run(elsewhere.get(fake.url() + "/other/place?x=1")), Json({{"ok", true}}));
  EXPECT_EQ(fake.requests().at(1).path, "/other/place");
  EXPECT_EQ(fake.requests().at(1).query, "x=1");
}

TEST_F(XrpcClientTest, CutsASilentOrStalledAnswerAtItsTimeLimit) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::optional<milliseconds> timeout;
    milliseconds expectedLimit;
  };
  const std::vector<Case> cases = {
      {"no answer, default limit", {.hold = true}, std::nullopt, 60000ms},
      {"no answer, 30 s limit", {.hold = true}, 30000ms, 30000ms},
      {"head then stall", {.body = R"({"posts":[]})", .stallAfterHead = true}, 30000ms, 30000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    fake.script("com.example.slow", c.response);
    auto call = testing::start(loop, client.get("com.example.slow", {.timeout = c.timeout}));
    // The request has to arrive and the time limit has to be asleep on the clock before time
    // moves. Advancing earlier would let the limit start late and end after the expected moment.
    testing::runUntil(loop, [&] { return fake.requestCount() == 1; });
    testing::runUntil(loop, [&] { return clock.sleeperCount() > 0; });
    clock.advance(c.expectedLimit - 1ms);
    EXPECT_FALSE(call->done);
    clock.advance(1ms);
    testing::runUntil(loop, [&] { return call->done; });
    EXPECT_EQ(call->errorText(),
              "Request timeout after " + std::to_string(c.expectedLimit.count()) + "ms");
    // Lets go of the answer that is still held, before the next row resets the fake.
    fake.release();
  }
}

TEST_F(XrpcClientTest, RefusesAnAnswerLargerThan16MiB) {
  // One byte over the limit must be enough. The fake repeats the short text up to that size, so no
  // huge string is built here.
  fake.script("com.example.huge", {.body = "[0,", .repeatBodyTo = XrpcClient::maxBodyBytes + 1});
  EXPECT_EQ(failureOf(client.get("com.example.huge")),
            "Response too large: the service sent more than 16 MiB");
}

TEST_F(XrpcClientTest, PassesNetworkFailuresOnWithTheirOwnText) {
  const testing::ClosedPort closed;
  XrpcClient unreachable(http, closed.url());
  try {
    // An exception of another type would pass the catch below and fail the test, so the type is
    // checked as well as the text.
    run(unreachable.get("com.example.call"));
    ADD_FAILURE() << "the call succeeded";
  } catch (const HttpNetworkError& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
}

}  // namespace
}  // namespace tarnel
