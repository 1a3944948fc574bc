// The real providers: each builds one component from the loaded configuration.
#include <unistd.h>

#include "api/client.h"
#include "app/app.h"
#include "config/config.h"
#include "config/load.h"
#include "etcd/etcd.h"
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

base::Result<base::Built<ScheduleHandle>> NewSchedule(APIClient api, TaskHandle task) {
  const config::ServiceConfig& service = config::C.Service;
  return schedule::NewSchedule(std::move(api), std::move(task),
                               schedule::Settings{service.Timeout, service.WaitTime, service.SingleProject});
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
