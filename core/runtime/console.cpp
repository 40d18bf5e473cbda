/*
 * Builds each console line from text and detail, then hands it to the installed sink or, without
 * one, writes it to standard error with a level prefix. One mutex guards the sink and the output,
 * so lines from several threads do not mix.
 */
#include "core/runtime/console.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace tarnel::console {
namespace {

std::mutex sinkMutex;
Sink currentSink;

const char* prefixOf(Level level) {
  switch (level) {
    case Level::Debug:
      return "[debug] ";
    case Level::Info:
      return "[info] ";
    case Level::Warn:
      return "[warn] ";
    case Level::Error:
      return "[error] ";
    case Level::Log:
      break;
  }
  return "";
}

}  // namespace

void setSink(Sink sink) {
  std::lock_guard lock(sinkMutex);
  currentSink = std::move(sink);
}

void resetSink() { setSink({}); }

void write(Level level, std::string_view text, std::string_view detail) {
  writeStyled(level, {}, text, detail);
}

void writeStyled(Level level, std::string_view sgr, std::string_view text,
                 std::string_view detail) {
  std::string line(text);
  if (!detail.empty()) {
    line += ' ';
    line += detail;
  }
  // Held during the sink call as well: the mutex is not recursive, so a sink must not write to the
  // console or replace itself.
  std::lock_guard lock(sinkMutex);
  if (currentSink) {
    currentSink(level, line);
    return;
  }
  if (!sgr.empty() && isatty(STDERR_FILENO))
    line = "\x1b[" + std::string(sgr) + "m" + line + "\x1b[0m";
  std::string out = prefixOf(level) + line + '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace tarnel::console
