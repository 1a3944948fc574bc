// Key ranges and range responses, shared by the plain requests and transactions.
#pragma once

#include <string>

#include "etcd/etcd.h"
#include "etcd/rpc.pb.h"

namespace kelvra::etcd::internal {

// The end of the range of every key that begins with `prefix`.
std::string PrefixEnd(const std::string& prefix);
// The first key of that range (etcd refuses an empty key).
std::string RangeKey(const std::string& prefix);
// Moves the records out of `resp`: a range can carry megabytes of values.
GetResponse FromProto(etcdserverpb::RangeResponse&& resp);

}  // namespace kelvra::etcd::internal
