// What the scheduler's passes did, for the metrics page and the log: each
// pass reports once, at its end, never from inside the balancing.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "schedule/balance.h"

namespace korvane::schedule {

// The payload of a commit the registry refused because the writer's term as
// leader is over: such writes are counted apart from the other failures.
struct FenceRefused {};

// The payload of a commit whose guard refused it: a value changed, or a key
// went, since the pass read it. Counted as a conflict, not as a failure.
struct GuardRefused {};
kelvra::base::Error guardRefusal(const kelvra::base::Error& why);

// Passes the writes of one pass on to `inner`, counting what landed and what
// failed. Belongs to one pass on one thread.
class countingWriter : public RegistryWriter {
 public:
  explicit countingWriter(RegistryWriter& inner) : inner_(inner) {}
  kelvra::base::Status Commit(const kelvra::base::Context& ctx, const std::vector<RegistryWrite>& batch) override;
  size_t ReservedBytes() const override { return inner_.ReservedBytes(); }

  // Each counts keys by their last try: a key of a refused transaction that
  // then lands on its own retry counts as landed only.
  size_t landed() const { return count(outcome::landed); }
  size_t failed() const { return count(outcome::failed); }
  size_t fenced() const { return count(outcome::fenced); }  // refused by the fence
  size_t conflicts() const { return count(outcome::conflict); }  // refused by the guard
  // The keys written, in key order.
  std::vector<std::string_view> keys() const {
    std::vector<std::string_view> out;
    out.reserve(last_.size());
    for (const auto& [key, o] : last_) out.push_back(key);
    return out;
  }
  // The IDs each instance holds in the registry after the pass: the pass's
  // working assignment where it landed, else the one read.
  // Views into the records of `ss`.
  std::vector<std::vector<std::string_view>> heldAfter(const std::vector<serviceLease>& ss) const;

 private:
  enum class outcome { landed, failed, fenced, conflict };
  size_t count(outcome o) const;

  RegistryWriter& inner_;
  std::map<std::string, outcome, std::less<>> last_;  // key -> outcome of its last try
};

using passClock = std::chrono::steady_clock;

// One pass of `kind` ("full", "join", "leave") over `type`, begun at `began`:
// counts it, times it, sets the type's gauges from what the registry holds
// after it and, when it wrote or failed to write, logs one information entry.
void recordPass(const char* kind, std::string_view type, passClock::time_point began, const platformIndex& platform,
                const std::vector<serviceLease>& ss, const countingWriter& writes);
// The same, given what the registry holds after the pass and its number of instances.
void recordPass(const char* kind, std::string_view type, passClock::time_point began, const Holdings& after,
                size_t instances, const countingWriter& writes);

// A join or leave pass of `type`, reckoned from the scheduler's copy of the
// registry (its instances and the listed projects none holds, after the pass):
// counted, timed and logged as above. The type's gauges stay as its last
// full pass set them: the copy does not reckon duplicates and spread.
void recordEventPass(const char* kind, std::string_view type, passClock::time_point began, size_t instances,
                     size_t unheld, const countingWriter& writes);

// A full pass over `type` skipped because its read equals the last quiet one:
// it is counted and timed; the gauges keep what that quiet pass set.
void recordQuietPass(std::string_view type, passClock::time_point began);

// A full pass over the whole registry ended: the per-type series of types it
// did not meet go, and the time of the last pass is now.
void fullPassEnded();

// Per-type gauges are this leader's view: they are set only while an object of
// this class lives (one per term), and removed when it goes, so a follower
// lists none. Also tells the readiness page that this replica leads.
class termGauges {
 public:
  termGauges();
  ~termGauges();
  termGauges(const termGauges&) = delete;
  termGauges& operator=(const termGauges&) = delete;
};

// A write left out of every transaction: etcd would refuse it as too large.
void recordOversizeWrite();

// Projects moved between instances by an even pass, landed.
void recordMoves(size_t moved);

// Keys the in-memory registry held otherwise than etcd, found by a check.
void recordCopyDifferences(size_t keys);

// Whether a project list is held back by the guard.
void recordGuardHeld(bool held);

// A read of the platform's project list: its size, or a failure.
void recordProjectQuery(bool ok, size_t projects);

// Makes the scheduler's metrics, so the page lists them before any pass.
void registerPassMetrics();

}  // namespace korvane::schedule
