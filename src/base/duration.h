// The duration syntax of the configuration: "1h30m", "2.5s", "-3ms", "300µs".
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kelvra::base {

// Parses a signed sequence of decimal numbers, each with an optional fraction
// and a unit of "ns", "us", "µs" (U+00B5 or U+03BC), "ms", "s", "m" or "h".
// "0" needs no unit. Fails with `time: invalid duration "<text>"` and the like.
Result<Duration> ParseDuration(std::string_view text);

// Prints a duration the way the platform does: "1h2m3.5s", "300ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);

}  // namespace kelvra::base
