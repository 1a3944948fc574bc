// Balancing of one service type's instances: the full pass run on every refresh,
// and the incremental passes run when an instance joins or leaves.
//
// Every pass works on the instance lists its caller read before the pass
// started (a snapshot: a full pass reads the registry, a join or leave pass
// the scheduler's copy of it), takes the type's lock for its whole run,
// registry writes included, and writes an instance on the lease read with its
// key, so a rewritten key still dies with its instance. Every write is guarded
// by the key's mod revision as read: a value changed since, or a key deleted
// since, is left as it is, and the next pass starts from what the registry
// then holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "entity/project.h"
#include "etcd/etcd.h"
#include "schedule/holdings.h"

namespace korvane::schedule {

using Projects = std::vector<kelvra::entity::ProjectSchema>;

// One registered instance as read by one pass. It belongs to that pass and its
// thread alone, so it needs no lock. `value` never holds a record with an empty
// ID: such records are not projects and are dropped when a list is read in.
class serviceLease {
 public:
  serviceLease(std::string key, int64_t lease, int64_t modRevision, Projects read);

  const std::string& key() const { return key_; }
  int64_t lease() const { return lease_; }
  // The revision of the value read: the guard of this key's write.
  int64_t modRevision() const { return modRevision_; }
  // The working assignment, changed by the balancing.
  Projects& value() { return value_; }
  const Projects& value() const { return value_; }
  // The IDs of the assignment as read from the registry: a pass only ever
  // compares IDs with it, so the records themselves are not kept twice.
  const std::vector<std::string>& oldIds() const { return oldIds_; }
  // Whether the working assignment's set of IDs differs from the one read;
  // order, repeats and the other fields of a record do not count.
  bool changed() const;

 private:
  std::string key_;
  int64_t lease_;
  int64_t modRevision_;
  Projects value_;
  std::vector<std::string> oldIds_;
};

// One guarded put of a pass: it lands only while `key` still has `modRevision`.
struct RegistryWrite {
  std::string key;
  std::string value;
  int64_t lease = 0;        // 0: no lease
  int64_t modRevision = 0;  // as read (a joining key: its creation event's)
};

// The registry writes of a pass go through it: the task registry in production,
// a recording writer in tests.
class RegistryWriter {
 public:
  virtual ~RegistryWriter() = default;
  // Puts every write of `batch` in one transaction, each guarded by its key's
  // mod revision: all land, or none does and the error says why (a key whose
  // revision moved, a lease gone, etcd's error).
  virtual kelvra::base::Status Commit(const kelvra::base::Context& ctx, const std::vector<RegistryWrite>& batch) = 0;
  // The encoded bytes the writer adds to every transaction of its own (the
  // leader's fence), which the writes of a batch must leave room for.
  virtual size_t ReservedBytes() const { return 0; }
};

// Puts per transaction: etcd's op limit counts the guards too, and one
// compare is left for the writer's own (the leader's fence).
inline constexpr size_t MaxPutsPerTxn = kelvra::etcd::MaxTxnOps - 1;

// Where and how a pass writes.
struct Writes {
  RegistryWriter& registry;
  kelvra::base::Duration timeout;  // deadline of every transaction
  // The scheduler's lifetime: once it is cancelled a pass writes nothing more,
  // and writes in flight end with it.
  kelvra::base::Context ctx = kelvra::base::Context::Background();
  size_t maxPuts = MaxPutsPerTxn;
};

// Room left in every transaction for the header etcd wraps a request in before
// it checks the request's size against its limit (an ID, the user's name, an
// auth revision).
inline constexpr size_t RequestHeaderAllowance = 1024;

// The encoded bytes `write` adds to a transaction: its guard, its put and the
// read of the failure branch that tells why a refused transaction failed.
size_t txnBytes(const RegistryWrite& write);
// The bytes the writes of one transaction may take, beside `reserved`.
size_t txnByteLimit(size_t reserved);

// The lists of the passes keep the names the scheduler has always used for
// them, though each holds whole project records, not IDs:
//   `ids`         the platform's list (the project cache: records with an ID,
//                 in the platform's order, repeats kept);
//   `projectIds`  inside a pass, the records to place: diff(ids, ss);
//   `ss`          the type's instances, each with the records it holds.
// Only passInput::ids and serviceLease::oldIds hold IDs.

// The records of `ids` that no instance of `ss` holds, in their order, then the
// records held by `ss` whose ID is not in `ids`, in instance order: the
// difference by ID between a platform list and everything a type holds.
Projects diff(const Projects& ids, const std::vector<serviceLease>& ss);

// The IDs of `ids` indexed; views into its records.
platformIndex indexOf(const Projects& ids);

// The write of `list` under `key` on `lease`, guarded by `modRevision`.
kelvra::base::Result<RegistryWrite> encodeWrite(const std::string& key, const Projects& list, int64_t lease,
                                                int64_t modRevision);

// Commits `batch` as one transaction within `w.timeout` and the lifetime
// `w.ctx`; the error is wrapped as a failed lease update.
kelvra::base::Status commit(const Writes& w, const std::vector<RegistryWrite>& batch);

// Splits `batch`, in order, into transactions of at most `maxPuts` puts and
// txnByteLimit(reserved) bytes each. A write that does not fit alone is left
// out and reported (an error entry with `failedText` naming the key, with its
// size and the limit as the cause, and korvane_registry_oversize_writes_total):
// etcd would refuse it however often it were retried.
std::vector<std::vector<RegistryWrite>> chunk(std::vector<RegistryWrite> batch, size_t maxPuts, size_t reserved,
                                              fmt::format_string<const std::string&> failedText);

class projectCache;
struct platformList;

// The instance whose creation a join pass serves.
struct joiner {
  std::string key;
  int64_t lease = 0;     // the lease its value is written on
  int64_t revision = 0;  // the guard of its write: its creation's revision, or that of its value read again
};

// Logs a write of a join (`join`) or leave pass that did not land, as the
// pass itself logs one.
void logPassWriteFailed(bool join, const std::string& key, const kelvra::base::Error& why);

// What a read of the joiner's type after its creation says about its join:
// gone (not among `ss`), served already (rewritten since with projects), or
// still to serve, `j` then taking the lease and revision read, the guard of
// the joiner's write.
enum class joinState { toServe, gone, servedElsewhere };
joinState rereadJoiner(joiner& j, const std::vector<serviceLease>& ss);
// Whether `ss` holds the joiner at a revision later than the one `j` is
// guarded by: it was written after that revision was taken.
bool writtenSince(const joiner& j, const std::vector<serviceLease>& ss);

// Reads a type's instances again, for another attempt of a refused join.
using rereadInstances = std::function<kelvra::base::Result<std::vector<serviceLease>>()>;

// A type as a join pass sees it: in key order, the instances it may take from
// and the joiner (when still registered), with the totals of the whole type,
// from which the share is reckoned. A join never writes an instance that
// holds no more than the share, so those need not be read at all.
struct joinInput {
  std::vector<serviceLease> ss;
  size_t instances = 0;  // instances of the type whose value reads, the joiner's included
  size_t held = 0;       // the projects they hold, repeats counted
  Projects unheld;       // listed projects no instance holds, which the joiner takes first
};
// `ss` as the whole type.
joinInput wholeType(std::vector<serviceLease> ss);
using rereadJoinInput = std::function<kelvra::base::Result<joinInput>()>;

struct joinRetries {
  int attempts = 3;
  kelvra::base::Duration pause = std::chrono::milliseconds(100);
};

// What a full pass of one type read: the IDs of the platform list in order and
// every instance's key with the revision of its value. Equal inputs give equal
// passes, since a key's value and lease are fixed by its revision.
struct passInput {
  std::shared_ptr<const std::vector<std::string>> ids;  // shared by the types of one refresh
  std::vector<std::pair<std::string, int64_t>> instances;
  bool operator==(const passInput& other) const;
};

// How full passes treat what the instances hold.
struct balanceRules {
  // false ("keep"): a held project never moves, shares even out only as
  // instances join. true ("even"): every listed project is held once and the
  // shares are evened with the fewest moves (even.h).
  bool even = false;
  size_t maxMoves = 0;  // per type and pass when even; 0: no limit
};

// What a full pass did.
struct fullPass {
  bool quiet = true;      // found nothing to change and wrote nothing
  size_t moved = 0;       // projects that moved between instances and landed
  size_t lowerBound = 0;  // the fewest moves that even the shares (even only)
};

// Whether a full pass (loadBalance) over instances with these holdings finds
// nothing to change: every ID held is on the platform list and every listed
// one is held; when `rules` even, also each held once and the shares at most
// one apart. It reads IDs only, so a caller that has not built the records
// can tell.
bool settled(const Holdings& held, const balanceRules& rules = {});

// The lock holder of one service type: two passes of a type never overlap.
class serviceLoad {
 public:
  // Full pass: drops the projects that left the platform list `ids` from every
  // instance, places the unheld ones up to an even share (the remainder on the
  // first instance) and writes every instance whose set of IDs changed, in
  // transactions; a refused transaction is retried key by key, so one moved
  // key does not cost the others their write (so too for the leave pass).
  // When `rules` even, the shares are evened instead (even.h) and a refused
  // transaction is retried unit by unit: a giver and its receiver land
  // together or not at all, and a refused move waits for the next pass.
  fullPass loadBalance(const Writes& w, const Projects& ids, std::vector<serviceLease>& ss,
                       const balanceRules& rules = {}) EXCLUDES(lock_);
  // The same with `listed`, the index of `ids`, built by the caller: a refresh
  // indexes its list once for all types.
  fullPass loadBalance(const Writes& w, const Projects& ids, const platformIndex& listed,
                       std::vector<serviceLease>& ss, const balanceRules& rules = {}) EXCLUDES(lock_);

  // The refresh repeats full passes over an unchanged registry: a pass whose
  // input equals that of the last pass that found nothing to change would find
  // nothing either, so its caller may skip decoding and balancing.
  bool knownQuiet(const passInput& input) const EXCLUDES(memoLock_);
  void rememberQuiet(passInput input) EXCLUDES(memoLock_);

  // The incremental passes come in two forms. The scheduler runs them on what
  // the registry copy reads for them (`join` of a joinInput, `leave`); the
  // whole-type forms (`loadBalanceAdd`, `join` of a whole type,
  // `loadBalanceSub`) take every instance of the type, as a range read gives
  // it: the tests hold the copy-fed passes to what these write.
  //
  // An instance registered under `eventKey` at `eventRevision`: instances above
  // the even share hand their tails to it, then givers and joiner are written
  // in one transaction when they fit in one, so a project is never held twice
  // or by nobody in between: if it is refused, nothing moves. A join too large
  // for one transaction is written in several, givers first and the joiner
  // last; when a later one fails, the tails of the givers already written are
  // held by nobody until the next full pass places them, never twice. Returns
  // the outcome of the writes (success when there was nothing to write).
  kelvra::base::Status loadBalanceAdd(const Writes& w, const std::string& eventKey, int64_t eventLease,
                                      int64_t eventRevision, std::vector<serviceLease>& ss) EXCLUDES(lock_);

  // The join pass of `j` over `in`, tried again while it fails: up to
  // `retries.attempts` in all, a pause before each, within `w.timeout` of the
  // first. Each retry takes its input again with `reread` (the scheduler's
  // copy of the registry, which by then holds what the refusal read), holding
  // the type's lock from the first attempt to the last, and guards the
  // joiner's write with its record as read again. Returns true once the join needs nothing more: it
  // landed, the joiner is gone, or another pass already gave it projects;
  // false when it is still to be served (the caller keeps it pending).
  // With `unheldFrom` (the platform's list, in "even" mode), the joiner also
  // takes every listed project that no instance holds, so the first instance
  // of a new type is served at once.
  bool join(const Writes& w, joiner j, joinInput& in, const rereadJoinInput& reread, joinRetries retries = {},
            const projectCache* unheldFrom = nullptr) EXCLUDES(lock_);
  // The same over the whole type `ss`, read again whole by `reread`.
  bool join(const Writes& w, joiner j, std::vector<serviceLease>& ss, const rereadInstances& reread,
            joinRetries retries = {}, const projectCache* unheldFrom = nullptr) EXCLUDES(lock_);

  // The instance `eventKey` left: `diff` of the cached platform list and the
  // remaining instances is placed on them, first the listed projects that no
  // remaining instance holds, then the held ones no longer listed (so these are
  // held once more rather than dropped; the next full pass drops them). Each
  // instance below the share (listed projects / instances) is filled up to it in
  // key order and the rest goes to the first. The cache is read once the type's
  // lock is held. Before the platform's list was first read nothing is placed:
  // the next full pass places the orphans.
  void loadBalanceSub(const Writes& w, const std::string& eventKey, const projectCache& cache,
                      std::vector<serviceLease>& ss) EXCLUDES(lock_);
  // The same against `list` (null: not read yet) with `in.instances` left in
  // the type: with `orphans` given, `in.ss` holds in key order only the
  // instances that take some and the first instance (which takes the rest);
  // without, the whole type, and the orphans are reckoned from it.
  struct leaveInput {
    std::vector<serviceLease> ss;
    size_t instances = 0;
    std::optional<Projects> orphans;
  };
  void leave(const Writes& w, const std::string& eventKey, const platformList* list, leaveInput& in)
      EXCLUDES(lock_);

 private:
  kelvra::base::Status addLocked(const Writes& w, const joiner& j, joinInput& in,
                                 const projectCache* unheldFrom = nullptr) REQUIRES(lock_);

  kelvra::base::Mutex lock_;
  // Its own lock, so that a check never waits for another pass's writes.
  mutable kelvra::base::Mutex memoLock_;
  std::optional<passInput> quietInput_ GUARDED_BY(memoLock_);
};

}  // namespace korvane::schedule
