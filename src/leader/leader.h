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
// leader knows where its predecessor stopped. The value is "<revision> <id>".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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
};

// "/korvane/leader/<serverName>".
std::string ElectionName(std::string_view serverName);

// One term as leader.
struct Term {
  kelvra::base::Context Ctx;  // cancelled the moment this term is lost
  int64_t Fence = 0;          // the leader key's creation revision
  std::string Key;            // the leader key
  // The last registry revision a leader proclaimed, as observed up to this
  // term; none when no leader was observed (every replica had been down).
  std::optional<int64_t> Proclaimed;
};

class Leadership {
 public:
  // Starts campaigning; the cleanup resigns and stops (Stop).
  static kelvra::base::Built<std::shared_ptr<Leadership>> Start(std::shared_ptr<kelvra::etcd::Client> client,
                                                                Options options);
  ~Leadership();  // Stop
  Leadership(const Leadership&) = delete;
  Leadership& operator=(const Leadership&) = delete;

  // Blocks until this replica leads, and returns the term; fails when ctx ends
  // or after Stop.
  kelvra::base::Result<Term> Await(const kelvra::base::Context& ctx);
  // Announces `revision` as handled by the term of `fence`. Fails when that term
  // is over; "election: not leader" from etcd ends it.
  kelvra::base::Status Proclaim(const kelvra::base::Context& ctx, int64_t fence, int64_t revision);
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
  };

  void campaignLoop();
  kelvra::base::Status serveTerm();
  kelvra::base::Status lead(const kelvra::base::Context& leaseCtx, const kelvra::etcd::LeaderKey& key,
                            std::optional<int64_t> campaigned);
  void logWaiting(const kelvra::base::Context& ctx, int64_t lease);
  std::optional<int64_t> awaitObserved(const kelvra::base::Context& ctx, const std::string& key);
  void observeLoop();
  void observed(const kelvra::etcd::KeyValue& kv);
  std::string value(std::optional<int64_t> revision) const;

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

  std::thread campaign_;
  std::thread observe_;
};

}  // namespace korvane::leader
