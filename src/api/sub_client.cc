/*
 * Creates and hands out each service's connections on first use. A getter calls createConn or
 * createRestConn, which does nothing if the connection exists, and then reads the stored pointer
 * under lock_. For gRPC, createConn also has the subclass build its typed handles through
 * makeHandles. Those handles send their calls through ServiceHandle::call on the shared
 * connection.
 */
#include "api/sub_client.h"

#include <fmt/format.h>

#include "api/print.h"
#include "entity/response_error.h"
#include "logger/logger.h"

namespace kelvra::api {

namespace {

// The typed handle `field`, or "客户端是空" when the connection brought none.
template <typename H>
base::Result<std::shared_ptr<H>> present(const std::shared_ptr<H>& field) {
  if (!field) return base::Fail(entity::NewMsg("客户端是空"));
  return field;
}

}  // namespace

SubClient::SubClient(std::string name, std::shared_ptr<Registry> registry, Config cfg, std::vector<DialOption> opts,
                     std::vector<Middleware> middlewares)
    : name_(std::move(name)),
      registry_(std::move(registry)),
      config_(std::move(cfg)),
      opts_(std::move(opts)),
      middlewares_(std::move(middlewares)) {}

// The lock is held while dialing, so callers that arrive together wait and then find the first
// one's connection. After a failure conn_ is still null, and the next call tries again.
base::Status SubClient::createConn() {
  base::MutexLock l(lock_);
  if (conn_) return {};
  logger::Infof("{} grpc client cc, {}", name_, FormatSettings(config_));
  auto conn = CreateConn(name_, registry_, opts_, config_);
  if (!conn) return entity::WrapMsg("grpc.Dial error: ", conn.error());
  // The handles are made before conn_ is set, because a non-null conn_ makes later calls return
  // early and skip this step. It runs here and not in the constructor, since a virtual call there
  // would not reach the subclass.
  makeHandles(*conn);
  conn_ = std::move(*conn);
  return {};
}

// Independent of the gRPC side: either connection can exist without the other, and no typed
// handles are made for HTTP.
base::Status SubClient::createRestConn() {
  base::MutexLock l(lock_);
  if (restClient_) return {};
  logger::Infof("{} http client createConn, {}", name_, FormatSettings(config_));
  auto client = CreateRestConn(name_, registry_, middlewares_, config_);
  if (!client) return entity::WrapMsg("rest error: ", client.error());
  restClient_ = std::move(*client);
  return {};
}

base::Result<std::shared_ptr<GrpcConn>> SubClient::GetConn() {
  if (auto st = createConn(); !st) return st.error();
  // createConn has released the lock, so it is taken again for the read. Nothing clears conn_ once
  // it is set, so it is still there.
  base::MutexLock l(lock_);
  return conn_;
}

base::Result<std::shared_ptr<RestClient>> SubClient::GetRestClient() {
  if (auto st = createRestConn(); !st) return st.error();
  base::MutexLock l(lock_);
  return restClient_;
}

// The pointers are copied under the lock and closed outside it, so getters do not wait for the
// closing. Both fields stay set: a getter called afterwards returns the closed object instead of
// making a new one. A connection that was never made is skipped.
void SubClient::Close() {
  std::shared_ptr<RestClient> rest;
  std::shared_ptr<GrpcConn> conn;
  {
    base::MutexLock l(lock_);
    rest = restClient_;
    conn = conn_;
  }
  if (rest) {
    if (auto st = rest->Close(); !st) logger::Errorf("rest close error: {}", st.error().text());
  }
  if (conn) {
    if (auto st = conn->Close(); !st) logger::Errorf("grpc close error: {}", st.error().text());
  }
}

// Every typed method ends here and differs just in its path and request type. On failure the reply
// is dropped and the error is passed on unchanged.
base::Result<::api::Response> ServiceHandle::call(const base::Context& ctx, const char* method,
                                                  const google::protobuf::MessageLite& request) const {
  ::api::Response reply;
  if (auto st = conn_->Invoke(ctx, method, request, &reply); !st) return st.error();
  return reply;
}

base::Result<::api::Response> ProjectServiceClient::QueryAvailable(const base::Context& ctx,
                                                                   const ::api::EmptyRequest& req) const {
  // gRPC paths have the form "/package.Service/Method" and must match the server's definition
  // exactly; the compiler cannot check the string.
  return call(ctx, "/spm.ProjectService/QueryAvailable", req);
}
base::Result<::api::Response> UserServiceClient::GetToken(const base::Context& ctx,
                                                          const ::api::TokenRequest& req) const {
  return call(ctx, "/spm.UserService/GetToken", req);
}
base::Result<::api::Response> SettingServiceClient::Query(const base::Context& ctx,
                                                          const ::api::QueryRequest& req) const {
  return call(ctx, "/spm.SettingService/Query", req);
}
base::Result<::api::Response> AppServiceClient::GetToken(const base::Context& ctx,
                                                         const ::api::TokenRequest& req) const {
  return call(ctx, "/core.AppService/GetToken", req);
}

SpmClient::SpmClient(std::shared_ptr<Registry> registry, Config cfg, std::vector<DialOption> opts,
                     std::vector<Middleware> middlewares)
    : SubClient("spm", std::move(registry), std::move(cfg), std::move(opts), std::move(middlewares)) {}

// The three handles share one connection, and each holds a reference, so the connection object
// lives as long as a caller keeps a handle. Called with lock_ held.
void SpmClient::makeHandles(const std::shared_ptr<GrpcConn>& conn) {
  projectClient_ = std::make_shared<ProjectServiceClient>(conn);
  userClient_ = std::make_shared<UserServiceClient>(conn);
  settingClient_ = std::make_shared<SettingServiceClient>(conn);
}

base::Result<std::shared_ptr<ProjectServiceClient>> SpmClient::GetProjectServiceClient() {
  // This must come first, because projectClient_ is null until createConn has run makeHandles. The
  // other typed getters follow the same order.
  if (auto st = createConn(); !st) return st.error();
  base::MutexLock l(lock_);
  return present(projectClient_);
}

base::Result<std::shared_ptr<UserServiceClient>> SpmClient::GetUserServiceClient() {
  if (auto st = createConn(); !st) return st.error();
  base::MutexLock l(lock_);
  return present(userClient_);
}

base::Result<std::shared_ptr<SettingServiceClient>> SpmClient::GetSettingServiceClient() {
  if (auto st = createConn(); !st) return st.error();
  base::MutexLock l(lock_);
  return present(settingClient_);
}

// The name passed to the base is the one used for discovery and in the log lines.
CoreClient::CoreClient(std::shared_ptr<Registry> registry, Config cfg, std::vector<DialOption> opts,
                       std::vector<Middleware> middlewares)
    : SubClient("core", std::move(registry), std::move(cfg), std::move(opts), std::move(middlewares)) {}

void CoreClient::makeHandles(const std::shared_ptr<GrpcConn>& conn) {
  appClient_ = std::make_shared<AppServiceClient>(conn);
}

base::Result<std::shared_ptr<AppServiceClient>> CoreClient::GetAppServiceClient() {
  if (auto st = createConn(); !st) return st.error();
  base::MutexLock l(lock_);
  return present(appClient_);
}

}  // namespace kelvra::api
