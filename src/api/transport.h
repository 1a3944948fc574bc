// Request-scoped carriers of the HTTP layer.
#pragma once

#include <map>
#include <string>

#include "base/context.h"

namespace kelvra::api {

// Extra request headers a caller wants sent with its HTTP requests; the token
// middleware copies them onto each request.
struct Transport {
  std::map<std::string, std::string> ReqHeader;
};

// A context carrying `t` for the HTTP requests made under it.
base::Context NewClientContext(const base::Context& ctx, Transport t);

// The carrier a caller placed in `ctx`, or nullptr.
const Transport* FromClientContext(const base::Context& ctx);

}  // namespace kelvra::api
