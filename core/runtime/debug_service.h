/*
 * Declares a diagnostic log held in memory as a queue of JSON records. log() takes the level as
 * text, "info" unless given, while the other entry points have no level parameter; structured data
 * is optional throughout.
 */
#pragma once
#include <deque>
#include <optional>
#include <string>

#include "core/runtime/clock.h"
#include "core/runtime/json.h"

namespace tarnel {

// Bounded in-memory diagnostic log, each entry also printed to the console.
class DebugService {
 public:
  static constexpr std::size_t maxLogs = 500;

  explicit DebugService(Clock& clock);

  void log(const std::string& source, const std::string& message,
           std::optional<Json> data = std::nullopt, const std::string& level = "info");
  void apiLog(const std::string& source, const std::string& message,
              std::optional<Json> data = std::nullopt);
  void debug(const std::string& source, const std::string& message,
             std::optional<Json> data = std::nullopt);
  void info(const std::string& source, const std::string& message,
            std::optional<Json> data = std::nullopt);
  void warn(const std::string& source, const std::string& message,
            std::optional<Json> data = std::nullopt);
  void error(const std::string& source, const std::string& message,
             std::optional<Json> data = std::nullopt);

  static std::optional<std::string> getConsoleStyle(const std::string& level);
  // LogEntry records (timestamp, level, source, message, data when given), oldest first.
  const std::deque<Json>& logs() const { return logs_; }

 private:
  // Held by reference, so the clock must outlive this service.
  Clock& clock_;
  // logs() hands out a reference to this deque, so a caller that wants a lasting snapshot must
  // copy it.
  std::deque<Json> logs_;
};

}  // namespace tarnel
