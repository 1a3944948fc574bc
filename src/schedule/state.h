// The scheduler's state and its passes, apart from the threads that run them:
// the refresh loop and the watch handler of Schedule call into it, and
// FullPasses (schedule.h) runs single full passes through it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "etcd/etcd.h"
#include "leader/leader.h"
#include "schedule/balance.h"
#include "schedule/list_guard.h"
#include "schedule/pass_metrics.h"
#include "schedule/project_cache.h"
#include "schedule/registry_copy.h"
#include "schedule/schedule.h"
#include "schedule/task_writer.h"
#include "task/task.h"

namespace korvane::schedule {

struct Schedule::State {
  State(std::shared_ptr<kelvra::api::Client> apiClient, std::shared_ptr<kelvra::task::Task> task,
        Settings settings, std::shared_ptr<leader::Leadership> leadership = nullptr);
  State(std::shared_ptr<kelvra::api::Client> apiClient, std::shared_ptr<kelvra::task::Task> task,
        Settings settings, std::shared_ptr<leader::Leadership> leadership,
        std::pair<kelvra::base::Context, kelvra::base::CancelFunc> lifetime);

  // What the passes of one term write with: its context ends with the term or
  // the scheduler, and its fence guards every transaction.
  struct passTerm {
    kelvra::base::Context ctx;
    std::optional<Fence> fence;  // none without an election
  };

  // A join not served yet: retried by the refresh passes, and the progress a
  // leader proclaims stays below it.
  struct pendingJoin {
    int64_t revision = 0;  // of the key's creation
    int64_t lease = 0;
  };

  // Until `ctx` is cancelled: without an election refreshes and runs full
  // passes; with one, waits to lead and does so for each term.
  void refreshLoop();
  // Retries the pending joins, refreshes and runs full passes until `until` ends.
  void refreshPasses(const kelvra::base::Context& until);
  // One term as leader: catches up from where the last leader stopped (from
  // the first event this replica left to a leader, or from now, when no
  // leader was observed), proclaims, and runs the refresh passes until the
  // term or the scheduler ends.
  void leadTerm(const leader::Term& term);
  // Where a term starts: every join created after the revision returned is
  // the watch's. Serves the joins before it that a predecessor left; tried
  // again until it succeeds or the term ends (none then).
  std::optional<int64_t> startTerm(const leader::Term& leading, std::optional<int64_t> firstLeft,
                                   const passTerm& inTerm);
  // The current term; none while following.
  std::optional<passTerm> currentTerm() EXCLUDES(termMu);
  // The current term for a watch event; while following, notes the event as
  // left to the leader (a term with no leader before it starts from there).
  std::optional<passTerm> termFor(const kelvra::etcd::Event& ev) EXCLUDES(termMu);
  // Records the watch event `ev` as handled (its join served or not) and
  // proclaims the progress.
  void handled(const kelvra::etcd::Event& ev, bool served) EXCLUDES(termMu);
  // Hands the leadership the revision up to which every join is served: the
  // last handled, below the oldest join still pending.
  void proclaimProgress() EXCLUDES(termMu);
  // Serves the pending joins again.
  void retryPendingJoins(const passTerm& leading) EXCLUDES(termMu);
  // Reads the platform's project list into the cache, unless the guard holds
  // it back.
  kelvra::base::Status updateProject();
  // Whether `fresh` may replace the cached list; logs a list held back, and
  // one applied after it was.
  bool passGuard(const Projects& fresh);
  // One full pass over every service type in the registry, read in pages at
  // one revision, each type balanced once its records are all read; it stops
  // between types once the scheduler is cancelled. After a pass that found
  // types quiet, the next under the same platform list reads the keys alone
  // first and then, at their revision, the values of the types that changed.
  void sync();
  class registrySweep;
  // The full pass of one type over the instances sync read (whose values it
  // lets go once decoded), which were not found quiet; `listed` indexes `ids`,
  // `input` is what the pass read. True when the pass changed nothing: its
  // input is then remembered, and a later pass with the same input is skipped.
  bool syncType(const Writes& writes, std::string_view type, serviceLoad& load,
                std::vector<kelvra::etcd::KeyValue>& instances, const Projects& ids, const platformIndex& listed,
                passInput input, passClock::time_point began);
  // Part of the registry, within the pass's deadline.
  kelvra::base::Result<kelvra::etcd::GetResponse> readRegistryPart(const kelvra::etcd::GetOptions& options);
  // Replaces one type's records read without values by the same records, with
  // their values, as of `revision` (that of the keys' read).
  kelvra::base::Status readValues(std::vector<kelvra::etcd::KeyValue>& keys, int64_t revision);
  // The watch handler: a creation runs the join pass, a deletion the leave
  // pass. Events received together are handled as an eventBatch
  // (event_batch.cc); one alone, as onEvent.
  void onEvents(std::span<const kelvra::etcd::Event> events);
  void onEvent(const kelvra::etcd::Event& ev);
  class eventBatch;
  // Logs a watch event and applies it to the registry copy; for a deletion,
  // returns the instance as the copy held it.
  std::optional<copiedInstance> received(const kelvra::etcd::Event& ev);
  // Which pass an event runs; the debug entry of an event shows it as a number.
  enum class direction { join = 1, leave = -1 };
  // The pass a watch event runs, if any.
  static std::optional<direction> passOf(const kelvra::etcd::Event& ev);
  // The join or leave pass of `ev`'s type in `leading`'s term, from the
  // registry copy; a leave is given the departed instance as the copy held it.
  // False when a join is still to be served.
  bool syncService(const kelvra::etcd::Event& ev, direction dir, const passTerm& leading,
                   const std::optional<copiedInstance>& departed = std::nullopt);
  // The type whose pass `ev` runs; none (logged) for a key that is not an
  // instance key of the registry.
  std::optional<std::string> passType(const kelvra::etcd::Event& ev, direction dir);
  // The pass of `ev` in `type`, writing through `w`; false as syncService.
  bool runPass(const Writes& w, const kelvra::etcd::Event& ev, direction dir, const std::string& type,
               const std::optional<copiedInstance>& departed);
  // Records an event pass that began at `began` and wrote through `counted`.
  void recordEvent(direction dir, const std::string& type, passClock::time_point began, const countingWriter& counted);
  bool joinPass(const Writes& w, const kelvra::etcd::Event& ev, const std::string& type);
  void leavePass(const Writes& w, const kelvra::etcd::Event& ev, const std::string& type,
                 const std::optional<copiedInstance>& departed);
  // What the join of `joinerKey` reads of `type` from the copy; with no
  // record of the joiner, an empty input (nothing to serve).
  kelvra::base::Result<joinInput> joinInputOf(const std::string& type, const std::string& joinerKey,
                                              const platformList* unheldFrom);
  // The records read, decoded; a value that does not read is logged and left out.
  std::vector<serviceLease> leasesOf(std::vector<kelvra::etcd::KeyValue>& kvs);
  // Compares the registry copy with etcd when a resync is due (refresh thread).
  void resyncWhenDue();
  // While leading, reads the registry copy when it does not hold the registry
  // (after a start or a watch gap; refresh thread): otherwise the next event
  // pass reads it, at a revision past the events still queued behind, and
  // plans their passes from events older than the copy.
  void readCopyWhenLeading();
  // Makes up for the registry events missed after revision `after`: reads the
  // registry and runs the join pass for every instance key created after it,
  // in key order (what departed instances left, the next full pass places).
  // Returns the revision of that read: every event after it is still to come.
  kelvra::base::Result<int64_t> catchUp(int64_t after, const passTerm& leading);
  // The watch's gap handler: catch-up as leader; a follower notes the gap as
  // left to the leader.
  kelvra::base::Result<int64_t> onGap(int64_t after);
  // The registry's current revision (one key read without its value).
  kelvra::base::Result<int64_t> currentRevision(const kelvra::base::Context& within);
  serviceLoad& getServiceLoad(std::string_view type) EXCLUDES(lock);
  std::optional<serviceLease> buildServiceLease(const kelvra::etcd::KeyValue& kv);

  const std::shared_ptr<kelvra::api::Client> apiClient;
  const std::shared_ptr<kelvra::task::Task> task;
  const Settings settings;
  const kelvra::base::Context ctx;  // the scheduler's lifetime
  const kelvra::base::CancelFunc cancel;
  const std::shared_ptr<leader::Leadership> leadership;  // none: no election, this process always leads
  projectCache cache;
  listGuard guard;  // refresh thread only
  // The registry as the watch delivers it: the join and leave passes read it.
  registryCopy copy;
  passClock::time_point nextResync;  // refresh thread only
  // The platform IDs of the last full pass when it found a type quiet (none
  // otherwise): the next pass under the same IDs reads keys before values.
  // Only the refresh thread runs full passes.
  std::shared_ptr<const std::vector<std::string>> quietIds;
  // Keys that cut the registry into ranges of half a page or more, each the
  // first key of a type in the last full pass that read the whole registry:
  // the next paged read reads those ranges side by side. Refresh thread only.
  std::vector<std::string> registrySplits;
  // The term the passes run in, set by the refresh loop while this replica
  // leads; read by the passes of both threads.
  kelvra::base::Mutex termMu;
  std::optional<passTerm> term GUARDED_BY(termMu);
  // The revision of the last registry event this term handled, or where its
  // catch-up read the registry, whichever is later.
  int64_t handledRevision GUARDED_BY(termMu) = 0;
  // Set once the term's catch-up is done: before it nothing is proclaimed,
  // since a join the catch-up has still to serve may lie below an event the
  // watch already handled, and a successor would start past it.
  bool caughtUp GUARDED_BY(termMu) = false;
  // Joins of this term (or, without an election, of this process) not served
  // yet, by key.
  std::map<std::string, pendingJoin, std::less<>> pendingJoins GUARDED_BY(termMu);
  // While following: the revision of the first creation the watch left to the
  // leader since the last term; taken by the next term.
  std::optional<int64_t> firstLeft GUARDED_BY(termMu);
  kelvra::base::Mutex lock;
  // One entry per service type ever seen, never removed, so references stay valid.
  std::map<std::string, std::unique_ptr<serviceLoad>, std::less<>> serviceLoads GUARDED_BY(lock);
};

}  // namespace korvane::schedule
