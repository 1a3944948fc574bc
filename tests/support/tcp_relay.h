// A TCP relay on loopback between clients and one server (an etcd member),
// which a test can make go silent the way a middlebox that dropped a
// connection does: bytes stop flowing, and neither side sees the connection
// close.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace kelvra::testsupport {

class TcpRelay {
 public:
  // Listens on a free loopback port and forwards each connection to `target`
  // ("127.0.0.1:<port>").
  static base::Result<std::unique_ptr<TcpRelay>> Start(const std::string& target);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // "127.0.0.1:<port>", where clients connect.
  std::string Endpoint() const;

  // Every open connection stops forwarding for good and stays open. New
  // connections still pass, unless `newToo`: then they are accepted and
  // silent as well.
  void Silence(bool newToo = false);
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  struct Conn;

  TcpRelay(int listenFd, int port, int targetPort);
  void acceptLoop();
  void pump(const std::shared_ptr<Conn>& conn, int from, int to);

  const int listenFd_;
  const int port_;
  const int targetPort_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  base::Mutex mu_;
  bool silenceNew_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);
  std::vector<int> held_ GUARDED_BY(mu_);  // accepted while new connections were silent
  std::vector<std::thread> pumps_ GUARDED_BY(mu_);
  std::thread acceptor_;
};

}  // namespace kelvra::testsupport
