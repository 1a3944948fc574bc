// What the benchmark programs share: printing a figure as soon as it is known,
// and ending the program at once when its set-up fails.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"

namespace kelvra::bench {

inline const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

inline double ms(base::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One figure per line, flushed at once so a long run shows its progress.
template <typename... Args>
void report(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(f, std::forward<Args>(args)...);
  std::fflush(stdout);
}

// A benchmark measures nothing once a step has failed: it says which and ends.
inline void check(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "failed: {}\n", what);
    std::exit(1);
  }
}

}  // namespace kelvra::bench
