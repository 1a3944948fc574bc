// The process_* metrics every Prometheus client offers, read from /proc.
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "metrics/metrics.h"

namespace kelvra::metrics {

namespace {

// Procfs reports memory in pages and CPU times in clock ticks; the callers multiply by this size
// or divide by the tick rate to get bytes and seconds.
double pageSize() { return static_cast<double>(sysconf(_SC_PAGESIZE)); }
double ticksPerSecond() { return static_cast<double>(sysconf(_SC_CLK_TCK)); }

// Field `n` (1-based, as in proc(5)) of /proc/<pid>/stat, of this process
// when `pid` is 0. The command name, field 2, may hold spaces, so counting
// starts after its closing parenthesis.
double statField(pid_t pid, size_t n) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/stat") : "/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The last parenthesis is taken because the name may contain one too: in "7 (a) b) S 1" the
  // first would end the name early.
  size_t close = line.rfind(')');
  // A process that does not exist leaves the line empty, so the result is 0.
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // The first word after the name is field 3, so field 14 is the twelfth word read. An `n` below 3
  // gives 0.
  for (size_t i = 3; i <= n && rest >> field; ++i) {
    if (i == n) return std::stod(field);
  }
  return 0;
}

// Field `n` (0-based) of /proc/self/statm, in pages.
double statmPages(size_t n) {
  std::ifstream in("/proc/self/statm");
  double pages = 0;
  // Each read overwrites `pages`, so n = 1 reads twice and keeps the second number.
  for (size_t i = 0; i <= n && in >> pages; ++i) {
  }
  return pages;
}

// Boot time in seconds since the epoch, the base for a start time that the kernel counts from
// boot.
double bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double seconds = 0;
      in >> seconds;
      return seconds;
    }
    // Skips the rest of the line, so that `key` only ever takes the first word of a line.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double openFds() {
  std::error_code ec;
  double n = 0;
  // The error_code overloads keep a failure from throwing during a scrape; the count reached so
  // far is returned.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    ++n;
  }
  return n;
}

double maxFds() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<double>(limit.rlim_cur);
}

}  // namespace

// Fields 14 and 15 are user and system ticks: 250 and 50 at 100 ticks per second give 3 seconds.
// Each comes from its own read of the file.
double ProcessCpuSeconds(pid_t pid) { return (statField(pid, 14) + statField(pid, 15)) / ticksPerSecond(); }

void RegisterProcessMetrics(Registry& r) {
  r.NewCollected("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", Type::kCounter,
                 cpuSeconds);
  r.NewCollected("process_resident_memory_bytes", "Resident memory size in bytes.", Type::kGauge,
                 [] { return statmPages(1) * pageSize(); });
  r.NewCollected("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::kGauge,
                 [] { return statmPages(0) * pageSize(); });
  // Read once: the start time never changes.
  const double start = bootTime() + statField(0, 22) / ticksPerSecond();
  // Captured by value, since the callback outlives this function's locals.
  r.NewCollected("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                 Type::kGauge, [start] { return start; });
  r.NewCollected("process_open_fds", "Number of open file descriptors.", Type::kGauge, openFds);
  r.NewCollected("process_max_fds", "Maximum number of open file descriptors.", Type::kGauge, maxFds);
}

}  // namespace kelvra::metrics
