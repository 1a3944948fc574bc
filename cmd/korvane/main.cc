// korvane: assigns the platform's projects to the running instances of the
// platform's services, kept in etcd.
#include <string>

#include <CLI/CLI.hpp>

#include "app/app.h"
#include "base/context.h"
#include "logger/logger.h"
#include "ops/command.h"
#include "service/service.h"

namespace {

namespace app = kelvra::app;
namespace base = kelvra::base;
namespace logger = kelvra::logger;
namespace ops = korvane::ops;
namespace service = korvane::service;

// Exit statuses of the entry's own failures (configuration loading ends the
// process itself with 1 or 2).
constexpr int kBadCommandLine = 2;
constexpr int kStartupFailed = 1;

// An operator's command: reads with the service's configuration, writes
// nothing to etcd.
CLI::App* addReportCommand(CLI::App& command, const char* name, const char* description, ops::CommandOptions& o) {
  CLI::App* sub = command.add_subcommand(name, description);
  sub->add_option("-c,--conf", o.configFile, "配置文件(.json,.yaml)")->capture_default_str();
  sub->add_option("--type", o.type, "only this service type");
  sub->add_flag("--json", o.json, "JSON instead of a table");
  return sub;
}

}  // namespace

int main(int argc, char** argv) {
  app::DisableLockOrderTracking();
  const base::Context ctx = logger::NewTagContext(base::Context::Background(), "__main__");

  CLI::App command("Kelvra平台存储服务", "korvane");
  command.set_help_flag("-h,--help", "show help");
  command.set_version_flag("-v,--version", KORVANE_VERSION, "print the version");
  std::string configFile = "./configs/config.yaml";
  command.add_option("-c,--conf", configFile, "配置文件(.json,.yaml)")->capture_default_str();
  ops::CommandOptions statusOptions{.configFile = configFile}, planOptions{.configFile = configFile};
  CLI::App* status = addReportCommand(command, "status",
                                      "who leads and what every instance holds; exit 0 whole, 3 not whole, "
                                      "4 no leader, 1 unreadable",
                                      statusOptions);
  CLI::App* plan = addReportCommand(command, "plan",
                                    "what the next full pass would write; exit 0 nothing, 3 writes, 1 unreadable",
                                    planOptions);
  command.require_subcommand(0, 1);

  try {
    command.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = command.exit(e);  // help and version: 0; otherwise the usage hint on stderr
    if (code == 0) return 0;
    logger::WithContext(ctx).Errorf("{}", e.what());
    return kBadCommandLine;
  }
  // The commands run in the foreground and stop on the signals' default action.
  // A -c given before the subcommand applies to it, unless it has its own.
  for (auto [sub, options] : {std::pair{status, &statusOptions}, std::pair{plan, &planOptions}}) {
    if (sub->count("--conf") == 0) options->configFile = configFile;
  }
  if (status->parsed()) app::Exit(ops::RunStatus(statusOptions));
  if (plan->parsed()) app::Exit(ops::RunPlan(planOptions));

  // Before the service starts any thread, so that none can take a stop
  // signal's default action; Run reads them.
  app::BlockStopSignals();

  base::Status started = app::Run(ctx, [&] {
    return [&] {
      return service::Init(ctx, {service::SetConfigFile(configFile), service::SetVersion(KORVANE_VERSION)});
    };
  });
  // Run returns only when start-up failed; the components it built are down.
  logger::WithContext(ctx).Errorf("{}", started.error().text());
  app::Exit(kStartupFailed);
}
