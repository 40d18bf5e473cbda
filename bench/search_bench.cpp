// The search road with instant fakes and 100 posts, in virtual time so that the fixed pauses
// cost no real time: the program's own time on the core loop, the bytes each rating sends to
// the page, and the longest the loop was busy at a stretch (its longest stall).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "core/app/bridge.h"
#include "core/assistant/batch_service.h"
#include "core/assistant/ollama_service.h"
#include "core/bluesky/auth_store.h"
#include "core/bluesky/bluesky_service.h"
#include "core/bluesky/xrpc_client.h"
#include "core/research/search_store.h"
#include "core/research/settings_store.h"
#include "core/runtime/console.h"
#include "core/runtime/debug_service.h"
#include "core/storage/crypto_service.h"
#include "core/storage/storage_service.h"
#include "tests/fakes/fake_bluesky.h"
#include "tests/fakes/fake_ollama.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using tarnel::Json;

// Sets the number of posts made, the ratings expected and the divisor for bytes per rating. The
// searches ask for a literal 100, which has to change along with it.
constexpr int kPosts = 100;

// Every post has a different author, so no profile can be shared between posts and the road has
// 100 of them to look up.
Json hundredPosts() {
  Json posts = Json::array();
  for (int i = 0; i < kPosts; ++i)
    posts.push_back({{"uri", "at://did:plc:a" + std::to_string(i) + "/app.bsky.feed.post/3k" +
                                 std::to_string(i)},
                     {"author",
                      {{"did", "did:plc:a" + std::to_string(i)},
                       {"handle", "a" + std::to_string(i) + ".bsky.social"},
                       {"displayName", "Author " + std::to_string(i)},
                       {"avatar", "https://cdn.example/avatar/" + std::to_string(i)}}},
                     {"record",
                      {{"text", "A post about the sun and its spots, number " + std::to_string(i)},
                       {"createdAt", "2026-12-15T08:00:00.000Z"}}},
                     {"indexedAt", "2026-12-15T08:00:00.000Z"},
                     {"likeCount", i},
                     {"repostCount", i},
                     {"replyCount", i}});
  return posts;
}

// Every service the road uses, over the loopback fakes, in virtual time.
struct Road {
  // The fakes get their models and replies before setUp runs, because setUp already connects to
  // the fake Ollama. The search reply is scripted once, without repeat, so a Road is meant for a
  // single search; the rating repeats because all 100 ratings use it.
  Road() {
    tarnel::console::setSink([](tarnel::console::Level, const std::string&) {});
    std::filesystem::remove_all(dir);
    ollamaFake.setModels({"llama3"});
    auto rating = tarnel::testing::OllamaReply::answer("72");
    rating.repeat = true;
    ollamaFake.script(rating);
    bluesky.scriptJson("app.bsky.feed.searchPosts", 200, {{"posts", hundredPosts()}});
    for (int i = 0; i < 4; ++i)
      bluesky.scriptJson("app.bsky.actor.getProfiles", 200, {{"profiles", Json::array()}});
    drive(setUp());
    bridge.attach({&search});
  }
  ~Road() {
    tarnel::console::resetSink();
    std::filesystem::remove_all(dir);
  }

  // The order matters: the host, port and model must be in storage before the settings store and
  // the Ollama service load them, and the connection test comes after that load.
  tarnel::Task<void> setUp() {
    co_await crypto.initialize();
    co_await storage.initialize();
    // Named first: GCC 12 mishandles a braced temporary inside a co_await.
    Json stored{{"ollamaHost", "127.0.0.1"},
                {"ollamaPort", ollamaFake.port()},
                {"selectedModel", "llama3"}};
    co_await storage.saveSettings(std::move(stored));
    co_await settings.loadAppSettings();
    co_await ollama.loadSettings();
    co_await ollama.testConnection();
  }

  // Runs the loop one handler at a time, timing each; moves virtual time on when only a
  // pause is left. A request in flight sees at most a few 10 ms steps of virtual time.
  template <class T>
  void drive(tarnel::Task<T> task) {
    // The handler may capture this by reference because drive returns only once it is set. The
    // handler ignores the exception, so a failed task ends the loop just as a finished one does;
    // callers must check the outcome themselves, as the search benchmark does by counting scores.
    bool done = false;
    asio::co_spawn(loop, std::move(task), [&](std::exception_ptr, auto...) { done = true; });
    auto idleSince = steady_clock::now();
    while (!done) {
      const auto before = steady_clock::now();
      // poll_one runs at most one ready handler and never waits, so the span measured here is a
      // single turn of the loop and holds no idle time.
      if (loop.poll_one() > 0) {
        const auto busy = steady_clock::now() - before;
        longestStall = std::max(longestStall, duration_cast<microseconds>(busy));
        ownTime += busy;
        idleSince = steady_clock::now();
        continue;
      }
      // An io_context that runs out of work stops itself, and further polls would return at once
      // without running anything; restart clears that state.
      loop.restart();
      // Virtual time moves only when something sleeps on the clock and no handler has run for 200
      // us of real time, which gives loopback replies a chance to arrive first. Each step resets
      // the wait, so a virtual pause of 1 s takes 100 steps and at least 20 ms of real time. That
      // waiting counts towards wall_ms but not own_ms.
      if (clock.sleeperCount() > 0 && steady_clock::now() - idleSince > 200us) {
        const auto start = steady_clock::now();
        clock.advance(10ms);
        // Time spent inside advance counts as the program's own, but not towards the longest
        // stall, which covers loop handlers only.
        ownTime += steady_clock::now() - start;
        idleSince = steady_clock::now();
      } else {
        std::this_thread::sleep_for(20us);
      }
    }
  }

  // Members are built in this order and destroyed in reverse, so each one must stand below
  // whatever it refers to: the loop and clock above the HTTP client, the fake Bluesky above the
  // client that takes its URL, the services above the stores.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "tarnel-bench-search";
  asio::io_context loop;
  tarnel::VirtualClock clock{loop};
  tarnel::HttpClient http{loop.get_executor(), clock};
  tarnel::testing::FakeBluesky bluesky;
  tarnel::testing::FakeOllama ollamaFake;
  tarnel::CryptoService crypto{loop.get_executor()};
  tarnel::StorageService storage{dir, crypto};
  tarnel::DebugService debug{clock};
  tarnel::XrpcClient xrpc{http, bluesky.url()};
  tarnel::BlueskyService blueskyService{xrpc, storage, debug};
  tarnel::AuthStore auth{blueskyService, xrpc};
  tarnel::OllamaService ollama{http, storage};
  tarnel::SettingsStore settings{storage, ollama};
  tarnel::BatchService batch{storage, clock};
  std::map<std::string, std::string> session;
  // Declared above the bridge, whose callback writes to both counters.
  std::size_t patchBytes = 0;
  std::size_t patches = 0;
  tarnel::Bridge bridge{loop.get_executor(), [this](const std::string& message) {
                          if (message.find("\"type\":\"patch\"") == std::string::npos) return;
                          patchBytes += message.size();
                          ++patches;
                        }};
  // The history and people callbacks finish at once, so filing the run and storing the authors add
  // no cost to the figures.
  tarnel::SearchStore search{tarnel::SearchStore::Services{
      .executor = loop.get_executor(),
      .clock = clock,
      .http = http,
      .bluesky = blueskyService,
      .auth = auth,
      .ollama = ollama,
      .settings = settings,
      .batch = batch,
      .sessionStorage = session,
      .addRunToHistory = [](std::string, std::string, Json) -> tarnel::Task<void> { co_return; },
      .upsertPeople = [](std::vector<Json>) -> tarnel::Task<void> { co_return; },
      .proxyUrl = "http://127.0.0.1:9",
      .blueskyAppUrl = "https://bsky.app"}};
  microseconds longestStall{0};
  steady_clock::duration ownTime{0};
};

// The road of one search: 100 posts, their authors in four requests, 100 ratings.
void BM_SearchRoad100Posts(benchmark::State& state) {
  // own, wall and pauses are summed and later divided by the iterations; stall keeps the worst
  // turn of all iterations, and bytesPerRating the value of the last one.
  double own = 0, stall = 0, wall = 0, pauses = 0, bytesPerRating = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Road road;
    road.search.set("query", "sun");
    road.search.set("contextText", "Sunspots and the solar cycle");
    // Setting up the Road has already gone through drive and added to these figures, so they are
    // cleared to leave only the search.
    road.ownTime = {};
    road.longestStall = {};
    road.patchBytes = road.patches = 0;
    const auto virtualStart = road.clock.elapsed();
    state.ResumeTiming();
    const auto start = steady_clock::now();
    road.drive(road.search.searchAndRate(100));
    wall += duration<double, std::milli>(steady_clock::now() - start).count();
    state.PauseTiming();
    if (road.search.state().scores.size() != kPosts)
      state.SkipWithError("not every post was rated");
    own += duration<double, std::milli>(road.ownTime).count();
    stall = std::max(stall, double(road.longestStall.count()));
    pauses += double((road.clock.elapsed() - virtualStart).count());
    // Counts every patch sent during the search, whatever caused it, spread over the posts: 50,000
    // bytes in all would show as 500.
    bytesPerRating = double(road.patchBytes) / kPosts;
    state.ResumeTiming();
  }
  const double n = double(state.iterations());
  state.counters["own_ms"] = own / n;
  state.counters["wall_ms"] = wall / n;
  state.counters["virtual_pauses_ms"] = pauses / n;
  state.counters["longest_stall_us"] = stall;
  state.counters["patch_bytes_per_rating"] = bytesPerRating;
}
BENCHMARK(BM_SearchRoad100Posts)->Unit(benchmark::kMillisecond)->Iterations(3);

// The fakes alone: the same requests straight through the HTTP client, one after another.
void BM_FakesAlone(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Road road;
    state.ResumeTiming();
    // The Road is passed as a parameter, not captured: a coroutine keeps its parameters in its own
    // frame, while captures stay in the lambda object. Calling the services directly leaves out
    // the search store, so the gap to the benchmark above shows what the store and its patches
    // add.
    road.drive([](Road& r) -> tarnel::Task<void> {
      co_await r.blueskyService.searchPosts("sun", 100);
      // Four calls, one for each profile reply the Road has scripted.
      for (int i = 0; i < 4; ++i) {
        std::vector<std::string> actors{"a.bsky.social"};  // named first, for GCC 12
        co_await r.blueskyService.getProfiles(std::move(actors));
      }
      for (int i = 0; i < kPosts; ++i)
        co_await r.ollama.scoreRelevance("A post", "Sunspots", "llama3", 60000ms, 2048);
    }(road));
  }
}
BENCHMARK(BM_FakesAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
