#include "app/app.h"

#include "app/pprof_server.h"

namespace kelvra::app {

base::Result<base::Cleanup> InitApp(const Settings& settings) {
  if (settings.ServerName.empty()) return base::Fail("服务名为空");
  if (!settings.Pprof.Enable) return base::Cleanup([] {});
  return StartPprofServer(settings.Pprof);
}

}  // namespace kelvra::app
