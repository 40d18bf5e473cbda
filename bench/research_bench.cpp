// The research stores at a heavy user's sizes: loading 10,000 people, filing a run into a
// group of 1,000, the patch the page receives when one person among 10,000 is rated, and
// exporting 10,000 people while the loop goes on.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <filesystem>

#include "core/app/bridge.h"
#include "core/assistant/batch_service.h"
#include "core/assistant/ollama_service.h"
#include "core/research/history_store.h"
#include "core/research/people_store.h"
#include "core/research/settings_store.h"
#include "core/runtime/clock.h"
#include "core/runtime/console.h"
#include "core/runtime/http_client.h"
#include "core/storage/crypto_service.h"
#include "core/storage/storage_service.h"
#include "tests/fakes/fake_ollama.h"

namespace {

using tarnel::Json;
using Clock = std::chrono::steady_clock;

template <class T>
T runTask(asio::io_context& loop, tarnel::Task<T> task) {
  std::optional<T> value;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) value = std::move(v);
    done = true;
  });
  while (!done) {
    if (loop.stopped()) loop.restart();
    loop.run_one_for(std::chrono::milliseconds(1));
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

void runTask(asio::io_context& loop, tarnel::Task<void> task) {
  runTask(loop, [](tarnel::Task<void> inner) -> tarnel::Task<bool> {
    co_await std::move(inner);
    co_return true;
  }(std::move(task)));
}

Json person(int i) {
  return {
      {"did", "did:plc:" + std::to_string(100000 + i)},
      {"handle", "person" + std::to_string(i) + ".bsky.social"},
      {"displayName", "Person " + std::to_string(i)},
      {"avatar", "https://cdn.bsky.app/img/avatar/plain/did:plc:" + std::to_string(i) + "/a@jpeg"},
      {"description", "Writes about compilers, type systems and the occasional bicycle."},
      {"followersCount", i * 7 % 5000},
      {"followsCount", i % 300},
      {"postsCount", i * 13 % 9000},
      {"firstSeenAt", "2026-01-01T10:00:00.000Z"},
      {"lastUpdatedAt", "2026-01-01T10:00:00.000Z"}};
}

Json searchRun(int i) {
  Json dids = Json::array();
  for (int d = 0; d < 20; ++d)
    dids.push_back("did:plc:" + std::to_string(100000 + (i * 20 + d) % 5000));
  return {{"runId", "run_" + std::to_string(1760000000000 + i)},
          {"date", "2026-01-01T10:00:00.000Z"},
          {"limit", 25},
          {"totalPosts", 25},
          {"relevantCount", 10},
          {"spamCount", 3},
          {"totalRelevanceScore", 1400},
          {"postsScoredForRelevance", 25},
          {"totalLikes", 130},
          {"totalReposts", 12},
          {"totalReplies", 40},
          {"authorDids", dids},
          {"firstPostDate", "2026-01-01T08:00:00.000Z"},
          {"lastPostDate", "2026-01-01T09:59:00.000Z"}};
}

// Services over a fresh data folder, in real time, with the fake Ollama server.
struct Research {
  Research() {
    tarnel::console::setSink([](tarnel::console::Level, const std::string&) {});
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    runTask(loop, storage.initialize());
  }
  ~Research() {
    tarnel::console::resetSink();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  void connectOllama() {
    runTask(loop,
            storage.saveSettings(Json{{"ollamaHost", "127.0.0.1"}, {"ollamaPort", fake.port()}}));
    runTask(loop, ollama.loadSettings());
    runTask(loop, ollama.testConnection());
    settings.set("authorBio", "I write about compilers");
  }

  asio::io_context loop;
  tarnel::RealClock clock;
  tarnel::HttpClient http{loop.get_executor(), clock};
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "tarnel-bench-research";
  tarnel::CryptoService crypto{loop.get_executor()};
  tarnel::StorageService storage{dir, crypto};
  tarnel::testing::FakeOllama fake;
  tarnel::OllamaService ollama{http, storage};
  tarnel::SettingsStore settings{storage, ollama};
  std::map<std::string, std::string> session;
  tarnel::ConfirmFunction yes = [](std::string) -> tarnel::Task<bool> { co_return true; };
  tarnel::BatchService batch{storage, clock};
  tarnel::PeopleStore people{storage, ollama, settings, batch, clock, yes, ""};
  tarnel::HistoryStore history{storage, clock, yes, session};
};

void BM_LoadPeople(benchmark::State& state) {
  Research research;
  std::vector<Json> stored;
  for (int i = 0; i < state.range(0); ++i) stored.push_back(person(i));
  runTask(research.loop, research.storage.savePeople(stored));
  for (auto _ : state) runTask(research.loop, research.people.loadPeople());
  state.counters["people"] = static_cast<double>(research.people.trackedPeople().size());
}
BENCHMARK(BM_LoadPeople)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AddRunToGroup(benchmark::State& state) {
  Research research;
  Json group{{"id", "rust"},
             {"keywords", "Rust"},
             {"postSummary", ""},
             {"runs", Json::array()},
             {"firstRan", "2026-01-01T10:00:00.000Z"},
             {"lastUpdated", "2026-01-01T10:00:00.000Z"}};
  for (int i = 0; i < state.range(0); ++i) group["runs"].push_back(searchRun(i));
  runTask(research.loop, research.storage.saveHistoryGroup(group));
  runTask(research.loop, research.history.loadHistory());
  int i = state.range(0);
  for (auto _ : state) {
    const Json filed = searchRun(i++);
    runTask(research.loop, research.history.addRunToHistory("Rust", "", filed));
    state.PauseTiming();  // back to the measured size
    runTask(research.loop, research.history.deleteRun("rust", filed["runId"]));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AddRunToGroup)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One rating among 10,000 people: from the store announcing the rated list to the patch
// leaving the bridge (rebuild of the list, difference, message text); and the patch's size.
void BM_PatchForOneRatedPerson(benchmark::State& state) {
  Research research;
  research.connectOllama();
  std::vector<Json> stored;
  for (int i = 0; i < state.range(0); ++i) stored.push_back(person(i));
  runTask(research.loop, research.storage.savePeople(stored));
  runTask(research.loop, research.people.loadPeople());

  std::size_t bytes = 0;
  Clock::time_point announced, sent;
  tarnel::Bridge bridge{research.loop.get_executor(), [&](const std::string& message) {
                          if (message.find("\"PeopleStore\"") == std::string::npos) return;
                          bytes = message.size();
                          sent = Clock::now();
                        }};
  bridge.attach({&research.people});
  auto toBridge = research.people.onChange;
  research.people.onChange = [&](tarnel::Store& store, const std::string* field) {
    if (field && *field == "peopleWindow") announced = Clock::now();
    toBridge(store, field);
  };
  // The People view shows the top of the list: each rated person enters its window.
  research.people.showPeople("", 0, 72);
  int next = state.range(0) - 1;  // the unrated end of the list
  for (auto _ : state) {
    const std::string did = "did:plc:" + std::to_string(100000 + next--);
    runTask(research.loop, research.people.scoreCompatibility(did, "m"));
    state.SetIterationTime(std::chrono::duration<double>(sent - announced).count());
  }
  state.counters["patch_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PatchForOneRatedPerson)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(50);

// Exporting 10,000 people as the page does it: the export call, then readExport for each part,
// through the bridge. Measured: the longest single turn of the core loop meanwhile (what a
// patch, a timer or an HTTP completion could have had to wait for), the largest message the
// bridge sent, and the parts. For comparison, `one_go_ms` is building the same file at once.
void BM_ExportPeopleLoopStall(benchmark::State& state) {
  using std::chrono::duration;
  Research research;
  std::vector<Json> stored;
  for (int i = 0; i < state.range(0); ++i) stored.push_back(person(i));
  runTask(research.loop, research.storage.savePeople(stored));
  runTask(research.loop, research.people.loadPeople());

  // The page's side (reading the answer) is kept out of the loop's turns.
  std::size_t largest = 0;
  std::optional<std::string> received;
  std::optional<Json> answer;
  tarnel::Bridge bridge{research.loop.get_executor(), [&](const std::string& message) {
                          largest = std::max(largest, message.size());
                          if (message.starts_with(R"({"id")") ||
                              message.find(R"("type":"result")") != std::string::npos)
                            received = message;
                        }};
  bridge.attach({&research.people});
  // The page's first snapshot (10,000 people) is not part of the export.
  research.loop.restart();
  research.loop.poll();
  largest = 0;
  int id = 0;
  const auto call = [&](const char* action, Json args) {
    answer.reset();
    received.reset();
    bridge.receive(Json{
        {"type", "call"},
        {"id", ++id},
        {"store", "PeopleStore"},
        {"action", action},
        {"args", args}}.dump());
  };
  // A turn's own work is its thread's CPU time: on a loaded machine the wall time of any turn
  // also holds the time the thread was not scheduled, which no program can prevent.
  const auto cpuNow = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
  };
  double longest = 0, longestWall = 0;
  std::size_t parts = 0;
  for (auto _ : state) {
    call("exportPeople", Json::array({"csv"}));
    parts = 0;
    for (bool last = false; !last;) {
      while (!answer) {
        if (received) {
          Json parsed = Json::parse(*received);
          received.reset();
          if (parsed["type"] == "result") answer = std::move(parsed);
          continue;
        }
        if (research.loop.stopped()) research.loop.restart();
        const auto began = Clock::now();
        const double cpuBegan = cpuNow();
        if (research.loop.run_one_for(std::chrono::milliseconds(1)) > 0) {
          longest = std::max(longest, cpuNow() - cpuBegan);
          longestWall =
              std::max(longestWall, duration<double, std::milli>(Clock::now() - began).count());
        }
      }
      if (!(*answer)["ok"].get<bool>()) throw std::runtime_error((*answer)["error"].dump());
      ++parts;
      last = (*answer)["value"]["last"].get<bool>();
      if (!last) call("readExport", Json::array({(*answer)["value"]["id"]}));
    }
  }
  const auto began = Clock::now();
  benchmark::DoNotOptimize(tarnel::exportPeopleFile(tarnel::ExportFormat::Csv,
                                                    research.people.trackedPeople(), "",
                                                    std::chrono::system_clock::now()));
  state.counters["one_go_ms"] = duration<double, std::milli>(Clock::now() - began).count();
  state.counters["longest_stall_ms"] = longest;
  state.counters["longest_wall_ms"] = longestWall;
  state.counters["largest_message_bytes"] = static_cast<double>(largest);
  state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(BM_ExportPeopleLoopStall)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
