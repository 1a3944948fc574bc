/*
 * Keeps the facts behind the probe pages in one process-wide State under a single mutex. The
 * reporting functions change their own fields under that lock, and the etcd and leader reports
 * also update metrics. Read copies the facts out under the same lock, with points in time turned
 * into ages, and StuckLoops and NotReady then judge that copy without locking.
 */
#include "metrics/health.h"

#include <map>

#include "base/mutex.h"
#include "metrics/metrics.h"

namespace kelvra::health {
namespace {

struct State {
  base::Mutex mu;
  std::map<std::string, std::optional<Clock::time_point>, std::less<>> loops GUARDED_BY(mu);  // busy since
  std::optional<Clock::time_point> etcdAnswered GUARDED_BY(mu);
  bool etcdUp GUARDED_BY(mu) = false;
  bool projectsListed GUARDED_BY(mu) = false;
  bool leading GUARDED_BY(mu) = false;
  std::string leaderKey GUARDED_BY(mu);
  std::string lastLeaderKey GUARDED_BY(mu);  // the last one known, kept while none is
};

State& state() {
  static State* s = new State();  // never destroyed: loops may mark steps until the end
  return *s;
}

metrics::Gauge& etcdUpGauge() {
  static metrics::Gauge& g =
      metrics::Default().NewGauge("korvane_etcd_up", "1 when etcd answered this replica's last probe, else 0.");
  return g;
}

metrics::Counter& leaderChanges() {
  static metrics::Counter& c = metrics::Default().NewCounter(
      "korvane_leader_changes_total", "Times this replica observed another replica's campaign take the lead.");
  return c;
}

// Each name has one slot, so when steps of the same name overlap, the first to end marks the loop
// idle. The entry stays after the step, which keeps an idle loop listed.
void setBusy(std::string_view loop, std::optional<Clock::time_point> since) {
  State& s = state();
  base::MutexLock l(s.mu);
  // std::less<> lets find take the string_view as it is; a key string is built only for a new
  // name.
  auto it = s.loops.find(loop);
  if (it == s.loops.end()) it = s.loops.emplace(std::string(loop), std::nullopt).first;
  it->second = since;
}

}  // namespace

Step::Step(std::string_view loop) : loop_(loop) { setBusy(loop_, Clock::now()); }
Step::~Step() { setBusy(loop_, std::nullopt); }

void EtcdAnswered(bool ok) {
  etcdUpGauge().Set(ok ? 1 : 0);
  State& s = state();
  base::MutexLock l(s.mu);
  s.etcdUp = ok;
  // A failure keeps the time of the last good answer, so its age goes on growing.
  if (ok) s.etcdAnswered = Clock::now();
}

void ProjectsListed() {
  State& s = state();
  base::MutexLock l(s.mu);
  s.projectsListed = true;
}

void Leading(bool leading) {
  State& s = state();
  base::MutexLock l(s.mu);
  s.leading = leading;
}

void LeaderObserved(const std::string& key) {
  leaderChanges();  // listed from the first observation
  State& s = state();
  base::MutexLock l(s.mu);
  s.leaderKey = key;
  if (key.empty()) return;
  // The keys A, empty, A count no change, while A, empty, B count one. The first key seen counts
  // none.
  if (!s.lastLeaderKey.empty() && s.lastLeaderKey != key) leaderChanges().Inc();
  s.lastLeaderKey = key;
}

Facts Read(Clock::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  State& s = state();
  base::MutexLock l(s.mu);
  Facts f;
  for (const auto& [name, since] : s.loops) {
    f.loops.push_back({name, since ? std::optional(duration_cast<milliseconds>(now - *since)) : std::nullopt});
  }
  if (s.etcdAnswered) f.sinceEtcdAnswer = duration_cast<milliseconds>(now - *s.etcdAnswered);
  f.etcdUp = s.etcdUp;
  f.projectsListed = s.projectsListed;
  f.leading = s.leading;
  f.leaderKey = s.leaderKey;
  return f;
}

std::vector<std::string> StuckLoops(const Facts& facts, std::chrono::milliseconds stuckAfter) {
  std::vector<std::string> stuck;
  for (const auto& loop : facts.loops) {
    // Strictly longer: with a limit of 30000 ms, a step of 30000.9 ms is not stuck yet, because
    // Read cut its age to 30000.
    if (loop.busyFor && *loop.busyFor > stuckAfter) stuck.push_back(loop.name);
  }
  return stuck;
}

std::vector<std::string> NotReady(const Facts& facts, std::chrono::milliseconds etcdWithin) {
  std::vector<std::string> missing;
  if (!facts.etcdUp || !facts.sinceEtcdAnswer || *facts.sinceEtcdAnswer > etcdWithin) missing.push_back("etcd");
  if (!facts.projectsListed) missing.push_back("projects");
  // A replica that does not lead is ready once it knows a leader; the leading one needs no
  // observed key.
  if (!facts.leading && facts.leaderKey.empty()) missing.push_back("leader");
  return missing;
}

void ResetForTesting() {
  State& s = state();
  base::MutexLock l(s.mu);
  s.loops.clear();
  s.etcdAnswered.reset();
  s.etcdUp = false;
  s.projectsListed = false;
  s.leading = false;
  s.leaderKey.clear();
  s.lastLeaderKey.clear();
}

}  // namespace kelvra::health
