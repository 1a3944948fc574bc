/*
 * Obtains access tokens and puts them on outgoing calls. A gRPC call or HTTP request asks Token,
 * which returns the stored token or lets one caller run getToken; that picks the token service by
 * `cfg_.Type`, checks the reply and decodes its result. SetClient must have supplied the services
 * before the first fetch. The token and the fetch flag change only under `lock_`, while the fetch
 * itself runs without it.
 */
#include "api/credential.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/metadata.h"
#include "base/ascii_case.h"
#include "entity/response_error.h"
#include "api/transport.h"

namespace kelvra::api {

namespace {

// Calls that go out without a token. A token call that asked for one would reach Token while
// `fetching_` is set and wait for its own fetch.
bool exempt(const std::string& method) {
  return method == "/spm.UserService/GetToken" || method == "/core.AppService/GetToken" ||
         method == "/grpc.health.v1.Health/Watch";
}

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The token's member `name` as the platform's decoder finds it: the exact name
// if present, else the last one equal without regard to case.
const nlohmann::json* field(const nlohmann::json& obj, const char* name) {
  return base::FindFold(obj, name, base::FoldPick::kExactElseLast);
}

// The token service has no handle (its connection could not be made).
base::Error handleFailed(const base::Error& cause) { return entity::WrapMsg("获取token客户端错误,", cause); }

// The token call's reply, or "请求token错误, <cause>".
base::Result<::api::Response> called(base::Result<::api::Response> reply) {
  // Only a failed call is an error here; a reply with status false passes through for getToken to
  // judge.
  if (!reply) return entity::WrapMsg("请求token错误, ", reply.error());
  return reply;
}

}  // namespace

base::Result<AuthToken> DecodeToken(std::string_view raw) {
  nlohmann::json j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded()) return base::Fail(fmt::format("invalid JSON token: {}", raw.empty() ? "empty input" : "syntax error"));
  AuthToken t;
  // The empty token has ExpiresAt 0, so it never counts as valid and the next Token call fetches
  // again.
  if (j.is_null()) return t;
  if (!j.is_object()) return base::Fail(fmt::format("cannot decode JSON {} into a token", j.type_name()));
  auto text = [&](const char* name, std::string& out) -> base::Status {
    const auto* v = field(j, name);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return base::Fail(fmt::format("cannot decode JSON {} into token field {}", v->type_name(), name));
    out = v->get<std::string>();
    return {};
  };
  if (auto st = text("tokenType", t.TokenType); !st) return st.error();
  if (auto st = text("accessToken", t.AccessToken); !st) return st.error();
  if (const auto* v = field(j, "expiresAt"); v != nullptr && !v->is_null()) {
    if (!v->is_number_integer()) {
      return base::Fail(fmt::format("cannot decode JSON {} into token field expiresAt", v->type_name()));
    }
    t.ExpiresAt = v->get<int64_t>();
  }
  return t;
}

void AuthClient::SetClient(std::shared_ptr<SpmClient> spm, std::shared_ptr<CoreClient> core) {
  spmClient_ = std::move(spm);
  coreClient_ = std::move(core);
}

// With ExpiresAt 100 the token serves through second 99; at 100 a new one is fetched.
bool AuthClient::tokenValid() const { return hasToken_ && nowUnix() < authToken_.ExpiresAt; }

base::Result<std::string> AuthClient::Token(const base::Context& ctx) {
  // Wakes this caller when ctx ends while it waits for another caller's fetch.
  // Registered before the lock is taken: it runs at once when ctx has ended.
  base::CancelRegistration wake = ctx.OnCancel([this] {
    // Taking the lock keeps this signal from falling between a waiter's check of ctx and its wait,
    // where it would be lost.
    base::MutexLock l(lock_);
    fetchEnded_.notify_all();
  });
  {
    base::MutexLock l(lock_);
    // After each wake-up a waiter looks again: it uses a valid token, takes over the fetch if the
    // last one left none, or gives up if its own context ended. A valid token is returned even
    // when ctx has ended.
    for (;;) {
      if (tokenValid()) return authToken_.AccessToken;
      if (!fetching_) break;
      if (auto e = ctx.Err()) return base::Fail(*e);
      fetchEnded_.wait(lock_);
    }
    fetching_ = true;
  }
  auto fresh = getToken(ctx);
  base::MutexLock l(lock_);
  // Cleared on failure too, or no caller could fetch again. Waiters woken here cannot look before
  // the token is stored, since the lock is held until return.
  fetching_ = false;
  fetchEnded_.notify_all();
  if (!fresh) return fresh.error();
  authToken_ = *fresh;
  hasToken_ = true;
  return authToken_.AccessToken;
}

base::Result<::api::Response> AuthClient::requestToken(const base::Context& ctx) const {
  ::api::TokenRequest req;
  req.set_ak(cfg_.AK);
  req.set_sk(cfg_.SK);
  // The caller's deadline and cancellation, none of its outgoing metadata.
  if (cfg_.Type == "tenant") {
    auto handle = spmClient_->GetUserServiceClient();
    if (!handle) return handleFailed(handle.error());
    return called((*handle)->GetToken(GetGrpcContext(ctx, {}), req));
  }
  auto handle = coreClient_->GetAppServiceClient();
  if (!handle) return handleFailed(handle.error());
  return called((*handle)->GetToken(GetGrpcContext(ctx, {{"x-request-project", cfg_.ProjectId}}), req));
}

base::Result<AuthToken> AuthClient::getToken(const base::Context& ctx) const {
  // The comparison is exact, so "Tenant" is refused here before a request is made, and
  // requestToken can treat whatever is not "tenant" as "project".
  if (cfg_.Type != "tenant" && cfg_.Type != "project") return base::Fail(entity::NewMsg("未知ak、sk类型"));
  auto reply = requestToken(ctx);
  if (!reply) return reply.error();
  if (!reply->status()) return base::Fail(entity::NewMsg(fmt::format("响应token不成功, {} {}", reply->info(), reply->detail())));
  auto token = DecodeToken(reply->result());
  if (!token) return entity::WrapMsg("解析 token 请求结果错误, ", token.error());
  return *token;
}

base::Result<std::map<std::string, std::string>> CustomCredential::GetRequestMetadata(
    const base::Context& ctx, const std::vector<std::string>&) const {
  const RequestInfo* info = RequestInfoFromContext(ctx);
  if (info == nullptr) return base::Fail(entity::NewMsg("客户端上下文错误"));
  // This check and the next come before `f_()`, so such calls do not touch the provider.
  if (exempt(info->Method)) return std::map<std::string, std::string>{};
  if (!FirstOutgoing(ctx, "authorization").empty()) return std::map<std::string, std::string>{};
  auto token = f_()->Token(ctx);
  if (!token) return token.error();
  return std::map<std::string, std::string>{{"Authorization", *token}};
}

// The middleware copies `f_`, so it does not depend on this object's lifetime.
Middleware CustomCredential::HttpToken() const {
  return [f = f_](Handler next) -> Handler {
    return [f, next = std::move(next)](const base::Context& ctx, HttpRequest& req) -> base::Result<HttpReply> {
      if (HttpTransportFromContext(ctx) == nullptr) return base::Fail(entity::NewMsg("客户端上下文错误"));
      if (const Transport* t = FromClientContext(ctx)) {
        for (const auto& [k, v] : t->ReqHeader) req.Headers[k] = v;
      }
      // Set after the caller's headers are copied, so a caller's Request-Type is overwritten,
      // while a copied non-empty Authorization is kept by the check below.
      req.Headers["Request-Type"] = "service";
      if (auto it = req.Headers.find("Authorization"); it == req.Headers.end() || it->second.empty()) {
        auto token = f()->Token(ctx);
        if (!token) return token.error();
        req.Headers["Authorization"] = fmt::format("Bearer {}", *token);
      }
      return next(ctx, req);
    };
  };
}

}  // namespace kelvra::api
