// What the benchmark programs share: printing a figure as soon as it is known,
// and ending the program at once when its set-up fails.
#pragma once

#include <sched.h>
#include <sys/resource.h>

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

// User and system CPU time of this process so far, in milliseconds. A local
// etcd runs in a process of its own, so this is the client's share alone.
inline double processCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto millis = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return millis(usage.ru_utime) + millis(usage.ru_stime);
}

// The cores this process (and the etcd it starts, which inherits the mask)
// may run on: fewer than the machine's under `taskset`.
inline int coresAllowed() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// A benchmark measures nothing once a step has failed: it says which and ends.
inline void check(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "failed: {}\n", what);
    std::exit(1);
  }
}

}  // namespace kelvra::bench
