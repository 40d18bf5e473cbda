// The control API that the end-to-end tests script the fake service with.
#include <gtest/gtest.h>

#include "tests/core/bluesky/bluesky_fixture.h"

namespace tarnel {
namespace {

// Works the fake through its own HTTP endpoints, then reads back what it recorded. Control calls
// and service calls go through the same client, and each is run to its end before the next one
// starts, so the order of the recorded requests is fixed.
TEST(FakeBlueskyControl, ScriptsAnswersOverHttpAndReportsTheRequests) {
  asio::io_context loop;
  VirtualClock clock{loop};
  HttpClient http{loop.get_executor(), clock};
  testing::FakeBluesky fake;
  fake.enableControlApi();
  XrpcClient client{http, fake.url()};

  // The first entry repeats, which lets the same search be answered twice below. The second is a
  // bare status with plain text, and "busy" must not reach the caller, since the client has its
  // own text for a 429.
  const Json script =
      Json::array({{{"path", "app.bsky.feed.searchPosts"},
                    {"body", {{"posts", Json::array()}}},
                    {"headers", {{"X-Fake", "yes"}}},
                    {"repeat", true}},
                   {{"path", "app.bsky.actor.getProfiles"}, {"status", 429}, {"text", "busy"}}});
  EXPECT_EQ(testing::run(loop, client.post(fake.url() + "/__script", script)), Json::object());
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(testing::run(loop, client.get("app.bsky.feed.searchPosts?q=a+b")),
              Json({{"posts", Json::array()}}));
  EXPECT_EQ(testing::failureOf(loop, client.get("app.bsky.actor.getProfiles")),
            "Rate limited. Please wait before trying again.");

  // The three requests are the two searches and the profile call. The calls to /__script and
  // /__requests are not in the log, so a test can count service calls without allowing for its own
  // control traffic.
  const Json requests = testing::run(loop, client.get(fake.url() + "/__requests"));
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/xrpc/app.bsky.feed.searchPosts");
  EXPECT_EQ(requests[0]["query"], "q=a+b");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");

  testing::run(loop, client.post(fake.url() + "/__reset", nullptr));
  EXPECT_EQ(fake.requestCount(), 0u);
  EXPECT_EQ(testing::failureOf(loop, client.post(fake.url() + "/__script", Json{{"no", "path"}})),
            "HTTP 400");
}

// The fake behaves as the real service does where the program depends on it.
TEST(FakeBlueskyService, RefusesAndAnswersAsTheRealServiceDoes) {
  asio::io_context loop;
  VirtualClock clock{loop};
  HttpClient http{loop.get_executor(), clock};
  testing::FakeBluesky fake;
  fake.addAccount("alice.test", "did:plc:alice", "pw");
  // The texts differ only in a space against a plus sign, so the searches further down can tell
  // the two ways of decoding "+" apart.
  for (const char* text : {"c plus", "c+plus"})
    fake.addPost({{"uri", std::string("at://p/") + text}, {"record", {{"text", text}}}});
  XrpcClient client{http, fake.url()};
  const Json session =
      testing::run(loop, client.post("com.atproto.server.createSession",
                                     {{"identifier", "alice.test"}, {"password", "pw"}}));
  const auto access = session["accessJwt"].get<std::string>();

  // One request that must be refused. A null body makes it a GET, anything else a POST, and an
  // empty token sends no Authorization at all.
  struct Refusal {
    const char* name;
    std::optional<std::string> token;
    std::string path;
    Json body;
    long status;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"wrong password",
       std::nullopt,
       "com.atproto.server.createSession",
       {{"identifier", "alice.test"}, {"password", "e"}},
       401,
       "AuthenticationRequired"},
      {"tampered token", access + "x", "app.bsky.feed.searchPosts?q=c", nullptr, 400,
       "InvalidToken"},
      {"malformed token", "not a token", "app.bsky.feed.searchPosts?q=c", nullptr, 400,
       "InvalidToken"},
      {"refresh token as access", session["refreshJwt"], "app.bsky.feed.searchPosts?q=c", nullptr,
       400, "InvalidToken"},
      {"limit above 100", access, "app.bsky.feed.searchPosts?q=c&limit=101", nullptr, 400,
       "InvalidRequest"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    // Set on each row, because the 401 of the first row clears the client's token and the other
    // rows need their own.
    client.setAuthToken(r.token);
    try {
      testing::run(loop, r.body.is_null() ? client.get(r.path) : client.post(r.path, r.body));
      ADD_FAILURE() << "accepted";
    } catch (const XrpcError& e) {
      EXPECT_EQ(e.status, r.status);
      EXPECT_EQ(e.name, r.error);
    }
  }

  client.setAuthToken(access);
  const auto texts = [&](const std::string& query) {
    std::vector<std::string> out;
    const Json found = testing::run(loop, client.get("app.bsky.feed.searchPosts?" + query));
    for (const auto& post : found["posts"]) out.push_back(post["record"]["text"]);
    return out;
  };
  // A bare "+" in a query stands for a space and %2B for a real plus, so each search finds exactly
  // one of the two posts.
  EXPECT_EQ(texts("q=c+plus"), std::vector<std::string>({"c plus"}));
  EXPECT_EQ(texts("q=c%2Bplus"), std::vector<std::string>({"c+plus"}));

  // A cursor comes back on the last page too; the page after it is empty.
  const Json last = testing::run(loop, client.get("app.bsky.feed.searchPosts?q=plus&limit=2"));
  // Both posts contain "plus", so a limit of 2 gives a page that is full and also the last one.
  EXPECT_EQ(last["posts"].size(), 2u);
  ASSERT_TRUE(last.contains("cursor"));
  const Json after = testing::run(loop, client.get("app.bsky.feed.searchPosts?q=plus&cursor=" +
                                                   last["cursor"].get<std::string>()));
  EXPECT_EQ(after["posts"], Json::array());

  // Moves the fake's own clock, not the client's. The refusal is a 400 named ExpiredToken, not a
  // 401, so callers have to tell it by its name.
  fake.advanceClock(testing::FakeBluesky::accessTokenLifetime);
  try {
    testing::run(loop, client.get("app.bsky.feed.searchPosts?q=c"));
    ADD_FAILURE() << "an expired token was accepted";
  } catch (const XrpcError& e) {
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.name, "ExpiredToken");
  }
}

}  // namespace
}  // namespace tarnel
