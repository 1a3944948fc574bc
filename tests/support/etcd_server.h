// A real etcd server (or cluster) for tests: `/usr/bin/etcd` on free loopback
// ports, in a temp dir of its own.
//
// Every member process is started with a parent-death signal, so a test that
// crashes does not leave etcd running; the destructor stops the members and
// removes the temp dir. Members must be started and stopped from one thread (the
// death signal follows the thread that forked the process).
#pragma once

#include <sys/types.h>

#include <cstdint>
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
  // etcd's --quota-backend-bytes: past it etcd raises the NOSPACE alarm; 0: etcd's default.
  int64_t quotaBackendBytes = 0;
  // With a certificate and key (PEM files) each member also serves its clients
  // over TLS on a port of its own (TLSEndpoints); the plain client port stays
  // for the fixture's own checks and etcdctl. With `tlsClientCA` as well the
  // TLS port asks every client for a certificate that CA vouches for
  // (--client-cert-auth).
  std::string tlsCertFile{};
  std::string tlsKeyFile{};
  std::string tlsClientCA{};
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
  // The TLS client endpoints as "https://127.0.0.1:<port>" (empty without EtcdOptions::tlsCertFile).
  std::vector<std::string> TLSEndpoints() const;
  // Where the members keep their data and logs.
  const std::string& Dir() const { return dir_; }
  // Runs `etcdctl --endpoints=<member 0> <args...>`: its output, or a failure
  // that holds it.
  base::Result<std::string> Etcdctl(const std::vector<std::string>& args) const;

  // Stops a member (SIGTERM, SIGKILL after 5 s) and waits for it to exit.
  void StopMember(size_t member);
  // Kills a member with SIGKILL (no shutdown of its own) and reaps it; its data
  // dir stays, so StartMember brings it back on what it had written.
  void KillMember(size_t member);
  // Starts a stopped member again on the same ports and data; waits for health.
  base::Status StartMember(size_t member);
  bool Running(size_t member) const { return members_.at(member).pid > 0; }
  // The member's process (-1: not running), for measuring what it spends.
  pid_t Pid(size_t member) const { return members_.at(member).pid; }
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
    int tlsPort = 0;  // 0: no TLS client port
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
