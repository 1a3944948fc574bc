// Printed forms of the client's records for log entries ("%+v").
#pragma once

#include <map>
#include <string>

#include "api/settings.h"

namespace kelvra::api {

// The settings with their field names; `SK` is left out, so the secret key
// never reaches a log.
std::string FormatSettings(const Config& cfg);

// A text map as "map[k1:v1 k2:v2]".
std::string FormatMap(const std::map<std::string, std::string>& m);

}  // namespace kelvra::api
