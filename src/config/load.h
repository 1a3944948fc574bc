// Loading the configuration into C: the file (or directory), the process
// environment and the configuration centre, merged into the process-wide
// store in the order file, environment, centre, file, environment,
// environment, so that the environment wins over the file and the file over
// the centre.
//
// Every step wraps its cause with the step's own text ("load本地配置错误:",
// "解析环境变量到map错误:", ...) and keeps it. The readers live only within the
// call that builds them.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/store.h"
#include "etcd/etcd.h"

namespace kelvra::config {

// Payload of the errors for settings refused at start-up (status 2): an empty
// App.API.Type, a Service.WaitTime or Service.Timeout that is not above 0, and
// the balancing settings out of their range.
struct RefusedSetting {};

// Payload of the errors of the configuration centre's steps (its connection,
// its source, its reading and decoding): the etcd endpoints that were tried.
// The error's text stays the step's own.
struct CentreFailure {
  std::vector<std::string> Endpoints;
};

// Reads the file source into `store`, decodes the store into `conf`, then
// runs ScanEnv.
base::Status ScanFile(const std::string& fpath, Config& conf, Store& store = DefaultStore());

// Reads the environment into `store` and decodes the store into `conf`.
base::Status ScanEnv(Config& conf, Store& store = DefaultStore());

// When `etcdCfg` lists endpoints, connects to etcd, reads the configuration
// centre under `etcdKey` into `store` and decodes the store into `conf`;
// then runs ScanFile and ScanEnv again. The connection is closed on return; a
// failure to close is logged ("读配置,关闭etcd连接错误") and does not fail Scan.
base::Status Scan(const std::string& fpath, const std::string& etcdKey, const etcd::Config& etcdCfg, Config& conf,
                  Store& store = DefaultStore());

// Everything MustLoad does except stopping the process: ScanFile, then Scan
// with the centre's prefix and etcd settings that ScanFile decoded, then the
// checks of the settings start-up requires (RefusedSetting): App.API.Type is
// not empty ("api type配置为空"); Service.WaitTime and Service.Timeout are above
// 0 ("service.waitTime配置必须大于0", "service.timeout配置必须大于0"), since a zero
// pause spins the refresh loop and a zero deadline fails every call;
// Service.Balance is "keep" or "even", Service.MaxMovesPerPass and
// Service.ResyncInterval not below 0,
// Service.Guard.MaxProjectDrop within 0-1 and Service.Guard.Confirmations
// above 0. The
// decryption key (GetPKey) is fixed before anything is read.
base::Status Load(const std::string& fpath, Config& conf, Store& store);

// How a failed load ends the process.
struct Exit {
  int Status;        // 2 for an undecryptable value or a refused setting, else 1
  std::string Text;  // written to standard error, line end included
};
Exit ExitFor(const base::Error& err);

// Loads the configuration into C once per process (later and concurrent
// calls wait for the first and return); on failure writes ExitFor's text to
// standard error and exits with its status.
void MustLoad(const std::string& fpath);

}  // namespace kelvra::config
