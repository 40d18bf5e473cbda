/*
 * Records log entries in a bounded queue and mirrors each to the console. The level helpers all
 * pass through log(), which stamps the entry, stores it with its full data, and prints a shortened
 * line tinted by level. Tints are kept as CSS text and translated into terminal colour codes on
 * the way out.
 */
#include "core/runtime/debug_service.h"

#include <cstdio>
#include <map>

#include "core/runtime/console.h"
#include "core/runtime/time_format.h"

namespace tarnel {
namespace {

constexpr std::size_t CONSOLE_DATA_LIMIT = 200;
constexpr const char* BANNER_STYLE = "color: #10b981; font-weight: bold;";

// "color: #rrggbb; font-weight: bold;" as the terminal's bold 24-bit colour.
std::string sgrOf(const std::string& style) {
  auto hash = style.find('#');
  // Six digits must follow the hash; anything shorter gives an empty sequence, which prints
  // untinted. "#10b981" becomes "1;38;2;16;185;129".
  if (hash == std::string::npos || hash + 7 > style.size()) return {};
  unsigned r = 0, g = 0, b = 0;
  if (std::sscanf(style.c_str() + hash + 1, "%2x%2x%2x", &r, &g, &b) != 3) return {};
  return "1;38;2;" + std::to_string(r) + ";" + std::to_string(g) + ";" + std::to_string(b);
}

console::Level consoleLevel(const std::string& level) {
  if (level == "debug") return console::Level::Debug;
  if (level == "info") return console::Level::Info;
  if (level == "warn") return console::Level::Warn;
  if (level == "error") return console::Level::Error;
  // Levels without a console counterpart, "api" among them, print without a prefix.
  return console::Level::Log;
}

// The first `limit` characters as the page counts them (UTF-16 units), never splitting one.
std::string firstCharacters(const std::string& text, std::size_t limit) {
  std::size_t units = 0, i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    // The UTF-8 lead byte tells the sequence length. Four-byte sequences are surrogate pairs in
    // UTF-16 and so count as two units: with a limit of 3, "ab" followed by an emoji stops after
    // "ab", since 2 + 2 exceeds 3.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::size_t width = length == 4 ? 2 : 1;
    if (units + width > limit) break;
    units += width;
    // Clamped so that a sequence cut short at the end of the text cannot move the index past it.
    i = std::min(text.size(), i + length);
  }
  return text.substr(0, i);
}

std::string compact(const Json& value) {
  // Invalid UTF-8 is replaced rather than making dump() throw, so logging odd data does not fail
  // its caller. The indent of -1 keeps the result on one line.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

DebugService::DebugService(Clock& clock) : clock_(clock) {
  // Goes straight to the console, so the banner is not among the stored entries; the message after
  // it is.
  console::writeStyled(console::Level::Log, sgrOf(BANNER_STYLE), "[DebugService] Initialized");
  log("DebugService", "Debug service initialized", Json::object(), "info");
}

void DebugService::log(const std::string& source, const std::string& message,
                       std::optional<Json> data, const std::string& level) {
  Json entry = {{"timestamp", formatIsoUtc(clock_.now())},
                {"level", level},
                {"source", source},
                {"message", message}};
  if (data) entry["data"] = *data;
  // The new entry goes in first and the oldest are dropped after, so the queue ends at no more
  // than maxLogs.
  logs_.push_back(std::move(entry));
  while (logs_.size() > maxLogs) logs_.pop_front();

  // An unknown level has no style; the empty string holds no hash, so the tint comes out empty
  // too.
  std::string sgr = sgrOf(getConsoleStyle(level).value_or(""));
  std::string line = "[" + source + "] " + message;
  if (data) line += " | " + firstCharacters(compact(*data), CONSOLE_DATA_LIMIT);
  console::writeStyled(consoleLevel(level), sgr, line);
  // The line above cuts the data at CONSOLE_DATA_LIMIT; "api" entries get a second line with all
  // of it.
  if (data && level == "api") console::write(console::Level::Log, "  Full data:", compact(*data));
}

void DebugService::apiLog(const std::string& source, const std::string& message,
                          std::optional<Json> data) {
  log(source, message, std::move(data), "api");
}

void DebugService::debug(const std::string& source, const std::string& message,
                         std::optional<Json> data) {
  log(source, message, std::move(data), "debug");
}

void DebugService::info(const std::string& source, const std::string& message,
                        std::optional<Json> data) {
  log(source, message, std::move(data), "info");
}

void DebugService::warn(const std::string& source, const std::string& message,
                        std::optional<Json> data) {
  log(source, message, std::move(data), "warn");
}

void DebugService::error(const std::string& source, const std::string& message,
                         std::optional<Json> data) {
  log(source, message, std::move(data), "error");
}

std::optional<std::string> DebugService::getConsoleStyle(const std::string& level) {
  static const std::map<std::string, std::string> styles = {
      {"info", "color: #0ea5e9; font-weight: bold;"},
      {"warn", "color: #f59e0b; font-weight: bold;"},
      {"error", "color: #ef4444; font-weight: bold;"},
      {"debug", "color: #8b5cf6; font-weight: bold;"},
      {"api", "color: #10b981; font-weight: bold;"},
  };
  auto it = styles.find(level);
  if (it == styles.end()) return std::nullopt;
  return it->second;
}

}  // namespace tarnel
