// The API settings record (App.API of the service configuration).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kelvra::api {

struct Service {
  std::map<std::string, std::string> Metadata;
};

struct Config {
  std::string EtcdConfig;
  std::map<std::string, std::string> Metadata;
  std::map<std::string, Service> Services;
  std::string Type;
  std::string ProjectId;
  std::string AK;
  std::string SK;
  uint64_t Timeout = 0;
  int64_t Limit = 0;
  bool Debug = false;
};

}  // namespace kelvra::api
