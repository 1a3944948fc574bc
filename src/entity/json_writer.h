// JSON text in the platform's own form: the escapes, the number form and the
// key order that every platform service writes.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "entity/path.h"

namespace kelvra::entity::internal {

// Appends `s` as a JSON string. Besides the usual escapes, "<", ">" and "&"
// become \u003c, \u003e and \u0026, U+2028 and U+2029 become \u2028 and
// \u2029, and every byte that is not part of valid UTF-8 becomes \ufffd.
void AppendString(std::string& out, std::string_view s);

// Appends any JSON value, object keys in ascending byte order. NaN and
// infinities (and nlohmann's binary and discarded values) have no JSON form:
// they fail, naming `path`.
base::Status AppendJson(std::string& out, const nlohmann::json& value, const Path* path);

}  // namespace kelvra::entity::internal
