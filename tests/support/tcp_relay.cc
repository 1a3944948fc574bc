/*
 * Forwards bytes between loopback clients and one target port, using an accept thread and two pump
 * threads per forwarded connection, one for each direction. Threads poll with a short timeout so
 * that they notice the stop and silence flags even when no bytes arrive. Pumps only shut sockets
 * down; the destructor closes them after joining the threads, so a descriptor number cannot be
 * reused under a running pump.
 */
#include "tests/support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kelvra::testsupport {

namespace {

// How often the pumps and the acceptor look at the relay's flags.
constexpr int kPollMs = 50;

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  auto addr = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  // Turns off Nagle's algorithm, so small chunks are passed on without waiting for more.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a vanished peer an
    // error instead of a SIGPIPE that would kill the test process.
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// Shared by conns_ and both pumps. `silent` is never cleared once set.
struct TcpRelay::Conn {
  int client = -1;
  int server = -1;
  std::atomic<bool> silent{false};
};

base::Result<std::unique_ptr<TcpRelay>> TcpRelay::Start(const std::string& target) {
  size_t colon = target.rfind(':');
  if (colon == std::string::npos || target.substr(0, colon) != "127.0.0.1") {
    return base::Fail(fmt::format("tcp relay: target \"{}\" is not a loopback address", target));
  }
  int targetPort = std::stoi(target.substr(colon + 1));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(fmt::format("tcp relay: socket: {}", strerror(errno)));
  // Port 0 lets the kernel choose; getsockname then writes the chosen port back into addr.
  auto addr = loopback(0);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Built before close, which could change errno.
    auto err = base::Fail(fmt::format("tcp relay: listen: {}", strerror(errno)));
    close(fd);
    return err;
  }
  return std::unique_ptr<TcpRelay>(new TcpRelay(fd, ntohs(addr.sin_port), targetPort));
}

TcpRelay::TcpRelay(int listenFd, int port, int targetPort)
    : listenFd_(listenFd), port_(port), targetPort_(targetPort) {
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpRelay::~TcpRelay() {
  stopping_ = true;
  // Joined first, so no connection or pump can be added once the lists are taken below.
  acceptor_.join();
  std::vector<std::thread> pumps;
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<int> held;
  {
    base::MutexLock l(mu_);
    pumps.swap(pumps_);
    conns.swap(conns_);
    held.swap(held_);
  }
  for (auto& c : conns) {
    // Wakes a pump blocked in a write.
    shutdown(c->client, SHUT_RDWR);
    shutdown(c->server, SHUT_RDWR);
  }
  for (auto& t : pumps) t.join();
  for (auto& c : conns) {
    close(c->client);
    close(c->server);
  }
  for (int fd : held) close(fd);
  close(listenFd_);
}

std::string TcpRelay::Endpoint() const { return fmt::format("127.0.0.1:{}", port_); }

void TcpRelay::Silence(bool newToo) {
  base::MutexLock l(mu_);
  for (auto& c : conns_) c->silent = true;
  // Overwritten on each call, so a later Silence(false) lets new connections pass again; those
  // already held stay held.
  silenceNew_ = newToo;
}

void TcpRelay::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held until the connection is listed, so a concurrent Silence either finds it in conns_ or
    // has set silenceNew_ before the check.
    base::MutexLock l(mu_);
    if (silenceNew_) {
      held_.push_back(client);
      continue;
    }
    int server = connectTo(targetPort_);
    if (server < 0) {
      close(client);
      continue;
    }
    auto conn = std::make_shared<Conn>();
    conn->client = client;
    conn->server = server;
    conns_.push_back(conn);
    pumps_.emplace_back([this, conn] { pump(conn, conn->client, conn->server); });
    pumps_.emplace_back([this, conn] { pump(conn, conn->server, conn->client); });
  }
}

void TcpRelay::pump(const std::shared_ptr<Conn>& conn, int from, int to) {
  char buf[64 * 1024];
  while (!stopping_ && !conn->silent) {
    pollfd p{from, POLLIN, 0};
    int ready = poll(&p, 1, kPollMs);
    if (ready < 0 && errno != EINTR) break;
    // Silence may have come during the poll; the bytes then stay unread in the socket.
    if (ready <= 0 || conn->silent) continue;
    ssize_t n = recv(from, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !writeAll(to, buf, static_cast<size_t>(n))) {
      // One side closed: so does the relay, both ways, as a plain proxy would.
      shutdown(conn->client, SHUT_RDWR);
      shutdown(conn->server, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace kelvra::testsupport
