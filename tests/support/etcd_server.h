// A real etcd server (or cluster) for tests: `/usr/bin/etcd` on free loopback
// ports, in a temp dir of its own.
//
// Every member process is started with a parent-death signal, so a test that
// crashes does not leave etcd running; the destructor stops the members and
// removes the temp dir. Members must be started and stopped from one thread (the
// death signal follows the thread that forked the process).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelvra::testsupport {

struct EtcdOptions {
  int members = 1;
  // Creates the user "root" with `rootPassword` and enables authentication.
  bool auth = false;
  std::string rootPassword = "root-secret";
  // Lifetime of idle auth tokens in seconds (etcd's --auth-token-ttl); 0: etcd's default.
  int authTokenTtl = 0;
};

class EtcdCluster {
 public:
  // Starts every member and waits until each reports itself healthy.
  static base::Result<std::unique_ptr<EtcdCluster>> Start(EtcdOptions options = {});
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // Client endpoints as "127.0.0.1:<port>", one per member, in member order.
  std::vector<std::string> Endpoints() const;
  std::string Endpoint(size_t member = 0) const { return Endpoints().at(member); }
  // Where the members keep their data and logs.
  const std::string& Dir() const { return dir_; }

  // Stops a member (SIGTERM, SIGKILL after 5 s) and waits for it to exit.
  void StopMember(size_t member);
  // Starts a stopped member again on the same ports and data; waits for health.
  base::Status StartMember(size_t member);
  base::Status RestartMember(size_t member = 0);
  bool Running(size_t member) const { return members_.at(member).pid > 0; }
  // Freezes a member (SIGSTOP): its connections stay open and nothing is answered.
  void FreezeMember(size_t member);
  // Lets a frozen member go on (SIGCONT).
  void ThawMember(size_t member);

 private:
  struct Member {
    std::string name;
    int clientPort = 0;
    int peerPort = 0;
    pid_t pid = -1;
  };

  explicit EtcdCluster(EtcdOptions options) : options_(std::move(options)) {}
  base::Status spawn(size_t member, bool fresh);
  base::Status waitHealthy(size_t member);
  base::Status enableAuth();
  std::string logTail(size_t member) const;

  EtcdOptions options_;
  std::string dir_;
  std::vector<Member> members_;
};

}  // namespace kelvra::testsupport
