/*
 * Passes gRPC's log messages to the process logger through a process-wide callback.
 */
#include <grpc/support/log.h>

#include <string_view>

#include "app/app.h"
#include "logger/logger.h"

namespace kelvra::app {

namespace {

void routeLibraryLog(gpr_log_func_args* args) {
  // A string_view must not be built from null, so that becomes empty text.
  std::string_view message = args->message != nullptr ? args->message : "";
  if (message.ends_with('\n')) message.remove_suffix(1);
  logger::Infof("{}", message);
}

}  // namespace

void RouteLibraryLogs() { gpr_set_log_function(routeLibraryLog); }

}  // namespace kelvra::app
