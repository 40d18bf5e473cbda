#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace tarnel::console {

enum class Level { Debug, Log, Info, Warn, Error };

// Where console lines go: standard error by default; tests capture them.
using Sink = std::function<void(Level, const std::string& line)>;
void setSink(Sink sink);  // an empty sink restores standard error
void resetSink();

// One console line: the fixed text, then (when given) a space and the detail.
void write(Level level, std::string_view text, std::string_view detail = {});
// As write, tinted with an ANSI SGR sequence (such as "1;38;2;14;165;233") when the line goes
// to a terminal; sinks receive the plain line.
void writeStyled(Level level, std::string_view sgr, std::string_view text,
                 std::string_view detail = {});
inline void debug(std::string_view t, std::string_view d = {}) { write(Level::Debug, t, d); }
inline void log(std::string_view t, std::string_view d = {}) { write(Level::Log, t, d); }
inline void info(std::string_view t, std::string_view d = {}) { write(Level::Info, t, d); }
inline void warn(std::string_view t, std::string_view d = {}) { write(Level::Warn, t, d); }
inline void error(std::string_view t, std::string_view d = {}) { write(Level::Error, t, d); }

}  // namespace tarnel::console
