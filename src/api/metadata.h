// gRPC metadata carried by a Context, for both directions of a call.
//
// Outgoing metadata is what a caller wants sent with its calls; every call made
// through this client copies it into the request. Incoming metadata is what a
// server received; GetMetaData reads the platform's two entries from it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvra::api {

// Metadata names are lower case; each name may carry several values.
using MD = std::map<std::string, std::vector<std::string>>;

// Makes a context, whatever the name says (it gets nothing): one whose
// outgoing metadata is exactly `entries` (names lower-cased), replacing
// whatever outgoing metadata `ctx` carried.
base::Context GetGrpcContext(const base::Context& ctx, const std::map<std::string, std::string>& entries);

// The outgoing metadata of `ctx`, or nullptr when none was set. It lives as
// long as `ctx`.
const MD* OutgoingMetadata(const base::Context& ctx);

// The first value of `name` in the outgoing metadata of `ctx`, or empty text.
std::string FirstOutgoing(const base::Context& ctx, const std::string& name);

// A context carrying `md` as the metadata received by a server call.
base::Context NewIncomingContext(const base::Context& ctx, MD md);

struct MetaData {
  std::string Token;      // "authorization"
  std::string ProjectId;  // "x-request-project"
};

// The platform entries of the incoming metadata; a response error
// "无法获取元数据" when `ctx` carries none.
base::Result<MetaData> GetMetaData(const base::Context& ctx);

}  // namespace kelvra::api
