/*
 * Drives HttpClient against a real HTTP server on the loopback interface and checks answers, time
 * limits, streaming, cancellation, failures and redirects. A test registers its handlers, asks
 * `server.url()` for an address, starts a coroutine and pumps the loop until a condition holds.
 * Handlers run on the server's threads, so the counters and flags they share with a running test
 * are atomic or guarded by a mutex. In the fixture, time limits follow a virtual clock and expire
 * only when a test advances it. A replacement getaddrinfo lets the lookup of one host name hang.
 */
#include "core/runtime/http_client.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netdb.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "tests/core/support.h"
#include "tests/fakes/fake_server.h"

// Name lookups of the host "stalled.test" hang until released, as with a resolver that never
// answers. Defined in the test program, this getaddrinfo comes before the C library's, also
// for libcurl's resolver threads; every other name goes on to the real one.
namespace stalled_lookup {
std::mutex mutex;
std::condition_variable wake;
bool released = false;
// Counts the lookups currently held. Atomic because a test reads it from the loop's thread without
// taking the mutex.
std::atomic<int> waiting{0};
// Works one way: `released` never returns to false, so any later lookup of the stalled host fails
// at once instead of hanging.
void release() {
  std::lock_guard lock(mutex);
  released = true;
  wake.notify_all();
}
}  // namespace stalled_lookup

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  // RTLD_NEXT finds the next definition after this one, so the call does not come back here. The
  // static keeps the address after the first lookup.
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  // `node` may legally be null when only a service is given, so it is tested before a string_view
  // is made from it.
  if (node && std::string_view(node) == "stalled.test") {
    using namespace stalled_lookup;
    // Raised before the wait, so a test that sees 1 knows that the lookup has arrived and is being
    // held.
    ++waiting;
    std::unique_lock lock(mutex);
    wake.wait(lock, [] { return released; });
    --waiting;
    // Even after its release the name does not resolve; `result` stays untouched, as the caller
    // may read it only on success.
    return EAI_NONAME;
  }
  return real(node, service, hints, result);
}

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::runUntil;
using testing::start;

// The shared loopback server with the handlers a test adds, started when the test first asks
// for an address; `waitForRelease` holds a handler until the test releases it.
class ScriptedServer {
 public:
  // Handlers block on the mutex and condition variable of this object. They are let go first, then
  // the server is destroyed while both still exist; the other way round, its end could wait on a
  // held handler.
  ~ScriptedServer() {
    release();
    server_.reset();
  }
  // Only records the route, since no server exists yet; url() registers them all when it starts
  // one. A route added after the first url() call is therefore never served. The handler is
  // copied, but whatever it captures by reference must outlive its use by the server.
  template <class Handler>
  void Get(const std::string& path, Handler handler) {
    routes_.push_back([=](httplib::Server& server) { server.Get(path, handler); });
  }
  template <class Handler>
  void Post(const std::string& path, Handler handler) {
    routes_.push_back([=](httplib::Server& server) { server.Post(path, handler); });
  }
  template <class Handler>
  void Delete(const std::string& path, Handler handler) {
    routes_.push_back([=](httplib::Server& server) { server.Delete(path, handler); });
  }
  // The first call starts the server with the routes recorded so far; later calls reuse it, so all
  // addresses of a test share one server.
  std::string url(const std::string& path) {
    if (!server_)
      server_ = std::make_unique<testing::LoopbackServer>(0, "test server", [&](auto& server) {
        for (const auto& route : routes_) route(server);
      });
    return server_->url() + path;
  }
  // Lets go every handler held now and, as the flag is never cleared, every one that asks later. A
  // test can thus release only once.
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    wake.notify_all();
  }
  // Blocks a handler until release() or the limit.
  bool waitForRelease(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    // Gives false if the limit passes first. The limit keeps a test that failed early from leaving
    // a server thread blocked for good.
    return wake.wait_for(lock, limit, [&] { return released; });
  }

  std::mutex mutex;
  std::condition_variable wake;
  bool released = false;
  std::atomic<int> requests{0};

 private:
  std::vector<std::function<void(httplib::Server&)>> routes_;
  std::unique_ptr<testing::LoopbackServer> server_;
};

// Members are destroyed in reverse order: the server goes first and frees its held handlers, then
// the client, and last the clock and the loop that the client was built on.
struct HttpClientTest : ::testing::Test {
  asio::io_context loop;
  VirtualClock clock{loop};
  HttpClient http{loop.get_executor(), clock};
  ScriptedServer server;
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  std::string seenBody, seenType, seenMethod, seenLength;
  server.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seenBody = req.body;
    seenType = req.get_header_value("Content-Type");
    seenLength = req.get_header_value("Content-Length");
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.Delete("/thing", [&](const httplib::Request& req, httplib::Response& res) {
    seenMethod = req.method;
    res.status = 204;
  });

  HttpRequest post{.method = "POST", .url = server.url("/echo")};
  post.headers = {{"Content-Type", "application/json"}};
  post.body = R"({"a":1})";
  auto response = run(loop, http.fetch(post));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"ok":true})");
  // The lower-case name finds a header that the server sent as "Content-Type": the lookup ignores
  // case.
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(seenBody, R"({"a":1})");
  EXPECT_EQ(seenType, "application/json");

  // A POST without a body sends an empty one.
  auto empty = run(loop, http.fetch({.method = "POST", .url = server.url("/echo")}));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(seenBody, "");
  EXPECT_EQ(seenLength, "0");

  auto deleted = run(loop, http.fetch({.method = "DELETE", .url = server.url("/thing")}));
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(seenMethod, "DELETE");
}

TEST_F(HttpClientTest, NonSuccessStatusCarriesItsReasonPhrase) {
  server.Get("/down", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("busy", "text/plain");
  });
  server.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // An error status is still an answer: fetch returns it with its body instead of throwing, and
  // only ok() tells it apart from success.
  auto down = run(loop, http.fetch({.url = server.url("/down")}));
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.reason, "Service Unavailable");
  EXPECT_EQ(down.body, "busy");
  EXPECT_FALSE(down.ok());
  auto missing = run(loop, http.fetch({.url = server.url("/missing")}));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.reason, "Not Found");
}

TEST_F(HttpClientTest, TimeLimitFiresAsADistinguishableTimeout) {
  server.Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    ++server.requests;
    server.waitForRelease();
    res.set_content("late", "text/plain");
  });
  auto pending = start(loop, http.fetch({.url = server.url("/hang"), .timeout = 30000ms}));
  // Time is advanced only once the handler holds the request, so the limit runs out on a transfer
  // that is really waiting for its answer.
  runUntil(loop, [&] { return server.requests == 1; });
  // 29999 ms leaves the request pending; the next 1 ms reaches the limit of 30000 exactly, which
  // must be enough to end it.
  clock.advance(29999ms);
  EXPECT_FALSE(pending->done);
  clock.advance(1ms);
  runUntil(loop, [&] { return pending->done; });
  ASSERT_TRUE(pending->error);
  try {
    // Rethrown to check the dynamic type: callers can catch HttpTimeout separately and read from
    // it the limit that was exceeded.
    std::rethrow_exception(pending->error);
  } catch (const HttpTimeout& timeout) {
    EXPECT_EQ(timeout.limit, 30000ms);
  } catch (...) {
    FAIL() << "expected HttpTimeout, got: " << pending->errorText();
  }
}

TEST_F(HttpClientTest, LimitUpToTheHeadLetsASlowBodyFinish) {
  server.Get("/slow-body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("head-", 5);
      server.waitForRelease();
      sink.write("tail", 4);
      sink.done();
      return true;
    });
  });
  bool headIn = false;
  auto read = [&]() -> Task<std::string> {
    // Named: GCC 12 mangles braced temporaries inside co_await expressions.
    HttpRequest request{.url = server.url("/slow-body"), .timeout = 1000ms};
    // Makes the limit end with the arrival of the head. With the default, which the next test
    // uses, the 5000 ms advanced below would break off the body.
    request.limitCoversBody = false;
    auto stream = co_await http.open(request);
    headIn = true;
    co_return co_await stream->readAll();
  };
  auto pending = start(loop, read());
  runUntil(loop, [&] { return headIn; });
  clock.advance(5000ms);  // past the limit, but the head is in
  server.release();
  runUntil(loop, [&] { return pending->done; });
  ASSERT_FALSE(pending->error) << pending->errorText();
  EXPECT_EQ(*pending->value, "head-tail");
}

TEST_F(HttpClientTest, WholeExchangeLimitCutsAStalledBody) {
  server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("x", 1);
      server.waitForRelease();
      sink.done();
      return true;
    });
  });
  std::string firstPiece;
  auto read = [&]() -> Task<void> {
    HttpRequest request{.url = server.url("/stall"), .timeout = 2000ms};
    auto stream = co_await http.open(request);
    // read() gives an optional that is empty at the end of the body. The server has written "x"
    // and not finished, so there is a piece to take.
    firstPiece = *co_await stream->read();
    // Waits for a second piece that the server withholds, so this is where the expired limit
    // surfaces as an exception.
    co_await stream->read();
  };
  auto pending = start(loop, read());
  runUntil(loop, [&] { return !firstPiece.empty(); });
  // The virtual clock has not moved since the request began, so this single step reaches the limit
  // exactly, though the head and one piece are already in.
  clock.advance(2000ms);
  runUntil(loop, [&] { return pending->done; });
  EXPECT_EQ(firstPiece, "x");
  EXPECT_NE(pending->errorText().find("timed out after 2000 ms"), std::string::npos)
      << pending->errorText();
}

TEST_F(HttpClientTest, ChunkedBodyArrivesInPieces) {
  server.Get("/pieces", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-ndjson", [&](size_t, httplib::DataSink& sink) {
      sink.write("one\n", 4);
      server.waitForRelease();
      sink.write("two\n", 4);
      sink.done();
      return true;
    });
  });
  std::vector<std::string> pieces;
  bool ended = false;
  auto read = [&]() -> Task<void> {
    HttpRequest request{.url = server.url("/pieces")};
    auto stream = co_await http.open(request);
    while (auto piece = co_await stream->read()) pieces.push_back(*piece);
    ended = true;
  };
  auto pending = start(loop, read());
  // The first piece is readable while the server still holds the second.
  runUntil(loop, [&] { return !pieces.empty(); });
  EXPECT_EQ(pieces.front(), "one\n");
  EXPECT_FALSE(ended);
  server.release();
  runUntil(loop, [&] { return pending->done; });
  ASSERT_FALSE(pending->error) << pending->errorText();
  // Joined before comparing, because the transport may divide the rest of the body differently;
  // only the order and content of the bytes are fixed.
  std::string joined;
  for (auto& piece : pieces) joined += piece;
  EXPECT_EQ(joined, "one\ntwo\n");
}

TEST_F(HttpClientTest, CancellingTheCallerAbortsTheTransfer) {
  std::atomic<bool> clientGone{false};
  server.Get("/forever", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      ++server.requests;
      // Writing fails once the client has hung up.
      for (int i = 0; i < 500; ++i) {
        if (!sink.write("x", 1)) {
          clientGone = true;
          return false;
        }
        // 500 writes at 10 ms apart keep the response open for about 5 s, unless a write fails
        // earlier.
        std::this_thread::sleep_for(10ms);
      }
      return false;
    });
  });
  asio::cancellation_signal cancel;
  bool finished = false;
  std::exception_ptr error;
  asio::co_spawn(
      loop,
      [&]() -> Task<void> {
        HttpRequest request{.url = server.url("/forever")};
        auto stream = co_await http.open(request);
        // The server sends without end for the life of the test, so this loop is left through the
        // exception that cancellation raises in read().
        while (co_await stream->read()) {
        }
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
        error = e;
        finished = true;
      }));
  runUntil(loop, [&] { return server.requests == 1; });
  cancel.emit(asio::cancellation_type::terminal);
  runUntil(loop, [&] { return finished; });
  EXPECT_TRUE(error);
  // Ending the coroutine is not enough; the connection must close too. The 6 s allowed here
  // outlast the handler's 5 s of writing, so a transfer left open is given time to run its course
  // without setting the flag.
  runUntil(
      loop, [&] { return clientGone.load(); }, 6s);
}

TEST_F(HttpClientTest, CancellingARequestWithATimeLimitIsAPlainCancellation) {
  server.Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    ++server.requests;
    server.waitForRelease();
    res.set_content("late", "text/plain");
  });
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  bool finished = false;
  asio::co_spawn(
      loop, http.fetch({.url = server.url("/hang"), .timeout = 30000ms}),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, HttpResponse) {
        error = e;
        finished = true;
      }));
  runUntil(loop, [&] { return server.requests == 1; });
  cancel.emit(asio::cancellation_type::terminal);
  runUntil(loop, [&] { return finished; });
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    // With a time limit, the transfer runs alongside a sleep on the clock. The caller must still
    // see the plain operation_aborted, not an HttpTimeout or an error that wraps both.
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  } catch (const std::exception& e) {
    FAIL() << "expected the cancellation itself, got: " << e.what();
  }
  // The sleep behind the 30000 ms limit has to go with the request, or it would stay on the clock
  // as a leftover sleeper.
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST_F(HttpClientTest, FailuresWithoutAnAnswer) {
  server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(4096, 'b'), "text/plain");
  });
  // The body has 4096 bytes, four times the limit set here, so the fetch fails although the server
  // answered properly.
  auto tooLarge = start(loop, http.fetch({.url = server.url("/big"), .maxBodyBytes = 1024}));
  runUntil(loop, [&] { return tooLarge->done; });
  ASSERT_TRUE(tooLarge->error);
  EXPECT_THROW(std::rethrow_exception(tooLarge->error), HttpBodyTooLarge);
  EXPECT_NE(tooLarge->errorText().find("exceeds 1024 bytes"), std::string::npos);

  // A loopback port held closed.
  const testing::ClosedPort closed;
  auto refused = start(loop, http.fetch({.url = closed.url() + "/"}));
  runUntil(loop, [&] { return refused->done; });
  ASSERT_TRUE(refused->error);
  // A refused connection brings no status, so it arrives as an exception, unlike the 503 and 404
  // answers above.
  EXPECT_THROW(std::rethrow_exception(refused->error), HttpNetworkError);
  EXPECT_FALSE(refused->errorText().empty());
}

TEST(HttpClientLoop, StaysResponsiveWhileARequestHangs) {
  asio::io_context loop;
  // Real time here, since the ticks must pass by themselves while the loop runs, with no test code
  // advancing a clock.
  RealClock clock;
  HttpClient http{loop.get_executor(), clock};
  ScriptedServer server;
  server.Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    ++server.requests;
    server.waitForRelease();
    res.set_content("done", "text/plain");
  });
  auto request = start(loop, http.fetch({.url = server.url("/hang")}));
  runUntil(loop, [&] { return server.requests == 1; });
  // Timers and other work keep running on the loop meanwhile.
  int ticks = 0;
  auto tick = [&]() -> Task<void> {
    for (int i = 0; i < 5; ++i) {
      co_await clock.sleep(10ms);
      ++ticks;
    }
  };
  auto ticker = start(loop, tick());
  runUntil(
      loop, [&] { return ticker->done; }, 5s);
  EXPECT_EQ(ticks, 5);
  // Five sleeps of 10 ms have finished while the server still holds the answer, so the request
  // neither blocked the loop nor completed early.
  EXPECT_FALSE(request->done);
  server.release();
  runUntil(loop, [&] { return request->done; });
  EXPECT_EQ(request->value->body, "done");
}

// A Bluesky request stuck in its name lookup is given up; a model stream must not stall
// behind it.
TEST_F(HttpClientTest, GivingUpAHungNameLookupStallsNoOtherTransfer) {
  // A local guard runs on every way out of the test body, including a failed step that throws, and
  // before the fixture destroys the client. The client's end therefore never meets a lookup that
  // is still held.
  struct ReleaseLookups {
    ~ReleaseLookups() { stalled_lookup::release(); }
  } releaseBeforeTheClientEnds;
  server.Get("/pieces", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("one", 3);
      server.waitForRelease();
      sink.write("two", 3);
      sink.done();
      return true;
    });
  });
  const auto stream = run(loop, http.open({.url = server.url("/pieces")}));
  // Taking the first piece proves that the stream is under way before the lookup hangs beside it
  // on the same client.
  EXPECT_EQ(run(loop, stream->read()), "one");

  auto lookup = start(loop, http.fetch({.url = "http://stalled.test:9/", .timeout = 1000ms}));
  // Waits until the resolver is truly stuck inside getaddrinfo; a limit expiring earlier would not
  // exercise a hung lookup.
  runUntil(loop, [&] { return stalled_lookup::waiting == 1; });
  clock.advance(1000ms);
  runUntil(loop, [&] { return lookup->done; });
  EXPECT_NE(lookup->errorText().find("timed out"), std::string::npos) << lookup->errorText();

  server.release();
  // Read while the lookup is still held: if giving it up had blocked the client's transfers, "two"
  // would not arrive in the 5 s allowed.
  EXPECT_EQ(run(loop, stream->read(), 5s), "two");
  // Confirms that the stream went on during the hang and not after it: the count drops only when
  // the lookup is released.
  EXPECT_EQ(stalled_lookup::waiting, 1) << "the lookup still hangs";
}

TEST_F(HttpClientTest, FollowsAFewRedirectsKeepingAPostAsThe307AsksAndStopsALoop) {
  server.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/there", 302);
  });
  server.Get("/there", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("arrived", "text/plain");
  });
  server.Post("/post-moved", [](const httplib::Request&, httplib::Response& res) {
    // Status 307 obliges the client to repeat the request with the same method and body, which the
    // target handler echoes as "POST payload".
    res.set_redirect("/post-here", 307);
  });
  server.Post("/post-here", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.body, "text/plain");
  });
  server.Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    ++server.requests;
    res.set_redirect("/loop", 302);
  });

  const auto moved = run(loop, http.fetch({.url = server.url("/moved")}));
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, "arrived");
  HttpRequest post{.method = "POST", .url = server.url("/post-moved")};
  post.body = "payload";
  EXPECT_EQ(run(loop, http.fetch(post)).body, "POST payload");

  auto looping = start(loop, http.fetch({.url = server.url("/loop")}));
  runUntil(loop, [&] { return looping->done; });
  EXPECT_NE(looping->errorText().find("redirect"), std::string::npos) << looping->errorText();
  // The handler counts the original request and then each redirect followed, so the client gives
  // up on the answer that would need one redirect more than the maximum.
  EXPECT_EQ(server.requests, HttpRequest::maxRedirects + 1);
}

}  // namespace
}  // namespace tarnel
