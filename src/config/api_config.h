// The platform API settings (App.API), in a header of their own so that the
// platform API client can use the record without the rest of the configuration.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "config/record.h"

namespace kelvra::config::api {

// Kind of access key: "tenant" or "project".
using KeyType = std::string;

// Per-service replacement of the discovery metadata.
struct Service {
  std::map<std::string, std::string> Metadata;
};

struct Config {
  std::string EtcdConfig;  // etcd key prefix of the platform's shared configuration
  std::map<std::string, std::string> Metadata;
  std::map<std::string, Service> Services;
  KeyType Type;
  std::string ProjectId;
  std::string AK;
  std::string SK;
  uint64_t Timeout = 0;  // seconds per call
  int64_t Limit = 0;     // MiB per message
  bool Debug = false;
};

}  // namespace kelvra::config::api

namespace kelvra::config {

template <>
struct Describe<api::Service> {
  static constexpr std::tuple kFields{Field("Metadata", &api::Service::Metadata, "metadata")};
};

template <>
struct Describe<api::Config> {
  using R = api::Config;
  static constexpr std::tuple kFields{
      Field("EtcdConfig", &R::EtcdConfig, "etcdConfig"),
      Field("Metadata", &R::Metadata, "metadata"),
      Field("Services", &R::Services, "services"),
      Field("Type", &R::Type, "type"),
      Field("ProjectId", &R::ProjectId, "projectId"),
      Field("AK", &R::AK, "ak"),
      Field("SK", &R::SK, "sk", Secret::kYes),
      Field("Timeout", &R::Timeout, "timeout"),
      Field("Limit", &R::Limit, "limit"),
      Field("Debug", &R::Debug, "debug"),
  };
};

}  // namespace kelvra::config
