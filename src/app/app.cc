/*
 * Decides how many HTTP listeners the process needs and starts them through StartPprofServer.
 * InitApp works out the metrics address, then puts the enabled pages on one listener or gives
 * metrics and profiling one each, and returns a single cleanup for whatever was started. With
 * neither enabled it starts nothing.
 */
#include "app/app.h"

#include <absl/synchronization/mutex.h>

#include "app/pprof_server.h"

#include <utility>

namespace kelvra::app {

namespace {

// Where the metrics are served: their own address when one is set, else the
// profiling server's.
PprofSettings metricsAddress(const config::platform::Config& app) {
  PprofSettings at = app.Pprof;
  // A metrics host without a port is ignored. With profiling on port 6060 and metrics on 9090
  // without a host, only the port changes.
  if (app.Metrics.Port != 0) {
    at.Port = app.Metrics.Port;
    if (!app.Metrics.Host.empty()) at.Host = app.Metrics.Host;
  }
  return at;
}

bool sameAddress(const PprofSettings& a, const PprofSettings& b) { return a.Host == b.Host && a.Port == b.Port; }

}  // namespace

base::Result<base::Cleanup> InitApp(config::platform::Config app, HealthLimits health) {
  if (app.ServerName.empty()) return base::Fail("服务名为空");
  if (!app.Pprof.Enable && !app.Metrics.Enable) return base::Cleanup([] {});
  const PprofSettings metricsAt = metricsAddress(app);
  const bool shared = !app.Metrics.Enable || !app.Pprof.Enable || sameAddress(metricsAt, app.Pprof);
  if (shared) {
    auto one = StartPprofServer(app.Metrics.Enable ? metricsAt : app.Pprof,
                                Pages{app.Pprof.Enable, app.Metrics.Enable, health});
    // Without metrics, a profiling server that cannot listen leaves the service running.
    if (!one && !app.Metrics.Enable) return base::Cleanup([] {});
    return one;
  }
  // Metrics go first because their failure is returned: no other server is running yet that would
  // need stopping.
  auto metrics = StartPprofServer(metricsAt, Pages{false, true, health});
  if (!metrics) return metrics.error();
  auto profiling = StartPprofServer(app.Pprof, Pages{true, false, health});
  if (!profiling) return *metrics;
  return base::Cleanup([m = *metrics, p = *profiling] {
    p();
    m();
  });
}

base::Result<base::Cleanup> InitApp(config::platform::Config app) { return InitApp(std::move(app), HealthLimits{}); }

void DisableLockOrderTracking() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace kelvra::app
