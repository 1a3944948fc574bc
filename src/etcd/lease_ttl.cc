/*
 * Asks a member for a lease's remaining and granted TTL in one unary call; a lease etcd no longer
 * has is a success with TTL -1, not an error.
 */
#include "etcd/core.h"
#include "etcd/etcd.h"

namespace kelvra::etcd {

base::Result<LeaseTimeToLiveResponse> Client::TimeToLive(const base::Context& ctx, int64_t id) {
  etcdserverpb::LeaseTimeToLiveRequest req;
  req.set_id(id);
  etcdserverpb::LeaseTimeToLiveResponse resp;
  auto st = core_->Unary(ctx, [&](internal::Endpoint& ep, grpc::ClientContext& cc) {
    return ep.Await(ep.lease->AsyncLeaseTimeToLive(&cc, req, ep.Queue()), &resp);
  });
  if (!st) return st.error();
  return LeaseTimeToLiveResponse{internal::FromProto(resp.header()), resp.id(), resp.ttl(), resp.grantedttl()};
}

}  // namespace kelvra::etcd
