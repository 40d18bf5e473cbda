// The user's data must survive a killed process and a folder that refuses writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <thread>

#include "core/storage/storage_service.h"
#include "tests/core/storage/storage_fixture.h"

namespace tarnel {
namespace {

// Record n carries a body derived from n, so a torn or mixed record cannot pass as whole.
std::string bodyOf(int n, int version) {
  std::string body;
  for (int i = 0; i < 40 + n % 300; ++i)
    body += static_cast<char>('a' + (n * 7 + version + i) % 26);
  return body;
}

Json personRecord(int n) {
  return {{"did", "did:plc:" + std::to_string(n)}, {"n", n}, {"body", bodyOf(n, 0)}};
}

// History group n % 5 rewritten whole with version n: each write replaces the previous one.
Json groupRecord(int n) {
  Json runs = Json::array();
  for (int i = 0; i <= n % 17; ++i) runs.push_back({{"run", i}, {"body", bodyOf(n, i)}});
  return {{"id", "group-" + std::to_string(n % 5)}, {"version", n}, {"runs", runs}};
}

bool groupIsWhole(const Json& group) {
  int n = group["version"];
  return group == groupRecord(n);
}

// Writes records one after another, reporting each committed index on the pipe.
[[noreturn]] void writeForever(const std::filesystem::path& dir, int first, int reportFd,
                               CryptoService& crypto) {
  asio::io_context loop;
  StorageService storage(dir, crypto);
  for (int n = first;; ++n) {
    testing::run(loop, storage.savePerson(personRecord(n)));
    testing::run(loop, storage.saveHistoryGroup(groupRecord(n)));
    testing::run(loop, storage.addBatchEvent(
                           {{"batchId", "b"}, {"n", n}, {"payload", {{"body", bodyOf(n, 1)}}}}));
    if (write(reportFd, &n, sizeof n) != sizeof n) _exit(3);
  }
}

TEST(StorageReliabilityTest, KilledWriterLeavesEveryCommittedRecordWhole) {
  testing::TempDir temp;
  asio::io_context loop;
  CryptoService crypto(loop.get_executor());  // no key needed: no session is written
  std::mt19937 random(20261215);
  int nextFirst = 0;
  std::set<int> reported;
  for (int round = 0; round < 25; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      writeForever(temp.path(), nextFirst, fds[1], crypto);
    }
    close(fds[1]);
    // Let a few writes through, then kill at a random moment of a later one.
    int n;
    for (int wanted = 1 + random() % 3; wanted > 0; --wanted)
      if (read(fds[0], &n, sizeof n) == sizeof n) reported.insert(n);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own";
    while (read(fds[0], &n, sizeof n) == sizeof n) reported.insert(n);
    close(fds[0]);

    StorageService storage(temp.path(), crypto);
    Json people = testing::run(loop, storage.getAllPeople()).records;
    std::set<int> seen;
    for (const auto& person : people) {
      int index = person["n"];
      ASSERT_EQ(person, personRecord(index));
      seen.insert(index);
    }
    for (int i : reported) ASSERT_TRUE(seen.count(i)) << "lost person " << i;
    for (const auto& group : testing::run(loop, storage.getAllHistory()).records)
      ASSERT_TRUE(groupIsWhole(group));
    std::set<int> events;
    for (const auto& event : testing::run(loop, storage.getAllBatchEvents()).records) {
      int index = event["n"];
      ASSERT_EQ(event["payload"]["body"], bodyOf(index, 1));
      events.insert(index);
    }
    for (int i : reported) ASSERT_TRUE(events.count(i)) << "lost event " << i;
    // Later rounds continue after whatever the killed writer may have committed unreported.
    nextFirst = seen.empty() ? 0 : *seen.rbegin() + 1;
  }
  EXPECT_GE(reported.size(), 25u);
}

// The JSON that `work` gives when run in a child process, or null when the child fails. For
// limits a test must not put on itself: another user, a file-size limit.
Json outcomeInChild(const std::function<Json()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return Json();
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string text = work().dump();
    if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Json();
  return Json::parse(text, nullptr, false);
}

// What a service sees in a folder where nothing may be written, from a child process that
// has given up any right to write there (root ignores file modes, so it becomes nobody).
Json readOnlyOutcome(const std::filesystem::path& dir, CryptoService& crypto) {
  return outcomeInChild([&]() -> Json {
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return {{"skip", true}};
    using testing::errorOf;
    asio::io_context loop;
    StorageService storage(dir, crypto);
    Json outcome = {
        {"savePerson", errorOf([&] {
           testing::run(loop, storage.savePerson({{"did", "did:plc:1"}, {"v", 2}}));
         })},
        {"saveHistoryGroup", errorOf([&] {
           testing::run(loop, storage.saveHistoryGroup({{"id", "g"}, {"v", 2}}));
         })},
        {"addBatchEvent", errorOf([&] {
           testing::run(loop, storage.addBatchEvent({{"batchId", "b"}}));
         })},
        {"saveSettings", errorOf([&] {
           testing::run(loop, storage.saveSettings({{"v", 2}}));
         })},
        {"saveSession", errorOf([&] {
           testing::run(loop, storage.saveSession({{"did", "other"}}));
         })},
        {"people", testing::run(loop, storage.getAllPeople()).records},
        {"theme", testing::run(loop, storage.getTheme())},
        {"settings", testing::run(loop, storage.getSettings()).value_or(Json())},
        {"session", testing::run(loop, storage.getSession()).value_or(Json())},
    };
    testing::run(loop, storage.deletePerson("did:plc:1"));
    testing::run(loop, storage.clearAllHistory());
    testing::run(loop, storage.clearSession());
    return outcome;
  });
}

TEST(StorageReliabilityTest, ReadOnlyFolderFailsWritesAndLosesNothing) {
  testing::TempDir temp;
  asio::io_context loop;
  auto crypto = testing::initializedCrypto(loop);
  auto dir = temp.path() / "data";
  Json person = {{"did", "did:plc:1"}, {"v", 1}};
  Json session = {{"did", "did:plc:me"}};
  {
    StorageService storage(dir, *crypto);
    testing::run(loop, storage.savePerson(person));
    testing::run(loop, storage.saveHistoryGroup({{"id", "g"}, {"v", 1}}));
    testing::run(loop, storage.saveSettings({{"v", 1}}));
    testing::run(loop, storage.setTheme("dark"));
    testing::run(loop, storage.saveSession(session));
  }
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator(dir))
    fs::permissions(entry.path(),
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(temp.path(), fs::perms::others_exec | fs::perms::others_read,
                  fs::perm_options::add);

  Json outcome = readOnlyOutcome(dir, *crypto);
  ASSERT_TRUE(outcome.is_object()) << "the child reported nothing";
  if (outcome.contains("skip")) GTEST_SKIP() << "cannot give up root to test file modes";
  EXPECT_EQ(outcome["savePerson"], "Failed to save person");
  EXPECT_EQ(outcome["saveHistoryGroup"], "Failed to save history");
  EXPECT_EQ(outcome["addBatchEvent"], "Failed to add batch event");
  EXPECT_EQ(outcome["saveSettings"], "Failed to save settings");
  EXPECT_EQ(outcome["saveSession"], "Failed to save session");
  EXPECT_EQ(outcome["people"], Json::array({person}));
  EXPECT_EQ(outcome["theme"], "dark");
  EXPECT_EQ(outcome["settings"], Json({{"v", 1}}));
  EXPECT_EQ(outcome["session"], session);

  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
  for (const auto& entry : fs::directory_iterator(dir))
    fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
  StorageService storage(dir, *crypto);
  EXPECT_EQ(testing::run(loop, storage.getAllPeople()).records, Json::array({person}));
  EXPECT_EQ(testing::run(loop, storage.getAllHistory()).records,
            Json::parse(R"([{"id":"g","v":1}])"));
  EXPECT_EQ(testing::run(loop, storage.getSettings()), Json({{"v", 1}}));
  EXPECT_EQ(testing::run(loop, storage.getSession()), session);
}

// A write that SQLite itself refuses because the files may not grow (the same refusal as a full
// disk): the caller gets the clear text, and what was stored before stays whole and readable.
TEST(StorageReliabilityTest, FilesThatMayNotGrowFailWritesAndLoseNothing) {
  testing::TempDir temp;
  asio::io_context loop;
  auto crypto = testing::initializedCrypto(loop);
  auto dir = temp.path() / "data";
  const Json person = {{"did", "did:plc:1"}, {"v", 1}};
  const Json group = {{"id", "g"}, {"v", 1}};
  {
    StorageService storage(dir, *crypto);
    testing::run(loop, storage.savePerson(person));
    testing::run(loop, storage.saveHistoryGroup(group));
  }
  const std::string large(4 * 1024 * 1024, 'x');
  const Json outcome = outcomeInChild([&]() -> Json {
    // Past the limit a write fails with EFBIG instead of ending the process.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1024 * 1024, 1024 * 1024};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    using testing::errorOf;
    asio::io_context childLoop;
    StorageService storage(dir, *crypto);
    return Json{
        {"savePerson", errorOf([&] {
           testing::run(childLoop,
                        storage.savePerson({{"did", "did:plc:1"}, {"v", 2}, {"bio", large}}));
         })},
        {"savePeople", errorOf([&] {
           testing::run(childLoop, storage.savePeople({{{"did", "did:plc:2"}, {"bio", large}}}));
         })},
        {"saveHistoryGroup", errorOf([&] {
           testing::run(childLoop, storage.saveHistoryGroup({{"id", "g"}, {"v", 2}, {"s", large}}));
         })},
    };
  });
  ASSERT_TRUE(outcome.is_object()) << "the child failed";
  EXPECT_EQ(outcome["savePerson"], "Failed to save person");
  EXPECT_EQ(outcome["savePeople"], "Failed to save person");
  EXPECT_EQ(outcome["saveHistoryGroup"], "Failed to save history");

  StorageService storage(dir, *crypto);
  EXPECT_EQ(testing::run(loop, storage.getAllPeople()).records, Json::array({person}));
  EXPECT_EQ(testing::run(loop, storage.getAllHistory()).records, Json::array({group}));
}

}  // namespace
}  // namespace tarnel
