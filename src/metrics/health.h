// What the liveness and readiness probes judge: the service's loops mark the
// steps they run, the etcd probe and the passes report what they saw, and the
// leadership says who leads. Each fact is cheap to record, so any component
// may record it where it happens; the probe pages only read.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::health {

using Clock = std::chrono::steady_clock;

// Marks the loop named `loop` busy for the life of the object: a step that
// runs longer than the probe's limit shows that loop stuck. Waiting between
// steps is not busy.
class Step {
 public:
  explicit Step(std::string_view loop);
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

 private:
  std::string loop_;
};

// etcd answered a probe (or failed to).
void EtcdAnswered(bool ok);
// A platform project list was read.
void ProjectsListed();
// This replica leads (or no longer does).
void Leading(bool leading);
// The leader key this replica observes now; empty when it knows of none.
// A change to another key counts as a leader change.
void LeaderObserved(const std::string& key);

// The facts at `now`.
struct Facts {
  struct Loop {
    std::string name;
    std::optional<std::chrono::milliseconds> busyFor;  // none: between steps
  };
  std::vector<Loop> loops;                                  // in name order
  std::optional<std::chrono::milliseconds> sinceEtcdAnswer;  // none: never answered
  bool etcdUp = false;                                       // the last probe was answered
  bool projectsListed = false;
  bool leading = false;
  std::string leaderKey;  // observed; empty when none
};
Facts Read(Clock::time_point now = Clock::now());

// Liveness: the loops whose current step has run longer than `stuckAfter`.
std::vector<std::string> StuckLoops(const Facts& facts, std::chrono::milliseconds stuckAfter);

// Readiness: what is missing (empty when ready): "etcd", "projects", "leader".
std::vector<std::string> NotReady(const Facts& facts, std::chrono::milliseconds etcdWithin);

// Forgets every fact; for tests.
void ResetForTesting();

}  // namespace kelvra::health
