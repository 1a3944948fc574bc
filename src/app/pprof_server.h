// The process's HTTP server: the profiling pages and /metrics on a router of
// exact routes, with the platform's answers for everything outside them.
#pragma once

#include <functional>
#include <chrono>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <httplib.h>

#include "app/app.h"
#include "base/cleanup.h"
#include "base/context.h"
#include "base/error.h"

namespace kelvra::app {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Exact routes by method and path. Built before serving, read-only after.
class Router {
 public:
  void Handle(std::string method, std::string path, Handler handler);

  // Serves the route for the request's method and path, or redirects to the
  // route of the same method whose path differs only by a trailing "/" (301
  // for GET, 307 otherwise). False when neither exists.
  bool Serve(const httplib::Request& req, httplib::Response& res) const;

 private:
  std::map<std::pair<std::string, std::string>, Handler> routes_;
};

// Adds the profiling pages under `base` (the prefix followed by "/pprof").
// Profiles in progress end early when `stop` ends.
void AddProfilingPages(Router& router, const std::string& base, const base::Context& stop);

// Adds GET /metrics: the process-wide metrics registry in Prometheus' text
// format, the process_* metrics among them.
void AddMetricsPage(Router& router);

// What the probes allow: a loop step longer than `stuckAfter` fails
// liveness; readiness needs an etcd answer within `etcdWithin`.
struct HealthLimits {
  std::chrono::milliseconds stuckAfter{std::chrono::seconds(60)};
  std::chrono::milliseconds etcdWithin{std::chrono::seconds(5)};
};

// Adds GET /healthz and GET /readyz. /healthz answers 200 while no loop's
// step has run past the limit, else 503 naming the stuck loops; /readyz
// answers 200 once etcd answered within the limit, a project list is in and
// this replica leads or knows its leader, else 503 naming what is missing.
// Both answer a small JSON body with the facts.
void AddHealthPages(Router& router, HealthLimits limits);

// Makes `server` answer through `router`: a request with no route gets 404
// with the platform's error body (code 100030003, "未找到请求路由"), also one
// that the HTTP library would refuse itself (an unknown method, TRACE, a body
// without a length); a handler that throws gets 500 (code 500, "服务器发生错误")
// after its failure and call stack are logged.
void ServeRouter(httplib::Server& server, std::shared_ptr<const Router> router);

// What the server offers.
struct Pages {
  bool profiling = true;  // under <prefix>/pprof
  bool metrics = false;   // /metrics
  std::optional<HealthLimits> health;  // /healthz and /readyz
};

// Starts the server on Host:Port on a background thread. A server that cannot
// listen is logged ("Pprof HTTP server err") and fails; otherwise the cleanup
// stops it gracefully within 10 s, logging "Pprof HTTP server is close err"
// when that deadline passes.
base::Result<base::Cleanup> StartPprofServer(const PprofSettings& settings, Pages pages = {});

}  // namespace kelvra::app
