// The batch journal of a heavy year: start-up over it, and the open-batch lookup that Search
// and People make when they open. The journal is made by bench/make_journal.py; its folder
// is named by TARNEL_BENCH_JOURNAL and copied afresh for every start, since the first start
// compacts it.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/app/core.h"
#include "core/assistant/batch_service.h"
#include "core/runtime/clock.h"
#include "core/runtime/console.h"
#include "core/storage/crypto_service.h"
#include "core/storage/storage_service.h"

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> journalFolder() {
  const char* folder = std::getenv("TARNEL_BENCH_JOURNAL");
  if (!folder || !fs::exists(fs::path(folder) / tarnel::StorageService::DB_FILE))
    return std::nullopt;
  return fs::path(folder);
}

fs::path freshCopy(const std::optional<fs::path>& from) {
  const fs::path to = fs::temp_directory_path() / "tarnel-bench-journal-copy";
  fs::remove_all(to);
  if (from)
    fs::copy(*from, to, fs::copy_options::recursive);
  else
    fs::create_directories(to);
  fs::permissions(to, fs::perms::owner_all);
  return to;
}

// From `hello` to the console's "App initialized successfully", as the user waits for it.
// Arg 0: an empty folder; arg 1: the journal's folder. `db_mb` is the database file's size
// after the start, `compact_s` the time the compaction that follows the start-up then takes.
void BM_StartUp(benchmark::State& state) {
  std::optional<fs::path> source;
  if (state.range(0) == 1) {
    source = journalFolder();
    if (!source) {
      state.SkipWithError("TARNEL_BENCH_JOURNAL names no journal folder");
      return;
    }
  }
  std::mutex mutex;
  std::condition_variable started;
  bool done = false, compacted = false;
  tarnel::console::setSink([&](tarnel::console::Level, const std::string& line) {
    std::lock_guard lock(mutex);
    if (line.rfind("Compacted the batch journal:", 0) == 0)
      compacted = true;
    else if (line.rfind("App initialized successfully", 0) == 0 ||
             line.rfind("Failed to initialize app:", 0) == 0)
      done = true;
    else
      return;
    started.notify_one();
  });
  double size = 0, closed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tarnel::CoreConfig config;
    config.dataDir = freshCopy(source);
    config.blueskyUrl = "http://127.0.0.1:9";  // nothing is asked of it without a session
    done = compacted = false;
    state.ResumeTiming();
    auto core = std::make_unique<tarnel::Core>(config, [](std::string) {});
    core->post(R"({"type":"hello","fingerprint":{},"online":true})");
    {
      std::unique_lock lock(mutex);
      started.wait(lock, [&] { return done; });
    }
    state.PauseTiming();
    // The compaction that follows the start-up, over the journal.
    const auto initialized = std::chrono::steady_clock::now();
    if (source) {
      std::unique_lock lock(mutex);
      started.wait(lock, [&] { return compacted; });
    }
    closed = std::chrono::duration<double>(std::chrono::steady_clock::now() - initialized).count();
    core.reset();
    size = static_cast<double>(fs::file_size(config.dataDir / tarnel::StorageService::DB_FILE));
    state.ResumeTiming();
  }
  state.counters["db_mb"] = size / 1e6;
  state.counters["compact_s"] = closed;
  tarnel::console::resetSink();
  fs::remove_all(fs::temp_directory_path() / "tarnel-bench-journal-copy");
}
BENCHMARK(BM_StartUp)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// SearchStore's and PeopleStore's lookup of the batch they offer, over the journal as made
// (arg 0) and after the start-up's compaction (arg 1).
void BM_OpenBatchLookup(benchmark::State& state) {
  const auto source = journalFolder();
  if (!source) {
    state.SkipWithError("TARNEL_BENCH_JOURNAL names no journal folder");
    return;
  }
  const fs::path folder = freshCopy(source);
  asio::io_context loop;
  tarnel::VirtualClock clock{loop, std::chrono::system_clock::now()};
  tarnel::CryptoService crypto{loop.get_executor()};
  tarnel::StorageService storage{folder, crypto};
  tarnel::BatchService journal{storage, clock};
  auto await = [&](auto task) {
    asio::co_spawn(loop, std::move(task), [](std::exception_ptr e, auto...) {
      if (e) std::rethrow_exception(e);
    });
    loop.restart();
    loop.run();
  };
  await(storage.initialize());
  if (state.range(0) == 1) await(journal.compact());
  std::size_t found = 0;
  for (auto _ : state) {
    std::optional<tarnel::Json> open;
    asio::co_spawn(loop, journal.getOpenBatch("scorePosts", ""),
                   [&](std::exception_ptr, std::optional<tarnel::Json> got) { open = got; });
    loop.restart();
    loop.run();
    found = open ? 1 : 0;
  }
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_OpenBatchLookup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
