// The configuration of a korvane replica in the replicas' tests and the
// failover benchmark: one built-in project, the given etcd, logs on standard
// output at information level.
#pragma once

#include <chrono>
#include <string>

#include <fmt/format.h>

namespace korvane::e2e {

// `user` (with the password "<user>-pw") logs in to etcd when given.
inline std::string ReplicaConfig(const std::string& runMode, const std::string& endpoint,
                                 std::chrono::seconds waitTime, std::chrono::seconds leaderTtl,
                                 const std::string& user = "") {
  const std::string login = user.empty() ? "" : fmt::format("\n    username: {0}\n    password: {0}-pw", user);
  return fmt::format(R"(app:
  serverName: korvane
  runMode: {0}
  etcdConfig: /kelvra/config/korvane-{0}/
  etcd:
    endpoints: ["{1}"]
    dialTimeout: 2{4}
  log:
    level: 4
    output: stdout
  api:
    type: tenant
    timeout: 5
service:
  timeout: 2s
  waitTime: {2}s
  leaderTTL: {3}s
  singleProject: true
)",
                     runMode, endpoint, waitTime.count(), leaderTtl.count(), login);
}

}  // namespace korvane::e2e
