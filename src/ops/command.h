// `korvane status` and `korvane plan`: read the registry and the platform's
// project list with the service's own configuration, write nothing, and print
// a report.
#pragma once

#include <string>

#include "config/config.h"
#include "schedule/schedule.h"

namespace korvane::ops {

// The scheduler's settings as the configuration sets them: the service runs
// with them, and `korvane plan` reckons the next pass with the same rules.
schedule::Settings ScheduleSettings(const kelvra::config::ServiceConfig& service);

struct CommandOptions {
  std::string configFile{};  // as the service's --conf
  std::string type{};        // one service type; empty: every type
  bool json = false;         // JSON instead of a table
};

// Exit statuses, usable from a shell or a health check.
constexpr int kWhole = 0;       // status: every type whole; plan: nothing to write
constexpr int kUnreadable = 1;  // etcd or the platform could not be read (or the configuration loaded)
constexpr int kNotWhole = 3;    // status: some type is not whole; plan: the next pass would write
constexpr int kNoLeader = 4;    // status: no korvane replica holds the election (before kNotWhole)

// Both load the configuration first; a configuration that cannot be loaded
// gives the service's status (1 or 2) and its error text, preceded by
// "korvane <command>: cannot load the configuration at etcd <endpoints>: "
// when the configuration centre failed. Failures of etcd's reads name the
// endpoints too.
int RunStatus(const CommandOptions& options);
int RunPlan(const CommandOptions& options);

}  // namespace korvane::ops
