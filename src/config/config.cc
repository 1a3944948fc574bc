#include "config/config.h"

#include <cstdio>

#include <fmt/core.h>

#include "config/print.h"

namespace kelvra::config {

Config C;

// The printout cannot fail: texts are made valid UTF-8 before they are written.
void PrintWithJSON() {
  if (!C.App.PrintConfig) return;
  fmt::print(stdout, "{}\n", PrintedJSON(C));
  std::fflush(stdout);
}

}  // namespace kelvra::config
