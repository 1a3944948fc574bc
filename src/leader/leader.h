// Leadership: one elected leader among the replicas of a service.
//
// Every replica with the same server name campaigns under the election name
// "/korvane/leader/<serverName>" through etcd's Election service, on a lease of
// its own that the client keeps alive (TTL from the options). The oldest
// campaign leads; the others wait in line, and the next one leads as soon as the
// leader's key goes: at once when it resigns, within the TTL when it dies.
//
// A term of leadership ends the moment it is lost: the lease is gone (its
// keep-alive ended: etcd forgot it, or no renewal got through for a TTL), the
// leader key was deleted, or a writer found its fence no longer holds. The
// term's context is cancelled then, and the replica campaigns again. The
// gauge korvane_leader is 1 while a term is held, 0 otherwise.
//
// Fence: a term's leader key has a creation revision no other term shares. A
// write that compares it (CreateRevision(key) == Fence) lands only while that
// term holds, so a leader that froze past its TTL cannot write once another
// leads, even before it notices.
//
// Handover of progress: the leader proclaims the registry revision up to which
// it has handled events; every replica observes the leader's value, so a new
// leader knows where its predecessor stopped. The value is "<revision> <id>";
// a leader adds " <since>", the UTC time its term began by its own clock
// ("2024-01-02T15:04:05Z"), at its first write of the term, so `korvane status`
// can say since when it leads (etcd keeps no time). Readers take the revision
// from the first field alone, so replicas that predate the time still read it.
// Proclaiming is asynchronous: one thread per term writes the latest revision
// asked for, at most every kProclaimSpacing and never a lower one than it
// wrote, so a burst of events costs a few puts of the leader key, and nobody
// waits on etcd for it.
//
// Every etcd call carries a deadline (Options::CallTimeout; a campaign waits in
// line in rounds of kCampaignRound, taking up its key again each round), so a
// member that went silent cannot hold a replica out of the election. A lease
// that could not be revoked when its term ended (etcd away) is revoked as soon
// as etcd answers again, before the next campaign, so the replica does not wait
// behind its own stale key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cleanup.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "etcd/election.h"
#include "etcd/etcd.h"

namespace korvane::leader {

struct Options {
  std::string ServerName;
  std::string Id;  // how the other replicas name this one in their logs, e.g. "host:pid"
  kelvra::base::Duration TTL = std::chrono::seconds(10);  // of the campaign's lease; whole seconds
  kelvra::base::Duration CallTimeout = std::chrono::seconds(5);  // deadline of each etcd call
};

// Between two writes of the leader key by one term's proclaimer.
inline constexpr kelvra::base::Duration kProclaimSpacing = std::chrono::milliseconds(100);
// A campaign waits in line at most this long per call before it takes up its key again.
inline constexpr kelvra::base::Duration kCampaignRound = std::chrono::seconds(30);

// "/korvane/leader/<serverName>".
std::string ElectionName(std::string_view serverName);

// One term as leader.
struct Term {
  kelvra::base::Context Ctx;  // cancelled the moment this term is lost
  int64_t Fence = 0;          // the leader key's creation revision
  std::string Key;            // the leader key
  // The last registry revision a leader proclaimed, as observed up to this
  // term; none when no observed leader had proclaimed one (none was observed:
  // every replica had been down; or none had handled an event yet).
  std::optional<int64_t> Proclaimed;
};

class Leadership {
 public:
  // Starts campaigning and waits until this replica stands in the election
  // (its key is in line) or the first attempt failed. A refusal that no retry
  // can mend (etcd denies the user the election's keys) fails Start; any other
  // failure is logged and retried in the background. The cleanup resigns and
  // stops (Stop).
  static kelvra::base::Result<kelvra::base::Built<std::shared_ptr<Leadership>>> Start(
      std::shared_ptr<kelvra::etcd::Client> client, Options options);
  ~Leadership();  // Stop
  Leadership(const Leadership&) = delete;
  Leadership& operator=(const Leadership&) = delete;

  // Blocks until this replica leads, and returns the term; fails when ctx ends
  // or after Stop.
  kelvra::base::Result<Term> Await(const kelvra::base::Context& ctx);
  // Asks the term of `fence` to announce `revision` as handled; returns at once.
  // The term's proclaimer writes the highest revision asked for; a lower one
  // than it wrote is ignored. Fails when that term is over. "election: not
  // leader" from etcd ends the term.
  kelvra::base::Status Proclaim(int64_t fence, int64_t revision);
  // The last revision proclaimed by any leader, as observed; none yet.
  std::optional<int64_t> LastProclaimed();
  // A write of the term of `fence` found the fence broken: that term ends now.
  void FenceFailed(int64_t fence);
  // Resigns when leading (the next replica leads at once), stops campaigning and
  // waits for the threads. Later calls do nothing.
  void Stop();

 private:
  Leadership(std::shared_ptr<kelvra::etcd::Client> client, Options options,
             std::pair<kelvra::base::Context, kelvra::base::CancelFunc> life);
  struct Current {
    Term term;
    kelvra::etcd::LeaderKey key;
    kelvra::base::CancelFunc end;
    int64_t wanted = 0;  // the highest revision asked to be proclaimed in this term
  };
  class heldLease;

  void campaignLoop();
  kelvra::base::Status serveTerm();
  // Puts this lease's key in line, as a campaign would: a refusal shows here,
  // before the campaign waits. The first outcome is handed to Start.
  kelvra::base::Status enterLine(int64_t lease, const std::string& value);
  // True for the first outcome, which Start waits for.
  bool reportEntry(const kelvra::base::Status& st) EXCLUDES(mu_);
  // Wakes the waits on cv_ when `ctx` ends, while the registration lives.
  [[nodiscard]] kelvra::base::CancelRegistration wakeWhenDone(const kelvra::base::Context& ctx) EXCLUDES(mu_);
  kelvra::base::Result<kelvra::etcd::LeaderKey> campaign(const kelvra::base::Context& leaseCtx, int64_t lease,
                                                         const std::string& value);
  kelvra::base::Status lead(const kelvra::base::Context& leaseCtx, const kelvra::etcd::LeaderKey& key,
                            std::optional<int64_t> campaigned);
  void proclaimLoop(const kelvra::base::Context& termCtx, const kelvra::etcd::LeaderKey& key, int64_t written,
                    const std::string& since);
  // Lets a lease go: revokes it, or keeps it for revokeStale when etcd does not answer.
  void release(std::unique_ptr<heldLease> lease);
  void revokeStale();
  void logWaiting(const kelvra::base::Context& ctx, int64_t lease);
  std::optional<int64_t> awaitObserved(const kelvra::base::Context& ctx, const std::string& key);
  void observeLoop();
  void observed(const kelvra::etcd::KeyValue& kv);
  // "<revision> <id>", and " <since>" after it once the term began.
  std::string value(std::optional<int64_t> revision, const std::string& since = "") const;

  const std::shared_ptr<kelvra::etcd::Client> client_;
  kelvra::etcd::Election election_;
  const Options options_;
  const std::string name_;
  const kelvra::base::Context life_;  // ends with Stop
  const kelvra::base::CancelFunc stop_;

  // Shared between the campaign and observe threads and the callers.
  kelvra::base::Mutex mu_;
  kelvra::base::CondVar cv_;
  std::optional<Current> current_ GUARDED_BY(mu_);      // set while leading
  std::string observedKey_ GUARDED_BY(mu_);            // the leader key last observed
  std::optional<int64_t> proclaimed_ GUARDED_BY(mu_);  // the last revision observed in a leader's value
  int64_t campaignLease_ GUARDED_BY(mu_) = 0;          // the lease this replica campaigns on
  std::optional<kelvra::base::Status> firstEntry_ GUARDED_BY(mu_);  // for Start

  // Campaign thread only: leases whose revocation etcd did not answer.
  std::vector<int64_t> staleLeases_;

  std::thread campaign_;
  std::thread observe_;
};

}  // namespace korvane::leader
