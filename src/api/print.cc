#include "api/print.h"

#include <fmt/format.h>

namespace kelvra::api {

std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool firstEntry = true;
  for (const auto& [k, v] : m) {
    if (!firstEntry) out += ' ';
    firstEntry = false;
    out += fmt::format("{}:{}", k, v);
  }
  return out + "]";
}

std::string FormatSettings(const Config& cfg) {
  std::string services = "map[";
  bool firstEntry = true;
  for (const auto& [name, svc] : cfg.Services) {
    if (!firstEntry) services += ' ';
    firstEntry = false;
    services += fmt::format("{}:{{Metadata:{}}}", name, FormatMap(svc.Metadata));
  }
  services += "]";
  return fmt::format(
      "{{EtcdConfig:{} Metadata:{} Services:{} Type:{} ProjectId:{} AK:{} Timeout:{} Limit:{} Debug:{}}}",
      cfg.EtcdConfig, FormatMap(cfg.Metadata), services, cfg.Type, cfg.ProjectId, cfg.AK, cfg.Timeout,
      cfg.Limit, cfg.Debug);
}

}  // namespace kelvra::api
