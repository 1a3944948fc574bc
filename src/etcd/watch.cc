/*
 * Runs many watches over one gRPC stream, which a single thread opens, reads and opens again when
 * it breaks. Add queues a subscription in pending_; sendNextCreate requests one watch at a time,
 * and dispatch moves the confirmed one to active_ under etcd's id and passes its events to the
 * inbox. When a stream ends, requeueAll returns the watches to pending_, and each resumes after
 * the last revision it received. mu_ guards this state, while stream writes happen outside it.
 */
#include "etcd/watch.h"

#include <chrono>

namespace kelvra::etcd::internal {

namespace {

using namespace std::chrono_literals;

constexpr const char* kInvalidToken = "etcdserver: invalid auth token";

// etcd's message in a cancel reason, which may come wrapped as a gRPC status
// ("rpc error: code = Unauthenticated desc = etcdserver: invalid auth token").
std::string cancelReason(const etcdserverpb::WatchResponse& resp) {
  const std::string& reason = resp.cancel_reason();
  static constexpr std::string_view kDesc = " desc = ";
  if (size_t at = reason.find(kDesc); reason.starts_with("rpc error: ") && at != std::string::npos) {
    return reason.substr(at + kDesc.size());
  }
  return reason;
}

// Why etcd ended a watch, in its own words.
base::Error watchError(const etcdserverpb::WatchResponse& resp) {
  // A compaction is recognised by its revision, whatever the reason text says; a cancel with
  // neither is reported as a start in the future.
  if (resp.compact_revision() != 0) return base::Error("etcdserver: mvcc: required revision has been compacted");
  if (auto reason = cancelReason(resp); !reason.empty()) return base::Error(reason);
  return base::Error("etcdserver: mvcc: required revision is a future revision");
}

// The tests' hook before a stream opens (SetBeforeOpenForTesting), guarded by `hookMu`.
base::Mutex hookMu;
std::function<void()> beforeOpen GUARDED_BY(hookMu);

void runBeforeOpen() {
  std::function<void()> hook;
  {
    base::MutexLock l(hookMu);
    // Copied out so that the hook runs without the lock and may itself call
    // SetBeforeOpenForTesting.
    hook = beforeOpen;
  }
  if (hook) hook();
}

WatchResponse fromProto(const etcdserverpb::WatchResponse& resp) {
  WatchResponse out;
  out.Header = FromProto(resp.header());
  out.Events.reserve(static_cast<size_t>(resp.events_size()));
  for (const auto& e : resp.events()) {
    out.Events.push_back(
        Event{e.type() == mvccpb::Event::DELETE ? EventType::Delete : EventType::Put, FromProto(e.kv())});
  }
  return out;
}

}  // namespace

void WatchHub::SetBeforeOpenForTesting(std::function<void()> hook) {
  base::MutexLock l(hookMu);
  beforeOpen = std::move(hook);
}

base::Result<std::shared_ptr<Inbox<WatchResponse>>> WatchHub::Add(Range range) {
  auto sub = std::make_shared<Sub>();
  sub->range = std::move(range);
  sub->inbox = std::make_shared<Inbox<WatchResponse>>();
  {
    base::MutexLock l(mu_);
    if (closed_) return base::Fail(ClientClosed());
    // The key is the inbox's address; the Sub keeps the inbox alive, so the address cannot be
    // reused while the entry exists.
    subs_.emplace(sub->inbox.get(), sub);
    pending_.push_back(sub);
    // Started under mu_ after the closed_ check, so Close either finds a thread to join or this
    // Add has failed.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_all();
  }
  // Does nothing while no stream is open; run calls it again once there is one.
  sendNextCreate();
  return sub->inbox;
}

void WatchHub::Remove(const std::shared_ptr<Inbox<WatchResponse>>& inbox, const base::Error& why) {
  std::shared_ptr<Session> session;
  etcdserverpb::WatchRequest cancel;
  {
    base::MutexLock l(mu_);
    auto it = subs_.find(inbox.get());
    if (it != subs_.end()) {
      auto sub = it->second;
      subs_.erase(it);
      // If the create is already sent, the subscription must stay at the front of pending_, since
      // the reply is matched by position. dispatch sees this flag then and cancels the new watch.
      sub->removed = true;
      // An id of 0 or more means the current stream has the watch: requeueAll resets ids to -1
      // when a stream ends.
      if (sub->serverId >= 0) {
        active_.erase(sub->serverId);
        session = session_;
        cancel.mutable_cancel_request()->set_watch_id(sub->serverId);
      } else if (!(createInFlight_ && pending_.front() == sub)) {
        std::erase(pending_, sub);
      }
    }
  }
  inbox->End(why);
  if (session) session->Write(cancel);
}

void WatchHub::Close() {
  std::shared_ptr<Session> session;
  std::vector<std::shared_ptr<Sub>> subs;
  {
    base::MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
    session = session_ ? session_ : opening_;
    for (auto& [inbox, sub] : subs_) subs.push_back(sub);
    subs_.clear();
    pending_.clear();
    active_.clear();
    cv_.notify_all();
  }
  // Cancelled before the join, because run may be blocked in Read until the stream ends. The join
  // is made without mu_, which run still needs to finish.
  if (session) session->cc.TryCancel();
  if (thread_.joinable()) thread_.join();
  for (auto& sub : subs) sub->inbox->End(ClientClosed());
}

void WatchHub::run() {
  StreamPause pause;
  while (waitForWatches()) {
    auto ep = core_->pool().Current();
    auto session = std::make_shared<Session>();
    core_->Prepare(session->cc, base::Context::Background());
    RequireLeader(session->cc);
    {
      base::MutexLock l(mu_);
      if (closed_) return;
      // Published under the same lock as the check: Close either finds this stream to cancel, or
      // has set closed_ and run has returned.
      opening_ = session;
    }
    runBeforeOpen();
    session->Open([&](grpc::ClientContext* cc) { return ep->watch->Watch(cc); });
    {
      // When Close came meanwhile it cancelled the opening: the first read ends the loop.
      base::MutexLock l(mu_);
      opening_.reset();
      session_ = session;
    }
    sendNextCreate();
    bool received = false;
    etcdserverpb::WatchResponse resp;
    while (session->Read(&resp)) {
      received = true;
      dispatch(resp, session);
    }
    grpc::Status status = session->Finish();
    bool refresh;
    {
      base::MutexLock l(mu_);
      session_.reset();
      requeueAll();
      refresh = std::exchange(refreshToken_, false);
      if (closed_) return;
    }
    // dispatch cancelled this stream itself over an expired token, so the token is renewed and no
    // failure is reported against the member.
    if (refresh) {
      core_->RefreshToken();
    } else {
      core_->StreamFailed(ep, status);
    }
    pause.Wait(*core_, received);
  }
}

// Without watches no new stream is opened; the thread sleeps here until Add or Close wakes it.
bool WatchHub::waitForWatches() {
  base::MutexLock l(mu_);
  while (!closed_ && subs_.empty()) cv_.wait(mu_);
  return !closed_;
}

// Needs mu_. Confirmed watches come first, then the waiting ones; a removed one kept only for its
// reply is dropped, as a dead stream will not answer.
void WatchHub::requeueAll() {
  std::deque<std::shared_ptr<Sub>> next;
  for (auto& [id, sub] : active_) next.push_back(sub);
  for (auto& sub : pending_) {
    if (!sub->removed) next.push_back(sub);
  }
  for (auto& sub : next) sub->serverId = -1;
  active_.clear();
  pending_ = std::move(next);
  createInFlight_ = false;
}

// Needs mu_, and the caller's own shared_ptr to `sub`, since the maps may have held the last other
// reference.
void WatchHub::end(const std::shared_ptr<Sub>& sub, const base::Error& why) {
  subs_.erase(sub->inbox.get());
  sub->inbox->End(why);
}

void WatchHub::dispatch(const etcdserverpb::WatchResponse& resp, const std::shared_ptr<Session>& session) {
  std::optional<etcdserverpb::WatchRequest> cancel;
  bool restart = false;
  {
    base::MutexLock l(mu_);
    if (resp.created()) {
      // With one create in flight at most, a created reply belongs to the front of pending_.
      if (!createInFlight_ || pending_.empty()) return;
      auto sub = pending_.front();
      pending_.pop_front();
      createInFlight_ = false;
      if (resp.canceled() || resp.watch_id() < 0) {
        // One retry for each watch: a second refusal of the token ends it with the error.
        if (cancelReason(resp) == kInvalidToken && !sub->tokenRetried && !sub->removed) {
          // The stream's token expired: open a new stream with a fresh one.
          sub->tokenRetried = true;
          // Whatever happens until the new stream creates it is still delivered.
          if (sub->nextRevision == 0 && sub->range.startRevision == 0) sub->nextRevision = resp.header().revision() + 1;
          pending_.push_front(sub);
          refreshToken_ = true;
          restart = true;
        } else if (!sub->removed) {
          end(sub, watchError(resp));
        }
      } else if (sub->removed) {
        cancel.emplace();
        cancel->mutable_cancel_request()->set_watch_id(resp.watch_id());
      } else {
        sub->serverId = resp.watch_id();
        active_[sub->serverId] = sub;
        // A watch without a start revision begins now: created at revision 41, it resumes from 42
        // even if the stream breaks before its first event.
        if (sub->nextRevision == 0 && sub->range.startRevision == 0) sub->nextRevision = resp.header().revision() + 1;
      }
    } else {
      auto it = active_.find(resp.watch_id());
      if (it == active_.end()) return;
      auto sub = it->second;
      if (resp.canceled() || resp.compact_revision() != 0) {
        active_.erase(it);
        end(sub, watchError(resp));
      } else if (resp.events_size() > 0) {
        // Events come in revision order, so after a batch ending at 57 a new stream asks for 58.
        sub->nextRevision = resp.events(resp.events_size() - 1).kv().mod_revision() + 1;
        sub->inbox->Push(fromProto(resp));
      }
      return;
    }
  }
  if (restart) {
    // This makes the Read in run fail, and run then refreshes the token and opens the next stream.
    session->cc.TryCancel();
    return;
  }
  if (cancel) session->Write(*cancel);
  sendNextCreate();
}

void WatchHub::sendNextCreate() {
  std::shared_ptr<Session> session;
  etcdserverpb::WatchRequest req;
  {
    base::MutexLock l(mu_);
    if (createInFlight_ || pending_.empty() || !session_) return;
    // Tested and set under one lock, so of two threads arriving together only one sends.
    createInFlight_ = true;
    session = session_;
    const Sub& sub = *pending_.front();
    auto* create = req.mutable_create_request();
    create->set_key(sub.range.key);
    create->set_range_end(sub.range.rangeEnd);
    // The resume point wins over the original start; 0 in both asks for events from now on.
    create->set_start_revision(sub.nextRevision != 0 ? sub.nextRevision : sub.range.startRevision);
  }
  // If the stream has broken meanwhile, the request is lost but the subscription is still in
  // pending_, and requeueAll clears createInFlight_ so it is sent again.
  session->Write(req);
}

}  // namespace kelvra::etcd::internal
