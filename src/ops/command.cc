/*
 * Runs the two reporting commands, from loading the configuration to the exit status. Both go
 * through load(), which fills the process-wide config::C, starts the logger and gathers a
 * Snapshot, or yields an exit status instead. The configuration has to come first, because the
 * logger, the etcd endpoints and the deadlines are all taken from config::C. The snapshot then
 * goes to a builder that works out the report and to a renderer that turns it into a table or
 * JSON. Reports go to standard output and errors to standard error.
 */
#include "ops/command.h"

#include <cstdio>
#include <optional>
#include <set>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/client.h"
#include "api/projects.h"
#include "base/cleanup.h"
#include "config/config.h"
#include "config/load.h"
#include "etcd/etcd.h"
#include "leader/leader.h"
#include "logger/logger.h"
#include "ops/report.h"
#include "task/task.h"

namespace korvane::ops {

namespace base = kelvra::base;
namespace config = kelvra::config;

namespace {

// Used when the configuration sets no deadline: a command must end.
constexpr base::Duration kDefaultTimeout = std::chrono::seconds(10);

// The service's logger on standard error, so that standard output holds the
// report alone.
void initLogger() {
  // A copy, so that the changes below do not reach config::C.
  kelvra::logger::Config log = config::C.App.Log;
  log.Syslog.ServiceName = config::C.App.ServerName;
  log.Output = "stderr";
  kelvra::logger::InitLogger(log);
}

// A configured zero or negative timeout counts as unset and gives the default.
base::Duration timeout() {
  return config::C.Service.Timeout > base::Duration::zero() ? config::C.Service.Timeout : kDefaultTimeout;
}

// "etcd <endpoints>", for errors: etcd's own ("context deadline exceeded") do
// not say where.
std::string etcdAt(const std::vector<std::string>& endpoints) {
  return fmt::format("etcd {}", fmt::join(endpoints, ","));
}

// What the commands read, through the same components as the service: the
// etcd connection, the platform API client, the task registry's reads.
base::Result<Snapshot> readSnapshot(const CommandOptions& options, bool withTtl) {
  const std::string etcdName = etcdAt(config::C.App.Etcd.Endpoints);
  const std::string at = " at " + etcdName;
  // Each component's cleanup is added right after it is built, so at any early return the chain
  // holds those that exist and no others.
  base::CleanupChain built;
  auto etcd = kelvra::etcd::NewConn(config::C.App.Etcd);
  if (!etcd) return base::Fail(base::Error::Wrap(etcdName + ": ", etcd.error()));
  built.Add([client = *etcd] { (void)client->Close(); });
  auto api = kelvra::api::NewClient(*etcd, config::C.App.API);
  if (!api) return api.error();
  built.Add(api->cleanup);
  auto task = kelvra::task::NewTask(*etcd, config::C.App.ServerName);
  if (!task) return task.error();
  built.Add(task->cleanup);

  // Gives every read a deadline of its own, so a slow one does not use up the time of the next.
  // The whole command can therefore take longer than one timeout: with three leases, status makes
  // six reads, up to 60 s at the default.
  auto call = [](auto&& f) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout());
    auto result = f(ctx);
    cancel();
    return result;
  };

  Snapshot snapshot;
  auto projects = call([&](const base::Context& ctx) {
    return kelvra::api::GetProjects(ctx, *api->value, config::C.Service.SingleProject);
  });
  if (!projects) return base::Fail(base::Error::Wrap("the platform's projects: ", projects.error()));
  snapshot.platform = std::move(*projects);

  // The type narrows the read of the registry only; the platform's projects above are read in full
  // either way.
  auto registry = call([&](const base::Context& ctx) {
    return options.type.empty() ? task->value->GetService(ctx) : task->value->GetServiceName(ctx, options.type);
  });
  if (!registry) return base::Fail(base::Error::Wrap("the task registry" + at + ": ", registry.error()));
  snapshot.registry = std::move(*registry);

  // Only status asks for this part. For plan, `ttl` and `election` stay as a new Snapshot has
  // them.
  if (withTtl) {
    // Keys may share a lease, and the set makes one request for each: leases 0, 7, 7 and 9 lead to
    // two. 0 means that the key has no lease.
    std::set<int64_t> leases;
    for (const auto& kv : snapshot.registry) {
      if (kv.Lease != 0) leases.insert(kv.Lease);
    }
    for (int64_t lease : leases) {
      auto left = call([&](const base::Context& ctx) { return (*etcd)->TimeToLive(ctx, lease); });
      if (!left) return base::Fail(base::Error::Wrap("a lease's time to live" + at + ": ", left.error()));
      // etcd reports -1 for a lease that no longer exists; the value is kept as it is.
      snapshot.ttl[lease] = left->TTL;
    }
    // The closing slash ends the election's name, so that another whose name merely begins with
    // the same text does not match.
    auto campaigns = call([&](const base::Context& ctx) {
      return (*etcd)->GetPrefix(ctx, korvane::leader::ElectionName(config::C.App.ServerName) + "/");
    });
    if (!campaigns) return base::Fail(base::Error::Wrap("the replicas' election" + at + ": ", campaigns.error()));
    snapshot.election = std::move(campaigns->Kvs);
  }
  return snapshot;
}

// Loads the configuration as the service does. A failure is reported as the
// service reports it, except that a failure of the configuration centre
// names the endpoints it tried; the result is then the exit status.
std::optional<int> loadConfig(const char* command, const std::string& path) {
  auto loaded = config::Load(path, config::C, config::DefaultStore());
  if (loaded) return std::nullopt;
  const config::Exit exit = config::ExitFor(loaded.error());
  // As gives null for any other kind of failure, which then prints the service's own text.
  if (const auto* centre = loaded.error().As<config::CentreFailure>()) {
    fmt::print(stderr, "korvane {}: cannot load the configuration at {}: {}\n", command, etcdAt(centre->Endpoints),
               loaded.error().text());
  } else {
    std::fputs(exit.Text.c_str(), stderr);
  }
  return exit.Status;
}

// Loads the configuration and reads; on a failure reports it and gives the
// exit status.
std::variant<Snapshot, int> load(const char* command, const CommandOptions& options, bool withTtl) {
  // The int in the variant is an exit status and means that the error has already been printed;
  // callers return it without another message.
  if (auto failed = loadConfig(command, options.configFile)) return *failed;
  initLogger();
  auto snapshot = readSnapshot(options, withTtl);
  if (!snapshot) {
    fmt::print(stderr, "korvane {}: cannot read {}\n", command, snapshot.error().text());
    return kUnreadable;
  }
  return std::move(*snapshot);
}

}  // namespace

// The report is printed before the status is chosen, so a script gets it whatever the outcome. A
// missing leader outranks the state of the types: with no leader and a type that is not whole, the
// result is 4, not 3.
int RunStatus(const CommandOptions& options) {
  auto loaded = load("status", options, true);
  if (const int* failed = std::get_if<int>(&loaded)) return *failed;
  std::optional<std::string> only;
  if (!options.type.empty()) only = options.type;
  StatusReport report = BuildStatus(std::get<Snapshot>(loaded), only, config::C.Service.Guard.MaxProjectDrop);
  fmt::print("{}", options.json ? StatusJson(report) : StatusTable(report));
  if (!report.leader) return kNoLeader;
  return report.whole() ? kWhole : kNotWhole;
}

// Designated initializers must keep the order in which Settings declares its fields. The cast is
// spelled out because braces refuse a narrowing conversion.
schedule::Settings ScheduleSettings(const config::ServiceConfig& service) {
  return schedule::Settings{.Timeout = service.Timeout,
                            .WaitTime = service.WaitTime,
                            .SingleProject = service.SingleProject,
                            .Balance = {service.EvenShares(), static_cast<size_t>(service.MaxMovesPerPass)},
                            .MaxProjectDrop = service.Guard.MaxProjectDrop,
                            .Confirmations = service.Guard.Confirmations,
                            .ResyncInterval = service.ResyncInterval};
}

// Passes false to load, so leases and the election are not read. Of the settings only Balance is
// used here. A plan with writes gives 3 although the command itself writes nothing.
int RunPlan(const CommandOptions& options) {
  auto loaded = load("plan", options, false);
  if (const int* failed = std::get_if<int>(&loaded)) return *failed;
  PlanReport report = BuildPlan(std::get<Snapshot>(loaded), ScheduleSettings(config::C.Service).Balance);
  fmt::print("{}", options.json ? PlanJson(report) : PlanTable(report));
  return report.empty() ? kWhole : kNotWhole;
}

}  // namespace korvane::ops
