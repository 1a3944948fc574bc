// The service configuration record, its process-wide instance C and the
// description of every record in it, including the etcd and logger settings
// (those components do not depend on configuration, so their records are
// described here).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/context.h"
#include "config/api_config.h"
#include "config/record.h"
#include "etcd/etcd.h"
#include "logger/logger.h"

namespace kelvra::config {

// The platform's common configuration, shared by all platform services. Of
// the groups that other services read, only the plain settings are kept
// (Version, Platform, Swagger); the others are left to those services.
namespace platform {

struct RateLimiterConfig {
  bool Enable = false;
  int64_t Count = 0;
  int64_t RedisDB = 0;
};

struct PprofConfig {
  bool Enable = false;
  std::string Prefix;
  std::string Host;
  int64_t Port = 0;
};

struct TraceConfig {
  bool Enable = false;
};

// /metrics on the profiling server's address, with or without the profiling pages.
struct MetricsConfig {
  bool Enable = false;
  std::string Host;  // with Port 0: the profiling server's address
  int64_t Port = 0;
};

struct Config {
  std::string Version;
  std::string ServerName;
  std::string RunMode;
  std::string EtcdConfig;  // key prefix of this service's entries in the configuration centre
  std::string Platform;
  etcd::Config Etcd;
  bool PrintConfig = false;
  bool Swagger = false;
  logger::Config Log;
  RateLimiterConfig RateLimiter;
  api::Config API;
  PprofConfig Pprof;
  TraceConfig Trace;
  MetricsConfig Metrics;
};

}  // namespace platform

// Holds a project list that lost too much at once until the platform has
// repeated it.
struct GuardConfig {
  double MaxProjectDrop = 0;  // the fraction of the last applied list a new one may lose; 0: off
  int64_t Confirmations = 3;  // consecutive equal answers that apply a held list
};

struct ServiceConfig {
  base::Duration Timeout{0};   // deadline of each registry operation and platform query
  base::Duration WaitTime{0};  // pause between two refresh passes
  bool SingleProject = false;  // one built-in project instead of the platform's list
  // TTL of each replica's election lease: how long the replicas wait for a
  // leader that died before the next one takes over.
  base::Duration LeaderTTL = std::chrono::seconds(10);
  // "keep": a full pass never moves a held project; "even": it also moves the
  // fewest projects that even every type's shares out.
  std::string Balance = "keep";
  int64_t MaxMovesPerPass = 0;  // per type and full pass in "even"; 0: no limit
  // How often the scheduler's in-memory copy of the registry is compared with
  // etcd; 0: never.
  base::Duration ResyncInterval = std::chrono::minutes(5);
  GuardConfig Guard;

  bool EvenShares() const { return Balance == "even"; }
};

struct Config {
  platform::Config App;
  ServiceConfig Service;

  // True exactly when App.RunMode is "debug".
  bool IsDebugMode() const { return App.RunMode == "debug"; }
};

// The configuration of the process: empty until MustLoad (load.h) fills it on
// the start-up thread, then read by every thread without a lock and never
// changed again.
extern Config C;

// Writes C as JSON (PrintedJSON in print.h) and a line end to standard
// output when C.App.PrintConfig is set; does nothing otherwise.
void PrintWithJSON();

// Paths and a name only: the key itself is read by the etcd client, never kept here.
template <>
struct Describe<etcd::TLSConfig> {
  using R = etcd::TLSConfig;
  static constexpr std::tuple kFields{
      Field("CAFile", &R::CAFile),
      Field("CertFile", &R::CertFile),
      Field("KeyFile", &R::KeyFile),
      Field("ServerName", &R::ServerName),
  };
};

template <>
struct Describe<etcd::Config> {
  using R = etcd::Config;
  static constexpr std::tuple kFields{
      Field("Endpoints", &R::Endpoints),
      Field("DialTimeout", &R::DialTimeout),
      Field("Username", &R::Username),
      Field("Password", &R::Password, {}, Secret::kYes),
      Field("AutoSyncInterval", &R::AutoSyncInterval),
      Field("TLS", &R::TLS),
  };
};

template <>
struct Describe<logger::SyslogConfig> {
  using R = logger::SyslogConfig;
  static constexpr std::tuple kFields{Field("ServiceName", &R::ServiceName), Field("ProjectId", &R::ProjectId)};
};

template <>
struct Describe<logger::Config> {
  using R = logger::Config;
  static constexpr std::tuple kFields{
      Field("Level", &R::Level),           Field("Format", &R::Format),
      Field("Output", &R::Output),         Field("OutputFile", &R::OutputFile),
      Field("MaxAge", &R::MaxAge),         Field("RotationTime", &R::RotationTime),
      Field("RotationSize", &R::RotationSize), Field("RotationCount", &R::RotationCount),
      Field("Syslog", &R::Syslog),
  };
};

template <>
struct Describe<platform::RateLimiterConfig> {
  using R = platform::RateLimiterConfig;
  static constexpr std::tuple kFields{Field("Enable", &R::Enable), Field("Count", &R::Count),
                                      Field("RedisDB", &R::RedisDB)};
};

template <>
struct Describe<platform::PprofConfig> {
  using R = platform::PprofConfig;
  static constexpr std::tuple kFields{Field("Enable", &R::Enable), Field("Prefix", &R::Prefix),
                                      Field("Host", &R::Host), Field("Port", &R::Port)};
};

template <>
struct Describe<platform::TraceConfig> {
  static constexpr std::tuple kFields{Field("Enable", &platform::TraceConfig::Enable)};
};

template <>
struct Describe<platform::MetricsConfig> {
  using R = platform::MetricsConfig;
  static constexpr std::tuple kFields{Field("Enable", &R::Enable), Field("Host", &R::Host), Field("Port", &R::Port)};
};

template <>
struct Describe<platform::Config> {
  using R = platform::Config;
  static constexpr std::tuple kFields{
      Field("Version", &R::Version),         Field("ServerName", &R::ServerName),
      Field("RunMode", &R::RunMode),         Field("EtcdConfig", &R::EtcdConfig),
      Field("Platform", &R::Platform),       Field("Etcd", &R::Etcd),
      Field("PrintConfig", &R::PrintConfig), Field("Swagger", &R::Swagger),
      Field("Log", &R::Log),                 Field("RateLimiter", &R::RateLimiter),
      Field("API", &R::API),                 Field("Pprof", &R::Pprof),
      Field("Trace", &R::Trace),             Field("Metrics", &R::Metrics),
  };
};

template <>
struct Describe<GuardConfig> {
  using R = GuardConfig;
  static constexpr std::tuple kFields{Field("MaxProjectDrop", &R::MaxProjectDrop),
                                      Field("Confirmations", &R::Confirmations)};
};

template <>
struct Describe<ServiceConfig> {
  using R = ServiceConfig;
  static constexpr std::tuple kFields{Field("Timeout", &R::Timeout),
                                      Field("WaitTime", &R::WaitTime),
                                      Field("SingleProject", &R::SingleProject),
                                      Field("LeaderTTL", &R::LeaderTTL),
                                      Field("Balance", &R::Balance),
                                      Field("MaxMovesPerPass", &R::MaxMovesPerPass),
                                      Field("ResyncInterval", &R::ResyncInterval),
                                      Field("Guard", &R::Guard)};
};

template <>
struct Describe<Config> {
  static constexpr std::tuple kFields{Field("App", &Config::App), Field("Service", &Config::Service)};
};

}  // namespace kelvra::config
