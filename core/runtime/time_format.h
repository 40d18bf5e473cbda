#pragma once
#include <chrono>
#include <optional>
#include <string>

namespace tarnel {

// "2026-12-15T07:12:52.123Z": the form of every time stored in a record.
std::string formatIsoUtc(std::chrono::system_clock::time_point time);

// Reads the texts formatIsoUtc writes (and second-precision ones); nullopt when malformed.
std::optional<std::chrono::system_clock::time_point> parseIsoUtc(const std::string& text);

// Any ISO 8601 date and time as the services write them: a fraction of any length (kept to
// the microsecond), then Z or an offset; nullopt when unreadable.
std::optional<std::chrono::system_clock::time_point> parseIsoTime(const std::string& text);

}  // namespace tarnel
