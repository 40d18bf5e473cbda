#pragma once
#include <chrono>
#include <optional>
#include <string>

namespace tarnel {

// "2026-12-15T07:12:52.123Z": the form of every time stored in a record.
std::string formatIsoUtc(std::chrono::system_clock::time_point time);

// Reads the texts formatIsoUtc writes (and second-precision ones); nullopt when malformed.
std::optional<std::chrono::system_clock::time_point> parseIsoUtc(const std::string& text);

}  // namespace tarnel
