// LeaseKeeper: every lease keep-alive of a client, over one LeaseKeepAlive stream.
#pragma once

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "etcd/core.h"
#include "etcd/inbox.h"

namespace kelvra::etcd::internal {

// Two threads: the receiver owns the stream (opens it on the member in use,
// reads the renewals, opens a new one after a pause when it breaks); the sender
// renews each lease at a third of its TTL (every 500 ms while a renewal is
// unanswered) and ends the keep-alives of a lease that went a whole TTL without
// a renewal.
class LeaseKeeper {
 public:
  explicit LeaseKeeper(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~LeaseKeeper() { Close(); }

  // Starts (or joins) the keep-alive of lease `id`; its renewals go to the
  // returned inbox. Fails after Close.
  base::Result<std::shared_ptr<Inbox<LeaseKeepAliveResponse>>> Add(int64_t id);
  // Ends one keep-alive with `why`; the lease is no longer renewed once it has none.
  void Remove(int64_t id, const std::shared_ptr<Inbox<LeaseKeepAliveResponse>>& inbox, const base::Error& why);
  // Ends every keep-alive with ClientClosed() and stops the threads (waits for them).
  void Close();

 private:
  using Session = StreamSession<etcdserverpb::LeaseKeepAliveRequest, etcdserverpb::LeaseKeepAliveResponse>;
  struct Lease {
    std::vector<std::shared_ptr<Inbox<LeaseKeepAliveResponse>>> inboxes;
    base::TimePoint nextKeepAlive;  // when to send the next renewal
    base::TimePoint deadline;       // when the lease must be taken as expired
  };

  void receive();
  void send();
  bool waitForLeases();
  void onResponse(const etcdserverpb::LeaseKeepAliveResponse& resp);
  void endLease(std::map<int64_t, Lease>::iterator it, const base::Error& why) REQUIRES(mu_);

  const std::shared_ptr<Core> core_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::map<int64_t, Lease> leases_ GUARDED_BY(mu_);
  // The open stream, the only one renewals are written on: published once
  // opened, so that no renewal is lost on a stream that does not exist yet.
  std::shared_ptr<Session> session_ GUARDED_BY(mu_);
  // The stream being opened, kept only so that Close can cancel the opening.
  std::shared_ptr<Session> opening_ GUARDED_BY(mu_);
  // Started by the first Add (under mu_, never after closed_), joined by Close.
  std::thread receiver_;
  std::thread sender_;
};

}  // namespace kelvra::etcd::internal
