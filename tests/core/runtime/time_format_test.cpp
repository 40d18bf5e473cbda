/*
 * Checks that formatIsoUtc writes a time point as UTC text with three millisecond digits, and that
 * parseIsoUtc turns such text back into the same instant or answers nullopt for text it refuses.
 */
#include "core/runtime/time_format.h"

#include <gtest/gtest.h>

namespace tarnel {
namespace {

using namespace std::chrono;

TEST(TimeFormat, WritesUtcWithMillisecondsAndReadsItBack) {
  const auto time = sys_days{2026y / December / 15} + 7h + 5min + 9s + 42ms;
  EXPECT_EQ(formatIsoUtc(time), "2026-12-15T07:05:09.042Z");
  EXPECT_EQ(parseIsoUtc("2026-12-15T07:05:09.042Z"), time);
  EXPECT_EQ(formatIsoUtc(sys_days{1970y / January / 1}), "1970-01-01T00:00:00.000Z");
}

TEST(TimeFormat, ReadsOtherPrecisionsAndRejectsJunk) {
  // A leap day, so the case with 2023 shows a date missing from the calendar being refused. Digits
  // past the third are not kept: .123456 reads as 123 ms.
  const auto base = sys_days{2024y / February / 29} + 23h + 59min + 59s;
  struct Case {
    const char* text;
    std::optional<system_clock::time_point> expected;
  } cases[] = {
      {"2024-02-29T23:59:59Z", base},
      {"2024-02-29T23:59:59.5Z", base + 500ms},
      {"2024-02-29T23:59:59.123456Z", base + 123ms},
      {"2024-02-29T23:59:59.000+00:00", base},
      {"2023-02-29T00:00:00.000Z", std::nullopt},
      {"2024-02-29 23:59:59", std::nullopt},
      {"2024-02-29T23:59:59.Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIsoUtc(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tarnel
