/*
 * Keeps outgoing and incoming call metadata in a context under two separate keys, so setting one
 * direction leaves the other alone.
 */
#include "api/metadata.h"

#include "base/ascii_case.h"
#include "entity/response_error.h"

namespace kelvra::api {

namespace {

const base::ContextKey<MD> kOutgoingKey;
const base::ContextKey<MD> kIncomingKey;

// A name with an empty value list reads like an absent one, which also keeps front() off an empty
// vector.
std::string first(const MD& md, const std::string& name) {
  auto it = md.find(name);
  return it == md.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

base::Context GetGrpcContext(const base::Context& ctx, const std::map<std::string, std::string>& entries) {
  MD md;
  // Names equal after lowering share one list: "X-A" = "1" and "x-a" = "2" give "x-a" = {"1",
  // "2"}.
  for (const auto& [k, v] : entries) md[base::AsciiLower(k)].push_back(v);
  return base::WithValue(ctx, kOutgoingKey, std::move(md));
}

const MD* OutgoingMetadata(const base::Context& ctx) { return ctx.Value(kOutgoingKey); }

std::string FirstOutgoing(const base::Context& ctx, const std::string& name) {
  const MD* md = ctx.Value(kOutgoingKey);
  return md ? first(*md, name) : std::string();
}

base::Context NewIncomingContext(const base::Context& ctx, MD md) {
  return base::WithValue(ctx, kIncomingKey, std::move(md));
}

base::Result<MetaData> GetMetaData(const base::Context& ctx) {
  const MD* md = ctx.Value(kIncomingKey);
  if (md == nullptr) return base::Fail(entity::NewMsg("无法获取元数据"));
  // Absent entries become empty text; only absent metadata is an error.
  return MetaData{first(*md, "authorization"), first(*md, "x-request-project")};
}

}  // namespace kelvra::api
