#include "api/client.h"

#include <fmt/format.h>

#include "api/json_copy.h"
#include "api/placeholders.h"
#include "entity/response_error.h"
#include "config/source.h"
#include "entity/codec.h"
#include "config/store.h"
#include "etcd/etcd.h"

namespace kelvra::api {

namespace {

constexpr char kDefaultEtcdConfig[] = "/kelvra/config/pro.json";
constexpr uint64_t kDefaultTimeout = 120;

// The environment as the platform reader sees it: each variable with one
// leading "_" removed from its name; names that end up empty are skipped.
base::Result<std::vector<config::KeyValue>> platformEnvironment() {
  auto entries = config::NewEnvSource()();
  if (!entries) return entries;
  std::vector<config::KeyValue> out;
  for (auto& kv : *entries) {
    if (!kv.Key.empty() && kv.Key.front() == '_') kv.Key.erase(0, 1);
    if (!kv.Key.empty()) out.push_back(std::move(kv));
  }
  return out;
}

// Steps 2 and 3 of set-up: the configuration centre under `prefix`, then the
// environment, merged in that order, taken as a generic map, placeholders
// replaced. The reader lives for this one call, so it starts no watches.
// "ENC("/"AES(" values stay text: the document serves every platform service,
// and another service's protected value must not stop this one.
base::Result<nlohmann::json> loadPlatformConfig(const std::shared_ptr<etcd::Client>& etcd, const std::string& prefix) {
  if (!etcd) return base::Fail(base::Error::Wrap("查询配置中心错误, ", base::Error("no etcd client")));
  auto centre = config::NewEtcdSource(etcd, prefix);
  if (!centre) return base::Fail(base::Error::Wrap("查询配置中心错误, ", centre.error()));
  config::Source layers = [centre = *centre]() -> base::Result<std::vector<config::KeyValue>> {
    auto entries = centre();
    if (!entries) return entries;
    auto env = platformEnvironment();
    if (!env) return env;
    entries->insert(entries->end(), env->begin(), env->end());
    return entries;
  };
  auto tree = config::ReadSource(layers, "加载配置中心错误, ", "配置解析错误, ", config::ProtectedValues::AsText);
  if (!tree) return tree.error();
  ResolvePlaceholders(*tree);
  return *tree;
}

}  // namespace

base::Result<std::string> Client::GetToken() const { return AuthClient->Token(); }

base::Status Client::QueryProjectAvailable(const base::Context& ctx, std::vector<entity::ProjectSchema>* dst) const {
  auto handle = SpmClient->GetProjectServiceClient();
  if (!handle) return entity::WrapMsg("获取客户端错误, ", handle.error());
  auto reply = (*handle)->QueryAvailable(ctx, ::api::EmptyRequest());
  if (!reply) return entity::WrapMsg("请求错误, ", reply.error());
  if (!reply->status()) {
    return base::Fail(entity::WrapResponseWithField(reply->code(), fmt::format("响应不成功, {}", reply->detail()), 400,
                                            std::nullopt, "", nullptr));
  }
  auto projects = entity::DecodeProjects(reply->result());
  if (!projects) return base::Fail(entity::NewMsg(fmt::format("解析请求结果错误, {}", projects.error().text())));
  *dst = std::move(*projects);
  return {};
}

void Client::Close() const {
  for (const auto& sub : {std::static_pointer_cast<SubClient>(SpmClient), std::static_pointer_cast<SubClient>(CoreClient),
                          FlowClient, WarningClient, DriverClient, DataServiceClient, FlowEngineClient, ReportClient,
                          LiveClient, AlgorithmClient}) {
    if (sub) sub->Close();
  }
}

base::Result<base::Built<std::shared_ptr<Client>>> NewClient(std::shared_ptr<etcd::Client> etcd, const Config& given) {
  Config cfg = given;
  if (cfg.EtcdConfig.empty()) cfg.EtcdConfig = kDefaultEtcdConfig;
  auto platform = loadPlatformConfig(etcd, cfg.EtcdConfig);
  if (!platform) return platform.error();
  config::DefaultStore().Merge(*platform);
  if (auto section = config::DefaultStore().Sub("App.API")) {
    if (auto st = FillSettings(cfg, *section); !st) return st.error();
  }
  if (cfg.Timeout == 0) cfg.Timeout = kDefaultTimeout;
  return BuildClient(NewRegistry(etcd), cfg);
}

base::Result<base::Built<std::shared_ptr<Client>>> BuildClient(std::shared_ptr<Registry> registry, const Config& cfg) {
  auto client = std::make_shared<Client>();
  client->AuthClient = std::make_shared<api::AuthClient>(cfg);
  // The credentials look the provider up at each use; the client owns both.
  auto credential = std::make_shared<CustomCredential>([auth = client->AuthClient.get()] { return auth; });
  const std::vector<DialOption> opts{WithPerRPCCredentials(credential)};
  const std::vector<Middleware> middlewares{credential->HttpToken()};

  client->SpmClient = std::make_shared<api::SpmClient>(registry, cfg, opts, middlewares);
  client->CoreClient = std::make_shared<api::CoreClient>(registry, cfg, opts, middlewares);
  client->AuthClient->SetClient(client->SpmClient, client->CoreClient);
  auto plain = [&](const char* name) { return std::make_shared<PlainClient>(name, registry, cfg, opts, middlewares); };
  client->FlowClient = plain("flow");
  client->WarningClient = plain("warning");
  client->DriverClient = plain("driver");
  client->DataServiceClient = plain("data-service");
  client->FlowEngineClient = plain("flow-engine");
  client->ReportClient = plain("report");
  client->LiveClient = plain("live");
  client->AlgorithmClient = plain("algorithm");

  // Nothing else holds the client on failure: close what the algorithm sub-client made.
  if (auto rest = client->AlgorithmClient->GetRestClient(); !rest) {
    client->Close();
    return rest.error();
  }
  if (auto conn = client->AlgorithmClient->GetConn(); !conn) {
    client->Close();
    return conn.error();
  }
  return base::Built<std::shared_ptr<Client>>{client, [client] { client->Close(); }};
}

}  // namespace kelvra::api
