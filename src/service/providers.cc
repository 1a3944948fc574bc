// The real providers: each builds one component from the loaded configuration.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "api/client.h"
#include "app/app.h"
#include "app/pprof_server.h"
#include "config/config.h"
#include "config/load.h"
#include "etcd/etcd.h"
#include "leader/leader.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "ops/command.h"
#include "ops/etcd_probe.h"
#include "schedule/schedule.h"
#include "service/service.h"
#include "task/task.h"

namespace korvane::service {
namespace {

namespace config = kelvra::config;

// The deadline of an etcd probe, and how long ago readiness accepts its answer.
base::Duration probeTimeout() {
  return config::C.Service.Timeout > base::Duration::zero() ? config::C.Service.Timeout : std::chrono::seconds(5);
}

base::Result<base::Built<EtcdClient>> InitEtcd() { return kelvra::etcd::New(config::C.App.Etcd); }

base::Result<base::Built<APIClient>> InitAPIClient(EtcdClient etcd) {
  return kelvra::api::NewClient(std::move(etcd), config::C.App.API);
}

base::Result<base::Built<TaskHandle>> InitTask(EtcdClient etcd) {
  return kelvra::task::NewTask(std::move(etcd), config::C.App.ServerName);
}

// The scheduler runs only while this process leads the replicas of its server
// name. Its cleanup stops the passes first, then resigns, so a follower takes
// over at once without meeting a write of this one.
base::Result<base::Built<ScheduleHandle>> NewSchedule(EtcdClient etcd, APIClient api, TaskHandle task) {
  const config::ServiceConfig& service = config::C.Service;
  char host[256] = {};
  (void)gethostname(host, sizeof(host) - 1);
  base::Cleanup probe =
      ops::StartEtcdProbe(etcd, leader::ElectionName(config::C.App.ServerName), probeTimeout(), std::chrono::seconds(1));
  auto leadership = leader::Leadership::Start(
      std::move(etcd), leader::Options{config::C.App.ServerName, fmt::format("{}:{}", host, getpid()),
                                       service.LeaderTTL, service.Timeout});
  if (!leadership) {
    probe();
    return leadership.error();
  }
  auto built = schedule::NewSchedule(std::move(api), std::move(task), ops::ScheduleSettings(service), leadership->value);
  if (!built) {
    leadership->cleanup();
    probe();
    return built.error();
  }
  return base::Built<ScheduleHandle>{built->value, [stopPasses = built->cleanup, resign = leadership->cleanup, probe] {
                                       stopPasses();
                                       resign();
                                       probe();
                                     }};
}

base::Result<base::Cleanup> InitApp() {
  // A pass or an event may make several etcd calls of service.timeout each;
  // a step that takes many times that is stuck.
  const auto stuckAfter = std::max<base::Duration>(std::chrono::seconds(60), 10 * probeTimeout());
  return kelvra::app::InitApp(
      config::C.App, kelvra::app::HealthLimits{std::chrono::duration_cast<std::chrono::milliseconds>(stuckAfter),
                                               std::chrono::duration_cast<std::chrono::milliseconds>(probeTimeout())});
}

}  // namespace

Providers DefaultProviders() {
  return Providers{InitEtcd, InitAPIClient, InitTask, NewSchedule, InitApp};
}

void InitLogger() {
  kelvra::logger::Config log = config::C.App.Log;
  log.Syslog.ServiceName = config::C.App.ServerName;
  kelvra::logger::InitLogger(log);
  kelvra::app::RouteLibraryLogs();
}

base::Result<base::Cleanup> Init(const base::Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const Option& opt : opts) opt(o);

  config::MustLoad(o.ConfigFile);
  config::PrintWithJSON();
  InitLogger();
  kelvra::logger::WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", config::C.App.RunMode,
                                         o.Version, getpid());
  kelvra::metrics::Default()
      .NewGauge("korvane_build_info", "1, labelled with the version of the running binary.", {"version"})
      .Set({o.Version}, 1);
  return Build(DefaultProviders());
}

}  // namespace korvane::service
