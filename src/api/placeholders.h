// "${path:default}" placeholders inside the texts of a configuration tree.
#pragma once

#include <nlohmann/json.hpp>

namespace kelvra::api {

// Replaces every placeholder inside the texts of `tree` (list elements
// included). A placeholder runs from "${" to the next "}"; its content,
// without surrounding blanks, is split at the first ":" into a dotted path and
// a default. It becomes the text of the value at that path of `tree` as it was
// before any replacement, else the default, else empty text.
void ResolvePlaceholders(nlohmann::json& tree);

}  // namespace kelvra::api
