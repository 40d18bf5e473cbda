#include "core/research/loaded_records.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/runtime/event.h"
#include "tests/core/support.h"

namespace tarnel {
namespace {

// The list over a scripted storage: each read gives the next scripted answer, once the test
// lets it through.
class LoadedRecordsTest : public ::testing::Test {
 protected:
  Task<StoredList> read() {
    ++reads;
    co_await gate.wait();
    StoredList answer = answers.front();
    answers.pop_front();
    co_return answer;
  }
  static StoredList rows(std::vector<Json> records, std::vector<std::string> unreadable = {}) {
    StoredList list;
    for (auto& record : records) list.records.push_back(std::move(record));
    list.unreadableKeys = std::move(unreadable);
    return list;
  }
  static Json person(const std::string& did, int score = 0) {
    return Json{{"did", did}, {"score", score}};
  }
  std::string keys() const {
    std::string out;
    for (const auto& record : list.records()) out += record["did"].get<std::string>() + " ";
    return out;
  }

  asio::io_context loop;
  Event gate{loop.get_executor()};
  std::deque<StoredList> answers;
  int reads = 0;
  int changes = 0;
  LoadedRecords list{[this] { return read(); }, "did",
                     [](std::vector<Json>& records) {
                       std::stable_sort(records.begin(), records.end(),
                                        [](const Json& a, const Json& b) {
                                          return a["score"].get<int>() > b["score"].get<int>();
                                        });
                     },
                     [this] { ++changes; }};
};

TEST_F(LoadedRecordsTest, LoadsInOrderOnceAndSaysWhatMayBeWritten) {
  EXPECT_FALSE(list.mayWrite("a")) << "nothing is written before the stored records are read";
  answers = {rows({person("a", 1), person("b", 5)}, {"broken"})};
  auto loading = testing::start(loop, list.ensureLoaded());
  testing::runUntil(loop, [&] { return reads == 1; });
  EXPECT_TRUE(list.loading());
  gate.set();
  testing::runUntil(loop, [&] { return loading->done; });
  EXPECT_TRUE(*loading->value);
  EXPECT_FALSE(list.loading());
  EXPECT_EQ(keys(), "b a ");
  EXPECT_TRUE(list.mayWrite("a"));
  EXPECT_TRUE(list.mayWrite("new"));
  EXPECT_FALSE(list.mayWrite("broken")) << "its stored version was never seen";
  EXPECT_TRUE(testing::run(loop, list.ensureLoaded()));
  EXPECT_EQ(reads, 1) << "loaded once";
  list.cleared();
  EXPECT_TRUE(list.mayWrite("broken"));
}

TEST_F(LoadedRecordsTest, AFailedReadShowsNothingAndAllowsNoWrite) {
  StoredList failed;
  failed.failed = true;
  answers = {failed, rows({person("a")})};
  gate.set();
  EXPECT_FALSE(testing::run(loop, list.ensureLoaded()));
  EXPECT_FALSE(list.mayWrite("a"));
  EXPECT_TRUE(testing::run(loop, list.ensureLoaded())) << "the next need reads again";
  EXPECT_EQ(keys(), "a ");
}

TEST_F(LoadedRecordsTest, AReadOlderThanAChangeIsDropped) {
  answers = {rows({person("a")}), rows({person("a")}), rows({person("a"), person("b")})};
  gate.set();
  testing::run(loop, list.load());
  gate.reset();
  auto stale = testing::start(loop, list.load());
  testing::runUntil(loop, [&] { return reads == 2; });
  list.edit().push_back(person("added"));  // a change made on top of the first read
  list.touched();
  gate.set();
  testing::runUntil(loop, [&] { return stale->done; });
  EXPECT_EQ(keys(), "a added ") << "the older read does not take the change back";
  testing::run(loop, list.load());
  EXPECT_EQ(keys(), "a b ") << "a read begun after the change counts";
}

TEST_F(LoadedRecordsTest, RecordsAreUniqueByKey) {
  // Two stored rows naming one DID (a row whose key differs from its record's).
  answers = {rows({person("a", 9), person("b"), person("a", 1), Json{{"score", 0}}})};
  gate.set();
  testing::ConsoleCapture console;
  testing::run(loop, list.load());
  EXPECT_EQ(list.records().size(), 3u);
  EXPECT_EQ(list.find("a")->at("score"), 9);
  EXPECT_TRUE(console.contains("Skipped a second stored record for one key:"));
}

}  // namespace
}  // namespace tarnel
