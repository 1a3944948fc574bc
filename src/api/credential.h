// Access tokens: the credential provider that fetches and keeps the token, and
// the per-call credentials and HTTP middleware that attach it to calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/grpc_conn.h"
#include "api/rest_conn.h"
#include "api/settings.h"
#include "api/sub_client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace kelvra::api {

struct AuthToken {
  std::string TokenType;
  int64_t ExpiresAt = 0;  // Unix seconds
  std::string AccessToken;
};

// Decodes the `result` of a token reply: a JSON object whose names match the
// fields without regard to case ("null" gives an empty token).
base::Result<AuthToken> DecodeToken(std::string_view raw);

// The credential provider. One caller at a time fetches, under its own
// deadline and cancellation; `lock_` is never held across the fetch, so the
// others wait on `fetchEnded_` for that fetch until it ends (and use the token
// it stored) or their own context ends. Concurrent first calls fetch once.
class AuthClient {
 public:
  explicit AuthClient(Config cfg) : cfg_(std::move(cfg)) {}

  // Hands over the token sources; set-up calls it once, before any call.
  void SetClient(std::shared_ptr<SpmClient> spm, std::shared_ptr<CoreClient> core);

  // The access token: the stored one while the current Unix second is before
  // its ExpiresAt, else a new one. A failed fetch keeps the stored token.
  // Fails with ctx's error when ctx ends while another caller's fetch is under way.
  base::Result<std::string> Token(const base::Context& ctx = base::Context::Background()) EXCLUDES(lock_);

 private:
  // Fetches a new token under ctx's deadline and cancellation.
  base::Result<AuthToken> getToken(const base::Context& ctx) const;
  // The reply of the token call that `cfg_.Type` ("tenant" or "project") names.
  base::Result<::api::Response> requestToken(const base::Context& ctx) const;
  bool tokenValid() const REQUIRES(lock_);

  const Config cfg_;
  std::shared_ptr<SpmClient> spmClient_;
  std::shared_ptr<CoreClient> coreClient_;

  base::Mutex lock_;
  base::CondVar fetchEnded_;
  bool fetching_ GUARDED_BY(lock_) = false;  // a caller's fetch is under way
  bool hasToken_ GUARDED_BY(lock_) = false;
  AuthToken authToken_ GUARDED_BY(lock_);
};

using GetAuthClient = std::function<AuthClient*()>;

// Attaches the provider's token to every gRPC call and HTTP request of a
// connection. Holds no state of its own; any thread.
class CustomCredential final : public PerRPCCredentials {
 public:
  explicit CustomCredential(GetAuthClient f) : f_(std::move(f)) {}

  // {"Authorization": token}; nothing for the token methods, the health watch
  // and calls whose outgoing metadata already has a non-empty "authorization".
  base::Result<std::map<std::string, std::string>> GetRequestMetadata(
      const base::Context& ctx, const std::vector<std::string>& uri) const override;
  bool RequireTransportSecurity() const override { return false; }

  // The HTTP token middleware: the caller's Transport headers, "Request-Type:
  // service" and, unless set, "Authorization: Bearer <token>".
  Middleware HttpToken() const;

 private:
  GetAuthClient f_;
};

}  // namespace kelvra::api
