#include "core/research/page_fetcher.h"

#include <gtest/gtest.h>

#include "tests/core/support.h"
#include "tests/fakes/fake_proxy.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeProxy;
using testing::ProxyAnswer;

std::string refusalOf(const std::string& address) {
  try {
    PageFetcher::checkAddress(address);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(PageFetcherAddress, RefusesOtherSchemesAndLocalOrPrivateHostNames) {
  const std::string notHttp = PageFetcher::kNotHttp;
  const std::string local = PageFetcher::kPrivateHost;
  const std::string invalid = PageFetcher::kInvalidUrl;
  const std::pair<const char*, std::string> cases[] = {
      {"https://example.com/article?id=7", ""},
      {"http://news.example.org", ""},
      {"  https://example.com/padded  ", ""},
      {"HTTPS://EXAMPLE.COM/", ""},
      {"ftp://example.com/file", notHttp},
      {"file:///etc/passwd", notHttp},
      {"javascript:alert(1)", notHttp},
      {"mailto:someone@example.com", notHttp},
      {"example.com/no-scheme", invalid},
      {"not a url", invalid},
      {"", invalid},
      {"http://", invalid},
      {"http://localhost:8080/", local},
      {"http://LocalHost/", local},
      {"http://127.0.0.1/", local},
      {"http://192.168.1.20/admin", local},
      {"http://10.0.0.1/", local},
      {"https://news10.example.com/", local},  // contains "10." although public
      {"http://172.16.0.1/", local},
      {"http://172.31.255.1/", local},
      {"http://172.32.0.1/", ""},
      {"http://172.15.0.1/", ""},
      {"https://intranet.internal/", local},
      {"https://internalaffairs.example.com/", local},
      {"http://printer.local/", local},
      {"https://locale.example.com/", ""},
      {"http://user:pass@localhost/", local},
      {"http://%6c%6fcalhost/", local},
      {"http://\xEF\xBC\xAC\xEF\xBC\xAF\xEF\xBC\xA3\xEF\xBC\xA1\xEF\xBC\xAC\xEF\xBD\x88ost/",
       local},
      {"https://b\xC3\xBC\x63her.example/", ""},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(refusalOf(address), expected) << address;
}

TEST(PageFetcherAddress, ProxyRequestCarriesTheAddressAsAUriComponent) {
  EXPECT_EQ(PageFetcher::proxyAddress("https://proxy.example", "https://a.example/x?q=1+2&r=a b"),
            "https://proxy.example/get?url=https%3A%2F%2Fa.example%2Fx%3Fq%3D1%2B2%26r%3Da%20b");
  EXPECT_EQ(PageFetcher::proxyAddress("https://proxy.example/", "http://a.example/#frag"),
            "https://proxy.example/get?url=http%3A%2F%2Fa.example%2F%23frag");
  EXPECT_EQ(PageFetcher::encodeUriComponent("-_.!~*'()AZaz09"), "-_.!~*'()AZaz09");
  EXPECT_EQ(PageFetcher::encodeUriComponent("\xC3\xA9/\xE6\x97\xA5"), "%C3%A9%2F%E6%97%A5");
}

TEST(PageFetcherText, TakesTheBodysTextWithScriptsAndStyles) {
  const std::pair<const char*, const char*> cases[] = {
      {"<html><head><title>T</title><script>head()</script></head>"
       "<body><h1>Hello</h1><p>A &amp; B&nbsp;&lt;C&gt;</p><script>var x = 1;</script>"
       "<style>p{}</style><!-- note --></body></html>",
       "HelloA & B\xC2\xA0<C>var x = 1;p{}"},
      {"plain text, no tags", "plain text, no tags"},
      {"<p>one</p>\n<p>two</p>", "one\ntwo"},
      {"<body><template>hidden</template>shown</body>", "shown"},
      {"", ""},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(PageFetcher::bodyText(html), text) << html;
}

TEST(PageFetcherText, SurvivesAPageOfDeeplyNestedUnclosedElements) {
  // Deeper than a thread's stack allows a walk by recursion; unclosed, so that every element
  // would also leave a parse error with a copy of all the elements open at that point.
  constexpr int kDepth = 300000;
  std::string html = "<body>";
  for (int i = 0; i < kDepth; ++i) html += "<span>";
  html += "deep";
  const std::pair<std::string, std::string> cases[] = {
      {html, "deep"},
      {"<head><template>" + html.substr(6) + "</template></head><body>shown", "shown"},
  };
  for (const auto& [page, text] : cases) EXPECT_EQ(PageFetcher::bodyText(page), text);
}

TEST(PageFetcherText, CutsToCharactersNotBytes) {
  const std::string e = "\xC3\xA9";             // two bytes
  const std::string face = "\xF0\x9F\x98\x80";  // four bytes, one character
  std::string text;
  for (int i = 0; i < 7500; ++i) text += e;
  for (int i = 0; i < 7500; ++i) text += "a";
  text += face;  // character 15001
  const auto cut = PageFetcher::firstCharacters(text, 15000);
  EXPECT_EQ(cut.size(), 7500u * 2 + 7500u);
  EXPECT_EQ(PageFetcher::firstCharacters(face + face, 1), face);
  EXPECT_EQ(PageFetcher::firstCharacters("abc", 15000), "abc");
}

class PageFetcherTest : public ::testing::Test {
 protected:
  std::string failureOf(const std::string& address) {
    auto call = testing::start(loop, fetcher.fetchText(address));
    testing::runUntil(loop, [&] { return call->done; });
    return call->errorText();
  }

  asio::io_context loop;
  VirtualClock clock{loop};
  HttpClient http{loop.get_executor(), clock};
  FakeProxy proxy;
  PageFetcher fetcher{http, proxy.url()};
};

TEST_F(PageFetcherTest, LoadsThePageTextCutTo15000Characters) {
  std::string long_text;
  for (int i = 0; i < 15001; ++i) long_text += i % 2 ? "\xC3\xA9" : "z";
  proxy.setPage("https://example.com/a?b=1+2", ProxyAnswer::page("<body>" + long_text + "</body>"));
  const auto text = testing::run(loop, fetcher.fetchText("https://example.com/a?b=1+2"));
  EXPECT_EQ(text, PageFetcher::firstCharacters(long_text, 15000));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0], "/get?url=https%3A%2F%2Fexample.com%2Fa%3Fb%3D1%2B2");
}

TEST_F(PageFetcherTest, ReadsContentsWhateverTheStatus) {
  proxy.setPage("https://example.com/", ProxyAnswer{500, R"({"contents":"<p>still here</p>"})"});
  EXPECT_EQ(testing::run(loop, fetcher.fetchText("https://example.com/")), "still here");
}

TEST_F(PageFetcherTest, ExplainsWhatWentWrong) {
  const std::pair<ProxyAnswer, std::string> cases[] = {
      {ProxyAnswer{200, R"({"contents":null})"}, PageFetcher::kNoContents},
      {ProxyAnswer{200, R"({"contents":""})"}, PageFetcher::kNoContents},
      {ProxyAnswer{200, R"({"status":{}})"}, PageFetcher::kNoContents},
      {ProxyAnswer{200, R"([1,2])"}, PageFetcher::kNoContents},
      {ProxyAnswer{502, "<html>Bad gateway</html>"}, "The page proxy did not answer with JSON"},
      {ProxyAnswer{200, R"({"contents":")", false, PageFetcher::kMaxAnswerBytes + 1},
       "The page is too large to load (over 16 MiB)"},
  };
  for (const auto& [answer, text] : cases) {
    proxy.setPage("https://example.com/", answer);
    EXPECT_EQ(failureOf("https://example.com/"), text);
  }
  EXPECT_EQ(failureOf("http://localhost/"), PageFetcher::kPrivateHost);
  EXPECT_EQ(proxy.requests().size(), std::size(cases));  // a refused address is never sent
}

TEST_F(PageFetcherTest, GivesUpWhenNoAnswerBeginsWithin10Seconds) {
  proxy.setPage("https://slow.example/", ProxyAnswer{.body = "{}", .hold = true});
  auto call = testing::start(loop, fetcher.fetchText("https://slow.example/"));
  testing::runUntil(loop, [&] { return proxy.requests().size() == 1 && clock.sleeperCount() > 0; });
  clock.advance(9999ms);
  EXPECT_FALSE(call->done);
  clock.advance(1ms);
  testing::runUntil(loop, [&] { return call->done; });
  EXPECT_EQ(call->errorText(), PageFetcher::kTimeout);
  proxy.release();
}

}  // namespace
}  // namespace tarnel
