#include "api/client.h"

#include <fmt/format.h>

#include "api/json_copy.h"
#include "api/placeholders.h"
#include "api/response_error.h"
#include "config/codec.h"
#include "config/store.h"
#include "config/tree.h"
#include "etcd/etcd.h"

extern char** environ;

namespace kelvra::api {

namespace {

constexpr char kDefaultEtcdConfig[] = "/kelvra/config/pro.json";
constexpr uint64_t kDefaultTimeout = 120;

// The configuration centre's entries under `prefix`, in ascending key order.
base::Result<std::vector<config::KeyValue>> readCentre(etcd::Client& etcd, const std::string& prefix) {
  auto ctx = base::Context::Background();
  auto kvs = etcd.GetPrefix(ctx, prefix);
  if (!kvs) return base::Fail(kvs.error());
  std::vector<config::KeyValue> entries;
  for (const auto& kv : *kvs) entries.push_back(config::KeyValue{kv.Key, kv.Value, config::FormatOf(kv.Key)});
  return entries;
}

// The environment as entries: NAME=VALUE gives key NAME (one leading "_"
// removed) with the raw text VALUE; names that end up empty are skipped.
std::vector<config::KeyValue> readEnvironment() {
  std::vector<config::KeyValue> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view var(*e);
    auto eq = var.find('=');
    std::string_view name = var.substr(0, eq);
    if (!name.empty() && name.front() == '_') name.remove_prefix(1);
    if (name.empty()) continue;
    std::string value(eq == std::string_view::npos ? std::string_view() : var.substr(eq + 1));
    entries.push_back(config::KeyValue{std::string(name), std::move(value), ""});
  }
  return entries;
}

// Steps 2 and 3 of set-up: the configuration centre, then the environment,
// merged, placeholders replaced, taken as a generic map.
base::Result<nlohmann::json> loadPlatformConfig(const std::shared_ptr<etcd::Client>& etcd, const std::string& prefix) {
  if (!etcd) return base::Fail(base::Error::Wrap("查询配置中心错误, ", base::Error("no etcd client")));
  auto centre = readCentre(*etcd, prefix);
  if (!centre) return base::Fail(base::Error::Wrap("加载配置中心错误, ", centre.error()));
  config::Tree merged = config::Tree::object();
  for (const auto& layer : {*centre, readEnvironment()}) {
    for (const auto& kv : layer) {
      auto tree = config::DecodeEntry(kv);
      if (!tree) return base::Fail(base::Error::Wrap("加载配置中心错误, ", tree.error()));
      config::MergeOverride(merged, *tree);
    }
  }
  ResolvePlaceholders(merged);
  auto exported = config::Export(merged);
  if (!exported) return base::Fail(base::Error::Wrap("配置解析错误, ", exported.error()));
  return *exported;
}

}  // namespace

base::Result<std::string> Client::GetToken() const { return AuthClient->Token(); }

base::Status Client::QueryProjectAvailable(const base::Context& ctx, std::vector<entity::ProjectSchema>* dst) const {
  auto handle = SpmClient->GetProjectServiceClient();
  if (!handle) return base::Fail(NewMsg(fmt::format("获取客户端错误, {}", handle.error().text())));
  auto reply = (*handle)->QueryAvailable(ctx, ::api::EmptyRequest());
  if (!reply) return base::Fail(NewMsg(fmt::format("请求错误, {}", reply.error().text())));
  if (!reply->status()) {
    return base::Fail(WrapResponseWithField(reply->code(), fmt::format("响应不成功, {}", reply->detail()), 400,
                                            std::nullopt, "", nullptr));
  }
  auto projects = entity::DecodeProjects(reply->result());
  if (!projects) return base::Fail(NewMsg(fmt::format("解析请求结果错误, {}", projects.error().text())));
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
  if (!platform) return base::Fail(platform.error());
  config::DefaultStore().Merge(*platform);
  if (auto section = config::DefaultStore().Sub("App.API")) {
    if (auto st = FillSettings(cfg, *section); !st) return base::Fail(st.error());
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
    return base::Fail(rest.error());
  }
  if (auto conn = client->AlgorithmClient->GetConn(); !conn) {
    client->Close();
    return base::Fail(conn.error());
  }
  return base::Built<std::shared_ptr<Client>>{client, [client] { client->Close(); }};
}

}  // namespace kelvra::api
