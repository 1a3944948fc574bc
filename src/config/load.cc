/*
 * Loads the service configuration from the etcd centre, a file and the environment. Each source is
 * read into a tree and merged into the store, and the store is decoded into the Config before the
 * next source starts. Load makes two passes: the first reads file and environment to learn where
 * the centre is, the second takes the centre first and then file and environment again; the
 * required settings are checked last. MustLoad runs this once per process and, on a failure, exits
 * with the status and text that ExitFor picks.
 */
#include "config/load.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/core.h>

#include "base/cleanup.h"
#include "config/protect.h"
#include "config/source.h"
#include "logger/logger.h"

namespace kelvra::config {

namespace {

// The wrap texts of one source's steps.
struct Steps {
  std::string_view load;
  std::string_view scan;
  std::string_view decode;
};

constexpr Steps kFileSteps{"load本地配置错误:", "解析本地配置到map错误:", "解析本地配置到结构体错误:"};
constexpr Steps kEnvSteps{"load环境变量错误:", "解析环境变量到map错误:", "解析环境变量到结构体错误:"};
constexpr Steps kCentreSteps{"load etcd配置错误:", "解析etcd配置到map错误:", "解析etcd配置到结构体错误:"};

// Keeps `cause` reachable besides adding text: ExitFor walks the chain of causes to find a
// payload.
base::Unexpected wrap(std::string_view text, const base::Error& cause) {
  return base::Fail(base::Error::Wrap(text, cause));
}

// One source through a reader into the store, then the store into `conf`.
base::Status scanSource(const Source& source, const Steps& steps, Config& conf, Store& store) {
  auto tree = ReadSource(source, steps.load, steps.scan);
  if (!tree) return tree.error();
  // Nothing is rolled back when the decode below fails; the tree stays merged in the store.
  store.Merge(*tree);
  if (auto decoded = store.Decode(conf); !decoded) {
    return wrap(std::string(kStoreName) + std::string(steps.decode), decoded.error());
  }
  return {};
}

// A failed close is only logged, since it runs in the cleanup, when the result of Scan is already
// settled.
void closeCentre(etcd::Client& client) {
  if (auto closed = client.Close(); !closed) {
    logger::WithError(closed.error()).Errorf("读配置,关闭etcd连接错误");
  }
}

base::Status scanCentre(std::shared_ptr<etcd::Client> client, const std::string& etcdKey, Config& conf,
                        Store& store) {
  auto source = NewEtcdSource(std::move(client), etcdKey);
  if (!source) return wrap("读etcd配置错误:", source.error());
  return scanSource(*source, kCentreSteps, conf, store);
}

// The centre's steps, connection included; a failure carries the endpoints
// tried (CentreFailure) under the step's own text. The connection is closed
// by `closeOnReturn`, when Scan returns.
base::Status readCentre(const std::string& etcdKey, const etcd::Config& etcdCfg, Config& conf, Store& store,
                        base::CleanupChain& closeOnReturn) {
  auto failed = [&](const base::Error& cause) {
    return base::Fail(base::Error::WithPayload(cause.text(), CentreFailure{etcdCfg.Endpoints}, cause));
  };
  auto client = etcd::NewConn(etcdCfg);
  if (!client) return failed(base::Error::Wrap("读配置,etcd连接创建错误:", client.error()));
  std::shared_ptr<etcd::Client> centre = std::move(*client);
  // Added before the first read, so a failed scanCentre closes the connection too. The lambda
  // holds its own reference, which keeps the client alive after `centre` goes out of scope.
  closeOnReturn.Add([centre] { closeCentre(*centre); });
  if (auto status = scanCentre(centre, etcdKey, conf, store); !status) return failed(status.error());
  return {};
}

base::Unexpected refuse(std::string text) { return base::Fail(base::Error::WithPayload(std::move(text), RefusedSetting{})); }

// The settings without which the service cannot run.
base::Status checkRequired(const Config& conf) {
  if (conf.App.API.Type.empty()) return refuse("api type配置为空");
  if (conf.Service.WaitTime <= base::Duration::zero()) return refuse("service.waitTime配置必须大于0");
  if (conf.Service.Timeout <= base::Duration::zero()) return refuse("service.timeout配置必须大于0");
  if (conf.Service.Balance != "keep" && conf.Service.Balance != "even") {
    return refuse("service.balance配置必须为keep或even");
  }
  if (conf.Service.MaxMovesPerPass < 0) return refuse("service.maxMovesPerPass配置不能小于0");
  if (conf.Service.ResyncInterval < base::Duration::zero()) return refuse("service.resyncInterval配置不能小于0");
  const double drop = conf.Service.Guard.MaxProjectDrop;
  // Written as a negation so that NaN, for which both comparisons are false, is refused too.
  if (!(drop >= 0 && drop <= 1)) return refuse("service.guard.maxProjectDrop配置必须在0到1之间");
  if (conf.Service.Guard.Confirmations < 1) return refuse("service.guard.confirmations配置必须大于0");
  return {};
}

std::string localTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

}  // namespace

base::Status ScanFile(const std::string& fpath, Config& conf, Store& store) {
  if (auto status = scanSource(NewFileSource(fpath), kFileSteps, conf, store); !status) return status;
  if (auto status = ScanEnv(conf, store); !status) return wrap("读文件配置，合并环境变量到结构体错误:", status.error());
  return {};
}

base::Status ScanEnv(Config& conf, Store& store) { return scanSource(NewEnvSource(), kEnvSteps, conf, store); }

base::Status Scan(const std::string& fpath, const std::string& etcdKey, const etcd::Config& etcdCfg, Config& conf,
                  Store& store) {
  base::CleanupChain closeOnReturn;
  if (!etcdCfg.Endpoints.empty()) {
    if (auto status = readCentre(etcdKey, etcdCfg, conf, store, closeOnReturn); !status) return status;
  }
  if (auto status = ScanFile(fpath, conf, store); !status) return wrap("合并配置文件到结构体错误:", status.error());
  if (auto status = ScanEnv(conf, store); !status) return wrap("合并环境变量到结构体错误:", status.error());
  return {};
}

base::Status Load(const std::string& fpath, Config& conf, Store& store) {
  (void)GetPKey();  // the key is fixed before anything is read
  if (auto status = ScanFile(fpath, conf, store); !status) return status;
  // The centre's address and prefix come from the file and the environment only.
  const std::string etcdKey = conf.App.EtcdConfig;
  // A copy, not a reference: Scan decodes into `conf` while it still uses these settings, and a
  // decode may change them there.
  const etcd::Config etcdCfg = conf.App.Etcd;
  if (auto status = Scan(fpath, etcdKey, etcdCfg, conf, store); !status) return status;
  // Checked after both passes, because a required setting may come from the centre alone.
  return checkRequired(conf);
}

// The search goes from the outermost error inwards and prints the text of the first one with
// either payload, so the wraps around a refused setting are left out. Without such an error the
// outermost text is printed after the local time, with status 1.
Exit ExitFor(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->payload<DecryptFailure>() != nullptr || e->payload<RefusedSetting>() != nullptr) {
      return {2, e->text() + "\n"};
    }
  }
  return {1, localTime() + " " + err.text() + "\n"};
}

// A later call returns without reading anything, whatever its path. A caller that arrives during
// the first load waits for it to end, so C is filled when MustLoad returns.
void MustLoad(const std::string& fpath) {
  static std::once_flag once;
  std::call_once(once, [&] {
    if (auto status = Load(fpath, C, DefaultStore()); !status) {
      const Exit exit = ExitFor(status.error());
      std::fputs(exit.Text.c_str(), stderr);
      std::exit(exit.Status);
    }
  });
}

}  // namespace kelvra::config
