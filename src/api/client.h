// The platform API client: the service's one handle on the platform's
// services, built once at start-up by NewClient.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/credential.h"
#include "api/discovery.h"
#include "api/settings.h"
#include "api/sub_client.h"
#include "base/cleanup.h"
#include "base/context.h"
#include "base/error.h"
#include "entity/project.h"

namespace kelvra::etcd {
class Client;
}

namespace kelvra::api {

// Not changed after set-up, so any thread may use it without a lock; each
// sub-client guards its own connections and the credential provider its token.
class Client {
 public:
  std::shared_ptr<api::AuthClient> AuthClient;
  std::shared_ptr<api::SpmClient> SpmClient;
  std::shared_ptr<api::CoreClient> CoreClient;
  std::shared_ptr<SubClient> FlowClient;
  std::shared_ptr<SubClient> WarningClient;
  std::shared_ptr<SubClient> DriverClient;
  std::shared_ptr<SubClient> DataServiceClient;
  std::shared_ptr<SubClient> FlowEngineClient;
  std::shared_ptr<SubClient> ReportClient;
  std::shared_ptr<SubClient> LiveClient;
  std::shared_ptr<SubClient> AlgorithmClient;

  // The credential provider's current token.
  base::Result<std::string> GetToken() const;

  // Asks the project service for the available projects and decodes them into
  // `dst`. Errors are response errors: "获取客户端错误, <cause>" (no project
  // service handle), "请求错误, <cause>" (the call failed), "响应不成功,
  // <detail>" (no reply or status false; Code the reply's code, StatusCode
  // 400), "解析请求结果错误, <cause>" (result does not decode).
  base::Status QueryProjectAvailable(const base::Context& ctx, std::vector<entity::ProjectSchema>* dst) const;

  // Closes every sub-client's connections, in the order of the fields above.
  void Close() const;
};

// Builds the client from the shared etcd client and the App.API settings:
// reads the configuration centre and the environment into the process-wide
// store, fills the settings from its App.API section, creates the credential
// provider and the sub-clients, and connects the algorithm sub-client. The
// cleanup closes every connection.
base::Result<base::Built<std::shared_ptr<Client>>> NewClient(std::shared_ptr<etcd::Client> etcd, const Config& cfg);

// The part of NewClient after the settings are final: the credential provider,
// the sub-clients over `registry` and the algorithm sub-client's connections.
base::Result<base::Built<std::shared_ptr<Client>>> BuildClient(std::shared_ptr<Registry> registry, const Config& cfg);

}  // namespace kelvra::api
