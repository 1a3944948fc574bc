#include "service/service.h"

namespace korvane::service {

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

base::Result<base::Built<Injector>> BuildInjector(const Providers& providers) {
  // Until Release, leaving this function runs the cleanups collected so far.
  base::CleanupChain built;

  auto etcd = providers.InitEtcd();
  if (!etcd) return etcd.error();
  built.Add(etcd->cleanup);

  auto api = providers.InitAPIClient(etcd->value);
  if (!api) return api.error();
  built.Add(api->cleanup);

  auto task = providers.InitTask(etcd->value);
  if (!task) return task.error();
  built.Add(task->cleanup);

  auto schedule = providers.NewSchedule(etcd->value, api->value, task->value);
  if (!schedule) return schedule.error();
  // The scheduler runs on its own threads: the cleanup keeps it alive until it
  // has been cancelled, then lets it go (which waits for its refresh loop).
  built.Add([cancel = schedule->cleanup, keep = schedule->value]() mutable {
    cancel();
    keep = nullptr;
  });

  return base::Built<Injector>{Injector{schedule->value}, built.Release()};
}

base::Result<base::Cleanup> Build(const Providers& providers) {
  auto injector = BuildInjector(providers);
  if (!injector) return injector.error();
  base::CleanupChain built;
  built.Add(injector->cleanup);

  auto app = providers.InitApp();
  if (!app) return app.error();
  built.Add(*app);
  return built.Release();
}

}  // namespace korvane::service
