/*
 * Turns the outcome of balancing passes into metric series and a log entry. A pass commits through
 * countingWriter, which keeps the latest outcome of each key; the recording functions then read
 * those outcomes to count writes and to work out who holds what. All series live in one
 * process-wide object, whose mutex guards the leadership flag and the set of types met. That set
 * lets the end of a full pass drop the series of vanished types, and termGauges opens and closes
 * the per-type series with a leadership term.
 */
#include "schedule/pass_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/mutex.h"
#include "logger/logger.h"
#include "metrics/health.h"
#include "metrics/metrics.h"
#include "schedule/holdings.h"

namespace korvane::schedule {

namespace base = kelvra::base;
namespace metrics = kelvra::metrics;

namespace {

// The scheduler's families in the process-wide registry, made once.
struct schedulerMetrics {
  // Must stay the first member: the initializers below run in declaration order and use it.
  metrics::Registry& r = metrics::Default();
  metrics::Counter& passes = r.NewCounter("korvane_passes_total", "Balancing passes run, by kind (full, join, leave).",
                                          {"kind"});
  metrics::Histogram& seconds =
      r.NewHistogram("korvane_pass_seconds", "Duration of balancing passes.", {"kind"});
  metrics::Counter& writes = r.NewCounter(
      "korvane_registry_writes_total",
      "Instance values written to the registry, by result: ok, conflict (the value changed or the key went since "
      "the read), fenced (this replica no longer led), failed.",
      {"result"});
  metrics::Gauge& instances =
      r.NewGauge("korvane_instances", "Instances of the service type seen by its last pass.", {"type"});
  metrics::Gauge& unheld = r.NewGauge("korvane_projects_unheld",
                                      "Platform projects no instance of the type holds after its last pass.", {"type"});
  metrics::Gauge& duplicated = r.NewGauge(
      "korvane_projects_duplicated", "Projects held by more than one instance of the type after its last pass.", {"type"});
  metrics::Gauge& spread = r.NewGauge(
      "korvane_share_spread", "Most minus fewest projects one instance of the type holds after its last pass.",
      {"type"});
  metrics::Counter& moved = r.NewCounter("korvane_projects_moved_total",
                                         "Projects moved from one instance to another to even the shares.");
  metrics::Counter& copyDifferences = r.NewCounter(
      "korvane_registry_resync_differences_total",
      "Registry keys the scheduler's in-memory copy held otherwise than etcd when checked (a fault of the copy).");
  metrics::Gauge& guardHeld = r.NewGauge(
      "korvane_guard_held", "1 while a project list that lost too much at once is held back, else 0.");
  metrics::Gauge& platform = r.NewGauge("korvane_platform_projects", "Projects in the last platform list read.");
  metrics::Counter& queryFailures =
      r.NewCounter("korvane_platform_query_failures_total", "Failed reads of the platform's project list.");
  metrics::Counter& oversize = r.NewCounter("korvane_registry_oversize_writes_total",
                                            "Instance values left unwritten because etcd refuses a request that large.");
  metrics::Gauge& lastPass = r.NewGauge("korvane_last_pass_timestamp_seconds",
                                        "Unix time at which this replica's last full pass over the registry ended.");

  // Which types have per-type series, and whether they may be set now.
  kelvra::base::Mutex mu;
  bool leading GUARDED_BY(mu) = true;  // a scheduler without leadership is always the one
  std::set<std::string, std::less<>> seen GUARDED_BY(mu);  // types met since the last whole pass

  // The flag is tested under the same lock that the end of a term takes, so a pass finishing late
  // cannot bring back series already removed.
  void setTypeGauges(const std::string& type, size_t n, const Holdings& after) EXCLUDES(mu) {
    kelvra::base::MutexLock l(mu);
    if (!leading) return;
    seen.insert(type);
    instances.Set({type}, static_cast<double>(n));
    unheld.Set({type}, static_cast<double>(after.unheld.size()));
    duplicated.Set({type}, static_cast<double>(after.duplicated.size()));
    spread.Set({type}, static_cast<double>(after.spread));
  }
  // The four gauges are set and removed together, which is why callers can list the labels of one
  // of them and clear all four.
  void removeType(const metrics::LabelValues& type) REQUIRES(mu) {
    instances.Remove(type);
    unheld.Remove(type);
    duplicated.Remove(type);
    spread.Remove(type);
  }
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

// A batch has a single status, so every key in it gets the same outcome. A later commit of a key
// replaces its earlier outcome: a key refused once and then written counts as one landed write,
// not as a conflict too.
base::Status countingWriter::Commit(const base::Context& ctx, const std::vector<RegistryWrite>& batch) {
  auto st = inner_.Commit(ctx, batch);
  // Success is tested first because there is an error to inspect only on failure. An error
  // carrying neither refusal payload counts as failed.
  const outcome o = st                            ? outcome::landed
                    : st.error().As<FenceRefused>() ? outcome::fenced
                    : st.error().As<GuardRefused>() ? outcome::conflict
                                                    : outcome::failed;
  for (const auto& write : batch) last_[write.key] = o;
  return st;
}

void recordOversizeWrite() { m().oversize.Inc(); }

void recordMoves(size_t moved) { m().moved.Inc({}, static_cast<double>(moved)); }

void recordGuardHeld(bool held) { m().guardHeld.Set(held ? 1 : 0); }

void recordCopyDifferences(size_t keys) { m().copyDifferences.Inc({}, static_cast<double>(keys)); }

// Counts distinct keys by their latest outcome, not commits.
size_t countingWriter::count(outcome o) const {
  return static_cast<size_t>(std::count_if(last_.begin(), last_.end(), [o](const auto& kv) { return kv.second == o; }));
}

// An instance whose key did not land, or was never written, still holds its old IDs. If a pass
// moves p1 from A to B and only B's write lands, p1 appears under both and is reported as
// duplicated. The result holds views into `ss`, which must outlive it and stay unmodified
// meanwhile.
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
  // The views from heldAfter live until this statement ends; the comparison copies the IDs it
  // reports into strings.
  recordPass(kind, type, began, compareHoldings(platform, writes.heldAfter(ss)), ss.size(), writes);
}

namespace {

// Counts and times the pass and its writes and, when it wrote or failed to
// write, logs one information entry.
void countAndLog(const char* kind, std::string_view type, passClock::time_point began, size_t instances,
                 size_t unheld, const countingWriter& writes) {
  countPass(kind, began);
  m().writes.Inc({"ok"}, static_cast<double>(writes.landed()));
  m().writes.Inc({"failed"}, static_cast<double>(writes.failed()));
  m().writes.Inc({"fenced"}, static_cast<double>(writes.fenced()));
  m().writes.Inc({"conflict"}, static_cast<double>(writes.conflicts()));

  // The log counts fenced and refused writes as failed: the failure entry of their key says why.
  const size_t failed = writes.failed() + writes.fenced() + writes.conflicts();
  // A pass that attempted no write has been counted and timed above but leaves no log entry.
  if (writes.landed() + failed == 0) return;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(passClock::now() - began);
  kelvra::logger::WithContext(base::Context::Background())
      .Infof("项目分配: 方式={},服务类型={},实例数={},写入成功={},写入失败={},未分配项目={},耗时={}ms", kind, type,
             instances, writes.landed(), failed, unheld, took.count());
}

}  // namespace

void recordPass(const char* kind, std::string_view type, passClock::time_point began, const Holdings& after,
                size_t instances, const countingWriter& writes) {
  m().setTypeGauges(std::string(type), instances, after);
  countAndLog(kind, type, began, instances, after.unheld.size(), writes);
}

// Leaves the per-type gauges as they are and does not mark the type as met, so an event pass alone
// does not keep a type's series past the next full pass.
void recordEventPass(const char* kind, std::string_view type, passClock::time_point began, size_t instances,
                     size_t unheld, const countingWriter& writes) {
  countAndLog(kind, type, began, instances, unheld, writes);
}

// Marks the type as met without touching its gauges: they keep their last values, and
// fullPassEnded does not take the type for a vanished one.
void recordQuietPass(std::string_view type, passClock::time_point began) {
  countPass("full", began);
  schedulerMetrics& all = m();
  kelvra::base::MutexLock l(all.mu);
  all.seen.emplace(type);
}

// Call it after every type of the full pass has been recorded. With series for a and b and only a
// met since the last call, b's series are removed; the set is then emptied for the next round.
void fullPassEnded() {
  // Wall-clock time, since the gauge is a Unix timestamp.
  m().lastPass.Set(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  schedulerMetrics& all = m();
  kelvra::base::MutexLock l(all.mu);
  for (const auto& labels : all.instances.AllLabels()) {
    if (!all.seen.contains(labels.front())) all.removeType(labels);
  }
  all.seen.clear();
}

// The inner block releases the mutex before the health call.
termGauges::termGauges() {
  {
    schedulerMetrics& all = m();
    kelvra::base::MutexLock l(all.mu);
    all.leading = true;
  }
  kelvra::health::Leading(true);
}

termGauges::~termGauges() {
  kelvra::health::Leading(false);
  schedulerMetrics& all = m();
  kelvra::base::MutexLock l(all.mu);
  // Cleared under the same lock as the removal below; otherwise a recording in between could
  // recreate a series.
  all.leading = false;
  for (const auto& labels : all.instances.AllLabels()) all.removeType(labels);
  all.seen.clear();
}

// Keeps the text and adds the payload by which countingWriter tells a conflict from a plain
// failure.
base::Error guardRefusal(const base::Error& why) { return base::Error::WithPayload(why.text(), GuardRefused{}); }

// A failed read leaves the project gauge at the last successful count.
void recordProjectQuery(bool ok, size_t projects) {
  if (ok) {
    kelvra::health::ProjectsListed();
    m().platform.Set(static_cast<double>(projects));
  } else {
    m().queryFailures.Inc();
  }
}

// Adding zero creates a counter's series without changing its value, so each is exported before
// its first event. The two gauges are really set to 0, so a later call would erase their current
// values.
void registerPassMetrics() {
  for (const char* kind : {"full", "join", "leave"}) m().passes.Inc({kind}, 0);
  for (const char* result : {"ok", "conflict", "fenced", "failed"}) m().writes.Inc({result}, 0);
  m().lastPass.Set(0);
  m().moved.Inc({}, 0);
  m().guardHeld.Set(0);
  m().copyDifferences.Inc({}, 0);
}

}  // namespace korvane::schedule
