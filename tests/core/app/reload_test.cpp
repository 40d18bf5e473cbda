// A reload (the bridge forgetting the page) during each long operation: the cancellation passes
// on, nothing is reported as a failure and nothing is written.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/app/app.h"
#include "core/runtime/cancellation.h"
#include "core/runtime/clock.h"
#include "tests/core/support.h"
#include "tests/fakes/fake_bluesky.h"
#include "tests/fakes/fake_ollama.h"

namespace tarnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeBluesky;
using testing::FakeOllama;
using testing::OllamaReply;

// startedPage() signs in with this session, and the refresh case answers with it again. The handle
// checked at the end of each case is the one in here.
const auto kSession = FakeBluesky::session("alice.test", "did:plc:alice", "access-1", "refresh-1");

// Runs a real App against two fake servers whose answers can be held back, so that a reload can be
// placed in the middle of a request.
struct ReloadTest : ::testing::Test {
  asio::io_context loop;
  VirtualClock clock{loop};
  HttpClient http{loop.get_executor(), clock};
  FakeBluesky bluesky;
  FakeOllama ollama;
  testing::ClosedPort closed;
  fs::path dataDir =
      fs::temp_directory_path() / ("tarnel-reload-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<App> app;
  std::size_t blueskyBefore = 0;
  std::size_t tagsBefore = 0;

  ReloadTest() {
    fs::remove_all(dataDir);
    CoreConfig config;
    config.dataDir = dataDir;
    config.blueskyUrl = bluesky.url();
    config.ollama = {"127.0.0.1", closed.port()};  // until the test names the fake
    app =
        std::make_unique<App>(loop.get_executor(), clock, http, config, [](const std::string&) {});
  }
  ~ReloadTest() override {
    // Held answers are let go first, so that no operation is left waiting for one. After the
    // shutdown the loop runs on to let the work end, and only then do the app and its folder go.
    bluesky.release();
    ollama.release();
    app->shutdown();
    settle();
    app.reset();
    fs::remove_all(dataDir);
  }
  // Runs the loop for a fixed time, up to 250 ms real and exactly 500 ms virtual, for work that
  // gives no sign of its end. A loop that ran out of work is stopped and must be restarted, or
  // run_for would return at once.
  void settle() {
    for (int i = 0; i < 50; ++i) {
      if (loop.stopped()) loop.restart();
      loop.run_for(5ms);
      clock.advance(10ms);
    }
  }
  // Every file of the data folder with its content.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    // Whole contents are kept, so that comparing two results shows a changed byte in an old file
    // as well as a new or missing file.
    for (const auto& entry : fs::recursive_directory_iterator(dataDir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      out[entry.path().string()] = content.str();
    }
    return out;
  }
  // A page that has started up, signed in, with the fake Ollama as its server.
  Instance& startedPage() {
    // Runs once for each case, because the case before ended with the bridge detached.
    app->receive(R"({"type":"hello","online":true,"fingerprint":{"ua":"test"}})");
    testing::runUntil(loop, [&] {
      clock.advance(10ms);
      // The sign-in below seals the session with the key start-up derives: wait for both.
      return app->instance() && app->instance()->storage->isInitialized() &&
             app->instance()->crypto->isInitialized();
    });
    auto& page = *app->instance();
    settle();
    page.settings->set("ollamaHost", "127.0.0.1");
    page.settings->set("ollamaPort", ollama.port());
    page.settings->set("selectedModel", "llama3");
    testing::run(loop, page.settings->saveAppSettings());
    // The connection must be up before the case begins, as its end checks that the cancelled
    // operation did not mark it as down.
    EXPECT_TRUE(testing::run(loop, page.ollama->testConnection()));
    // The answer has to be in place before login() asks for it.
    bluesky.scriptJson("com.atproto.server.createSession", 200, kSession);
    testing::run(loop, page.auth->login("alice.test", "pw"));
    EXPECT_TRUE(page.auth->isLoggedIn());
    return page;
  }
};

TEST_F(ReloadTest, AReloadDuringALongOperationPassesTheCancellationOnAndLeavesNoTrace) {
  // The members are used in this order: hold prepares the server, operation is started, and
  // inFlight tells when the reload may come.
  struct Case {
    const char* name;
    std::function<void(ReloadTest&)> hold;           // makes the outside service wait
    std::function<bool(ReloadTest&)> inFlight;       // the request has reached it
    std::function<Task<void>(Instance&)> operation;  // the long operation
  };
  auto holdOllama = [](ReloadTest& t) {
    OllamaReply reply = OllamaReply::answer("kw1, kw2");
    reply.holdAfter = 0;
    t.ollama.script(reply);
  };
  auto ollamaHeld = [](ReloadTest& t) { return t.ollama.streamsHeld() > 0; };
  // Signing in has already made requests, so only a count above the one taken just before the
  // operation shows that its own request arrived.
  auto blueskyAsked = [](ReloadTest& t) { return t.bluesky.requestCount() > t.blueskyBefore; };
  // The sign-in case uses another account, so a login that went through in spite of the reload
  // would show as bob.test in place of alice.test. The operations that return a value are wrapped
  // in a coroutine that drops it, to fit Task<void>.
  const Case cases[] = {
      {"sign-in",
       [](ReloadTest& t) {
         t.bluesky.script(
             "com.atproto.server.createSession",
             {.body = FakeBluesky::session("bob.test", "did:plc:bob", "a2", "r2").dump(),
              .hold = true});
       },
       blueskyAsked, [](Instance& page) { return page.auth->login("bob.test", "secret-pw"); }},
      {"refresh",
       [](ReloadTest& t) {
         t.bluesky.script("com.atproto.server.refreshSession",
                          {.body = kSession.dump(), .hold = true});
       },
       blueskyAsked, [](Instance& page) -> Task<void> { co_await page.auth->restoreLogin(); }},
      {"connection test", [](ReloadTest& t) { t.ollama.holdTags(true); },
       [](ReloadTest& t) { return t.ollama.tagsRequests() > t.tagsBefore; },
       [](Instance& page) -> Task<void> { co_await page.ollama->testConnection(); }},
      {"generation", holdOllama, ollamaHeld,
       [](Instance& page) -> Task<void> { co_await page.ollama->generate("hi", "llama3"); }},
      {"keywords", holdOllama, ollamaHeld,
       [](Instance& page) -> Task<void> {
         co_await page.ollama->extractKeywords("text", "llama3");
       }},
      {"rating", holdOllama, ollamaHeld,
       [](Instance& page) -> Task<void> {
         co_await page.ollama->scoreRelevance("post", "topic", "llama3");
       }},
      {"reply", holdOllama, ollamaHeld,
       [](Instance& page) -> Task<void> {
         co_await page.ollama->generateReply("post", "warm", "llama3");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& page = startedPage();
    c.hold(*this);
    blueskyBefore = bluesky.requestCount();
    tagsBefore = ollama.tagsRequests();
    // Shared with the coroutine, which writes to both after this function has gone on.
    auto outcome = std::make_shared<std::exception_ptr>();
    auto finished = std::make_shared<bool>(false);
    // The exception is noted for the checks and then thrown on, so the bridge meets the
    // cancellation as it would without the test in between.
    app->bridge().spawn([&page, &c, outcome, finished]() -> Task<void> {
      try {
        co_await c.operation(page);
      } catch (...) {
        *outcome = std::current_exception();
      }
      *finished = true;
      if (*outcome) std::rethrow_exception(*outcome);
    });
    // Without this wait the reload could come before the request was sent, and the case would not
    // test a running operation.
    testing::runUntil(loop, [&] {
      clock.advance(1ms);
      return c.inFlight(*this);
    });
    // Taken after the sign-in has saved its data and before the reload, so any difference later
    // comes from the cancelled operation or its late answer.
    const auto before = files();
    testing::ConsoleCapture console;
    // The page goes before the answers are released. An operation that missed the cancellation
    // would then receive its answer and finish, and the checks below would see what it left.
    app->bridge().detach();  // the page went away
    bluesky.release();
    ollama.release();
    ollama.holdTags(false);
    settle();

    ASSERT_TRUE(*finished);
    // An operation that ended normally leaves no exception here, and that fails as well: the
    // cancellation has to reach the caller.
    EXPECT_TRUE(isCancellation(*outcome)) << messageOf(*outcome);
    // The page's start-up may end meanwhile on a slow (sanitized) build; that line is no trace.
    std::string lines = console.all();
    if (const auto at = lines.find("App initialized successfully\n"); at != std::string::npos)
      lines.erase(at, std::string("App initialized successfully\n").size());
    EXPECT_EQ(lines, "");
    EXPECT_EQ(files(), before);
    // A cancelled sign-in or refresh is neither shown as an error nor allowed to replace the
    // session, and a cancelled request does not count as a lost connection.
    EXPECT_FALSE(page.auth->state().authError);
    EXPECT_EQ(page.auth->state().session.value("handle", ""), "alice.test");
    EXPECT_TRUE(page.ollama->state().ollamaConnected);
  }
}

}  // namespace
}  // namespace tarnel
