/*
 * Converts between system-clock times and ISO 8601 text. formatIsoUtc() writes UTC with three
 * fraction digits, which parseIsoUtc() reads back to the millisecond; parseIsoTime() also takes
 * other offsets and keeps microseconds. Both parsers read the fixed part with sscanf, handle
 * fraction and zone by hand, and return nullopt for text they refuse.
 */
#include "core/runtime/time_format.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace tarnel {

using namespace std::chrono;

std::string formatIsoUtc(system_clock::time_point time) {
  // floor rather than truncation keeps times before 1970 right: -1 ms falls on day -1 with
  // 23:59:59.999 left over.
  const auto ms = floor<milliseconds>(time);
  const auto days = floor<std::chrono::days>(ms);
  const year_month_day date{days};
  const hh_mm_ss clock{ms - days};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), long(clock.hours().count()),
                long(clock.minutes().count()), long(clock.seconds().count()),
                long(clock.subseconds().count()));
  return text;
}

std::optional<system_clock::time_point> parseIsoUtc(const std::string& text) {
  int y, mo, d, h, mi, s, ms = 0, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6)
    return std::nullopt;
  std::string rest = text.substr(used);
  if (!rest.empty() && rest[0] == '.') {
    int digits = 0;
    size_t i = 1;
    // Digits past the third are skipped, not rounded: ".1239" gives 123, while ".5" gives 5 and is
    // padded below to 500.
    for (; i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])); ++i)
      if (digits < 3) ms = ms * 10 + (rest[i] - '0'), ++digits;
    if (digits == 0) return std::nullopt;
    while (digits++ < 3) ms *= 10;
    rest = rest.substr(i);
  }
  if (rest != "Z" && rest != "+00:00") return std::nullopt;
  const year_month_day date{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // Second 60 is let through and rolls over, so 23:59:60 becomes midnight of the next day.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return sys_days{date} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

std::optional<system_clock::time_point> parseIsoTime(const std::string& text) {
  // date, time, optional fraction of any length, then Z or an offset
  int y, mo, d, h, mi, s, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) !=
          6 &&
      std::sscanf(text.c_str(), "%4d-%2d-%2dt%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6)
    return std::nullopt;
  // Refuses shortened fields: a month written as 1 instead of 01 ends the match at 18 characters.
  if (used != 19) return std::nullopt;
  std::string rest = text.substr(used);
  long long micros = 0;
  if (!rest.empty() && rest[0] == '.') {
    std::size_t i = 1;
    int digits = 0;
    for (; i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])); ++i)
      if (digits < 6) micros = micros * 10 + (rest[i] - '0'), ++digits;
    if (i == 1) return std::nullopt;
    while (digits++ < 6) micros *= 10;
    rest = rest.substr(i);
  }
  int offsetMinutes = 0;
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh, om;
    if (std::sscanf(rest.c_str() + 1, "%2d:%2d", &oh, &om) != 2 || oh > 23 || om > 59)
      return std::nullopt;
    // "+05:30" gives 330 and "-05:30" gives -330.
    offsetMinutes = (rest[0] == '-' ? -1 : 1) * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const auto local = sys_days{date} + hours{h} + minutes{mi} + seconds{s} + microseconds{micros};
  // Local time is ahead of UTC by the offset, so it is subtracted: 12:00+05:30 becomes 06:30 UTC.
  return time_point_cast<system_clock::duration>(local - minutes{offsetMinutes});
}

}  // namespace tarnel
