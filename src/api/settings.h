// The API settings record (App.API of the service configuration). The
// configuration component owns it and its field description; the client
// works on copies of it.
#pragma once

#include "config/api_config.h"

namespace kelvra::api {

using Config = config::api::Config;
using Service = config::api::Service;

}  // namespace kelvra::api
