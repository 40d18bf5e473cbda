// Local data at the sizes a heavy user reaches: reading every tracked person, rewriting a big
// history group, and finding the paused batch in a long journal.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <optional>

#include "core/assistant/batch_service.h"
#include "core/runtime/clock.h"
#include "core/storage/crypto_service.h"
#include "core/storage/storage_service.h"

namespace {

using tarnel::Json;

// Runs one storage operation to its end on the caller's loop, as the core does.
template <class T>
T await(asio::io_context& loop, tarnel::Task<T> task) {
  // Both locals are captured by reference, which holds because the handler runs inside loop.run()
  // below, before this function returns.
  std::optional<T> value;
  std::exception_ptr error;
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T result) {
    error = e;
    if (!e) value = std::move(result);
  });
  // A loop that ran out of work stays stopped, and run() would then return at once. Restarting it
  // lets the same loop serve one await after another.
  loop.restart();
  loop.run();
  if (error) std::rethrow_exception(error);
  // Without an error the handler has filled value. This relies on the task having finished by the
  // time run() came back.
  return std::move(*value);
}

// The same steps for tasks that return nothing: only the error has to be carried out of the
// handler.
void await(asio::io_context& loop, tarnel::Task<void> task) {
  std::exception_ptr error;
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) { error = e; });
  loop.restart();
  loop.run();
  if (error) std::rethrow_exception(error);
}

// A fresh temporary directory, deleted with its contents at the end of the scope. The benchmarks
// declare it first, so it is destroyed last, after the storage service working inside it.
struct Folder {
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnel-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters, so it needs the string's own
    // writable buffer.
    path = mkdtemp(pattern.data());
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// Adding 100000000 keeps the number nine digits wide for n from 0 to 899,999,999, so every key has
// the same length: 42 gives "did:plc:100000042abcdefghijklmn".
std::string did(int n) { return "did:plc:" + std::to_string(100000000 + n) + "abcdefghijklmn"; }

// Fills the database in one transaction: a committed write per record would make the set-up
// take minutes. The rows are what the service itself stores.
void bulkInsert(const std::filesystem::path& folder, const char* sql,
                const std::vector<std::pair<std::string, std::string>>& rows) {
  sqlite3* db = nullptr;
  sqlite3_open((folder / tarnel::StorageService::DB_FILE).c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &insert, nullptr);
  // The statement is stepped once per row, with the pair bound to its first and second
  // placeholders. A statement without placeholders, such as the DROP TABLE further down, therefore
  // still needs one row to run at all, whatever that row holds.
  for (const auto& [key, record] : rows) {
    sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, record.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    // A stepped statement has to be reset before it can take new bindings and run again.
    sqlite3_reset(insert);
  }
  // Finalized before the close, because sqlite3_close refuses to close a connection that still has
  // open statements.
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// The record depends on n alone, so equal numbers give equal people. For n = 250 it has 750
// followers, 250 follows, 250 posts and a score of 48 (250 % 101).
Json person(int n) {
  return {{"did", did(n)},
          {"handle", "user" + std::to_string(n) + ".bsky.social"},
          {"displayName", "User Number " + std::to_string(n)},
          {"avatar", "https://cdn.bsky.app/img/avatar/plain/" + did(n) + "/bafkreiabc@jpeg"},
          {"description", std::string(160, 'd')},
          {"followersCount", n * 3},
          {"followsCount", n % 500},
          {"postsCount", n % 2000},
          {"firstSeen", "2026-01-02T03:04:05.678Z"},
          {"lastSeen", "2026-06-07T08:09:10.111Z"},
          {"compatibilityScore", n % 101}};
}

Json searchRun(int n) {
  Json authors = Json::array();
  // Each run gets its own block of 25 authors: run 0 lists people 0 to 24, run 2 lists 50 to 74.
  // No author is shared between runs.
  for (int i = 0; i < 25; ++i) authors.push_back(did(n * 25 + i));
  return {{"runId", "run_" + std::to_string(1760000000000LL + n)},
          {"date", "2026-06-07T08:09:10.111Z"},
          {"limit", 25},
          {"totalPosts", 25},
          {"relevantCount", 10},
          {"spamCount", 3},
          {"totalRelevanceScore", 1234},
          {"postsScoredForRelevance", 25},
          {"totalLikes", 400},
          {"totalReposts", 50},
          {"totalReplies", 70},
          {"authorDids", authors},
          {"firstPostDate", "2026-06-01T00:00:00.000Z"},
          {"lastPostDate", "2026-06-07T00:00:00.000Z"}};
}

void BM_GetAllPeople(benchmark::State& state) {
  Folder folder;
  asio::io_context loop;
  tarnel::CryptoService crypto(loop.get_executor());
  tarnel::StorageService storage(folder.path, crypto);
  // Has to come before bulkInsert, which fills the people table but does not create it.
  await(loop, storage.initialize());
  const int count = static_cast<int>(state.range(0));
  std::vector<std::pair<std::string, std::string>> rows;
  for (int n = 0; n < count; ++n) rows.emplace_back(did(n), person(n).dump());
  bulkInsert(folder.path, "INSERT INTO people (did, record) VALUES (?, ?)", rows);
  for (auto _ : state) {
    Json people = await(loop, storage.getAllPeople()).records;
    // A read that lost rows could pass for a fast one, so a wrong count is reported as an error.
    if (people.size() != static_cast<std::size_t>(count)) state.SkipWithError("lost people");
    benchmark::DoNotOptimize(people);
  }
  // The total over all iterations, from which the library works out people per second.
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_GetAllPeople)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SaveHistoryGroup(benchmark::State& state) {
  Folder folder;
  asio::io_context loop;
  tarnel::CryptoService crypto(loop.get_executor());
  tarnel::StorageService storage(folder.path, crypto);
  await(loop, storage.initialize());
  Json runs = Json::array();
  // With the registered argument of 1000 the group holds 1,000 runs and 25,000 author entries.
  for (int n = 0; n < state.range(0); ++n) runs.push_back(searchRun(n));
  Json group = {{"id", "climate policy"},
                {"keywords", "Climate Policy"},
                {"postSummary", std::string(2000, 's')},
                {"runs", runs},
                {"firstRan", "2026-01-02T03:04:05.678Z"},
                {"lastUpdated", "2026-06-07T08:09:10.111Z"}};
  // Every iteration saves the same group under the same id, so the amount of data per write stays
  // constant.
  for (auto _ : state) await(loop, storage.saveHistoryGroup(group));
  // The size is that of the group as JSON text, and it is taken after the loop, so this dump is
  // not timed.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(group.dump().size()));
}
BENCHMARK(BM_SaveHistoryGroup)->Arg(1000)->Unit(benchmark::kMillisecond);

// A 1 ms timer on the core loop that notes the longest gap between its firings: how long the
// loop ever stalls while it runs beside other work.
class LoopGapProbe {
 public:
  explicit LoopGapProbe(asio::io_context& loop) : timer_(loop) {}
  void start() {
    running_ = true;
    // Starting from now keeps the pause between two benchmark iterations out of the gaps. The
    // longest gap and the firing count are not reset and run on across iterations.
    last_ = std::chrono::steady_clock::now();
    arm();
  }
  void stop() {
    // The flag is needed besides the cancel: a firing already queued can't be recalled and arrives
    // without an error. It would arm the timer again, and loop.run() would never return.
    running_ = false;
    timer_.cancel();
  }
  void report(benchmark::State& state) const {
    state.counters["max_loop_gap_ms"] =
        std::chrono::duration<double, std::milli>(longestGap_).count();
    // Averaged over the iterations, while the gap above is the maximum of them all.
    state.counters["timer_firings"] =
        benchmark::Counter(static_cast<double>(firings_), benchmark::Counter::kAvgIterations);
  }

 private:
  void arm() {
    timer_.expires_after(std::chrono::milliseconds(1));
    timer_.async_wait([this](std::error_code error) {
      // A cancelled wait records nothing, so the stretch between the last firing and stop() is not
      // measured.
      if (error) return;
      const auto now = std::chrono::steady_clock::now();
      // The gap includes the timer's own 1 ms, so even an idle loop reads at least about 1. A
      // handler that blocks the loop for 8 ms right after a firing shows up as about 8.
      longestGap_ = std::max(longestGap_, now - last_);
      last_ = now;
      ++firings_;
      if (running_) arm();
    });
  }
  asio::steady_timer timer_;
  bool running_ = false;
  std::chrono::steady_clock::time_point last_;
  std::chrono::steady_clock::duration longestGap_{};
  std::int64_t firings_ = 0;
};

// Single-person writes one after another from the core loop, each committed on its own, with
// the probe running beside them.
void BM_SavePersonOneByOne(benchmark::State& state) {
  Folder folder;
  asio::io_context loop;
  tarnel::CryptoService crypto(loop.get_executor());
  tarnel::StorageService storage(folder.path, crypto);
  await(loop, storage.initialize());
  const int count = static_cast<int>(state.range(0));
  // Runs on across iterations, so each write is for a new person: with a count of 100 the second
  // iteration saves 100 to 199.
  int written = 0;
  LoopGapProbe probe(loop);
  for (auto _ : state) {
    probe.start();
    // The coroutine reaches its captures through the lambda object, so the lambda is kept in a
    // local that outlives the await.
    auto writes = [&]() -> tarnel::Task<void> {
      for (int i = 0; i < count; ++i) co_await storage.savePerson(person(written++));
      // The probe re-arms itself for as long as it runs. Unless it is stopped here, the loop would
      // never run out of work and the await would not return.
      probe.stop();
    };
    await(loop, writes());
  }
  probe.report(state);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_SavePersonOneByOne)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The probe alone on an idle loop for the given milliseconds: the machine's own timer jitter,
// to read the gaps above against.
void BM_LoopGapAlone(benchmark::State& state) {
  asio::io_context loop;
  LoopGapProbe probe(loop);
  asio::steady_timer end(loop);
  for (auto _ : state) {
    probe.start();
    end.expires_after(std::chrono::milliseconds(state.range(0)));
    // Once this timer has stopped the probe, nothing is left to wait for and loop.run() returns.
    end.async_wait([&](std::error_code) { probe.stop(); });
    loop.restart();
    loop.run();
  }
  probe.report(state);
}
BENCHMARK(BM_LoopGapAlone)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 batches of 100 events each; every tenth batch is left paused.
void BM_GetPausedBatch(benchmark::State& state) {
  Folder folder;
  asio::io_context loop;
  tarnel::VirtualClock clock(loop);
  tarnel::CryptoService crypto(loop.get_executor());
  // Held in an optional so that it can be destroyed halfway through: this first service only sets
  // up the database file.
  std::optional<tarnel::StorageService> made(std::in_place, folder.path, crypto);
  await(loop, made->initialize());
  made.reset();
  const int events = static_cast<int>(state.range(0));
  const int perBatch = 100;
  std::vector<std::pair<std::string, std::string>> rows;
  // Goes up by one for each event, so no two events share a timestamp.
  std::int64_t timestamp = 1760000000000;
  auto add = [&](const std::string& id, const std::string& type, Json payload) {
    Json event = {
        {"batchId", id}, {"type", type}, {"payload", payload}, {"timestamp", timestamp++}};
    // The start event carries the operation type twice, in the payload and at the top level.
    if (type == "BATCH_STARTED") event["operationType"] = payload["operationType"];
    rows.emplace_back(id, event.dump());
  };
  Json items = Json::array();
  // Two places are left for the start and the end event: 98 items make a batch of 100.
  for (int i = 0; i < perBatch - 2; ++i) items.push_back("at://post/" + std::to_string(i));
  // Whole batches only, so the count rounds up: 100,000 events give 1,000 batches, of which 0, 10,
  // 20 and so on to 990 are paused, 100 in all.
  for (int b = 0; b * perBatch < events; ++b) {
    std::string id = "batch-" + std::to_string(b);
    add(id, "BATCH_STARTED",
        {{"operationType", "scorePosts"},
         {"totalItems", items.size()},
         {"itemIds", items},
         {"model", "llama3.2"},
         {"topicSummary", "topic"}});
    for (const auto& item : items)
      add(id, "ITEM_PROCESSED",
          {{"itemId", item}, {"success", true}, {"data", {{"relevance", 70}}}});
    add(id, b % 10 == 0 ? "BATCH_PAUSED" : "BATCH_COMPLETED",
        b % 10 == 0 ? Json{{"reason", "backgroundApp"}} : Json::object());
  }
  bulkInsert(folder.path, "INSERT INTO batchEvents (batchId, record) VALUES (?, ?)", rows);
  // Rows written behind the service's back: it indexes them when it opens the file again.
  bulkInsert(folder.path, "DROP TABLE batchIndex", {{"", ""}});
  tarnel::StorageService storage(folder.path, crypto);
  // Done before the timed loop, so the time to index the journal is not part of the result.
  await(loop, storage.initialize());
  tarnel::BatchService batches(storage, clock);
  for (auto _ : state) {
    auto paused = await(loop, batches.getPausedBatch());
    // Batch 0 is paused whenever there are events, so an empty answer means the lookup went wrong.
    if (!paused) state.SkipWithError("no paused batch");
    benchmark::DoNotOptimize(paused);
  }
  state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_GetPausedBatch)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
