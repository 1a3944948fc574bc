#include "api/json_copy.h"

#include <strings.h>

#include <cmath>
#include <functional>
#include <optional>

#include <fmt/format.h>

namespace kelvra::api {

namespace {

nlohmann::json textMap(const std::map<std::string, std::string>& m) {
  if (m.empty()) return nullptr;
  return nlohmann::json(m);
}

std::string kindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return fmt::format("number {}", v.dump());
  }
}

base::Error typeError(const nlohmann::json& v, const std::string& field, const char* type) {
  return base::Error(fmt::format("json: cannot unmarshal {} into field Config.{} of type {}", kindOf(v), field, type));
}

// A JSON number as an integer in [lo, hi], when it is one.
std::optional<long double> integral(const nlohmann::json& v, long double lo, long double hi) {
  if (!v.is_number()) return std::nullopt;
  long double x = v.is_number_float() ? static_cast<long double>(v.get<double>())
                  : v.is_number_unsigned() ? static_cast<long double>(v.get<uint64_t>())
                                           : static_cast<long double>(v.get<int64_t>());
  if (std::floor(x) != x || x < lo || x > hi) return std::nullopt;
  return x;
}

base::Status decodeTextMap(const nlohmann::json& v, const std::string& field, std::map<std::string, std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return base::Fail(typeError(v, field, "map[string]string"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->is_null()) {
      out[it.key()];
    } else if (it->is_string()) {
      out[it.key()] = it->get<std::string>();
    } else {
      return base::Fail(typeError(*it, field, "string"));
    }
  }
  return {};
}

base::Status decodeServices(const nlohmann::json& v, std::map<std::string, Service>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return base::Fail(typeError(v, "services", "map[string]Service"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    Service& svc = out[it.key()];
    if (it->is_null()) continue;
    if (!it->is_object()) return base::Fail(typeError(*it, "services", "Service"));
    for (auto m = it->begin(); m != it->end(); ++m) {
      if (strcasecmp(m.key().c_str(), "metadata") != 0) continue;
      if (auto st = decodeTextMap(*m, "services.metadata", svc.Metadata); !st) return st;
    }
  }
  return {};
}

struct FieldRule {
  const char* name;
  std::function<base::Status(const nlohmann::json&, Config&)> decode;
};

base::Status decodeText(const nlohmann::json& v, const char* name, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::Fail(typeError(v, name, "string"));
  out = v.get<std::string>();
  return {};
}

const std::vector<FieldRule>& rules() {
  static const std::vector<FieldRule> kRules = {
      {"etcdConfig", [](const nlohmann::json& v, Config& c) { return decodeText(v, "etcdConfig", c.EtcdConfig); }},
      {"metadata", [](const nlohmann::json& v, Config& c) { return decodeTextMap(v, "metadata", c.Metadata); }},
      {"services", [](const nlohmann::json& v, Config& c) { return decodeServices(v, c.Services); }},
      {"type", [](const nlohmann::json& v, Config& c) { return decodeText(v, "type", c.Type); }},
      {"projectId", [](const nlohmann::json& v, Config& c) { return decodeText(v, "projectId", c.ProjectId); }},
      {"ak", [](const nlohmann::json& v, Config& c) { return decodeText(v, "ak", c.AK); }},
      {"sk", [](const nlohmann::json& v, Config& c) { return decodeText(v, "sk", c.SK); }},
      {"timeout",
       [](const nlohmann::json& v, Config& c) -> base::Status {
         if (v.is_null()) return {};
         auto x = integral(v, 0, 18446744073709551615.0L);
         if (!x) return base::Fail(typeError(v, "timeout", "uint64"));
         c.Timeout = static_cast<uint64_t>(*x);
         return {};
       }},
      {"limit",
       [](const nlohmann::json& v, Config& c) -> base::Status {
         if (v.is_null()) return {};
         auto x = integral(v, -9223372036854775808.0L, 9223372036854775807.0L);
         if (!x) return base::Fail(typeError(v, "limit", "int64"));
         c.Limit = static_cast<int64_t>(*x);
         return {};
       }},
      {"debug",
       [](const nlohmann::json& v, Config& c) -> base::Status {
         if (v.is_null()) return {};
         if (!v.is_boolean()) return base::Fail(typeError(v, "debug", "bool"));
         c.Debug = v.get<bool>();
         return {};
       }},
  };
  return kRules;
}

const FieldRule* ruleFor(const std::string& key) {
  for (const auto& r : rules()) {
    if (key == r.name) return &r;
  }
  for (const auto& r : rules()) {
    if (strcasecmp(key.c_str(), r.name) == 0) return &r;
  }
  return nullptr;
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

nlohmann::json ToJson(const Config& cfg) {
  nlohmann::json services = nullptr;
  for (const auto& [name, svc] : cfg.Services) services[name] = {{"metadata", textMap(svc.Metadata)}};
  return {{"etcdConfig", cfg.EtcdConfig}, {"metadata", textMap(cfg.Metadata)},
          {"services", services},         {"type", cfg.Type},
          {"projectId", cfg.ProjectId},   {"ak", cfg.AK},
          {"sk", cfg.SK},                 {"timeout", cfg.Timeout},
          {"limit", cfg.Limit},           {"debug", cfg.Debug}};
}

base::Status FromJson(const nlohmann::json& j, Config& cfg) {
  if (j.is_null()) return {};
  if (!j.is_object()) return base::Fail(fmt::format("json: cannot unmarshal {} into value of type Config", kindOf(j)));
  std::optional<base::Error> firstError;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const FieldRule* rule = ruleFor(it.key());
    if (rule == nullptr) continue;
    if (auto st = rule->decode(*it, cfg); !st && !firstError) firstError = st.error();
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
