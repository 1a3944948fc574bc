// The registry as the watch delivers it: every instance key under /task with
// its value, lease and revisions, in memory, so that a join or leave pass works
// from what it already received instead of reading its whole type again, and
// reads only the records it rewrites; a full pass reads keys alone and takes
// the values of the types it finds unchanged from here.
//
// How it stays true:
// - It starts from one read of the registry at a revision R (in pages, all at
//   R); events the watch delivers while that read is under way are kept aside
//   and applied after it when they are later than R. From then on every event
//   is applied in the watch's order, and the copy's revision is that of the
//   last event (or R).
// - The scheduler's own transactions are applied when they land (at the
//   transaction's revision) and, when refused, the records their failure
//   branch read replace older ones: a pass that follows does not wait for the
//   watch to bring back what this process already knows. Each key only ever
//   moves forward: an event no later than what the copy holds for its key is
//   skipped, and a key found gone stays gone for events up to that revision.
// - Every write is guarded by the key's revision as the copy holds it, so a
//   write based on a copy that is behind is refused by etcd, never applied.
// - Writes planned but not sent yet (events received together are planned
//   one after another and sent in one transaction) are held as values of
//   their keys at the keys' revisions as read, so each pass sees those before
//   it; the key's record as read is kept beside until the writes are sent
//   (`unplan`). Checks compare that record, and any newer record of the key
//   replaces the plan: the writes guarded by the older revision are refused.
// - A watch gap (etcd compacted the history the watch would resume from)
//   drops the copy: the next pass that needs it reads it again.
// - A refused write compares the records it read with the copy, and a resync
//   reads the registry at the copy's revision and compares: any difference is
//   a fault of the copy, logged at warning level with its keys, counted
//   (korvane_registry_resync_differences_total) and mended.
//
// Threads: `apply` and `drop` are called by the registry watch's thread; the
// rest by the passes of any thread. One lock guards the whole copy; no etcd
// request is made under it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "base/error.h"
#include "base/mutex.h"
#include "etcd/etcd.h"
#include "schedule/balance.h"
#include "schedule/project_cache.h"

namespace korvane::schedule {

// One instance key as the copy holds it.
struct copiedInstance {
  std::string value;  // as stored
  int64_t lease = 0;
  int64_t createRevision = 0;
  int64_t modRevision = 0;
  // Derived from the value when the copy takes the record:
  uint32_t projects = 0;  // records with an ID, repeats counted (the records a pass reads)
  bool readable = false;  // the value decodes: a pass counts it as an instance

  // The same record of etcd's (what follows from the value is left out).
  bool operator==(const copiedInstance& other) const {
    return value == other.value && lease == other.lease && createRevision == other.createRevision &&
           modRevision == other.modRevision;
  }
};

// How many records hold each project ID (hashed). Most IDs are held once:
// those take a set's 8 bytes, the few held more often a count beside.
class idCounts {
 public:
  // True when no record held it before.
  bool add(uint64_t id) {
    if (once_.insert(id).second) {
      if (auto it = more_.find(id); it != more_.end()) {
        once_.erase(id);
        ++it->second;
        return false;
      }
      return true;
    }
    once_.erase(id);
    more_[id] = 2;
    return false;
  }
  // True when no record holds it any more.
  bool remove(uint64_t id) {
    if (once_.erase(id) > 0) return true;
    auto it = more_.find(id);
    if (it == more_.end()) return false;
    if (--it->second == 1) {
      more_.erase(it);
      once_.insert(id);
    }
    return false;
  }
  bool contains(uint64_t id) const { return once_.contains(id) || more_.contains(id); }
  // f(id, records) for every ID held.
  template <typename F>
  void forEach(F&& f) const {
    for (uint64_t id : once_) f(id, 1);
    for (const auto& [id, records] : more_) f(id, records);
  }
  size_t bytes() const {
    return once_.capacity() * (sizeof(uint64_t) + 1) + more_.capacity() * (sizeof(std::pair<uint64_t, uint32_t>) + 1);
  }

 private:
  absl::flat_hash_set<uint64_t> once_;
  absl::flat_hash_map<uint64_t, uint32_t> more_;  // held by two records or more
};

// One service type's instances, by key, with what the passes reckon from.
struct copiedType {
  // By instance name: the key less its type's prefix "/task/<type>/".
  absl::btree_map<std::string, copiedInstance, std::less<>> instances;
  size_t readable = 0;  // instances whose value decodes
  size_t held = 0;      // the projects of those, summed
  // The readable instances by the projects each holds: how many stand below
  // or above a share, so that a pass looking for them in key order stops
  // once it has met them all instead of walking the rest of the type.
  absl::btree_map<uint32_t, uint32_t> byProjects;
  // The readable instances holding more than `giversAbove` projects, by
  // name: where a join finds the tails it takes without walking the type.
  // A join whose share is below `giversAbove`, or that would skip most of
  // them, fills it again for its share (`indexGivers`).
  absl::btree_set<std::string, std::less<>> givers;
  uint32_t giversAbove = UINT32_MAX;  // none indexed yet
  void indexGivers(size_t share);
  size_t below(size_t share) const {
    size_t n = 0;
    for (auto it = byProjects.begin(); it != byProjects.end() && it->first < share; ++it) n += it->second;
    return n;
  }
  size_t above(size_t share) const {
    size_t n = 0;
    for (auto it = byProjects.upper_bound(static_cast<uint32_t>(std::min<size_t>(share, UINT32_MAX)));
         it != byProjects.end(); ++it) {
      n += it->second;
    }
    return n;
  }
  // Per project ID (hashed), the records of readable instances that hold it.
  idCounts holders;
  // Against the platform list of version `listVersion` (0: not reckoned):
  // the listed projects no instance holds, and the records held off the list.
  uint64_t listVersion = 0;
  size_t unheld = 0;
  size_t offList = 0;
};

// What a join pass reads of its type: the joiner and, in key order, the
// instances that give it their tails (only those hold more than the share).
struct joinRead {
  bool registered = false;                 // the joiner is still registered
  std::vector<kelvra::etcd::KeyValue> kvs;  // givers and the joiner, in key order
  size_t instances = 0;                    // readable instances, the joiner's included
  size_t held = 0;                         // their projects
  Projects unheld;                         // listed projects no instance holds (when asked for)
};

// What a leave pass reads of its type. With `orphans` known, only the
// instances that take some and the first instance (which takes the rest); without, every readable
// instance, and the pass reckons the orphans itself.
struct leaveRead {
  std::vector<kelvra::etcd::KeyValue> kvs;  // in key order
  size_t instances = 0;                    // readable instances left
  std::optional<Projects> orphans;         // listed projects no instance holds now, in list order
};

class registryCopy {
 public:
  // Reads part of the registry (one page, at a revision).
  using Read = std::function<kelvra::base::Result<kelvra::etcd::GetResponse>(const kelvra::etcd::GetOptions&)>;

  registryCopy(Read read, int64_t pageRecords);

  // Watch thread: one registry event, in the watch's order. For a deletion,
  // returns the instance as the copy held it.
  std::optional<copiedInstance> apply(const kelvra::etcd::Event& ev) EXCLUDES(mu_);
  // Watch thread: the watch lost events; the copy is read again when next needed.
  void drop() EXCLUDES(mu_);
  // Watch thread: a watch opens after revision `after`. Until the first one
  // does, the copy is not read: events before a watch opens never arrive. A
  // watch that does not go on from the last event (`fresh`), or opens after
  // what the copy holds, leaves it behind: it is dropped.
  void watchOpens(int64_t after, bool fresh) EXCLUDES(mu_);

  // A transaction of guarded puts landed at `revision`.
  void landed(const std::vector<RegistryWrite>& batch, int64_t revision) EXCLUDES(mu_);
  // A transaction of guarded puts was refused; `read` holds, per write, the
  // records of its key that the failure branch read (none: the key is gone)
  // at `revision`. Returns the keys whose record is no later than the copy's
  // revision yet differs from the copy's: faults, logged and counted.
  std::vector<std::string> refused(const std::vector<RegistryWrite>& batch,
                                   const std::vector<const kelvra::etcd::GetResponse*>& read, int64_t revision)
      EXCLUDES(mu_);

  // Writes planned and not sent yet: the copy holds their values, at the
  // revisions the keys have (the writes' guards). A key it does not hold is
  // left alone.
  void plan(const std::vector<RegistryWrite>& batch) EXCLUDES(mu_);
  // The planned writes are about to be sent: each key whose record is still
  // the one read takes that back (`landed` or `refused` then tells the copy
  // what etcd did).
  void unplan() EXCLUDES(mu_);

  // Reads the registry unless the copy holds it; the read's error otherwise.
  kelvra::base::Status load() EXCLUDES(loadMu_, mu_);

  // The join of `joinerKey` into `type`; with `list`, also the listed projects
  // no instance holds (which the joiner takes first).
  kelvra::base::Result<joinRead> forJoin(std::string_view type, const std::string& joinerKey,
                                         const platformList* list) EXCLUDES(loadMu_, mu_);
  // The leave of `departed` (as the copy held it; none: unknown) from `type`,
  // placing against `list`.
  kelvra::base::Result<leaveRead> forLeave(std::string_view type, const std::optional<copiedInstance>& departed,
                                           const platformList& list) EXCLUDES(loadMu_, mu_);
  // Fills in the values of `kvs`, one type's records as a keys-only read found
  // them (in key order), when the copy holds exactly those records of the
  // type: the same keys, each at the same revisions and lease, so with the
  // same values. False, `kvs` untouched, otherwise. A key with a write planned
  // gives its record as read.
  bool valuesOf(std::string_view type, std::vector<kelvra::etcd::KeyValue>& kvs) const EXCLUDES(mu_);
  // The readable instances of `type` and its listed projects no instance
  // holds (against `list`, when given; else none is counted).
  struct typeSummary {
    size_t instances = 0;
    size_t unheld = 0;
  };
  typeSummary summary(std::string_view type, const platformList* list) EXCLUDES(mu_);

  // Reads the registry at the copy's revision (the last one whose events it
  // surely holds all of) and compares it with the copy:
  // returns the keys that differ, each logged at warning level and counted,
  // and the copy takes what the read says of them. A copy whose revision etcd
  // has compacted is read again whole (nothing compared). Not loaded: loads.
  kelvra::base::Result<std::vector<std::string>> resync() EXCLUDES(loadMu_, mu_);

  // The revision the copy is at; none while it is not loaded.
  std::optional<int64_t> revision() const EXCLUDES(mu_);
  // The bytes the copy takes in memory, roughly (strings, entries, hash slots).
  size_t bytes() const EXCLUDES(mu_);
  // The copy's record of `key` (what checks of the copy look at; the passes
  // read through forJoin and forLeave).
  std::optional<copiedInstance> find(std::string_view key) const EXCLUDES(mu_);

 private:
  using types = absl::btree_map<std::string, copiedType, std::less<>>;
  // The listed IDs (hashed) of one platform list version.
  struct listing {
    uint64_t version = 0;
    absl::flat_hash_set<uint64_t> ids;
  };

  kelvra::base::Status loadLocked() REQUIRES(loadMu_) EXCLUDES(mu_);
  void dropLocked() REQUIRES(mu_);
  // The record of `kv`, its value not decoded yet (`put` does).
  static copiedInstance instanceOf(kelvra::etcd::KeyValue kv);
  // Reads the whole registry at one revision (at `at`, or now when 0).
  kelvra::base::Result<std::pair<types, int64_t>> readAll(int64_t at) const;
  // Sets or removes (none) one key's record, keeping its type's sums and,
  // when `against` is the listing its type was reckoned with, its reckoning.
  // A record set has its value decoded here, once.
  static void put(types& into, std::string_view key, std::optional<copiedInstance> record, const listing* against);
  void putLocked(std::string_view key, std::optional<copiedInstance> record) REQUIRES(mu_) {
    put(types_, key, std::move(record), &listing_);
  }
  // Brings `t`'s reckoning to `list`.
  void reckon(copiedType& t, const platformList& list) REQUIRES(mu_);
  void applyLocked(const kelvra::etcd::Event& ev, std::optional<copiedInstance>* departed) REQUIRES(mu_);
  const copiedInstance* findLocked(std::string_view key) const REQUIRES(mu_);
  // The last revision whose events the copy surely holds all of.
  int64_t completeLocked() const REQUIRES(mu_);
  void touch(std::string_view key) REQUIRES(mu_);
  // The record of `key` as etcd last had it: with a write planned, the one
  // read before it.
  const copiedInstance* readLocked(std::string_view key) const REQUIRES(mu_);
  std::vector<std::string> mendLocked(types& read, int64_t at) REQUIRES(mu_);

  const Read read_;
  const int64_t pageRecords_;
  kelvra::base::Mutex loadMu_;  // one load or resync at a time; taken before mu_
  mutable kelvra::base::Mutex mu_;
  types types_ GUARDED_BY(mu_);
  listing listing_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
  int64_t revision_ GUARDED_BY(mu_) = 0;      // of the last event applied, or of the read
  int64_t loadRevision_ GUARDED_BY(mu_) = 0;  // of the read the copy started from
  // The keys of the events of `revision_` applied so far.
  absl::flat_hash_set<std::string> lastRevisionKeys_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // counts drops: a load that spans one is void
  // Where the watch last opened (none yet): only a read at or after it is
  // followed by every event the copy needs.
  std::optional<int64_t> watchFrom_ GUARDED_BY(mu_);
  // While a load reads: the events delivered meanwhile, applied after it.
  bool buffering_ GUARDED_BY(mu_) = false;
  std::vector<kelvra::etcd::Event> buffered_ GUARDED_BY(mu_);
  // Keys found gone at a revision later than the copy's: an older put the
  // watch still delivers must not bring them back.
  absl::flat_hash_map<std::string, int64_t> gone_ GUARDED_BY(mu_);
  // The keys with writes planned and not sent, each with its record as read.
  absl::flat_hash_map<std::string, copiedInstance> planned_ GUARDED_BY(mu_);
  // While a resync reads: the keys changed since it began (the read does not
  // know them; the copy does).
  std::optional<absl::flat_hash_set<std::string>> touched_ GUARDED_BY(mu_);
};

}  // namespace korvane::schedule
