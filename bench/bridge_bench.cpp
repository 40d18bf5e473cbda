// The bridge's costs: a call's round trip through the core thread, and the patch for a
// one-field change in a large store.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/app/bridge.h"
#include "core/app/core.h"
#include "core/runtime/console.h"

namespace {

using tarnel::Json;

// A running Core with a page instance; counts the results that reach the host.
struct RunningCore {
  explicit RunningCore(const char* folder) {
    // The start-up sequence logs; keep the figures readable.
    tarnel::console::setSink([](tarnel::console::Level, const std::string& line) {
      if (line.rfind("Core loop", 0) == 0) fprintf(stderr, "%s\n", line.c_str());
    });
    config.dataDir = std::filesystem::temp_directory_path() / folder;
    core = std::make_unique<tarnel::Core>(config, [this](std::string message) {
      if (message.find("\"result\"") == std::string::npos) return;
      std::lock_guard lock(mutex);
      ++results;
      arrived.notify_one();
    });
    core->post(R"({"type":"hello","fingerprint":{},"online":true})");
  }
  ~RunningCore() {
    core.reset();
    tarnel::console::resetSink();
  }
  // Posts the call and waits for its result.
  void roundTrip(const std::string& call) {
    core->post(call);
    ++expected;
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return results >= expected; });
  }
  std::mutex mutex;
  std::condition_variable arrived;
  int results = 0;
  int expected = 0;
  tarnel::CoreConfig config;
  std::unique_ptr<tarnel::Core> core;
};

// `call` to `result` through a running Core, as a host sees it (no store involved: the
// answer is the bridge's own error for an unknown store, so this is the protocol's floor).
void BM_CallRoundTrip(benchmark::State& state) {
  RunningCore running("tarnel-bench-bridge");
  for (auto _ : state)
    running.roundTrip(R"({"type":"call","id":1,"store":"Nope","action":"x","args":[]})");
}
BENCHMARK(BM_CallRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same through a real store action with an argument: its check, its binding and the run
// (SettingsStore.modelForTask, which reads two fields and answers a text).
void BM_ActionRoundTrip(benchmark::State& state) {
  RunningCore running("tarnel-bench-bridge-action");
  for (auto _ : state)
    running.roundTrip(
        R"({"type":"call","id":1,"store":"SettingsStore","action":"modelForTask","args":["general"]})");
}
BENCHMARK(BM_ActionRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

struct ListState {
  Json people = Json::array();
  bool loading = false;
};

class ListStore : public tarnel::StoreOf<ListState> {
 public:
  using StoreOf::state_;

  ListStore() : StoreOf("PeopleStore") {
    field("people", &State::people);
    field("peopleLoading", &State::loading);
  }
};

// A bridge with one store of 10,000 people attached; remembers the size of the last message.
struct PeopleOnTheBridge {
  PeopleOnTheBridge() {
    for (int i = 0; i < 10000; ++i)
      store.state_.people.push_back({{"did", "did:plc:" + std::to_string(i)},
                                     {"handle", "person" + std::to_string(i) + ".bsky.social"},
                                     {"displayName", "Person " + std::to_string(i)},
                                     {"followersCount", i * 3},
                                     {"compatibilityScore", nullptr}});
    bridge.attach({&store});
  }
  asio::io_context loop;
  std::size_t bytes = 0;
  tarnel::Bridge bridge{loop.get_executor(), [this](const std::string& m) { bytes = m.size(); }};
  ListStore store;
};

// One changed field among 10,000 people: time to compute and send the patch, and its size.
void BM_PatchForOneFieldIn10000(benchmark::State& state) {
  PeopleOnTheBridge fixture;
  int round = 0;
  for (auto _ : state) {
    fixture.store.state_.people[5000]["followersCount"] = ++round;
    fixture.store.changed();
    fixture.bridge.flush();
  }
  state.counters["patch_bytes"] = double(fixture.bytes);
}
BENCHMARK(BM_PatchForOneFieldIn10000)->Unit(benchmark::kMillisecond);

// A flag beside 10,000 people, announced as that one field: the list is not rebuilt.
void BM_PatchForAFlagBeside10000(benchmark::State& state) {
  PeopleOnTheBridge fixture;
  for (auto _ : state) {
    fixture.store.state_.loading = !fixture.store.state_.loading;
    fixture.store.changed(&ListState::loading);
    fixture.bridge.flush();
  }
  state.counters["patch_bytes"] = double(fixture.bytes);
}
BENCHMARK(BM_PatchForAFlagBeside10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
