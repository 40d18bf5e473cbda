// The bridge's costs: a call's round trip through the core thread, and the patch for a
// one-field change in a large store.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "core/app/bridge.h"
#include "core/app/core.h"
#include "core/runtime/console.h"

namespace {

using tarnel::Json;

// `call` to `result` through a running Core, as a host sees it (no store involved: the
// answer is the bridge's own error for an unknown store, so this is the protocol's floor).
void BM_CallRoundTrip(benchmark::State& state) {
  // The start-up sequence logs; keep the figures readable.
  tarnel::console::setSink([](tarnel::console::Level, const std::string& line) {
    if (line.rfind("Core loop", 0) == 0) fprintf(stderr, "%s\n", line.c_str());
  });
  std::mutex mutex;
  std::condition_variable arrived;
  int results = 0;
  tarnel::CoreConfig config;
  config.dataDir = std::filesystem::temp_directory_path() / "tarnel-bench-bridge";
  tarnel::Core core(config, [&](std::string message) {
    if (message.find("\"result\"") == std::string::npos) return;
    std::lock_guard lock(mutex);
    ++results;
    arrived.notify_one();
  });
  core.post(R"({"type":"hello","fingerprint":{},"online":true})");
  int expected = 0;
  for (auto _ : state) {
    core.post(R"({"type":"call","id":1,"store":"Nope","action":"x","args":[]})");
    ++expected;
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return results >= expected; });
  }
  tarnel::console::resetSink();
}
BENCHMARK(BM_CallRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

class ListStore : public tarnel::Store {
 public:
  ListStore() : Store("PeopleStore") {}
  Json state() const override { return {{"people", people}, {"peopleLoading", loading}}; }
  Json field(const std::string& name) const override {
    return name == "peopleLoading" ? Json(loading) : state()[name];
  }
  Json people = Json::array();
  bool loading = false;
};

// A bridge with one store of 10,000 people attached; remembers the size of the last message.
struct PeopleOnTheBridge {
  PeopleOnTheBridge() {
    for (int i = 0; i < 10000; ++i)
      store.people.push_back({{"did", "did:plc:" + std::to_string(i)},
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
    fixture.store.people[5000]["followersCount"] = ++round;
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
    fixture.store.loading = !fixture.store.loading;
    fixture.store.changed("peopleLoading");
    fixture.bridge.flush();
  }
  state.counters["patch_bytes"] = double(fixture.bytes);
}
BENCHMARK(BM_PatchForAFlagBeside10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
