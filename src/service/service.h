// Start-up wiring: builds every component of the service in a fixed order and
// hands the process frame one cleanup that takes them down in reverse order.
//
//   Init: options, configuration, logger, start-up line, BuildInjector, InitApp
//   BuildInjector: etcd connection, platform API client, task registry
//                  handle, scheduler
//
// Every provider returns its product with a cleanup; a failure runs the
// cleanups of the providers already built, last built first, and returns the
// provider's error unchanged.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cleanup.h"
#include "base/context.h"
#include "base/error.h"

namespace kelvra::etcd {
class Client;
}
namespace kelvra::api {
class Client;
}
namespace kelvra::task {
class Task;
}
namespace korvane::schedule {
class Schedule;
}

namespace korvane::service {

namespace base = kelvra::base;

// Start-up options, filled by Option functions before anything else happens.
struct options {
  std::string ConfigFile;  // the configuration file or directory
  std::string Version;     // the build version, for the start-up line
  std::string Dir;         // kept for the platform's other services; unused here
};

using Option = std::function<void(options&)>;
Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

using EtcdClient = std::shared_ptr<kelvra::etcd::Client>;
using APIClient = std::shared_ptr<kelvra::api::Client>;
using TaskHandle = std::shared_ptr<kelvra::task::Task>;
using ScheduleHandle = std::shared_ptr<schedule::Schedule>;

// The product of BuildInjector. The scheduler runs on its own once built;
// nothing reads it after start-up.
struct Injector {
  ScheduleHandle ScheduleBll;  // the scheduler ("Bll": the business-logic layer, the wiring's long-standing name)
};

// The constructors of the component graph and of the frame's own set-up, in
// build order. DefaultProviders builds the real components from the loaded
// configuration; tests put their own in their place.
struct Providers {
  std::function<base::Result<base::Built<EtcdClient>>()> InitEtcd;
  std::function<base::Result<base::Built<APIClient>>(EtcdClient)> InitAPIClient;
  std::function<base::Result<base::Built<TaskHandle>>(EtcdClient)> InitTask;
  std::function<base::Result<base::Built<ScheduleHandle>>(EtcdClient, APIClient, TaskHandle)> NewSchedule;
  std::function<base::Result<base::Cleanup>()> InitApp;
};

// The providers of the real service, reading the process-wide configuration
// (which must be loaded first).
Providers DefaultProviders();

// etcd connection, API client, registry handle, scheduler. The cleanup runs
// the scheduler's, the registry's, the API client's and the etcd connection's
// cleanups in that order.
base::Result<base::Built<Injector>> BuildInjector(const Providers& providers);

// BuildInjector, then InitApp. On success the cleanup runs InitApp's cleanup,
// then BuildInjector's; when InitApp fails the whole graph is taken down
// before its error is returned.
base::Result<base::Cleanup> Build(const Providers& providers);

// Starts the logger from the configuration's App.Log, with App.ServerName as
// the entries' service name.
void InitLogger();

// The whole start-up: applies the options, loads the configuration (which
// ends the process itself when it fails), prints it when asked, starts the
// logger, logs the start-up line under `ctx`, then Build with the real
// providers.
base::Result<base::Cleanup> Init(const base::Context& ctx, const std::vector<Option>& opts);

}  // namespace korvane::service
