#include "api/json_copy.h"

#include <cmath>
#include <string_view>
#include <type_traits>
#include <optional>

#include <fmt/format.h>

#include "base/ascii_case.h"
#include "config/record.h"

namespace kelvra::api {

namespace {

std::string kindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return fmt::format("number {}", v.dump());
  }
}

base::Error typeError(const nlohmann::json& v, std::string_view field, const char* type) {
  return base::Error(fmt::format("json: cannot unmarshal {} into field Config.{} of type {}", kindOf(v), field, type));
}

// A JSON number as an integer in [lo, hi], when it is one.
std::optional<long double> integral(const nlohmann::json& v, long double lo, long double hi) {
  if (!v.is_number()) return std::nullopt;
  long double x = v.is_number_float()      ? static_cast<long double>(v.get<double>())
                  : v.is_number_unsigned() ? static_cast<long double>(v.get<uint64_t>())
                                           : static_cast<long double>(v.get<int64_t>());
  if (std::floor(x) != x || x < lo || x > hi) return std::nullopt;
  return x;
}

// The JSON form of one field value; empty maps are null.
template <typename T>
nlohmann::json encode(const T& value) {
  if constexpr (config::kIsTextMap<T>) {
    if (value.empty()) return nullptr;
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : value) out[k] = encode(v);
    return out;
  } else if constexpr (config::Record<T>) {
    nlohmann::json out = nlohmann::json::object();
    config::ForEachField<T>([&](const auto& field) { out[std::string(field.JSON)] = encode(value.*field.Member); });
    return out;
  } else {
    return value;
  }
}

// The field of `R` that JSON key `key` names: the exact JSON name first, else
// one equal without regard to case. Calls fn(field) and returns true if found.
template <typename R, typename Fn>
bool withField(const std::string& key, Fn&& fn) {
  bool found = false;
  config::ForEachField<R>([&](const auto& field) {
    if (!found && key == field.JSON) {
      found = true;
      fn(field);
    }
  });
  config::ForEachField<R>([&](const auto& field) {
    if (!found && base::EqualFold(key, field.JSON)) {
      found = true;
      fn(field);
    }
  });
  return found;
}

// Decodes `v` into `out` the way the platform's JSON decoder does: null
// leaves a value as it is and clears a map, map entries are added to the map
// present, a record takes the keys that name its fields.
template <typename T>
base::Status decode(const nlohmann::json& v, std::string_view name, T& out) {
  if constexpr (config::kIsTextMap<T>) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_object()) return base::Fail(typeError(v, name, "map"));
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (auto st = decode(*it, name, out[it.key()]); !st) return st;
    }
    return {};
  } else if constexpr (config::Record<T>) {
    if (v.is_null()) return {};
    if (!v.is_object()) return base::Fail(typeError(v, name, "object"));
    for (auto it = v.begin(); it != v.end(); ++it) {
      base::Status st;
      withField<T>(it.key(), [&](const auto& field) { st = decode(*it, field.JSON, out.*field.Member); });
      if (!st) return st;
    }
    return {};
  } else if (v.is_null()) {
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return base::Fail(typeError(v, name, "string"));
    out = v.get<std::string>();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return base::Fail(typeError(v, name, "bool"));
    out = v.get<bool>();
    return {};
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    auto x = integral(v, 0, 18446744073709551615.0L);
    if (!x) return base::Fail(typeError(v, name, "uint64"));
    out = static_cast<uint64_t>(*x);
    return {};
  } else {
    static_assert(std::is_same_v<T, int64_t>, "a settings field of an unexpected type");
    auto x = integral(v, -9223372036854775808.0L, 9223372036854775807.0L);
    if (!x) return base::Fail(typeError(v, name, "int64"));
    out = static_cast<int64_t>(*x);
    return {};
  }
}

// Empty as the not-overwriting merge sees it.
bool isEmpty(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return true;
    case nlohmann::json::value_t::string: return v.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::boolean: return !v.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return v.get<double>() == 0;
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array: return v.empty();
    default: return false;
  }
}

// Takes each key of `src` where `dst` lacks it or holds an empty value; where
// both hold tables they merge by the same rule one level down.
void mergeMissing(nlohmann::json& dst, const nlohmann::json& src) {
  for (auto it = src.begin(); it != src.end(); ++it) {
    auto at = dst.find(it.key());
    if (at == dst.end() || isEmpty(*at)) {
      dst[it.key()] = it.value();
    } else if (at->is_object() && it->is_object()) {
      mergeMissing(*at, *it);
    }
  }
}

}  // namespace

nlohmann::json ToJson(const Config& cfg) { return encode(cfg); }

base::Status FromJson(const nlohmann::json& j, Config& cfg) {
  if (!j.is_null() && !j.is_object()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into value of type Config", kindOf(j)));
  }
  // Like the platform's decoder, a field of the wrong type does not stop the
  // others; the first such error is returned.
  std::optional<base::Error> firstError;
  for (auto it = j.begin(); j.is_object() && it != j.end(); ++it) {
    withField<Config>(it.key(), [&](const auto& field) {
      if (auto st = decode(*it, field.JSON, cfg.*field.Member); !st && !firstError) firstError = st.error();
    });
  }
  if (firstError) return base::Fail(*firstError);
  return {};
}

base::Status FillSettings(Config& cfg, const nlohmann::json& section) {
  if (!section.is_object() || section.empty()) return {};
  nlohmann::json fields;
  if (auto st = CopyByJson(&fields, &cfg); !st) return base::Fail(base::Error::Wrap("复制配置错误, ", st.error()));
  mergeMissing(fields, section);
  if (auto st = CopyByJson(&cfg, &fields); !st) {
    return base::Fail(base::Error::Wrap("复制结构配置错误, ", st.error()));
  }
  return {};
}

}  // namespace kelvra::api
