// Another program holding the database's write lock must not freeze the core loop: the
// storage thread waits for the lock while the loop keeps serving its timers and tasks.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <asio/post.hpp>
#include <chrono>

#include "core/runtime/clock.h"
#include "core/storage/storage_service.h"
#include "tests/core/storage/storage_fixture.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::rawQuery;

// A second connection to the database file inside `BEGIN EXCLUSIVE`, with a write of its own.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    exec("BEGIN EXCLUSIVE");
    exec(
        "INSERT INTO people (did, record) VALUES ('did:plc:other', '{\"did\":\"did:plc:other\"}')");
  }
  ~ExclusiveLock() { sqlite3_close(db_); }
  void release() { exec("COMMIT"); }

 private:
  void exec(const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
    sqlite3_free(message);
  }
  sqlite3* db_ = nullptr;
};

// The loop's own work while storage waits: a 1 ms timer in virtual time and a posted task.
// Each step moves virtual time by 1 ms; a step blocks only until the storage thread reports
// or 1 ms of real time passes, so the storage thread gets real time to wait in.
class BusyLoop {
 public:
  explicit BusyLoop(asio::io_context& loop) : loop_(loop), clock_(loop) {
    testing::start(loop, ticking());
    asio::post(loop, [this] { postedRan = true; });
  }
  ~BusyLoop() {
    stop_ = true;
    clock_.advance(1ms);
  }
  void step() {
    clock_.advance(1ms);
    ++steps;
    loop_.run_one_for(1ms);
  }
  void stepUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "storage never answered";
      step();
    }
  }

  int steps = 0;
  int ticks = 0;
  bool postedRan = false;

 private:
  Task<void> ticking() {
    while (!stop_) {
      co_await clock_.sleep(1ms);
      ++ticks;
    }
  }
  asio::io_context& loop_;
  VirtualClock clock_;
  bool stop_ = false;
};

TEST(StorageLockTest, LoopKeepsServingWhileAnotherConnectionHoldsTheWriteLock) {
  const Json written = {{"did", "did:plc:mine"}, {"handle", "mine.bsky.social"}};
  struct Case {
    std::string name;
    bool outlastBusyTimeout;  // hold until the waiting write gives up
  };
  for (const auto& c : std::vector<Case>{{"released while the write waits", false},
                                         {"held past the busy timeout", true}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    asio::io_context loop;
    CryptoService crypto(loop.get_executor());  // no key needed: no session is written
    StorageService storage(temp.path(), crypto);
    testing::run(loop, storage.initialize());
    ConsoleCapture console;
    BusyLoop busy(loop);

    ExclusiveLock lock(temp.path() / StorageService::DB_FILE);
    auto write = testing::start(loop, storage.savePerson(written));
    if (c.outlastBusyTimeout) {
      busy.stepUntil([&] { return write->done; });
      EXPECT_EQ(write->errorText(), "Failed to save person");
      EXPECT_TRUE(console.contains("Failed to save person: database is locked")) << console.all();
      // Seconds of waiting: the loop turned far more than a handful of times meanwhile.
      EXPECT_GT(busy.steps, 10);
    } else {
      // Long enough for the storage thread to reach the lock, far within its busy timeout.
      const auto until = std::chrono::steady_clock::now() + 200ms;
      while (std::chrono::steady_clock::now() < until) busy.step();
      EXPECT_FALSE(write->done);
    }
    // Every virtual millisecond of the wait fired the timer on time.
    EXPECT_EQ(busy.ticks, busy.steps);
    EXPECT_TRUE(busy.postedRan);

    lock.release();
    if (c.outlastBusyTimeout) {
      EXPECT_EQ(rawQuery(temp.path() / StorageService::DB_FILE,
                         "SELECT did FROM people WHERE did = 'did:plc:mine'"),
                std::vector<std::string>{});
      write = testing::start(loop, storage.savePerson(written));
    }
    busy.stepUntil([&] { return write->done; });
    EXPECT_EQ(write->errorText(), "");
    EXPECT_EQ(busy.ticks, busy.steps);

    auto people = testing::run(loop, storage.getAllPeople());
    EXPECT_EQ(people.records, Json::array({written, {{"did", "did:plc:other"}}}));
    EXPECT_TRUE(people.unreadableKeys.empty());
  }
}

}  // namespace
}  // namespace tarnel
