#include "app/app.h"

#include <absl/synchronization/mutex.h>

#include "app/pprof_server.h"

namespace kelvra::app {

base::Result<base::Cleanup> InitApp(config::platform::Config app) {
  if (app.ServerName.empty()) return base::Fail("服务名为空");
  if (!app.Pprof.Enable && !app.Metrics.Enable) return base::Cleanup([] {});
  return StartPprofServer(app.Pprof, Pages{app.Pprof.Enable, app.Metrics.Enable});
}

void DisableLockOrderTracking() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace kelvra::app
