// Sub-clients: one per platform service, each with at most one gRPC
// connection and one HTTP client, made on first use and kept for the life of
// the process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/api.pb.h"
#include "api/grpc_conn.h"
#include "api/rest_conn.h"
#include "api/settings.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace kelvra::api {

// What every sub-client has: the discovery name, the shared registry reader,
// its copy of the settings, its dial options and middlewares, and its two
// connections. `lock_` guards the connections' creation and the fields it
// fills; once stored, a connection and its typed handles never change.
class SubClient {
 public:
  SubClient(std::string name, std::shared_ptr<Registry> registry, Config cfg, std::vector<DialOption> opts,
            std::vector<Middleware> middlewares);
  virtual ~SubClient() = default;
  SubClient(const SubClient&) = delete;
  SubClient& operator=(const SubClient&) = delete;

  const std::string& Name() const { return name_; }
  // This sub-client's copy of the final settings.
  const Config& Settings() const { return config_; }

  // The gRPC connection, made on the first call.
  base::Result<std::shared_ptr<GrpcConn>> GetConn();
  // The HTTP client, made on the first call.
  base::Result<std::shared_ptr<RestClient>> GetRestClient();

  // Closes what was made, HTTP client first; failures are logged, not returned.
  void Close();

 protected:
  // Makes the gRPC connection unless it exists; a failure is the response
  // error "grpc.Dial error: <cause>" and leaves nothing stored.
  base::Status createConn() EXCLUDES(lock_);
  // The same for the HTTP client ("rest error: <cause>").
  base::Status createRestConn() EXCLUDES(lock_);
  // Creates the typed handles of this service on a new connection.
  virtual void makeHandles(const std::shared_ptr<GrpcConn>& conn) REQUIRES(lock_) = 0;

  base::Mutex lock_;

 private:
  const std::string name_;
  const std::shared_ptr<Registry> registry_;
  const Config config_;
  const std::vector<DialOption> opts_;
  const std::vector<Middleware> middlewares_;
  std::shared_ptr<GrpcConn> conn_ GUARDED_BY(lock_);
  std::shared_ptr<RestClient> restClient_ GUARDED_BY(lock_);
};

// A sub-client of a service whose gRPC services have no typed handles here.
class PlainClient final : public SubClient {
 public:
  using SubClient::SubClient;

 private:
  void makeHandles(const std::shared_ptr<GrpcConn>&) override REQUIRES(lock_) {}
};

// A typed handle: sends its service's methods on a connection.
class ServiceHandle {
 public:
  explicit ServiceHandle(std::shared_ptr<GrpcConn> conn) : conn_(std::move(conn)) {}

 protected:
  // The decoded reply of `method`, or the call's error.
  base::Result<::api::Response> call(const base::Context& ctx, const char* method,
                                     const google::protobuf::MessageLite& request) const;

 private:
  std::shared_ptr<GrpcConn> conn_;
};

// The handles carry the methods this service calls. The other methods of the
// platform's services (the project service's Query, Get, Delete, Update,
// Replace and Create) stay in the protocol files; a caller that needs one adds
// it here (a method name and its messages) or sends it with GrpcConn::Invoke.
class ProjectServiceClient : public ServiceHandle {
 public:
  using ServiceHandle::ServiceHandle;
  // The projects the platform reports as available ("/spm.ProjectService/QueryAvailable").
  base::Result<::api::Response> QueryAvailable(const base::Context& ctx, const ::api::EmptyRequest& req) const;
};

class UserServiceClient : public ServiceHandle {
 public:
  using ServiceHandle::ServiceHandle;
  base::Result<::api::Response> GetToken(const base::Context& ctx, const ::api::TokenRequest& req) const;
};

// The handle of GetSettingServiceClient, one of the project sub-client's three
// getters; nothing in this service calls it yet.
class SettingServiceClient : public ServiceHandle {
 public:
  using ServiceHandle::ServiceHandle;
  base::Result<::api::Response> Query(const base::Context& ctx, const ::api::QueryRequest& req) const;
};

class AppServiceClient : public ServiceHandle {
 public:
  using ServiceHandle::ServiceHandle;
  base::Result<::api::Response> GetToken(const base::Context& ctx, const ::api::TokenRequest& req) const;
};

// The project service "spm".
class SpmClient final : public SubClient {
 public:
  SpmClient(std::shared_ptr<Registry> registry, Config cfg, std::vector<DialOption> opts,
            std::vector<Middleware> middlewares);
  base::Result<std::shared_ptr<ProjectServiceClient>> GetProjectServiceClient();
  base::Result<std::shared_ptr<UserServiceClient>> GetUserServiceClient();
  base::Result<std::shared_ptr<SettingServiceClient>> GetSettingServiceClient();

 private:
  void makeHandles(const std::shared_ptr<GrpcConn>& conn) override REQUIRES(lock_);
  std::shared_ptr<ProjectServiceClient> projectClient_ GUARDED_BY(lock_);
  std::shared_ptr<UserServiceClient> userClient_ GUARDED_BY(lock_);
  std::shared_ptr<SettingServiceClient> settingClient_ GUARDED_BY(lock_);
};

// The core service "core". Of its services only the application service,
// the source of project tokens, has a typed handle here.
class CoreClient final : public SubClient {
 public:
  CoreClient(std::shared_ptr<Registry> registry, Config cfg, std::vector<DialOption> opts,
             std::vector<Middleware> middlewares);
  base::Result<std::shared_ptr<AppServiceClient>> GetAppServiceClient();

 private:
  void makeHandles(const std::shared_ptr<GrpcConn>& conn) override REQUIRES(lock_);
  std::shared_ptr<AppServiceClient> appClient_ GUARDED_BY(lock_);
};

}  // namespace kelvra::api
