// CopyByJson: copies a value into another through its JSON text, and the
// JSON forms of the API settings it works with.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "api/settings.h"
#include "base/error.h"

namespace kelvra::api {

// The settings as JSON: all ten fields under their JSON names, an absent
// (empty) map as null.
nlohmann::json ToJson(const Config& cfg);

// Decodes `j` into `cfg`: keys are matched to fields without regard to case
// (an exact match first) in the object's order, which for our sorted objects
// is ascending byte order, so a later key that differs only in case wins.
// Unknown keys are ignored; null leaves a field as it is and clears a map;
// map entries are added to the map already present. A value of the wrong type
// fails, naming the field; the other fields are still applied.
base::Status FromJson(const nlohmann::json& j, Config& cfg);
// A JSON value decodes into a JSON value unchanged.
inline base::Status FromJson(const nlohmann::json& j, nlohmann::json& out) {
  out = j;
  return {};
}
inline nlohmann::json ToJson(const nlohmann::json& j) { return j; }

// Encodes `src` as JSON text and decodes that text into `dst`.
template <typename Dst, typename Src>
base::Status CopyByJson(Dst* dst, const Src* src) {
  if (dst == nullptr) return base::Fail("dst cannot be nil");
  if (src == nullptr) return base::Fail("src cannot be nil");
  std::string text;
  try {
    text = ToJson(*src).dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(std::string("unable to marshal src: ") + e.what());
  }
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return base::Fail("unable to unmarshal into dst: invalid JSON text");
  if (auto st = FromJson(parsed, *dst); !st) return base::Fail("unable to unmarshal into dst: " + st.error().text());
  return {};
}

// Fills `cfg` from the store's App.API `section` without overwriting what it
// holds: a section key is taken where the settings lack it or hold an empty
// value, maps merge one level down, and keys that differ from a JSON name only
// in case are applied after it. Errors: "复制配置错误, ", "合并配置错误, ",
// "复制结构配置错误, " followed by the cause.
base::Status FillSettings(Config& cfg, const nlohmann::json& section);

}  // namespace kelvra::api
