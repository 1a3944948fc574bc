/*
 * Implements the etcd client on a shared Core. A unary call fills a request, hands Core a function
 * that starts the RPC on an endpoint, and converts the reply. Watch and KeepAlive instead register
 * an inbox with a hub and return a handle that reads from it and removes it when the context ends
 * or the handle is destroyed. NewConn probes, dials and authenticates before a Client exists, and
 * Close shuts the shared parts down once.
 */
#include <algorithm>

#include <fmt/format.h>

#include "etcd/core.h"
#include "etcd/etcd.h"
#include "etcd/lease.h"
#include "etcd/ranges.h"
#include "etcd/tls.h"
#include "etcd/watch.h"
#include "logger/logger.h"

namespace kelvra::etcd {

namespace {

using base::Fail;
using base::Result;
using internal::Endpoint;
using internal::FromProto;

constexpr std::string_view kCreateError = "创建etcd客户端错误:";

}  // namespace

Watcher::Watcher(std::shared_ptr<internal::WatchHub> hub, std::shared_ptr<internal::Inbox<WatchResponse>> inbox,
                 const base::Context& ctx)
    : hub_(std::move(hub)), inbox_(std::move(inbox)) {
  // The callback holds a copy of the context so that it can pass on the context's own error, which
  // keeps a passed deadline distinct from a cancel. It also holds `this`, so the object must stay
  // at one address.
  onCancel_ = ctx.OnCancel([this, ctx] { hub_->Remove(inbox_, *ctx.Err()); });
}

Watcher::~Watcher() {
  // Released before anything else, since the callback uses hub_ and inbox_ through `this`.
  onCancel_.Release();
  hub_->Remove(inbox_, base::Canceled());
}

Result<WatchResponse> Watcher::Next(const base::Context& ctx) { return inbox_->Next(ctx); }

std::optional<WatchResponse> Watcher::Ready() { return inbox_->Ready(); }

KeepAliveStream::KeepAliveStream(std::shared_ptr<internal::LeaseKeeper> keeper, int64_t id,
                                 std::shared_ptr<internal::Inbox<LeaseKeepAliveResponse>> inbox,
                                 const base::Context& ctx)
    : keeper_(std::move(keeper)), id_(id), inbox_(std::move(inbox)) {
  onCancel_ = ctx.OnCancel([this, ctx] { keeper_->Remove(id_, inbox_, *ctx.Err()); });
}

KeepAliveStream::~KeepAliveStream() {
  // Same order as in ~Watcher, for the same reason. No revoke is sent here; ending the lease
  // itself takes a call to Revoke.
  onCancel_.Release();
  keeper_->Remove(id_, inbox_, base::Canceled());
}

Result<LeaseKeepAliveResponse> KeepAliveStream::Next(const base::Context& ctx) { return inbox_->Next(ctx); }

// Both hubs are built from core_, as the parameter is already moved from; core_ must therefore be
// declared before them.
Client::Client(std::shared_ptr<internal::Core> core)
    : core_(std::move(core)),
      watches_(std::make_shared<internal::WatchHub>(core_)),
      leases_(std::make_shared<internal::LeaseKeeper>(core_)) {}

// The result is dropped because a client that was closed by hand reports here that it is closed
// already.
Client::~Client() { (void)Close(); }

Result<GetResponse> Client::Get(const base::Context& ctx, const std::string& key) {
  etcdserverpb::RangeRequest req;
  req.set_key(key);
  return internal::ReadRange(*core_, ctx, req);
}

// From and To can only narrow the prefix. For prefix "a/", whose range ends at "a0", an empty From
// becomes "a/", To "a/5" is kept and To "b" is cut back to "a0".
Result<GetResponse> Client::GetPrefix(const base::Context& ctx, const std::string& prefix, GetOptions options) {
  etcdserverpb::RangeRequest req;
  // A start below the prefix would read keys outside it.
  req.set_key(std::max(options.From, internal::RangeKey(prefix)));
  // A single zero byte is etcd's mark for a range without upper bound. It sorts below ordinary
  // keys, so comparing To with it would discard the caller's end; that is why it is tested
  // separately.
  const std::string end = internal::PrefixEnd(prefix);
  // An end beyond the prefix would read keys outside it.
  req.set_range_end(options.To.empty() || (end != std::string(1, '\0') && options.To > end) ? end : options.To);
  req.set_keys_only(options.KeysOnly);
  // For etcd, revision 0 is the newest one and limit 0 means no limit, so both are passed on
  // without a test.
  req.set_revision(options.Revision);
  req.set_limit(options.Limit);
  req.set_serializable(options.Serializable);
  return internal::ReadRange(*core_, ctx, req);
}

Result<PutResponse> Client::Put(const base::Context& ctx, const std::string& key, const std::string& value,
                                int64_t lease) {
  etcdserverpb::PutRequest req;
  req.set_key(key);
  req.set_value(value);
  // Lease 0 attaches the key to no lease.
  req.set_lease(lease);
  etcdserverpb::PutResponse resp;
  // The lambda captures the request and response by reference, which works because Unary returns
  // only with the final status. The response is read only after that status was found good.
  auto st = core_->Unary(ctx, [&](Endpoint& ep, grpc::ClientContext& cc) {
    return ep.Await(ep.kv->AsyncPut(&cc, req, ep.Queue()), &resp);
  });
  if (!st) return st.error();
  return PutResponse{FromProto(resp.header())};
}

void Client::PutAsync(const base::Context& ctx, std::string key, std::string value, int64_t lease,
                      PutDone done) {
  // Request and response live on the heap because this method returns while the call may still be
  // running; the two lambdas share ownership of them.
  auto req = std::make_shared<etcdserverpb::PutRequest>();
  req->set_key(std::move(key));
  req->set_value(std::move(value));
  req->set_lease(lease);
  auto resp = std::make_shared<etcdserverpb::PutResponse>();
  core_->UnaryAsync(
      ctx,
      [req, resp](Endpoint& ep, grpc::ClientContext& cc, grpc::Status* status, internal::Tag* tag) {
        ep.kv->AsyncPut(&cc, *req, ep.Queue())->Finish(resp.get(), status, tag);
      },
      [resp, done = std::move(done)](base::Status st) {
        // `done` is called once, with either the error or the response.
        if (!st) return done(st.error());
        done(PutResponse{FromProto(resp->header())});
      });
}

namespace {

// An empty `end` deletes just `key`; otherwise the range runs from `key` up to but not including
// `end`.
Result<DeleteResponse> deleteRange(internal::Core& core, const base::Context& ctx, std::string key,
                                   std::string end) {
  etcdserverpb::DeleteRangeRequest req;
  req.set_key(std::move(key));
  req.set_range_end(std::move(end));
  etcdserverpb::DeleteRangeResponse resp;
  auto st = core.Unary(ctx, [&](Endpoint& ep, grpc::ClientContext& cc) {
    return ep.Await(ep.kv->AsyncDeleteRange(&cc, req, ep.Queue()), &resp);
  });
  if (!st) return st.error();
  return DeleteResponse{FromProto(resp.header()), resp.deleted()};
}

}  // namespace

Result<DeleteResponse> Client::Delete(const base::Context& ctx, const std::string& key) {
  return deleteRange(*core_, ctx, key, "");
}

Result<DeleteResponse> Client::DeletePrefix(const base::Context& ctx, const std::string& prefix) {
  // The same two bounds that GetPrefix starts from and a prefix watch uses, so all three cover the
  // same keys.
  return deleteRange(*core_, ctx, internal::RangeKey(prefix), internal::PrefixEnd(prefix));
}

// Once etcd has compacted, reads and watches at revisions before this one fail.
base::Status Client::Compact(const base::Context& ctx, int64_t revision) {
  etcdserverpb::CompactionRequest req;
  req.set_revision(revision);
  etcdserverpb::CompactionResponse resp;
  return core_->Unary(ctx, [&](Endpoint& ep, grpc::ClientContext& cc) {
    return ep.Await(ep.kv->AsyncCompact(&cc, req, ep.Queue()), &resp);
  });
}

Result<LeaseGrantResponse> Client::Grant(const base::Context& ctx, int64_t ttlSeconds) {
  etcdserverpb::LeaseGrantRequest req;
  req.set_ttl(ttlSeconds);
  etcdserverpb::LeaseGrantResponse resp;
  auto st = core_->Unary(ctx, [&](Endpoint& ep, grpc::ClientContext& cc) {
    return ep.Await(ep.lease->AsyncLeaseGrant(&cc, req, ep.Queue()), &resp);
  });
  if (!st) return st.error();
  // The reply has an error field of its own, so a good RPC status alone does not prove that a
  // lease was granted.
  if (!resp.error().empty()) return Fail(resp.error());
  // Returns the server's TTL, which may differ from the one asked for.
  return LeaseGrantResponse{FromProto(resp.header()), resp.id(), resp.ttl()};
}

Result<LeaseRevokeResponse> Client::Revoke(const base::Context& ctx, int64_t id) {
  etcdserverpb::LeaseRevokeRequest req;
  req.set_id(id);
  etcdserverpb::LeaseRevokeResponse resp;
  auto st = core_->Unary(ctx, [&](Endpoint& ep, grpc::ClientContext& cc) {
    return ep.Await(ep.lease->AsyncLeaseRevoke(&cc, req, ep.Queue()), &resp);
  });
  if (!st) return st.error();
  return LeaseRevokeResponse{FromProto(resp.header())};
}

Result<std::unique_ptr<KeepAliveStream>> Client::KeepAlive(const base::Context& ctx, int64_t id) {
  // Checked before Add, so that a context that has already ended registers no inbox.
  if (auto e = ctx.Err()) return Fail(*e);
  auto inbox = leases_->Add(id);
  if (!inbox) return inbox.error();
  return std::unique_ptr<KeepAliveStream>(new KeepAliveStream(leases_, id, std::move(*inbox), ctx));
}

Result<std::unique_ptr<Watcher>> Client::Watch(const base::Context& ctx, const std::string& key,
                                               WatchOptions options) {
  if (auto e = ctx.Err()) return Fail(*e);
  // An empty range end watches the single key; with Prefix set, both bounds are replaced.
  internal::WatchHub::Range range{key, "", options.StartRevision};
  if (options.Prefix) {
    range.key = internal::RangeKey(key);
    range.rangeEnd = internal::PrefixEnd(key);
  }
  auto inbox = watches_->Add(std::move(range));
  if (!inbox) return inbox.error();
  return std::unique_ptr<Watcher>(new Watcher(watches_, std::move(*inbox), ctx));
}

Result<std::vector<Member>> Client::MemberList(const base::Context& ctx) {
  etcdserverpb::MemberListResponse resp;
  auto st = core_->Unary(ctx, [&](Endpoint& ep, grpc::ClientContext& cc) {
    return ep.Await(ep.cluster->AsyncMemberList(&cc, etcdserverpb::MemberListRequest(), ep.Queue()), &resp);
  });
  if (!st) return st.error();
  std::vector<Member> out;
  for (const auto& m : resp.members()) {
    out.push_back(Member{m.id(), m.name(), {m.peerurls().begin(), m.peerurls().end()},
                         {m.clienturls().begin(), m.clienturls().end()}, m.islearner()});
  }
  return out;
}

std::vector<std::string> Client::Endpoints() const { return core_->pool().Targets(); }

base::Status Client::Close() {
  // Only the first call gets past this line, so the steps below run once; later calls get the
  // closed error.
  if (!core_->MarkClosed()) return Fail(internal::ClientClosed());
  watches_->Close();
  leases_->Close();
  core_->StopAutoSync();
  core_->DrainAsync();
  return {};
}

namespace {

// gRPC reports a member whose TLS fails only as unavailable, and would try it
// again until the dial deadline (or for ever): each member is tried once with
// OpenSSL first, so that a certificate that can never be accepted stops the
// caller at once with the member and the cause.
base::Status probeMembers(const internal::Transport& transport, const std::vector<std::string>& targets,
                          const base::Context& ctx) {
  // Applies to each member, and members are probed one after another: four members may take up to
  // 12 s if the context has no deadline.
  constexpr base::Duration kProbeTimeout = std::chrono::seconds(3);
  for (const auto& target : targets) {
    base::Duration timeout = kProbeTimeout;
    // Cuts the wait to what is left of the dial deadline: with 1 s left a probe gets 1 s, with 10
    // s left it gets 3 s.
    if (auto deadline = ctx.Deadline()) timeout = std::min(timeout, *deadline - base::Clock::now());
    if (auto st = transport.Probe(target, timeout); !st) return st;
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<Client>> NewConn(const Config& config, const base::Context& ctx) {
  auto fail = [](const base::Error& cause) { return Fail(base::Error::Wrap(kCreateError, cause)); };
  if (config.Endpoints.empty()) return fail(base::Error("etcdclient: no available endpoints"));
  std::vector<std::string> targets;
  // One endpoint that does not parse fails the whole call, before any member is contacted.
  for (const auto& endpoint : config.Endpoints) {
    auto target = internal::ParseEndpoint(endpoint);
    if (!target) return fail(target.error());
    targets.push_back(*target);
  }
  auto transport = internal::Transport::New(config);
  if (!transport) return fail(transport.error());
  // One deadline covers probing, dialling and authentication together: with a DialTimeout of 5,
  // probes that take 3 s leave 2 s for the rest. At zero or below only the caller's context sets a
  // limit.
  auto [dialCtx, cancel] = config.DialTimeout > 0 ? base::WithTimeout(ctx, std::chrono::seconds(config.DialTimeout))
                                                  : base::WithCancel(ctx);
  if (auto probed = probeMembers(**transport, targets, dialCtx); !probed) return fail(probed.error());
  // Takes over the targets and the transport, so the probe that reads both has to come first.
  auto core = std::make_shared<internal::Core>(config, std::move(targets), std::move(*transport));
  auto dialed = core->pool().Dial(dialCtx);
  // Runs only after a successful dial and reuses the variable, so the check below covers both
  // steps.
  if (dialed) dialed = core->Authenticate(dialCtx);
  cancel();
  if (!dialed) return fail(dialed.error());
  // Started last, so that a failed dial or login leaves no sync running. A zero or negative
  // interval turns it off.
  if (config.AutoSyncInterval > base::Duration::zero()) core->StartAutoSync(config.AutoSyncInterval);
  return std::shared_ptr<Client>(new Client(std::move(core)));
}

base::Result<base::Built<std::shared_ptr<Client>>> New(const Config& config, const base::Context& ctx) {
  auto client = NewConn(config, ctx);
  if (!client) return client.error();
  // The cleanup holds its own reference, so the client outlives the caller's copies until the
  // cleanup is gone. It is copied here, before the original is moved into the result. If the
  // caller has closed the client already, the cleanup logs that error.
  base::Cleanup cleanup = [client = *client] {
    if (auto st = client->Close(); !st) {
      auto logCtx = logger::NewErrorContext(base::Context::Background(), st.error());
      logger::WithContext(logCtx).Errorf("关闭etcd错误");
    }
  };
  return base::Built<std::shared_ptr<Client>>{std::move(*client), std::move(cleanup)};
}

}  // namespace kelvra::etcd
