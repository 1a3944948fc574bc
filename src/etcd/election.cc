/*
 * Turns election calls into gRPC requests on the client's shared core. The one-shot calls build a
 * request, hand Unary a lambda that issues it on the endpoint it is given, and convert the answer
 * after Unary returns. Observing works differently: a dedicated thread pushes converted responses
 * into an inbox, and the caller's Next takes them out. That thread shares only the inbox and the
 * current call pointer with other threads, the latter under a mutex so that a stop can cancel a
 * blocked read.
 */
#include "etcd/election.h"

#include "etcd/core.h"
#include "etcd/election.grpc.pb.h"
#include "etcd/inbox.h"

namespace kelvra::etcd {

namespace internal {

// Observe's server stream, read by a thread of its own into an inbox. The
// thread opens the stream on the member in use and opens it again after a pause
// when it breaks, until the stream is stopped (its context ended, the client
// closed) or etcd refuses the request.
class ObserveStream {
 public:
  // Delegates so that one WithCancel result can initialise both stop_ and cancel_, which are
  // const.
  ObserveStream(std::shared_ptr<Core> core, std::string name, const base::Context& ctx)
      : ObserveStream(std::move(core), std::move(name), ctx, base::WithCancel(ctx)) {}
  ~ObserveStream();

  Inbox<LeaderResponse>& inbox() { return inbox_; }

 private:
  ObserveStream(std::shared_ptr<Core> core, std::string name, const base::Context& ctx,
                std::pair<base::Context, base::CancelFunc> stop);
  void run();
  // Makes `cc` the call that stopping cancels; false once stopped.
  bool begin(grpc::ClientContext* cc);
  void end();
  void cancelCall();
  base::Error endReason() const;

  const std::shared_ptr<Core> core_;
  const std::string name_;
  // Kept apart from stop_ so that endReason can tell the caller's own error, such as a passed
  // deadline, from a stop that came from elsewhere.
  const base::Context caller_;
  Inbox<LeaderResponse> inbox_;
  const base::Context stop_;  // ends with the caller's context, the client's close or the destructor
  const base::CancelFunc cancel_;
  base::Mutex mu_;
  // Points at a local of run(), so it must be cleared before that pass of the loop ends.
  grpc::ClientContext* call_ GUARDED_BY(mu_) = nullptr;  // the stream being read, if any
  base::CancelRegistration onStop_;
  base::CancelRegistration onClose_;
  std::thread thread_;
};

ObserveStream::ObserveStream(std::shared_ptr<Core> core, std::string name, const base::Context& ctx,
                             std::pair<base::Context, base::CancelFunc> stop)
    : core_(std::move(core)),
      name_(std::move(name)),
      caller_(ctx),
      stop_(std::move(stop.first)),
      cancel_(std::move(stop.second)) {
  onStop_ = stop_.OnCancel([this] { cancelCall(); });
  onClose_ = core_->life().OnCancel([this] { cancel_(); });
  // Started last, because run() uses the members set up above and relies on the cancel callbacks
  // to get out of a blocking read.
  thread_ = std::thread([this] { run(); });
}

ObserveStream::~ObserveStream() {
  // Cancelling must come before the join: the thread may be blocked in Read and would otherwise
  // keep the destructor waiting. The registrations are released after the join, since the stop
  // callback is what interrupts that read.
  cancel_();
  thread_.join();
  onClose_.Release();
  onStop_.Release();
}

bool ObserveStream::begin(grpc::ClientContext* cc) {
  base::MutexLock l(mu_);
  // Checked under the mutex that cancelCall takes, so a stop is either seen here or finds call_
  // already set.
  if (stop_.Done()) return false;
  call_ = cc;
  return true;
}

void ObserveStream::end() {
  base::MutexLock l(mu_);
  call_ = nullptr;
}

void ObserveStream::cancelCall() {
  base::MutexLock l(mu_);
  if (call_) call_->TryCancel();
}

base::Error ObserveStream::endReason() const {
  // Closing the client is tested first, so it wins when the caller's context has ended too. If
  // neither happened, the destructor caused the stop.
  if (core_->Closed()) return ClientClosed();
  if (auto e = caller_.Err()) return *e;
  return base::Canceled();
}

// Refusals that asking again would not change.
bool refused(const grpc::Status& status) {
  // Any other failure leads to a new attempt, UNAUTHENTICATED and UNAVAILABLE included.
  return status.error_code() == grpc::StatusCode::INVALID_ARGUMENT ||
         status.error_code() == grpc::StatusCode::PERMISSION_DENIED;
}

void ObserveStream::run() {
  v3electionpb::LeaderRequest req;
  req.set_name(name_);
  StreamPause pause;
  for (;;) {
    // Asked again on each pass, so a reopened stream uses whichever member is current by then.
    auto ep = core_->pool().Current();
    grpc::ClientContext cc;
    // The caller's context is not passed on here; its end reaches this call through stop_ and
    // cancelCall.
    core_->Prepare(cc, base::Context::Background());
    RequireLeader(cc);
    if (!begin(&cc)) break;
    auto stub = v3electionpb::Election::NewStub(ep->channel);
    auto reader = stub->Observe(&cc, req);
    bool received = false;
    v3electionpb::LeaderResponse resp;
    // Read blocks until a message arrives and returns false once the stream is over; Finish then
    // tells why.
    while (reader->Read(&resp)) {
      received = true;
      inbox_.Push(LeaderResponse{FromProto(resp.header()), FromProto(std::move(*resp.mutable_kv()))});
    }
    grpc::Status status = reader->Finish();
    end();
    // Tested before the status, because a cancelled call also finishes with an error, which would
    // otherwise be reported as a failure of the member.
    if (stop_.Done()) break;
    if (refused(status)) {
      inbox_.End(StatusError(status));
      // Returns instead of breaking, so the inbox ends with etcd's refusal and not with endReason.
      return;
    }
    // A stream the server ended cleanly is simply opened again.
    if (!status.ok()) core_->StreamFailed(ep, status);
    // A stop during the pause is noticed by begin on the next pass, before another stream is
    // opened.
    pause.Wait(*core_, received, stop_);
  }
  inbox_.End(endReason());
}

}  // namespace internal

namespace {

using internal::Endpoint;
using internal::FromProto;

v3electionpb::LeaderKey toProto(const LeaderKey& k) {
  v3electionpb::LeaderKey out;
  out.set_name(k.Name);
  out.set_key(k.Key);
  out.set_rev(k.Rev);
  out.set_lease(k.Lease);
  return out;
}

// The temporary stub lives until the end of the caller's full expression, so it outlasts the Await
// it is used in.
std::unique_ptr<v3electionpb::Election::Stub> stubOf(Endpoint& ep) {
  return v3electionpb::Election::NewStub(ep.channel);
}

}  // namespace

Observer::Observer(std::unique_ptr<internal::ObserveStream> stream) : stream_(std::move(stream)) {}

// Defined here because the header only declares ObserveStream, and unique_ptr needs the complete
// type to delete it.
Observer::~Observer() = default;

base::Result<LeaderResponse> Observer::Next(const base::Context& ctx) { return stream_->inbox().Next(ctx); }

base::Result<LeaderKey> Election::Campaign(const base::Context& ctx, const std::string& name, int64_t lease,
                                           const std::string& value) {
  v3electionpb::CampaignRequest req;
  req.set_name(name);
  req.set_lease(lease);
  req.set_value(value);
  v3electionpb::CampaignResponse resp;
  auto st = client_->core_->Unary(ctx, [&](Endpoint& ep, grpc::ClientContext& cc) {
    // Waits for as long as others lead, since etcd answers only once the key does. The request is
    // captured by reference and left unchanged, so a repeated attempt sends the same campaign.
    return ep.Await(stubOf(ep)->AsyncCampaign(&cc, req, ep.Queue()), &resp);
  });
  if (!st) return st.error();
  const auto& l = resp.leader();
  return LeaderKey{l.name(), l.key(), l.rev(), l.lease()};
}

base::Status Election::Proclaim(const base::Context& ctx, const LeaderKey& leader, const std::string& value) {
  v3electionpb::ProclaimRequest req;
  *req.mutable_leader() = toProto(leader);
  req.set_value(value);
  v3electionpb::ProclaimResponse resp;
  return client_->core_->Unary(ctx, [&](Endpoint& ep, grpc::ClientContext& cc) {
    return ep.Await(stubOf(ep)->AsyncProclaim(&cc, req, ep.Queue()), &resp);
  });
}

base::Result<LeaderResponse> Election::Leader(const base::Context& ctx, const std::string& name) {
  v3electionpb::LeaderRequest req;
  req.set_name(name);
  v3electionpb::LeaderResponse resp;
  auto st = client_->core_->Unary(ctx, [&](Endpoint& ep, grpc::ClientContext& cc) {
    return ep.Await(stubOf(ep)->AsyncLeader(&cc, req, ep.Queue()), &resp);
  });
  if (!st) return st.error();
  return LeaderResponse{FromProto(resp.header()), FromProto(std::move(*resp.mutable_kv()))};
}

base::Result<std::unique_ptr<Observer>> Election::Observe(const base::Context& ctx, const std::string& name) {
  // Failing here avoids starting a thread for nothing. If the context has ended and the client is
  // closed, the context's error wins, the reverse of endReason.
  if (auto e = ctx.Err()) return base::Fail(*e);
  if (client_->core_->Closed()) return base::Fail(internal::ClientClosed());
  auto stream = std::make_unique<internal::ObserveStream>(client_->core_, name, ctx);
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<Observer>(new Observer(std::move(stream)));
}

base::Status Election::Resign(const base::Context& ctx, const LeaderKey& leader) {
  v3electionpb::ResignRequest req;
  *req.mutable_leader() = toProto(leader);
  v3electionpb::ResignResponse resp;
  return client_->core_->Unary(ctx, [&](Endpoint& ep, grpc::ClientContext& cc) {
    return ep.Await(stubOf(ep)->AsyncResign(&cc, req, ep.Queue()), &resp);
  });
}

}  // namespace kelvra::etcd
