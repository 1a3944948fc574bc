/*
 * Keeps a caller's Transport in a context under a key private to this code, reachable through its
 * two functions.
 */
#include "api/transport.h"

namespace kelvra::api {

namespace {
const base::ContextKey<Transport> kTransportKey;
}  // namespace

base::Context NewClientContext(const base::Context& ctx, Transport t) {
  return base::WithValue(ctx, kTransportKey, std::move(t));
}

const Transport* FromClientContext(const base::Context& ctx) { return ctx.Value(kTransportKey); }

}  // namespace kelvra::api
