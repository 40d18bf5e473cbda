/*
 * Checks that the patch diffJson makes leads from one Json value to another, and that it stays
 * short. Each test applies the patch with Json's own patch() and compares the outcome, so a short
 * but wrong patch fails too. The last two tests also count operations, for a moved element and for
 * a shifted window.
 */
#include "core/app/json_diff.h"

#include <gtest/gtest.h>

namespace tarnel {
namespace {

// Every patch must turn the old value into the new one when applied by an independent
// RFC 6902 implementation.
TEST(JsonDiff, PatchesRebuildTheNewValue) {
  // Beside plain edits, the keys "a/b" and "c~d" need escaping in a patch path, repeated values
  // such as [1,1,1,2] make matches ambiguous, and the last pair replaces the root itself.
  const char* cases[][2] = {
      {R"({"a":1})", R"({"a":1})"},
      {R"({"a":1,"b":2})", R"({"a":1,"c":3})"},
      {R"({"a/b":1,"c~d":2})", R"({"a/b":2,"c~d":3})"},
      {R"({"a":[1,2,3]})", R"({"a":"x"})"},
      {R"([1,2,3,4,5])", R"([1,2,9,4,5])"},
      {R"([1,2,3,4,5])", R"([0,1,2,3,4,5])"},
      {R"([1,2,3,4,5])", R"([1,2,3,4,5,6])"},
      {R"([1,2,3,4,5])", R"([1,3,4,5])"},
      {R"([1,2,3,4,5])", R"([4,1,2,3,5])"},
      {R"([1,2,3,4,5])", R"([2,3,4,1,5])"},
      {R"([{"s":1},{"s":2},{"s":3},{"s":4}])", R"([{"s":9},{"s":1},{"s":2},{"s":3}])"},
      {R"([{"s":1},{"s":2},{"s":3},{"s":4}])", R"([{"s":2},{"s":3},{"s":4},{"s":0}])"},
      {R"([1,2,3])", R"([])"},
      {R"([])", R"([1,2,3])"},
      {R"([1,2,3,4])", R"([4,3,2,1])"},
      {R"([1,1,1,2])", R"([2,1,1,1])"},
      {R"([1,2,3,4,5,6])", R"([3,4,5,6,7,8,9])"},
      {R"([1,2,3,4,5,6])", R"([8,9,1,2,3])"},
      {R"([1,2,3,4,5,6])", R"([5,6])"},
      {R"({"x":{"y":[{"z":null}]}})", R"({"x":{"y":[{"z":false},{"z":true}]}})"},
      {R"("text")", R"(12)"},
  };
  for (const auto& [before, after] : cases) {
    const Json a = Json::parse(before), b = Json::parse(after);
    const Json patch = diffJson(a, b);
    EXPECT_EQ(a.patch(patch), b) << before << " -> " << after << " via " << patch.dump();
  }
}

TEST(JsonDiff, OneMovedElementCostsOneOperationWhateverTheLength) {
  Json a = Json::array();
  for (int i = 0; i < 1000; ++i) a.push_back(i);
  Json b = a;
  // The value 700 moves to index 10 and 690 elements shift up by one, so a comparison by position
  // would touch 691 places.
  b.erase(b.begin() + 700);
  b.insert(b.begin() + 10, 700);
  const Json patch = diffJson(a, b);
  ASSERT_EQ(patch.size(), 1u);
  EXPECT_EQ(patch[0]["op"], "move");
  EXPECT_EQ(a.patch(patch), b);
}

// A list window scrolled along its list: what left and what came, not every element.
TEST(JsonDiff, AShiftedWindowCostsWhatLeftAndWhatCame) {
  const auto window = [](int from, int count) {
    Json items = Json::array();
    for (int i = from; i < from + count; ++i) items.push_back(Json{{"did", i}, {"n", "x"}});
    return items;
  };
  const struct {
    int from, count;
    std::size_t ops;
  } cases[] = {
      {24, 72, 48},
      {-24, 72, 48},
      {24, 60, 36},
      {60, 72, 72},  // keeps 12 of 72: by position is cheaper than 60 + 60 whole records
  };
  // From 0..71 to 24..95, 24 records leave and 24 come: 48 operations. To 24..83, 24 leave and 12
  // come: 36.
  const Json a = window(0, 72);
  for (const auto& c : cases) {
    const Json b = window(c.from, c.count);
    const Json patch = diffJson(a, b);
    EXPECT_EQ(a.patch(patch), b) << c.from;
    EXPECT_EQ(patch.size(), c.ops) << c.from << " " << patch.dump().substr(0, 200);
  }
}

}  // namespace
}  // namespace tarnel
