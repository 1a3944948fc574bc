// etcd's Election service: leadership under a name, held by a key on a lease.
//
// Each campaigner puts "<name>/<lease in hex>" on its lease; the oldest such key
// (lowest creation revision) leads, and its value is the leader's announcement.
// The key goes when it is resigned or when its lease ends, and the next oldest
// leads. A leader tells its writes apart from a deposed one's by the key's
// creation revision (LeaderKey::Rev): compare it in each write transaction.
//
// Calls follow the client's request rules (deadline and cancellation from the
// context, failover, token refresh). Errors carry etcd's text, such as
// "election: no leader" and "election: not leader".
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "etcd/etcd.h"

namespace kelvra::etcd {

// A campaign won: the leader's key and what fences its writes.
struct LeaderKey {
  std::string Name;
  std::string Key;
  int64_t Rev = 0;    // the key's creation revision
  int64_t Lease = 0;
};

// The leader's key record (its value is the last announcement).
struct LeaderResponse {
  ResponseHeader Header;
  KeyValue Kv;
};

namespace internal {
class ObserveStream;
}

// Follows the leader of one name: a response when a leader is found (at once
// when there is one), for each Proclaim, and for each later leader; nothing
// while nobody leads. The stream runs on a thread of its own and is opened again
// on the next member when it breaks (it then starts with the current leader
// again). It ends when the context given to Observe ends, when etcd refuses it,
// or when the client is closed. Next hands out responses on the caller's thread.
class Observer {
 public:
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Blocks until the next response, the end of the stream (its error, returned
  // again by every later call) or the end of `ctx` (its error; the stream goes on).
  base::Result<LeaderResponse> Next(const base::Context& ctx);

 private:
  friend class Election;
  explicit Observer(std::unique_ptr<internal::ObserveStream> stream);
  std::unique_ptr<internal::ObserveStream> stream_;
};

// The Election service of one client.
class Election {
 public:
  explicit Election(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  // Puts this lease's key under `name` with `value` (or takes up the key the
  // lease already has there) and blocks until it leads. When `ctx` ends first,
  // the key is removed. A key whose lease ends while it waits may still be
  // reported as won: check that the key exists before relying on it.
  base::Result<LeaderKey> Campaign(const base::Context& ctx, const std::string& name, int64_t lease,
                                   const std::string& value);
  // Replaces the leader's value; "election: not leader" once the key is gone.
  base::Status Proclaim(const base::Context& ctx, const LeaderKey& leader, const std::string& value);
  // The current leader's key record; "election: no leader" when nobody leads.
  base::Result<LeaderResponse> Leader(const base::Context& ctx, const std::string& name);
  base::Result<std::unique_ptr<Observer>> Observe(const base::Context& ctx, const std::string& name);
  // Removes the leader's key (when it is still this campaign's), so the next leads.
  base::Status Resign(const base::Context& ctx, const LeaderKey& leader);

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace kelvra::etcd
