/*
 * Keeps leases alive over one shared stream with two threads. The receiver opens the stream, reads
 * answers and opens another when it breaks; the sender writes renewals as they fall due and ends
 * leases whose deadline has passed. Both work on one lease map under a mutex, and a condition
 * variable wakes them for a new lease, a new stream or the close. An answer reschedules its lease
 * and goes to the inboxes registered for it.
 */
#include "etcd/lease.h"

#include <chrono>

namespace kelvra::etcd::internal {

namespace {

using namespace std::chrono_literals;

constexpr size_t kInboxCapacity = 16;
constexpr base::Duration kResend = 500ms;

const base::Error& leaseNotFound() {
  static const base::Error* e = new base::Error("etcdserver: requested lease not found");
  return *e;
}

const base::Error& keepAliveTimedOut() {
  static const base::Error* e = new base::Error("etcdclient: lease keep-alive timed out");
  return *e;
}

}  // namespace

base::Result<std::shared_ptr<Inbox<LeaseKeepAliveResponse>>> LeaseKeeper::Add(int64_t id) {
  auto inbox = std::make_shared<Inbox<LeaseKeepAliveResponse>>(kInboxCapacity);
  base::MutexLock l(mu_);
  if (closed_) return base::Fail(ClientClosed());
  // A second caller on the same lease joins its schedule; only a new entry is due at once and gets
  // a first deadline.
  auto [it, fresh] = leases_.try_emplace(id);
  if (fresh) {
    auto now = base::Clock::now();
    it->second.nextKeepAlive = now;
    it->second.deadline = now + core_->FirstKeepAliveTimeout();
  }
  it->second.inboxes.push_back(inbox);
  // Started under the lock that guards closed_, so Close finds both threads or neither.
  if (!receiver_.joinable()) {
    receiver_ = std::thread([this] { receive(); });
    sender_ = std::thread([this] { send(); });
  }
  cv_.notify_all();
  return inbox;
}

void LeaseKeeper::Remove(int64_t id, const std::shared_ptr<Inbox<LeaseKeepAliveResponse>>& inbox,
                         const base::Error& why) {
  {
    base::MutexLock l(mu_);
    if (auto it = leases_.find(id); it != leases_.end()) {
      std::erase(it->second.inboxes, inbox);
      if (it->second.inboxes.empty()) leases_.erase(it);
    }
  }
  inbox->End(why);
}

void LeaseKeeper::Close() {
  std::shared_ptr<Session> session;
  std::map<int64_t, Lease> leases;
  {
    base::MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
    // A stream still being opened is not in session_ yet, but must be cancelled too, or the join
    // below could wait on it.
    session = session_ ? session_ : opening_;
    leases.swap(leases_);
    cv_.notify_all();
  }
  if (session) session->cc.TryCancel();
  if (receiver_.joinable()) receiver_.join();
  if (sender_.joinable()) sender_.join();
  for (auto& [id, lease] : leases) {
    for (auto& inbox : lease.inboxes) inbox->End(ClientClosed());
  }
}

bool LeaseKeeper::waitForLeases() {
  base::MutexLock l(mu_);
  while (!closed_ && leases_.empty()) cv_.wait(mu_);
  return !closed_;
}

void LeaseKeeper::receive() {
  StreamPause pause;
  while (waitForLeases()) {
    auto ep = core_->pool().Current();
    auto session = std::make_shared<Session>();
    core_->Prepare(session->cc, base::Context::Background());
    {
      base::MutexLock l(mu_);
      // Checked under the same lock that publishes the session: Close either finds it to cancel or
      // stops this thread here.
      if (closed_) return;
      opening_ = session;
    }
    session->Open([&](grpc::ClientContext* cc) { return ep->lease->LeaseKeepAlive(cc); });
    {
      // Renew everything at once on the new stream.
      base::MutexLock l(mu_);
      opening_.reset();
      session_ = session;
      for (auto& [id, lease] : leases_) lease.nextKeepAlive = base::Clock::now();
      cv_.notify_all();
    }
    bool received = false;
    etcdserverpb::LeaseKeepAliveResponse resp;
    while (session->Read(&resp)) {
      received = true;
      onResponse(resp);
    }
    grpc::Status status = session->Finish();
    {
      base::MutexLock l(mu_);
      session_.reset();
      if (closed_) return;
    }
    core_->StreamFailed(ep, status);
    pause.Wait(*core_, received);
  }
}

void LeaseKeeper::onResponse(const etcdserverpb::LeaseKeepAliveResponse& resp) {
  base::MutexLock l(mu_);
  auto it = leases_.find(resp.id());
  if (it == leases_.end()) return;
  if (resp.ttl() <= 0) {
    endLease(it, leaseNotFound());
    return;
  }
  auto now = base::Clock::now();
  // Whole seconds, rounded down: TTL 10 is renewed after 3 s and times out after 10 s; TTL 2 gives
  // 0 s, so it is due when the sender next wakes.
  it->second.nextKeepAlive = now + std::chrono::seconds(resp.ttl()) / 3;
  it->second.deadline = now + std::chrono::seconds(resp.ttl());
  LeaseKeepAliveResponse out{FromProto(resp.header()), resp.id(), resp.ttl()};
  for (auto& inbox : it->second.inboxes) inbox->Push(out);
}

void LeaseKeeper::endLease(std::map<int64_t, Lease>::iterator it, const base::Error& why) {
  for (auto& inbox : it->second.inboxes) inbox->End(why);
  leases_.erase(it);
}

void LeaseKeeper::send() {
  base::MutexLock l(mu_);
  while (!closed_) {
    auto now = base::Clock::now();
    base::TimePoint wake = now + kResend;
    std::vector<int64_t> due;
    for (auto it = leases_.begin(); it != leases_.end();) {
      Lease& lease = it->second;
      if (now >= lease.deadline) {
        // The iterator moves on before endLease erases its entry.
        endLease(it++, keepAliveTimedOut());
        continue;
      }
      // While no stream is open the lease stays due, yet its deadline keeps running.
      if (now >= lease.nextKeepAlive && session_) {
        due.push_back(it->first);
        lease.nextKeepAlive = now + kResend;  // again unless answered
      }
      // A renewal that waits for a stream is sent when the stream opens (notified).
      if (lease.nextKeepAlive > now) wake = std::min(wake, lease.nextKeepAlive);
      wake = std::min(wake, lease.deadline);
      ++it;
    }
    if (!due.empty()) {
      // Written without the lock, so a slow write holds up neither answers nor Close; the copy
      // keeps the session alive if the receiver drops it meanwhile.
      auto session = session_;
      mu_.unlock();
      etcdserverpb::LeaseKeepAliveRequest req;
      for (int64_t id : due) {
        req.set_id(id);
        session->Write(req);
      }
      mu_.lock();
      // The map may have changed while unlocked, and a notification sent then was missed: look
      // again before sleeping.
      continue;
    }
    cv_.wait_until(mu_, wake);
  }
}

}  // namespace kelvra::etcd::internal
