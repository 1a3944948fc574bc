#include "metrics/metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvra::metrics {
namespace {

using ::testing::HasSubstr;

TEST(ExpositionTest, TextFormatOfEveryKind) {
  Registry r;
  auto& passes = r.NewCounter("x_passes_total", "Passes run.", {"kind"});
  passes.Inc({"leave"});
  passes.Inc({"full"}, 2);
  r.NewCounter("x_failures_total", "Failures.");  // no labels: shown as 0 before any update
  auto& types = r.NewGauge("x_instances", "Instances\nby type \\ name.", {"type"});
  types.Set({"a\"b\\c\nd"}, 3);
  auto& seconds = r.NewHistogram("x_seconds", "Durations.", {"kind"}, {0.1, 1});
  seconds.Observe({"full"}, 0.05);
  seconds.Observe({"full"}, 0.5);
  seconds.Observe({"full"}, 7);
  EXPECT_EQ(&r.NewCounter("x_passes_total", "ignored", {"kind"}), &passes);  // one family per name

  EXPECT_EQ(r.Expose(),
            "# HELP x_failures_total Failures.\n"
            "# TYPE x_failures_total counter\n"
            "x_failures_total 0\n"
            "# HELP x_instances Instances\\nby type \\\\ name.\n"
            "# TYPE x_instances gauge\n"
            "x_instances{type=\"a\\\"b\\\\c\\nd\"} 3\n"
            "# HELP x_passes_total Passes run.\n"
            "# TYPE x_passes_total counter\n"
            "x_passes_total{kind=\"full\"} 2\n"
            "x_passes_total{kind=\"leave\"} 1\n"
            "# HELP x_seconds Durations.\n"
            "# TYPE x_seconds histogram\n"
            "x_seconds_count{kind=\"full\"} 3\n"
            "x_seconds_sum{kind=\"full\"} 7.55\n"
            "x_seconds_bucket{kind=\"full\",le=\"0.1\"} 1\n"
            "x_seconds_bucket{kind=\"full\",le=\"1\"} 2\n"
            "x_seconds_bucket{kind=\"full\",le=\"+Inf\"} 3\n");
}

// The value of an unlabelled sample on the page.
double sample(const std::string& page, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(page, m, std::regex("\n" + name + " ([^\n]+)\n"))) return -1;
  return std::stod(m[1]);
}

TEST(ExpositionTest, RemovedSeriesLeaveThePage) {
  Registry r;
  auto& types = r.NewGauge("x_instances", "Instances.", {"type"});
  types.Set({"drv"}, 3);
  types.Set({"flow"}, 1);
  types.Remove({"drv"});
  types.Remove({"never-set"});
  EXPECT_EQ(types.AllLabels(), std::vector<LabelValues>{{"flow"}});
  EXPECT_EQ(r.Expose(),
            "# HELP x_instances Instances.\n"
            "# TYPE x_instances gauge\n"
            "x_instances{type=\"flow\"} 1\n");
}

TEST(ExpositionDeathTest, LabelValuesMustMatchTheLabelNames) {
  Registry r;
  auto& types = r.NewGauge("x_instances", "Instances.", {"type"});
  EXPECT_DEATH(types.Set({"drv", "extra"}, 1), "x_instances takes 1 labels, given 2");
  EXPECT_DEATH(types.Set(1), "x_instances takes 1 labels, given 0");
  EXPECT_DEATH(types.Remove({}), "x_instances takes 1 labels, given 0");
}

// Names Prometheus refuses, and a name taken by another type, are mistakes in
// the code: they stop the process at registration, not at a scrape.
TEST(ExpositionDeathTest, RefusedNamesStopTheProcess) {
  Registry r;
  r.NewCounter("x_passes_total", "Passes.", {"kind"});
  r.NewCollected("x_open", "Open.", Type::kGauge, [] { return 1.0; });
  EXPECT_DEATH(r.NewGauge("x passes", "Spaces."), "metric x passes Invalid metric name");
  EXPECT_DEATH(r.NewGauge("x_types", "Types.", {"__type"}), "metric x_types has an invalid label name: __type");
  EXPECT_DEATH(r.NewGauge("x_passes_total", "Passes."), "metric x_passes_total registered twice with different types");
  EXPECT_DEATH(r.NewCounter("x_open", "Open."), "metric x_open registered twice with different types");
  EXPECT_DEATH(r.NewCollected("x_passes_total", "Passes.", Type::kCounter, [] { return 1.0; }),
               "metric x_passes_total registered twice with different types");
}

// A series removed while another thread updates it: the update either lands
// in the old series or makes a new one, and never touches a freed one (the
// sanitizer build sees it if it does).
TEST(ExpositionTest, RemovalBesideUpdates) {
  Registry r;
  auto& types = r.NewGauge("x_instances", "Instances.", {"type"});
  auto& seconds = r.NewHistogram("x_seconds", "Durations.", {"type"}, {0.1, 1});
  std::atomic<bool> done{false};
  std::thread remover([&] {
    while (!done) {
      types.Remove({"drv"});
      seconds.Remove({"drv"});
    }
  });
  for (int i = 0; i < 20000; ++i) {
    types.Set({"drv"}, i);
    seconds.Observe({"drv"}, 0.5);
  }
  done = true;
  remover.join();
  types.Set({"drv"}, 7);
  EXPECT_THAT(r.Expose(), HasSubstr("x_instances{type=\"drv\"} 7\n"));
}

TEST(ProcessMetricsTest, ReadThisProcess) {
  Registry r;
  RegisterProcessMetrics(r);
  const std::string page = r.Expose();
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(sample(page, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(sample(page, "process_virtual_memory_bytes"), sample(page, "process_resident_memory_bytes"));
  EXPECT_GE(sample(page, "process_open_fds"), 3);
  EXPECT_GE(sample(page, "process_max_fds"), sample(page, "process_open_fds"));
  EXPECT_GE(sample(page, "process_cpu_seconds_total"), 0);
  // Seconds since the epoch, in the past: a count since boot or a tick count
  // would be far off.
  const double start = sample(page, "process_start_time_seconds");
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 24 * 3600) << page;
}

// Another process's CPU time, read as this process's own: after a spin the
// two readings of this process agree to a few clock ticks.
TEST(ProcessMetricsTest, CpuSecondsOfAProcessById) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  for (volatile uint64_t spin = 0; std::chrono::steady_clock::now() < until;) spin = spin + 1;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  const double own = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  const double read = ProcessCpuSeconds(getpid());
  EXPECT_GT(read, 0.1);
  EXPECT_NEAR(read, own, 0.1);
  EXPECT_EQ(ProcessCpuSeconds(-1), 0) << "no such process";
}

// promtool, from Debian's prometheus package, reads the page as Prometheus
// does and checks the naming rules.
TEST(ExpositionTest, PromtoolAcceptsThePage) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/promtool")) << "promtool missing: run scripts/install-deps";
  Registry r;
  RegisterProcessMetrics(r);
  r.NewCounter("korvane_passes_total", "Passes.", {"kind"}).Inc({"full"});
  r.NewGauge("korvane_instances", "Instances.", {"type"}).Set({"drv"}, 2);
  r.NewHistogram("korvane_pass_seconds", "Pass durations.", {"kind"}).Observe({"join"}, 0.02);
  std::string file = std::filesystem::temp_directory_path() / ("metrics-test-" + std::to_string(getpid()));
  std::ofstream(file) << r.Expose();
  std::string command = "promtool check metrics < " + file + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) output += buf;
  int status = pclose(p);
  std::filesystem::remove(file);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "") << output;
}

}  // namespace
}  // namespace kelvra::metrics
