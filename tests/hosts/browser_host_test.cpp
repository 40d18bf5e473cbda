/*
 * Runs a real BrowserHost on a loopback port and talks to it over HTTP as a page would: messages
 * go in as posts to /bridge, and the answers come back on the /events stream. The fixture runs the
 * server on one thread, and each EventReader collects its stream on another, so tests wait for a
 * condition with a time limit instead of reading at once. The tests cover who is let in, what is
 * served, which page gets which message when streams come and go, and the ending of run() by
 * stop().
 */
#include "src/browser/browser_host.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/runtime/json.h"
#include "src/assets/assets.h"
#include "src/browser/event_stream.h"
#include "tests/core/support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tarnel {
namespace {

const std::string kToken = "test-token-0123456789";

// Reads a Server-Sent Events stream on a thread of its own and keeps its messages.
class EventReader {
 public:
  EventReader(int port, httplib::Headers headers) {
    // The port and headers are captured by value because the thread goes on after the constructor
    // has returned.
    thread_ = std::thread([this, port, headers] {
      httplib::Client client("127.0.0.1", port);
      // Longer than the 10 s a single wait allows, so a quiet stream does not break off under a
      // waiting test.
      client.set_read_timeout(30s);
      auto result = client.Get("/events", headers, [this](const char* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        buffer_.append(data, size);
        parse();
        changed_.notify_all();
        return true;
      });
      std::lock_guard lock(mutex_);
      // -1 stands for a request that got no response at all; 0 means that the stream has not ended
      // yet, so read the status after waitForEnd().
      status_ = result ? result->status : -1;
      ended_ = true;
      changed_.notify_all();
    });
  }
  // Blocks until the request is over, so the stream must be ended from the server's side first.
  ~EventReader() { thread_.join(); }

  // Waits until `done` holds over the messages so far; false after 10 s.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done) {
    // The condition runs with the mutex held: it must use the list it is given, as a call to
    // messages() or status() from inside would deadlock.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return done(messages_); });
  }
  // Searches from the first message each time, so one that came before the call counts, and a
  // second wait for the same type finds the same message again.
  bool waitForMessageOfType(const std::string& type, Json* found = nullptr) {
    return waitFor([&](const std::vector<std::string>& messages) {
      for (const auto& text : messages) {
        const auto message = Json::parse(text, nullptr, false);
        if (message.is_object() && message.value("type", "") == type) {
          if (found) *found = message;
          return true;
        }
      }
      return false;
    });
  }
  // The stream is open once its id has arrived.
  bool waitForOpen() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return !lastId_.empty(); });
  }
  bool waitForEnd() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return ended_; });
  }
  int status() {
    std::lock_guard lock(mutex_);
    return status_;
  }
  std::string lastEventId() {
    std::lock_guard lock(mutex_);
    return lastId_;
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  // Called with the mutex held. A blank line ends an event; a piece without one stays in the
  // buffer until more bytes arrive. From "id: 3", "data: a", "data: b" and a blank line come the
  // last id 3 and one message, a and b joined by a line break. A block without data may set the id
  // but adds no message.
  void parse() {
    for (auto end = buffer_.find("\n\n"); end != std::string::npos; end = buffer_.find("\n\n")) {
      // One character past the end of the last line, so that line keeps its line break and the
      // loop below finds it.
      std::string block = buffer_.substr(0, end + 1), data;
      bool hasData = false;
      buffer_.erase(0, end + 2);
      for (std::size_t start = 0, eol; (eol = block.find('\n', start)) != std::string::npos;
           start = eol + 1) {
        const auto line = block.substr(start, eol - start);
        if (line.rfind("data: ", 0) == 0) {
          data += (hasData ? "\n" : "") + line.substr(6);
          hasData = true;
        } else if (line.rfind("id: ", 0) == 0) {
          lastId_ = line.substr(4);
        }
      }
      if (hasData) messages_.push_back(data);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string buffer_, lastId_;
  std::vector<std::string> messages_;
  bool ended_ = false;
  int status_ = 0;
  std::thread thread_;
};

class BrowserHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run side by side out of each other's files.
    dataDir_ = fs::temp_directory_path() /
               ("tarnel-browser-host-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dataDir_);
    fs::create_directories(dataDir_);
    CoreConfig config;
    config.dataDir = dataDir_;
    // Nothing answers there: whatever the start-up sequence asks for fails at once.
    config.blueskyUrl = config.blueskyAppUrl = config.proxyUrl = closed_.url();
    config.ollama = {"127.0.0.1", closed_.port()};
    host_ = std::make_unique<BrowserHost>(config, kToken);
    // Port 0 lets the system pick a free one; the clients need the returned number, so this comes
    // before the server thread starts.
    port_ = host_->bind(0);
    server_ = std::thread([this] { host_->run(); });
  }
  void TearDown() override {
    // The order matters: stop() lets run() return so that the server thread can be joined,
    // clearing the readers joins their threads, which needs their streams ended, and the host goes
    // only when nothing uses it any more.
    host_->stop();
    server_.join();
    readers_.clear();
    host_.reset();
    fs::remove_all(dataDir_);
  }

  std::string hostHeader() const { return "127.0.0.1:" + std::to_string(port_); }
  httplib::Headers authorized() const { return {{"X-Tarnel-Token", kToken}}; }
  httplib::Client client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10s);
    return client;
  }
  EventReader& openEvents(httplib::Headers headers = {}) {
    headers.emplace("X-Tarnel-Token", kToken);
    // Held by pointer, so the references handed out earlier stay valid when the vector grows.
    readers_.push_back(std::make_unique<EventReader>(port_, headers));
    return *readers_.back();
  }
  // Gives only the HTTP status, -1 without a response; what the core answers arrives on the event
  // stream.
  int post(const std::string& body) {
    auto result = client().Post("/bridge", authorized(), body, "application/json");
    return result ? result->status : -1;
  }
  static std::string hello() {
    return R"({"type":"hello","fingerprint":{"ua":"test","lang":"en","screenW":1400,)"
           R"("screenH":900,"colorDepth":24,"pixelDepth":24,"timezone":"UTC",)"
           R"("hardwareConcurrency":4},"online":true})";
  }

  fs::path dataDir_;
  tarnel::testing::ClosedPort closed_;
  std::unique_ptr<BrowserHost> host_;
  int port_ = 0;
  std::thread server_;
  std::vector<std::unique_ptr<EventReader>> readers_;
};

TEST_F(BrowserHostTest, RefusesRequestsWithoutTheTokenOrFromAForeignHost) {
  const auto port = std::to_string(port_);
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  };
  // The right token does not make up for a wrong Host, since a foreign site's name can be made to
  // resolve to loopback. Browsers share cookies between the ports of a host, so the token under
  // another port's cookie name must not count either.
  const Case cases[] = {
      {"no token", {}, 403},
      {"wrong token", {{"X-Tarnel-Token", kToken + "x"}}, 403},
      {"token prefix", {{"X-Tarnel-Token", kToken.substr(0, 8)}}, 403},
      {"wrong cookie", {{"Cookie", host_->cookieName() + "=nope"}}, 403},
      {"cookie of another port", {{"Cookie", "tarnel_token_1=" + kToken}}, 403},
      {"foreign host", {{"X-Tarnel-Token", kToken}, {"Host", "attacker.example:" + port}}, 403},
      {"host without port", {{"X-Tarnel-Token", kToken}, {"Host", "127.0.0.1"}}, 403},
      {"host with other port", {{"X-Tarnel-Token", kToken}, {"Host", "127.0.0.1:1"}}, 403},
      {"token header", {{"X-Tarnel-Token", kToken}}, 200},
      {"localhost", {{"X-Tarnel-Token", kToken}, {"Host", "localhost:" + port}}, 200},
      {"cookie", {{"Cookie", "a=b; " + host_->cookieName() + "=" + kToken + "; c=d"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = client().Get("/", c.headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(result->body.find("<html"), std::string::npos);
    }
  }
  // The bridge and the event stream are guarded the same way.
  auto refused = client().Post("/bridge", hello(), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto events = client().Get("/events");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 403);
}

TEST_F(BrowserHostTest, FirstPageLoadTradesTheTokenForACookie) {
  auto wrong = client().Get("/?token=nope");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));

  auto first = client().Get("/search?token=" + kToken);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  // The redirect keeps the path and drops the token, so it does not stay in the address bar.
  EXPECT_EQ(first->get_header_value("Location"), "/search");
  const auto cookie = first->get_header_value("Set-Cookie");
  EXPECT_EQ(cookie, host_->cookieName() + "=" + kToken + "; HttpOnly; SameSite=Strict; Path=/");

  // Sends back only the name and value, the part before the first semicolon, as a browser does.
  auto page = client().Get("/", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
}

TEST_F(BrowserHostTest, ServesEveryAssetWithItsTypeAndThePolicy) {
  for (const auto& asset : assets::all()) {
    SCOPED_TRACE(std::string(asset.path));
    auto result = client().Get(std::string(asset.path), authorized());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), asset.mediaType);
    EXPECT_EQ(result->get_header_value("Content-Security-Policy"),
              assets::kBrowserContentSecurityPolicy);
    EXPECT_EQ(result->body, assets::decompress(asset));
  }
  auto root = client().Get("/", authorized());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->body, assets::decompress(*assets::find("/index.html")));
  auto missing = client().Get("/missing.js", authorized());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(BrowserHostTest, BridgeRoundTripOverPostsAndTheEventStream) {
  auto& events = openEvents();
  ASSERT_TRUE(events.waitForOpen());
  EXPECT_EQ(post(hello()), 204);
  Json snapshot;
  ASSERT_TRUE(events.waitForMessageOfType("snapshot", &snapshot));
  EXPECT_TRUE(snapshot["stores"].is_object());

  // Even a call to an unknown store gets its result, under the id it was sent with.
  EXPECT_EQ(post(R"({"type":"call","id":7,"store":"NoSuchStore","action":"x","args":[]})"), 204);
  Json result;
  ASSERT_TRUE(events.waitForMessageOfType("result", &result));
  EXPECT_EQ(result["id"], 7);
  EXPECT_EQ(result["ok"], false);

  EXPECT_EQ(post(""), 400);
  // One byte over the limit, so the refusal is for the size and not for the content.
  EXPECT_EQ(post(std::string(BrowserHost::kMaxBridgeBody + 1, ' ')), 413);
}

TEST_F(BrowserHostTest, KeepsMessagesUntilAStreamConnects) {
  EXPECT_EQ(post(hello()), 204);
  EXPECT_EQ(post(R"({"type":"call","id":1,"store":"NoSuchStore","action":"x","args":[]})"), 204);
  // On a core slower than this the test still passes, but without having tested the keeping.
  std::this_thread::sleep_for(200ms);  // the core answers into the void
  auto& events = openEvents();
  ASSERT_TRUE(events.waitForMessageOfType("result"));
  const auto messages = events.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(Json::parse(messages[0])["type"], "snapshot");
}

TEST_F(BrowserHostTest, ANewStreamReplacesTheOldOneAndTheOldPageStaysAway) {
  auto& first = openEvents();
  // Without this wait the two connections could arrive in either order, and the first might
  // replace the second.
  ASSERT_TRUE(first.waitForOpen());
  auto& second = openEvents();
  ASSERT_TRUE(first.waitForEnd());
  EXPECT_EQ(first.status(), 200);

  // The first page's EventSource reconnects with its last id: told to stop, it takes nothing.
  auto& reconnect = openEvents({{"Last-Event-ID", first.lastEventId()}});
  ASSERT_TRUE(reconnect.waitForEnd());
  // 204 is the status that makes an EventSource give up reconnecting; with any new stream the two
  // pages would keep displacing each other.
  EXPECT_EQ(reconnect.status(), 204);

  EXPECT_EQ(post(hello()), 204);
  EXPECT_TRUE(second.waitForMessageOfType("snapshot"));
}

// After a reload the old page may still have calls under way; their results, patches and
// questions are the old page's and never reach the new one.
TEST_F(BrowserHostTest, AReloadedPageGetsNothingMeantForThePageBefore) {
  auto& before = openEvents();
  ASSERT_TRUE(before.waitForOpen());
  EXPECT_EQ(post(hello()), 204);
  ASSERT_TRUE(before.waitForMessageOfType("snapshot"));

  auto& after = openEvents();
  // From here the new stream is in place but its page has not said hello, which is the gap that
  // call 7 falls into.
  ASSERT_TRUE(before.waitForEnd());
  // Answered by the core before the new page's hello arrives, so for the page before.
  EXPECT_EQ(post(R"({"type":"call","id":7,"store":"NoSuchStore","action":"x","args":[]})"), 204);
  EXPECT_EQ(post(hello()), 204);
  EXPECT_EQ(post(R"({"type":"call","id":8,"store":"NoSuchStore","action":"x","args":[]})"), 204);
  // Should the result of call 7 leak through, this wait may end on it; the loop below then reports
  // it.
  ASSERT_TRUE(after.waitForMessageOfType("result"));

  const auto messages = after.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(Json::parse(messages.front())["type"], "snapshot");
  // Messages without an id read as 0 and pass.
  for (const auto& text : messages) EXPECT_NE(Json::parse(text).value("id", 0), 7) << text;
}

TEST(BrowserHostLifecycle, AStopThatComesBeforeTheServerListensStillEndsIt) {
  CoreConfig config;
  config.dataDir = fs::temp_directory_path() / "tarnel-browser-host-lifecycle";
  // Even rounds stop at once and odd ones after 1 ms, so that stop() meets run() at different
  // points of its start.
  for (int round = 0; round < 20; ++round) {
    BrowserHost host(config, kToken);
    host.bind(0);
    std::promise<void> ended;
    auto end = ended.get_future();
    std::thread server([&] {
      host.run();
      // A thread cannot be joined with a time limit, so the promise reports the end of run() to
      // the watchdog.
      ended.set_value();
    });
    if (round % 2) std::this_thread::sleep_for(1ms);
    host.stop();
    // Watchdog: a lost stop fails here instead of hanging until the runner gives up; the
    // server thread cannot be joined then, so the program ends with the failure.
    const bool stopped = end.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(stopped) << "run() did not end within 10 s of stop() in round " << round;
    if (!stopped) {
      // _Exit() does not promise to flush open streams, and the failure message must not be lost.
      std::fflush(nullptr);
      std::_Exit(1);
    }
    server.join();
  }
}

TEST(EventFormat, EveryLineOfAMessageIsADataLine) {
  EXPECT_EQ(formatEvent(R"({"type":"patch"})"), "data: {\"type\":\"patch\"}\n\n");
  // A line feed, the pair of carriage return and line feed, and a lone carriage return each end
  // one line, since an event stream reader takes all three as line ends and would drop text
  // without a field name. The final carriage return therefore leaves an empty fourth data line.
  EXPECT_EQ(formatEvent("{\n\"a\": 1\r\n}\r"), "data: {\ndata: \"a\": 1\ndata: }\ndata: \n\n");
  EXPECT_EQ(formatEvent(""), "data: \n\n");
}

}  // namespace
}  // namespace tarnel
