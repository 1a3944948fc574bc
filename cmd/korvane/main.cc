// korvane: assigns the platform's projects to the running instances of the
// platform's services, kept in etcd.
#include <string>

#include <CLI/CLI.hpp>

#include "app/app.h"
#include "base/context.h"
#include "logger/logger.h"
#include "service/service.h"

namespace {

namespace app = kelvra::app;
namespace base = kelvra::base;
namespace logger = kelvra::logger;
namespace service = korvane::service;

// Exit statuses of the entry's own failures (configuration loading ends the
// process itself with 1 or 2).
constexpr int kBadCommandLine = 2;
constexpr int kStartupFailed = 1;

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that none can take a stop signal's default
  // action; Run reads them.
  app::BlockStopSignals();
  const base::Context ctx = logger::NewTagContext(base::Context::Background(), "__main__");

  CLI::App command("Kelvra平台存储服务", "korvane");
  command.set_help_flag("-h,--help", "show help");
  command.set_version_flag("-v,--version", KORVANE_VERSION, "print the version");
  std::string configFile = "./configs/config.yaml";
  command.add_option("-c,--conf", configFile, "配置文件(.json,.yaml)")->capture_default_str();

  try {
    command.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = command.exit(e);  // help and version: 0; otherwise the usage hint on stderr
    if (status == 0) return 0;
    logger::WithContext(ctx).Errorf("{}", e.what());
    return kBadCommandLine;
  }

  base::Status status = app::Run(ctx, [&] {
    return [&] {
      return service::Init(ctx, {service::SetConfigFile(configFile), service::SetVersion(KORVANE_VERSION)});
    };
  });
  // Run returns only when start-up failed; the components it built are down.
  logger::WithContext(ctx).Errorf("{}", status.error().text());
  app::Exit(kStartupFailed);
}
