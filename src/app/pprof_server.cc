/*
 * Answers HTTP requests from a table keyed by method and path, filled with handlers for profiles,
 * metrics and health probes. ServeRouter passes the library's requests to Router::Serve; a request
 * without a route or a handler that throws ends in a JSON error body. StartPprofServer fills the
 * router, binds the port on the caller's thread and only then starts the serving thread. That
 * thread and the returned cleanup share one RunningServer, whose stop context also reaches the CPU
 * profile page, so a shutdown can cut a running profile short. Routes must be complete before
 * serving, as Router takes no lock.
 */
#include "app/pprof_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/http_server.h"
#include "app/profiles.h"
#include "app/stack.h"
#include "entity/response_error.h"
#include "logger/logger.h"
#include "metrics/health.h"
#include "metrics/metrics.h"

namespace kelvra::app {
namespace {

constexpr std::chrono::seconds kShutdownTimeout{10};
constexpr std::chrono::seconds kDefaultProfileDuration{30};
constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// The first number goes into the body as "code", the third is the HTTP status; here they differ
// (100030003 and 404).
const entity::ResponseError kNoRoute{100030003, "未找到请求路由", 404, std::nullopt, "", nullptr};
const entity::ResponseError kInternal{500, "服务器发生错误", 500, std::nullopt, "", nullptr};

// The platform's error record as its services answer it.
void writeError(httplib::Response& res, const entity::ResponseError& err) {
  // An ordered object keeps the insertion order, so the body reads code, message, field, detail;
  // clients and tests that compare text depend on it.
  nlohmann::ordered_json body;
  body["code"] = err.Code;
  body["message"] = err.Message;
  body["field"] = err.Field;
  body["detail"] = err.Message;
  res.status = static_cast<int>(err.StatusCode);
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

void answerNoRoute(httplib::Response& res) {
  logger::WithError(base::Error(kNoRoute.Message)).Errorf("服务处理发生错误");
  writeError(res, kNoRoute);
}

// The recovery step: a handler failed with an exception.
void answerPanic(httplib::Response& res, const std::exception_ptr& failure) {
  // Stays as it is when the thrown value is not a std::exception, such as a thrown int.
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  // The exception's own text goes to the log alone; the client sees only the fixed message of
  // kInternal.
  logger::WithContext(base::Context::Background()).WithField("stack", CallStack(1)).Errorf("[panic]: {}", what);
  logger::WithError(base::Error(kInternal.Message)).Errorf("服务器端发生了一些未知的、不可预测的错误");
  writeError(res, kInternal);
}

// Gives the path's twin: "/a/" becomes "/a" and "/a" becomes "/a/". The size check keeps "/" from
// turning into an empty path; it becomes "//".
std::string togglesTrailingSlash(const std::string& path) {
  if (path.size() > 1 && path.back() == '/') return path.substr(0, path.size() - 1);
  return path + "/";
}

// The links are relative, so the page has to be served with a trailing slash: from "/debug/pprof/"
// the link "heap" leads to "/debug/pprof/heap", from "/debug/pprof" it would lead to
// "/debug/heap".
std::string indexPage(const std::string& base) {
  std::string heapNote = HeapProfileAvailable()
                             ? "tcmalloc's sample of the live heap; empty unless TCMALLOC_SAMPLE_PARAMETER "
                               "was set when the process started."
                             : "not available in this build (the sanitizers own the allocator).";
  return fmt::format(
      "<html><head><title>{0}/</title></head><body>\n{0}/<br>\n<br>\nProfiles:<br>\n<ul>\n"
      "<li><a href=\"cmdline\">cmdline</a>: the command line of this process, arguments separated by NUL.</li>\n"
      "<li><a href=\"profile?seconds=30\">profile</a>: a CPU profile; the GET parameter seconds sets its "
      "length (default 30). Read it with google-pprof &lt;binary&gt; &lt;file&gt;.</li>\n"
      "<li><a href=\"heap\">heap</a>: {1}</li>\n"
      "<li><a href=\"symbol\">symbol</a>: function names of the addresses posted as 0x...+0x...</li>\n"
      "<li><a href=\"threads\">threads</a>: the threads of this process with their state.</li>\n"
      "</ul>\n</body></html>\n",
      base, heapNote);
}

base::Duration profileDuration(const httplib::Request& req) {
  try {
    // An absent parameter reads as an empty string, on which stoll throws, as it does for a number
    // out of range. Text after the digits is ignored, so "5x" means 5 seconds, while "-5" falls
    // through to 30.
    long long seconds = std::stoll(req.get_param_value("seconds"));
    if (seconds > 0) return std::chrono::seconds(seconds);
  } catch (const std::exception&) {
    // Absent or not a number: the default length, as for a non-positive one.
  }
  return kDefaultProfileDuration;
}

void sendProfile(httplib::Response& res, const base::Result<std::string>& profile, const char* name) {
  if (!profile) {
    res.status = 500;
    res.set_content(fmt::format("Could not enable {} profiling: {}\n", name, profile.error().text()), kTextPlain);
    return;
  }
  res.set_header("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  res.set_content(*profile, "application/octet-stream");
}

// The query string of the request's target, without "?".
std::string rawQuery(const httplib::Request& req) {
  // Taken from the target as received, not from the parsed parameters, because decoding would turn
  // the '+' between symbol addresses into blanks.
  size_t q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

// The server, its stop signal for profiles in progress, and the thread that
// serves it. Shared by the serving thread and the cleanup, so that a server
// that outlives its shutdown deadline stays valid for that thread.
struct RunningServer {
  HttpServer server;
  base::Context stop = base::Context::Background();
  base::CancelFunc cancel;
  std::promise<void> finished;
  // Must be declared after the promise, since members are initialized in order of declaration and
  // this one takes its future from it.
  std::future<void> stopped = finished.get_future();
  std::thread thread;
};

// Cancelling comes first: a CPU profile of the default 30 s would otherwise outlast the 10 s wait
// below and force the detach.
void shutdown(const std::shared_ptr<RunningServer>& s) {
  s->cancel();
  s->server.Stop();
  // std::thread has no join with a timeout, so the wait is on the future that the thread fulfils
  // as its last step; the join after it is then brief.
  if (s->stopped.wait_for(kShutdownTimeout) == std::future_status::ready) {
    s->thread.join();
    return;
  }
  logger::WithError(base::DeadlineExceeded()).Errorf("Pprof HTTP server is close err");
  // Requests still running keep the server; it goes with the process.
  s->thread.detach();
}

}  // namespace

void Router::Handle(std::string method, std::string path, Handler handler) {
  // Adding the same method and path again replaces the earlier handler.
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

bool Router::Serve(const httplib::Request& req, httplib::Response& res) const {
  if (auto it = routes_.find({req.method, req.path}); it != routes_.end()) {
    it->second(req, res);
    return true;
  }
  std::string other = togglesTrailingSlash(req.path);
  // The twin must exist for the same method. POST on "/debug/pprof" therefore gets no redirect to
  // the index, which is registered for GET only.
  if (!routes_.contains({req.method, other})) return false;
  std::string query = rawQuery(req);
  if (!query.empty()) other += "?" + query;
  // Clients may turn a POST into a GET on 301; 307 makes them repeat the method and the body,
  // which a POST to symbol needs. The query moves along: "/threads/?a=1" goes to "/threads?a=1".
  res.set_redirect(other, req.method == "GET" ? 301 : 307);
  return true;
}

void AddProfilingPages(Router& router, const std::string& base, const base::Context& stop) {
  router.Handle("GET", base + "/", [base](const httplib::Request&, httplib::Response& res) {
    res.set_content(indexPage(base), "text/html; charset=utf-8");
  });
  router.Handle("GET", base + "/cmdline", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(CommandLine(), kTextPlain);
  });
  // Keeps its own copy of the context, since the handler outlives this call. The request is held
  // open for the whole length of the profile.
  router.Handle("GET", base + "/profile", [stop](const httplib::Request& req, httplib::Response& res) {
    sendProfile(res, CpuProfile(stop, profileDuration(req)), "profile");
  });
  router.Handle("GET", base + "/heap", [](const httplib::Request&, httplib::Response& res) {
    // A build without heap profiles answers 501, to set it apart from the 500 that sendProfile
    // gives for a profile that failed. HeapProfile always fails in such a build, so reading its
    // error is valid.
    if (!HeapProfileAvailable()) {
      res.status = 501;
      res.set_content(HeapProfile().error().text() + "\n", kTextPlain);
      return;
    }
    sendProfile(res, HeapProfile(), "heap");
  });
  // One handler serves both methods: the addresses are the body of a POST or the whole query
  // string of a GET, as in "symbol?0x10+0x20".
  Handler symbol = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(SymbolLookup(req.method == "POST" ? req.body : rawQuery(req)), kTextPlain);
  };
  router.Handle("GET", base + "/symbol", symbol);
  router.Handle("POST", base + "/symbol", symbol);
  router.Handle("GET", base + "/threads", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ThreadList(), kTextPlain);
  });
}

void AddMetricsPage(Router& router) {
  metrics::RegisterProcessMetrics(metrics::Default());
  router.Handle("GET", "/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics::Default().Expose(), metrics::kContentType);
  });
}

namespace {

// The cast comes before the division, so 1500 ms gives 1.5 and not 1.
double seconds(std::chrono::milliseconds d) { return static_cast<double>(d.count()) / 1000; }

// Probes go by the status code; the body tells a reader why.
void answerJson(httplib::Response& res, bool ok, const nlohmann::ordered_json& body) {
  res.status = ok ? 200 : 503;
  res.set_content(body.dump() + "\n", "application/json; charset=utf-8");
}

}  // namespace

void AddHealthPages(Router& router, HealthLimits limits) {
  router.Handle("GET", "/healthz", [limits](const httplib::Request&, httplib::Response& res) {
    // One snapshot feeds both the verdict and the listed facts, so the two cannot disagree within
    // an answer.
    health::Facts facts = health::Read();
    std::vector<std::string> stuck = health::StuckLoops(facts, limits.stuckAfter);
    nlohmann::ordered_json body;
    body["status"] = stuck.empty() ? "ok" : "stuck";
    body["stuck"] = stuck;
    // Made an object explicitly, because a default JSON value would print as null instead of {}
    // when there are no loops.
    nlohmann::ordered_json loops = nlohmann::ordered_json::object();
    for (const auto& loop : facts.loops) {
      // An empty busyFor is written as null, which keeps it distinct from a step that has run for
      // 0 seconds.
      loops[loop.name]["busy_seconds"] = loop.busyFor ? nlohmann::ordered_json(seconds(*loop.busyFor)) : nullptr;
    }
    body["loops"] = loops;
    body["stuck_after_seconds"] = seconds(limits.stuckAfter);
    answerJson(res, stuck.empty(), body);
  });
  router.Handle("GET", "/readyz", [limits](const httplib::Request&, httplib::Response& res) {
    health::Facts facts = health::Read();
    std::vector<std::string> missing = health::NotReady(facts, limits.etcdWithin);
    nlohmann::ordered_json body;
    body["status"] = missing.empty() ? "ready" : "not ready";
    body["missing"] = missing;
    body["etcd_up"] = facts.etcdUp;
    body["etcd_answered_seconds_ago"] =
        facts.sinceEtcdAnswer ? nlohmann::ordered_json(seconds(*facts.sinceEtcdAnswer)) : nullptr;
    body["projects_listed"] = facts.projectsListed;
    body["leading"] = facts.leading;
    body["leader_key"] = facts.leaderKey;
    answerJson(res, missing.empty(), body);
  });
}

void ServeRouter(httplib::Server& server, std::shared_ptr<const Router> router) {
  Handler dispatch = [router](const httplib::Request& req, httplib::Response& res) {
    if (!router->Serve(req, res)) answerNoRoute(res);
  };
  // The pattern matches any path, which leaves the choice of route, the redirects and the 404 to
  // Router.
  const std::string any = ".*";
  server.Get(any, dispatch);
  server.Post(any, dispatch);
  server.Put(any, dispatch);
  server.Patch(any, dispatch);
  server.Delete(any, dispatch);
  server.Options(any, dispatch);
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr failure) {
    answerPanic(res, failure);
  });
  // The library answers requests it reads but would not route (methods it has
  // no handler list for, a body without a length) with an empty error of its
  // own; every answer of ours has a body.
  using Answer = httplib::Server::HandlerResponse;
  // Also runs for error statuses that our handlers set themselves. Their bodies are not empty, so
  // the 501, 503 and 500 answers pass unchanged and a 404 from the dispatcher is not logged a
  // second time.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return Answer::Unhandled;
    answerNoRoute(res);
    return Answer::Handled;
  }));
}

base::Result<base::Cleanup> StartPprofServer(const PprofSettings& settings, Pages pages) {
  auto s = std::make_shared<RunningServer>();
  // Has to precede AddProfilingPages, which copies the context; a copy of the initial background
  // context would never be cancelled.
  std::tie(s->stop, s->cancel) = base::WithCancel(base::Context::Background());
  auto router = std::make_shared<Router>();
  // A prefix of "/debug" gives "/debug/pprof", an empty one "/pprof".
  if (pages.profiling) AddProfilingPages(*router, fmt::format("{}/pprof", settings.Prefix), s->stop);
  if (pages.metrics) AddMetricsPage(*router);
  if (pages.health) AddHealthPages(*router, *pages.health);
  ServeRouter(s->server, router);

  std::string address = fmt::format("{}:{}", settings.Host, settings.Port);
  logger::WithContext(base::Context::Background()).Infof("Pprof HTTP server is running at {}.", address);
  if (pages.metrics) logger::WithContext(base::Context::Background()).Infof("Metrics at http://{}/metrics", address);
  // An empty host listens on every interface.
  std::string host = settings.Host.empty() ? "0.0.0.0" : settings.Host;
  // Binding here and not on the new thread lets a busy port come back as this function's error. No
  // thread exists yet at that point, so dropping the RunningServer is enough.
  if (!s->server.Bind(host, static_cast<int>(settings.Port))) {
    std::string reason = fmt::format("listen tcp {}: bind: {}", address, std::strerror(errno));
    logger::WithError(base::Error(reason)).Errorf("Pprof HTTP server err");
    return base::Fail(reason);
  }
  s->thread = std::thread([s] {
    // An end of serving after the stop signal is the requested shutdown and is not logged as an
    // error.
    if (!s->server.Serve() && !s->stop.Done()) {
      logger::WithError(base::Error("the profiling server stopped accepting connections"))
          .Errorf("Pprof HTTP server err");
    }
    s->finished.set_value();
  });
  return base::Cleanup([s] { shutdown(s); });
}

}  // namespace kelvra::app
