/*
 * Maps configured numbers to entry levels and levels to their printed words, falling back to
 * information for a number or value that is not listed.
 */
#include "logger/level.h"

namespace kelvra::logger {

Level LevelFor(LogLevel n) {
  switch (n) {
    case 0:
    case 1:
    case 2:
      return Level::kError;
    case 3:
      return Level::kWarn;
    case 5:
      return Level::kDebug;
    default:
      return Level::kInfo;
  }
}

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace kelvra::logger
