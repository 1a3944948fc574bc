// The real providers: each builds one component from the loaded configuration.
#include <fmt/format.h>
#include <unistd.h>

#include "api/client.h"
#include "app/app.h"
#include "config/config.h"
#include "config/load.h"
#include "etcd/etcd.h"
#include "leader/leader.h"
#include "logger/logger.h"
#include "schedule/schedule.h"
#include "service/service.h"
#include "task/task.h"

namespace korvane::service {
namespace {

namespace config = kelvra::config;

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
  auto leadership = leader::Leadership::Start(
      std::move(etcd), leader::Options{config::C.App.ServerName, fmt::format("{}:{}", host, getpid()),
                                       service.LeaderTTL, service.Timeout});
  if (!leadership) return leadership.error();
  auto built = schedule::NewSchedule(std::move(api), std::move(task),
                                     schedule::Settings{service.Timeout, service.WaitTime, service.SingleProject},
                                     leadership->value);
  if (!built) {
    leadership->cleanup();
    return built.error();
  }
  return base::Built<ScheduleHandle>{built->value, [stopPasses = built->cleanup, resign = leadership->cleanup] {
                                       stopPasses();
                                       resign();
                                     }};
}

base::Result<base::Cleanup> InitApp() { return kelvra::app::InitApp(config::C.App); }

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
  return Build(DefaultProviders());
}

}  // namespace korvane::service
