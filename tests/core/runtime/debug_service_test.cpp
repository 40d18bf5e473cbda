/*
 * Checks what the debug service stores and what it prints. Each call adds an entry to a bounded
 * log and writes one or more lines to the console, which a ConsoleCapture collects while it is in
 * scope. The virtual clock is never advanced here, so timestamps stay predictable.
 */
#include "core/runtime/debug_service.h"

#include <gtest/gtest.h>

#include "core/runtime/time_format.h"
#include "tests/core/support.h"

namespace tarnel {
namespace {

using testing::ConsoleCapture;

// Drops the levels, so that a whole capture can be compared with a plain list of strings.
std::vector<std::string> texts(const ConsoleCapture& console) {
  std::vector<std::string> out;
  for (const auto& line : console.lines()) out.push_back(line.text);
  return out;
}

class DebugServiceTest : public ::testing::Test {
 protected:
  asio::io_context loop;
  VirtualClock clock{loop};
};

TEST_F(DebugServiceTest, CreationPrintsBannerAndFirstEntry) {
  ConsoleCapture console;
  DebugService debug(clock);
  EXPECT_EQ(texts(console),
            (std::vector<std::string>{"[DebugService] Initialized",
                                      "[DebugService] Debug service initialized | {}"}));
  // Two lines were printed but one entry is stored: the "Initialized" banner goes to the console
  // alone.
  ASSERT_EQ(debug.logs().size(), 1u);
  // Compared as serialised text. The clock has stood still since creation, so now() gives the very
  // timestamp that was stored.
  EXPECT_EQ(debug.logs()[0].dump(), Json({{"timestamp", formatIsoUtc(clock.now())},
                                          {"level", "info"},
                                          {"source", "DebugService"},
                                          {"message", "Debug service initialized"},
                                          {"data", Json::object()}})
                                        .dump());
}

TEST_F(DebugServiceTest, KeepsTheNewest500) {
  DebugService debug(clock);
  // Creation already stored one entry, so these 500 make 501 and push out exactly the oldest one.
  // That is why "entry 0" is at the front afterwards and not the initialization message.
  for (int i = 0; i < 500; ++i) debug.debug("Test", "entry " + std::to_string(i));
  ASSERT_EQ(debug.logs().size(), 500u);
  EXPECT_EQ(debug.logs().front()["message"], "entry 0");
  EXPECT_EQ(debug.logs().back()["message"], "entry 499");
  // An entry logged without data has no "data" key at all, which differs from one logged with a
  // null value.
  EXPECT_FALSE(debug.logs().back().contains("data"));
}

TEST_F(DebugServiceTest, ConsoleLines) {
  DebugService debug(clock);
  std::string longText(300, 'x');
  std::string wide;
  // Each "é" takes two bytes in UTF-8, so a cut made by bytes would keep only about half as many
  // characters as one made by characters.
  for (int i = 0; i < 250; ++i) wide += "é";
  struct Case {
    std::string name;
    // Held as a function so that the logging happens inside the capture opened for its case, not
    // while the table is built.
    std::function<void()> call;
    std::vector<std::string> lines;
    console::Level level;
  };
  // The 200-character limit applies to the dumped JSON, whose opening quote counts: the quote plus
  // 199 characters remain and the closing quote is lost. For the two-byte "é" those 199 characters
  // are 2 * 199 = 398 bytes.
  for (const auto& c : std::vector<Case>{
           {"no data", [&] { debug.warn("S", "plain"); }, {"[S] plain"}, console::Level::Warn},
           {"data",
            [&] {
              debug.error("S", "oops", Json{{"a", 1}});
            },
            {"[S] oops | {\"a\":1}"},
            console::Level::Error},
           {"null data counts as data",
            [&] { debug.info("S", "n", Json()); },
            {"[S] n | null"},
            console::Level::Info},
           {"long data cut at 200 characters",
            [&] { debug.info("S", "long", Json(longText)); },
            {"[S] long | \"" + longText.substr(0, 199)},
            console::Level::Info},
           {"cut counts characters, not bytes",
            [&] { debug.info("S", "wide", Json(wide)); },
            {"[S] wide | \"" + wide.substr(0, 2 * 199)},
            console::Level::Info},
           {"api with data adds the full data",
            [&] { debug.apiLog("BlueskyService", "searchPosts", Json(longText)); },
            {"[BlueskyService] searchPosts | \"" + longText.substr(0, 199),
             "  Full data: \"" + longText + "\""},
            console::Level::Log},
           {"api without data",
            [&] { debug.apiLog("S", "bare"); },
            {"[S] bare"},
            console::Level::Log},
           {"other level",
            [&] { debug.log("S", "custom", std::nullopt, "trace"); },
            {"[S] custom"},
            console::Level::Log},
       }) {
    // A fresh capture for each case holds only that case's lines; the service was created earlier,
    // so its banner is not among them.
    ConsoleCapture console;
    c.call();
    EXPECT_EQ(texts(console), c.lines) << c.name;
    ASSERT_FALSE(console.lines().empty());
    EXPECT_EQ(console.lines()[0].level, c.level) << c.name;
  }
  // The last case of the table logged with "trace": the stored entry keeps that level name
  // although the console used its general Log level.
  EXPECT_EQ(debug.logs().back()["level"], "trace");
}

TEST_F(DebugServiceTest, ConsoleStyles) {
  for (auto [level, style] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"info", "color: #0ea5e9; font-weight: bold;"},
           {"warn", "color: #f59e0b; font-weight: bold;"},
           {"error", "color: #ef4444; font-weight: bold;"},
           {"debug", "color: #8b5cf6; font-weight: bold;"},
           {"api", "color: #10b981; font-weight: bold;"},
           {"trace", std::nullopt},
           {"INFO", std::nullopt}})
    EXPECT_EQ(DebugService::getConsoleStyle(level), style) << level;
}

}  // namespace
}  // namespace tarnel
