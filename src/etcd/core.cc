#include "etcd/core.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

namespace kelvra::etcd::internal {

namespace {

using namespace std::chrono_literals;
using base::Fail;

// How long a request keeps trying other members while they answer UNAVAILABLE
// (a member stopping, a leader election), counted from the first failed
// attempt of a run of such failures: a call that waited long on a member (a
// campaign in line) still fails over when that member goes. The caller's
// deadline still wins.
constexpr base::Duration kUnavailableRetry = 3s;
constexpr base::Duration kFirstBackoff = 25ms;
constexpr base::Duration kMaxBackoff = 500ms;
// Reconnection to a member that went away is tried at least this often.
constexpr int kMaxReconnectBackoffMs = 1000;
constexpr base::Duration kSyncTimeout = 5s;
constexpr std::string_view kAuthNotEnabled = "etcdserver: authentication is not enabled";

std::shared_ptr<grpc::Channel> newChannel(const std::string& target, const Transport& transport) {
  grpc::ChannelArguments args;
  // A range may hold tens of megabytes: never refuse a response for its size.
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  // Requests are retried here, on another member when need be; gRPC's own
  // retries would only keep a copy of every request besides.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // A connection that goes silent without closing (a middlebox dropped it) is
  // found by pings: one every 10 s while a call or stream is open, and the
  // connection dropped when 10 s pass without an answer. etcd refuses pings
  // more often than every 5 s, and any ping while no call is open.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // Pings go on while a watch waits quietly for events.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  return transport.Channel(target, args);
}

}  // namespace

const base::Error& ClientClosed() {
  static const base::Error* e = new base::Error("etcdclient: client is closed");
  return *e;
}

base::Result<std::string> ParseEndpoint(std::string_view endpoint) {
  auto invalid = [&] { return Fail(fmt::format("etcdclient: invalid endpoint \"{}\"", endpoint)); };
  std::string_view rest = endpoint;
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  if (rest.find("://") != std::string_view::npos) return invalid();
  if (rest.ends_with("/")) rest.remove_suffix(1);
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return invalid();
  std::string_view host = rest.substr(0, colon);
  std::string_view port = rest.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return invalid();
  bool bracketed = host.starts_with("[") && host.ends_with("]");
  if (!bracketed && host.find_first_of(":/[] ") != std::string_view::npos) return invalid();
  return std::string(rest);
}

base::Error StatusError(const grpc::Status& status) {
  // gRPC's own deadline and cancellation read as the context's, so that one
  // failure has one text whichever timer fired first.
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) return base::DeadlineExceeded();
  if (status.error_code() == grpc::StatusCode::CANCELLED) return base::Canceled();
  if (status.error_message().empty()) {
    return base::Error(fmt::format("rpc error: code = {}", static_cast<int>(status.error_code())));
  }
  return base::Error(status.error_message());
}

void RequireLeader(grpc::ClientContext& cc) { cc.AddMetadata("hasleader", "true"); }

KeyValue FromProto(const mvccpb::KeyValue& kv) {
  return KeyValue{kv.key(), kv.value(), kv.create_revision(), kv.mod_revision(), kv.version(), kv.lease()};
}

KeyValue FromProto(mvccpb::KeyValue&& kv) {
  return KeyValue{std::move(*kv.mutable_key()), std::move(*kv.mutable_value()), kv.create_revision(),
                  kv.mod_revision(),           kv.version(),                    kv.lease()};
}

ResponseHeader FromProto(const etcdserverpb::ResponseHeader& h) {
  return ResponseHeader{h.cluster_id(), h.member_id(), h.revision(), h.raft_term()};
}

namespace {

// Set on the members' pollers, where nothing may wait for a call to end.
thread_local bool onPoller = false;

}  // namespace

void Completion::Done() {
  // Notified under the lock: the waiter may destroy this as soon as it sees done_.
  base::MutexLock l(mu_);
  done_ = true;
  cv_.notify_one();
}

void Completion::Wait() {
  base::MutexLock l(mu_);
  while (!done_) cv_.wait(mu_);
}

Endpoint::Endpoint(std::string t, const Transport& transport)
    : target(std::move(t)),
      channel(newChannel(target, transport)),
      kv(etcdserverpb::KV::NewStub(channel)),
      lease(etcdserverpb::Lease::NewStub(channel)),
      watch(etcdserverpb::Watch::NewStub(channel)),
      cluster(etcdserverpb::Cluster::NewStub(channel)),
      auth(etcdserverpb::Auth::NewStub(channel)),
      poller_([this] {
        onPoller = true;
        void* tag = nullptr;
        bool ok = false;
        // A unary call's tag comes once, whatever its outcome.
        while (queue_.Next(&tag, &ok)) static_cast<Tag*>(tag)->Done();
      }) {}

Endpoint::~Endpoint() {
  queue_.Shutdown();
  poller_.join();
}

namespace {

// A member whose last holder lets go on a poller (an asynchronous call's end,
// a callback that started the next call) is destroyed on a thread of its own:
// its destructor joins its poller, which may be the very thread letting go.
std::shared_ptr<Endpoint> newEndpoint(std::string target, const Transport& transport) {
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(target), transport), [](Endpoint* ep) {
    if (!onPoller) {
      delete ep;
      return;
    }
    std::thread([ep] { delete ep; }).detach();
  });
}

}  // namespace

Pool::Pool(const std::vector<std::string>& targets, std::shared_ptr<const Transport> transport)
    : transport_(std::move(transport)) {
  for (const auto& t : targets) endpoints_.push_back(newEndpoint(t, *transport_));
}

std::shared_ptr<Endpoint> Pool::Current() {
  base::MutexLock l(mu_);
  return endpoints_[current_];
}

void Pool::Failed(const std::shared_ptr<Endpoint>& failed) {
  base::MutexLock l(mu_);
  if (endpoints_[current_] != failed) return;  // someone moved on already
  size_t n = endpoints_.size();
  size_t next = (current_ + 1) % n;
  for (size_t i = 1; i < n; ++i) {
    size_t j = (current_ + i) % n;
    if (endpoints_[j]->channel->GetState(true) == GRPC_CHANNEL_READY) {
      next = j;
      break;
    }
  }
  current_ = next;
}

void Pool::SetTargets(const std::vector<std::string>& targets) {
  // The members that leave are destroyed after the lock is released: each
  // waits for the calls still on its queue.
  std::vector<std::shared_ptr<Endpoint>> next;
  base::MutexLock l(mu_);
  std::string inUse = endpoints_[current_]->target;
  size_t current = 0;
  for (const auto& t : targets) {
    std::shared_ptr<Endpoint> ep;
    for (const auto& old : endpoints_) {
      if (old->target == t) ep = old;
    }
    if (!ep) ep = newEndpoint(t, *transport_);
    if (t == inUse) current = next.size();
    next.push_back(std::move(ep));
  }
  std::swap(endpoints_, next);
  current_ = current;
}

std::vector<std::string> Pool::Targets() {
  base::MutexLock l(mu_);
  std::vector<std::string> out;
  for (const auto& ep : endpoints_) out.push_back(ep->target);
  return out;
}

base::Status Pool::Dial(const base::Context& ctx) {
  std::vector<std::shared_ptr<Endpoint>> endpoints;
  {
    base::MutexLock l(mu_);
    endpoints = endpoints_;
  }
  for (;;) {
    for (size_t i = 0; i < endpoints.size(); ++i) {
      if (endpoints[i]->channel->GetState(true) == GRPC_CHANNEL_READY) {
        base::MutexLock l(mu_);
        current_ = i;
        return {};
      }
    }
    if (auto e = ctx.Err()) return Fail(*e);
    // Waiting on a channel is what drives gRPC's connection attempts (for every
    // channel): without a waiting thread they only progress every few seconds.
    auto& first = endpoints.front()->channel;
    first->WaitForStateChange(first->GetState(false), std::chrono::system_clock::now() + 20ms);
  }
}

Core::Core(const Config& config, std::vector<std::string> targets, std::shared_ptr<const Transport> transport)
    : Core(config, targets, std::move(transport), base::WithCancel(base::Context::Background())) {}

Core::Core(const Config& config, const std::vector<std::string>& targets, std::shared_ptr<const Transport> transport,
           std::pair<base::Context, base::CancelFunc> life)
    : config_(config),
      pool_(targets, std::move(transport)),
      life_(std::move(life.first)),
      close_(std::move(life.second)) {}

Core::~Core() {
  close_();
  DrainAsync();
  StopAutoSync();
}

bool Core::MarkClosed() {
  {
    base::MutexLock l(mu_);
    if (closed_) return false;
    closed_ = true;
  }
  close_();
  return true;
}

std::string Core::token() {
  base::MutexLock l(mu_);
  return token_;
}

base::Status Core::Authenticate(const base::Context& ctx) {
  if (!authEnabled()) return {};
  etcdserverpb::AuthenticateRequest req;
  req.set_name(config_.Username);
  req.set_password(config_.Password);
  etcdserverpb::AuthenticateResponse resp;
  // Sent without the old token: etcd would refuse the request for an expired one.
  auto st = Unary(ctx, [&](Endpoint& ep, grpc::ClientContext& cc) {
    return ep.Await(ep.auth->AsyncAuthenticate(&cc, req, ep.Queue()), &resp);
  }, false);
  // A cluster without authentication needs no token: etcd's own client carries
  // on without one, and a configuration shared with its users must work here too.
  if (!st && st.error().text() != kAuthNotEnabled) return st;
  base::MutexLock l(mu_);
  token_ = st ? resp.token() : "";
  return {};
}

void Core::Prepare(grpc::ClientContext& cc, const base::Context& ctx, bool withToken) {
  if (auto deadline = ctx.Deadline()) cc.set_deadline(base::ToSystemTime(*deadline));
  if (!withToken) return;
  if (auto t = token(); !t.empty()) cc.AddMetadata("token", t);
}

base::Status Core::Unary(const base::Context& ctx, const Call& call, bool withToken) {
  if (onPoller) return Fail("etcdclient: a call that waits cannot run in an asynchronous call's callback");
  bool refreshed = false;
  std::optional<base::TimePoint> retryUntil;
  base::Duration backoff = kFirstBackoff;
  for (;;) {
    if (auto e = ctx.Err()) return Fail(*e);
    if (Closed()) return Fail(ClientClosed());
    auto ep = pool_.Current();
    auto started = base::Clock::now();
    grpc::Status status;
    {
      grpc::ClientContext cc;
      Prepare(cc, ctx, withToken);
      auto onCancel = ctx.OnCancel([&cc] { cc.TryCancel(); });
      auto onClose = life_.OnCancel([&cc] { cc.TryCancel(); });
      status = call(*ep, cc);
    }
    if (status.ok()) return {};
    if (auto e = ctx.Err()) {
      suspectIfTimedOut(*e, ep);
      return Fail(*e);
    }
    if (Closed()) return Fail(ClientClosed());
    if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && withToken && authEnabled() &&
        !refreshed) {
      refreshed = true;
      if (auto st = Authenticate(ctx); !st) return st;
      continue;
    }
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
      auto now = base::Clock::now();
      // An attempt that ran longer than the window was answered, not refused:
      // its failure opens a window of its own.
      if (!retryUntil || now - started >= kUnavailableRetry) retryUntil = now + kUnavailableRetry;
      if (now < *retryUntil) {
        pool_.Failed(ep);
        WaitForMember(std::min(backoff, *retryUntil - now), ctx);
        backoff = std::min(backoff * 2, kMaxBackoff);
        continue;
      }
    }
    return Fail(StatusError(status));
  }
}

void Core::suspectIfTimedOut(const base::Error& err, const std::shared_ptr<Endpoint>& ep) {
  // A member that lets a call run out its deadline may sit behind a silent
  // connection that pings have not yet found: the next call tries another.
  // When the deadline was merely short, moving costs nothing.
  if (base::IsDeadlineExceeded(err)) pool_.Failed(ep);
}

// One request of UnaryAsync. Owns itself from Start until `done` has run.
class Core::AsyncRequest final : public Tag {
 public:
  AsyncRequest(Core& core, const base::Context& ctx, StartCall start, AsyncDone done)
      : core_(core), ctx_(ctx), start_(std::move(start)), done_(std::move(done)) {}

  void Start() {
    core_.Prepare(cc_, ctx_);
    onCancel_ = ctx_.OnCancel([this] { cc_.TryCancel(); });
    onClose_ = core_.life_.OnCancel([this] { cc_.TryCancel(); });
    start_(*ep_, cc_, &status_, this);
  }

  void Done() override {
    onCancel_.Release();
    onClose_.Release();
    if (status_.ok()) return finish({});
    if (auto e = ctx_.Err()) {
      core_.suspectIfTimedOut(*e, ep_);
      return finish(Fail(*e));
    }
    if (core_.Closed()) return finish(Fail(ClientClosed()));
    auto code = status_.error_code();
    if (code == grpc::StatusCode::UNAVAILABLE || (code == grpc::StatusCode::UNAUTHENTICATED && core_.authEnabled())) {
      // Retries wait (a backoff, a new token): never on the poller, which
      // serves every other call of this member.
      std::thread([this] { retry(); }).detach();
      return;
    }
    finish(Fail(StatusError(status_)));
  }

 private:
  void retry() {
    auto st = core_.Unary(ctx_, [this](Endpoint& ep, grpc::ClientContext& cc) {
      grpc::Status status;
      Completion done;
      start_(ep, cc, &status, &done);
      done.Wait();
      return status;
    });
    finish(std::move(st));
  }

  // Ends the request: nothing of it is left when `done` runs, and the core is
  // not touched after the count of calls drops.
  void finish(base::Status st) {
    Core& core = core_;
    AsyncDone done = std::move(done_);
    delete this;
    done(std::move(st));
    core.asyncEnded();
  }

  Core& core_;
  // Held until the request ends: the member's queue and poller outlive the
  // call even when the member leaves the pool meanwhile.
  const std::shared_ptr<Endpoint> ep_ = core_.pool_.Current();
  const base::Context ctx_;
  const StartCall start_;
  AsyncDone done_;
  grpc::ClientContext cc_;
  grpc::Status status_;
  base::CancelRegistration onCancel_;
  base::CancelRegistration onClose_;
};

void Core::UnaryAsync(const base::Context& ctx, StartCall start, AsyncDone done) {
  if (auto e = ctx.Err()) return done(Fail(*e));
  bool closed = false;
  {
    base::MutexLock l(mu_);
    closed = closed_;
    if (!closed) ++asyncCalls_;
  }
  if (closed) return done(Fail(ClientClosed()));
  (new AsyncRequest(*this, ctx, std::move(start), std::move(done)))->Start();
}

void Core::asyncEnded() {
  base::MutexLock l(mu_);
  if (--asyncCalls_ == 0) asyncDrained_.notify_all();
}

void Core::DrainAsync() {
  base::MutexLock l(mu_);
  while (asyncCalls_ > 0) asyncDrained_.wait(mu_);
}

void Core::StreamFailed(const std::shared_ptr<Endpoint>& endpoint, const grpc::Status& status) {
  if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED) {
    RefreshToken();
    return;
  }
  pool_.Failed(endpoint);
}

void StreamPause::Wait(Core& core, bool received, const base::Context& ctx) {
  if (received) next_ = kFirst;
  core.WaitForMember(next_, ctx);
  next_ = std::min(next_ * 2, kMax);
}

void Core::WaitForMember(base::Duration pause, const base::Context& ctx) {
  constexpr base::Duration kSlice = 50ms;
  auto channel = pool_.Current()->channel;
  auto until = base::Clock::now() + pause;
  for (auto now = base::Clock::now(); now < until && !life_.Done() && !ctx.Done(); now = base::Clock::now()) {
    auto state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) return;
    channel->WaitForStateChange(state, base::ToSystemTime(std::min(now + kSlice, until)));
  }
}

void Core::RefreshToken() {
  auto [ctx, cancel] = base::WithTimeout(life_, kSyncTimeout);
  (void)Authenticate(ctx);
  cancel();
}

base::Duration Core::FirstKeepAliveTimeout() const {
  // As long as a connection may take, and a second for the answer.
  return config_.DialTimeout > 0 ? std::chrono::seconds(config_.DialTimeout + 1) : base::Duration(5s);
}

void Core::StartAutoSync(base::Duration interval) {
  autoSync_ = std::thread([this, interval] { autoSync(interval); });
}

void Core::StopAutoSync() {
  if (autoSync_.joinable()) autoSync_.join();
}

void Core::autoSync(base::Duration interval) {
  while (!life_.WaitFor(interval)) {
    auto [ctx, cancel] = base::WithTimeout(life_, kSyncTimeout);
    etcdserverpb::MemberListResponse resp;
    auto st = Unary(ctx, [&](Endpoint& ep, grpc::ClientContext& cc) {
      return ep.Await(ep.cluster->AsyncMemberList(&cc, etcdserverpb::MemberListRequest(), ep.Queue()), &resp);
    });
    cancel();
    if (!st) continue;  // the next period tries again
    std::vector<std::string> targets;
    for (const auto& m : resp.members()) {
      for (const auto& url : m.clienturls()) {
        if (auto t = ParseEndpoint(url)) targets.push_back(*t);
      }
    }
    if (!targets.empty()) pool_.SetTargets(targets);
  }
}

}  // namespace kelvra::etcd::internal
