// The control API that the end-to-end tests script the fake service with.
#include <gtest/gtest.h>

#include "tests/core/bluesky/bluesky_fixture.h"

namespace tarnel {
namespace {

TEST(FakeBlueskyControl, ScriptsAnswersOverHttpAndReportsTheRequests) {
  asio::io_context loop;
  VirtualClock clock{loop};
  HttpClient http{loop.get_executor(), clock};
  testing::FakeBluesky fake;
  fake.enableControlApi();
  XrpcClient client{http, fake.url()};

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

}  // namespace
}  // namespace tarnel
