// Log levels: the configured level numbers and the four levels they select.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace kelvra::logger {

// A configured level number: 0-2 error, 3 warning, 4 information, 5 debug,
// any other number information.
using LogLevel = uint32_t;

// The levels of entries, lowest first.
enum class Level { kDebug, kInfo, kWarn, kError };

// The level that a configured number selects.
Level LevelFor(LogLevel n);

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelWord(Level level);

// The minimum level of entries that are written, read and changed atomically
// by any thread. A Logger and everything derived from it share one.
class LevelVar {
 public:
  explicit LevelVar(Level level) : level_(level) {}
  Level Get() const { return level_.load(std::memory_order_relaxed); }
  void Set(Level level) { level_.store(level, std::memory_order_relaxed); }
  // True when an entry at `level` is written.
  bool Enabled(Level level) const { return level >= Get(); }

 private:
  std::atomic<Level> level_;
};

}  // namespace kelvra::logger
