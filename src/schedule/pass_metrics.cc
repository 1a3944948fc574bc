#include "schedule/pass_metrics.h"

#include <fmt/format.h>

#include <algorithm>

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "schedule/holdings.h"

namespace korvane::schedule {

namespace base = kelvra::base;
namespace metrics = kelvra::metrics;

namespace {

// The scheduler's families in the process-wide registry, made once.
struct schedulerMetrics {
  metrics::Registry& r = metrics::Default();
  metrics::Counter& passes = r.NewCounter("korvane_passes_total", "Balancing passes run, by kind (full, join, leave).",
                                          {"kind"});
  metrics::Histogram& seconds =
      r.NewHistogram("korvane_pass_seconds", "Duration of balancing passes.", {"kind"});
  metrics::Counter& writes =
      r.NewCounter("korvane_registry_writes_total", "Instance values written to the registry, by result.", {"result"});
  metrics::Gauge& instances =
      r.NewGauge("korvane_instances", "Instances of the service type seen by its last pass.", {"type"});
  metrics::Gauge& unheld = r.NewGauge("korvane_projects_unheld",
                                      "Platform projects no instance of the type holds after its last pass.", {"type"});
  metrics::Gauge& duplicated = r.NewGauge(
      "korvane_projects_duplicated", "Projects held by more than one instance of the type after its last pass.", {"type"});
  metrics::Gauge& platform = r.NewGauge("korvane_platform_projects", "Projects in the last platform list read.");
  metrics::Counter& queryFailures =
      r.NewCounter("korvane_platform_query_failures_total", "Failed reads of the platform's project list.");
  metrics::Counter& oversize = r.NewCounter("korvane_registry_oversize_writes_total",
                                            "Instance values left unwritten because etcd refuses a request that large.");
};

schedulerMetrics& m() {
  static schedulerMetrics* all = new schedulerMetrics();  // never destroyed: passes may run until the end
  return *all;
}

void countPass(const char* kind, passClock::time_point began) {
  m().passes.Inc({kind});
  m().seconds.Observe({kind}, std::chrono::duration<double>(passClock::now() - began).count());
}

}  // namespace

base::Status countingWriter::Commit(const base::Context& ctx, const std::vector<RegistryWrite>& batch) {
  auto st = inner_.Commit(ctx, batch);
  const outcome o = st ? outcome::landed : st.error().As<FenceRefused>() ? outcome::fenced : outcome::failed;
  for (const auto& write : batch) last_[write.key] = o;
  return st;
}

void recordOversizeWrite() { m().oversize.Inc(); }

size_t countingWriter::count(outcome o) const {
  return static_cast<size_t>(std::count_if(last_.begin(), last_.end(), [o](const auto& kv) { return kv.second == o; }));
}

std::vector<std::vector<std::string_view>> countingWriter::heldAfter(const std::vector<serviceLease>& ss) const {
  std::vector<std::vector<std::string_view>> held;
  held.reserve(ss.size());
  for (const auto& s : ss) {
    auto it = last_.find(s.key());
    if (it == last_.end() || it->second != outcome::landed) {
      held.emplace_back(s.oldIds().begin(), s.oldIds().end());
      continue;
    }
    // What landed is what the pass wrote: its working assignment.
    std::vector<std::string_view> ids;
    ids.reserve(s.value().size());
    for (const auto& p : s.value()) ids.push_back(p.ID);
    held.push_back(std::move(ids));
  }
  return held;
}

void recordPass(const char* kind, std::string_view type, passClock::time_point began, const platformIndex& platform,
                const std::vector<serviceLease>& ss, const countingWriter& writes) {
  recordPass(kind, type, began, compareHoldings(platform, writes.heldAfter(ss)), ss.size(), writes);
}

void recordPass(const char* kind, std::string_view type, passClock::time_point began, const Holdings& after,
                size_t instances, const countingWriter& writes) {
  countPass(kind, began);
  const std::string typeName(type);

  m().writes.Inc({"ok"}, static_cast<double>(writes.landed()));
  m().writes.Inc({"failed"}, static_cast<double>(writes.failed()));
  m().writes.Inc({"fenced"}, static_cast<double>(writes.fenced()));
  m().instances.Set({typeName}, static_cast<double>(instances));
  m().unheld.Set({typeName}, static_cast<double>(after.unheld.size()));
  m().duplicated.Set({typeName}, static_cast<double>(after.duplicated.size()));

  // The log counts a fenced write as failed: the failure entry of its key says why.
  const size_t failed = writes.failed() + writes.fenced();
  if (writes.landed() + failed == 0) return;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(passClock::now() - began);
  kelvra::logger::WithContext(base::Context::Background())
      .Infof("项目分配: 方式={},服务类型={},实例数={},写入成功={},写入失败={},未分配项目={},耗时={}ms", kind, type,
             instances, writes.landed(), failed, after.unheld.size(), took.count());
}

void recordQuietPass(passClock::time_point began) { countPass("full", began); }

void recordProjectQuery(bool ok, size_t projects) {
  if (ok) {
    m().platform.Set(static_cast<double>(projects));
  } else {
    m().queryFailures.Inc();
  }
}

void registerPassMetrics() {
  for (const char* kind : {"full", "join", "leave"}) m().passes.Inc({kind}, 0);
  for (const char* result : {"ok", "failed", "fenced"}) m().writes.Inc({result}, 0);
}

}  // namespace korvane::schedule
