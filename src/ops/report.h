// The operator's view of the task registry: what every service type's
// instances hold against the platform's project list (status), and what the
// next full pass would write (plan). Building a report is pure: it takes what
// the commands read and touches nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "etcd/etcd.h"
#include "schedule/balance.h"

namespace korvane::ops {

using IdList = std::vector<std::string>;

// What a command read: the platform's list, the registry keys (every key under
// "/task/", or one type's) and, for status, the seconds left on each lease.
struct Snapshot {
  schedule::Projects platform;
  std::vector<kelvra::etcd::KeyValue> registry;  // in key order
  std::map<int64_t, int64_t> ttl;                 // lease id -> seconds left (-1: gone)
  std::vector<kelvra::etcd::KeyValue> election;   // the replicas' campaign keys (status only)
};

// Who leads the replicas: the campaign key created first.
struct LeaderStatus {
  std::string id;        // as the leader names itself ("host:pid"), from its key's value
  std::string key;       // its campaign key
  int64_t since = 0;     // the etcd revision at which it campaigned
  std::string ledSince;  // when its term began by its clock, from its key's value; empty: not written (yet)
  size_t followers = 0;  // the other replicas in line
};

struct InstanceStatus {
  std::string key;
  int64_t lease = 0;               // 0: the key has no lease
  std::optional<int64_t> ttl;      // seconds left; absent without a lease or when not read
  IdList projects;                 // as held, in order
};

struct TypeStatus {
  std::string type;
  std::vector<InstanceStatus> instances;  // readable ones, in key order
  IdList unheld;      // platform projects no instance holds, in platform order
  IdList duplicated;  // projects held by more than one instance
  IdList stale;       // projects held but no longer on the platform
  IdList unreadable;  // keys whose values are not assignment values
  size_t platformProjects = 0;
  size_t spread = 0;  // largest share minus smallest
  // Every platform project held exactly once and every value readable.
  bool whole() const { return unheld.empty() && duplicated.empty() && unreadable.empty(); }
};

// The platform's list lost more of what the instances hold than the guard
// allows: a leader with that guard holds its last list back.
struct HeldList {
  size_t held = 0;      // distinct projects the instances hold
  size_t lost = 0;      // of those, the ones the platform no longer lists
  size_t platform = 0;  // distinct projects the platform lists now
  double maxDrop = 0;   // the guard's limit
};

struct StatusReport {
  std::vector<TypeStatus> types;  // in type order
  IdList malformedKeys;           // keys under "/task/" that name no type and instance
  std::optional<LeaderStatus> leader;  // none: no replica holds the election
  std::optional<HeldList> heldList;    // none: the guard is off or would apply the list
  bool whole() const;
};

// `onlyType`, when set, is the one type reported, listed even when it has no
// instance (the report then says that none is registered); keys of no
// instance are reported only without it. `maxProjectDrop` is the guard's
// limit (0: off).
StatusReport BuildStatus(const Snapshot& snapshot, const std::optional<std::string>& onlyType = std::nullopt,
                         double maxProjectDrop = 0);

struct InstancePlan {
  std::string key;
  int64_t lease = 0;
  IdList before, after;   // the instance's projects now and after the write
  IdList added, removed;  // after minus before, before minus after
  std::string value;      // the assignment value that would be written
};

struct TypePlan {
  std::string type;
  std::vector<InstancePlan> writes;  // in the order the pass writes them
  // With even shares: the projects the pass moves between instances, and the
  // fewest moves that even the shares.
  std::optional<std::pair<size_t, size_t>> moves;
};

struct PlanReport {
  std::vector<TypePlan> types;  // only types with writes
  bool empty() const { return types.empty(); }
};

// Runs the full pass of every type over the snapshot, under `rules`, with a
// writer that records instead of writing.
PlanReport BuildPlan(const Snapshot& snapshot, const schedule::balanceRules& rules = {});

// People read tables; scripts read JSON. Every text ends with a line end.
std::string StatusTable(const StatusReport& report);
std::string StatusJson(const StatusReport& report);
std::string PlanTable(const PlanReport& report);
std::string PlanJson(const PlanReport& report);

}  // namespace korvane::ops
