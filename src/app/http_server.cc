/*
 * Accepts connections, buffers their requests and passes complete ones to a pool of workers that
 * run the httplib handlers. Serve runs the epoll loop: receive appends bytes, readiness judges the
 * buffer, and dispatchIfWhole takes the socket out of epoll and queues the connection. A worker
 * answers it, puts it in answered_ and writes to the eventfd, upon which takeBack returns it to
 * the loop. A Conn thus has one user at a time, and mu_ guards only the two lists and the quit
 * flag. Bind must succeed before Serve; Stop may come from another thread.
 */
#include "app/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace kelvra::app {
namespace {

using Clock = std::chrono::steady_clock;

// One client connection. The loop owns it; while `busy` a worker has it
// and the loop leaves it alone.
struct Conn {
  int fd = -1;
  std::string in;  // bytes read and not yet answered
  Clock::time_point lastActive;
  std::optional<Clock::time_point> firstByte;  // of the request being read
  // Read and written by the loop thread alone, so it needs no lock.
  bool busy = false;
  bool closeAfter = false;  // the request broke a limit: answer it, then close
  bool close = false;       // set by the worker: the answer ended the connection
};

enum class Readiness { kPartial, kWhole, kOverLimit };

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The value of header `name` (lowercase, with its colon) in a lowered head.
std::optional<std::string_view> headerValue(std::string_view head, std::string_view name) {
  // Matching from the preceding line end ties the name to the start of a line, so neither the
  // request line nor text inside another header's value can match.
  size_t at = head.find(std::string("\r\n").append(name));
  if (at == std::string_view::npos) return std::nullopt;
  size_t from = at + 2 + name.size();
  size_t end = head.find("\r\n", from);
  std::string_view v = head.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return v;
}

// Whether `in` holds a whole request: its head, then the body its framing
// declares (Content-Length bytes, or chunks up to the last one). A request
// with neither has no body.
Readiness readiness(const std::string& in, const HttpLimits& limits) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return in.size() > limits.maxHead ? Readiness::kOverLimit : Readiness::kPartial;
  if (end > limits.maxHead) return Readiness::kOverLimit;
  const size_t bodyStart = end + 4;
  const size_t bodyHave = in.size() - bodyStart;
  const std::string head = lowered(std::string_view(in).substr(0, end + 2));
  if (auto te = headerValue(head, "transfer-encoding:"); te && te->find("chunked") != std::string_view::npos) {
    for (size_t p = in.find("0\r\n", bodyStart); p != std::string::npos; p = in.find("0\r\n", p + 1)) {
      // The size line of a chunk of size 10 also contains "0\r\n", one character in; the byte
      // before it is then "1", not a line end, so it is not taken for the last chunk.
      bool chunkStart = p == bodyStart || in[p - 1] == '\n';
      if (chunkStart && in.find("\r\n\r\n", p) != std::string::npos) return Readiness::kWhole;
    }
    return bodyHave > limits.maxBody ? Readiness::kOverLimit : Readiness::kPartial;
  }
  auto cl = headerValue(head, "content-length:");
  if (!cl) return Readiness::kWhole;
  // strtoull saturates on overflow, so a huge length ends up over the limit. With a declared
  // length of 5, three body bytes are partial and five are whole.
  unsigned long long length = std::strtoull(std::string(*cl).c_str(), nullptr, 10);
  if (length > limits.maxBody) return Readiness::kOverLimit;
  return bodyHave >= length ? Readiness::kWhole : Readiness::kPartial;
}

// A request already read whole: the parser reads from the buffer (end of
// input once it is drained). The answer is gathered and sent in one go by
// Flush: the parser writes the head and the body apart, and a small second
// segment would wait for the client's delayed acknowledgement.
class BufferedStream : public httplib::Stream {
 public:
  BufferedStream(Conn& conn, Clock::time_point writeDeadline) : conn_(conn), deadline_(writeDeadline) {}

  bool is_readable() const override { return read_ < conn_.in.size(); }
  bool is_writable() const override { return !failed_; }

  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, conn_.in.size() - read_);
    std::memcpy(ptr, conn_.in.data() + read_, n);
    read_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  // Sends what was written within the deadline; false when it could not.
  bool Flush() {
    size_t sent = 0;
    while (sent < out_.size() && !failed_) {
      // The socket does not block, so one send may take only a part: if the kernel accepts 60,000
      // of 100,000 bytes, the next send starts at 60,000. MSG_NOSIGNAL turns a vanished peer into
      // an error instead of a SIGPIPE.
      ssize_t n = send(conn_.fd, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        failed_ = !waitWritable();
      } else {
        failed_ = true;
      }
    }
    out_.clear();
    return !failed_;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(getsockname, ip, port); }
  socket_t socket() const override { return conn_.fd; }

  size_t consumed() const { return read_; }

 private:
  bool waitWritable() const {
    // The deadline is fixed for the whole answer, so a client that reads a little at a time cannot
    // renew it: with 5000 ms allowed and 4200 gone, this poll waits at most 800.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{conn_.fd, POLLOUT, 0};
    return poll(&p, 1, static_cast<int>(left)) == 1 && (p.revents & POLLOUT);
  }

  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (get(conn_.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  Conn& conn_;
  const Clock::time_point deadline_;
  std::string out_;  // the answer so far
  size_t read_ = 0;
  bool failed_ = false;
};

int listenSocket(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
    // getaddrinfo reports through its return value, so errno is set here for callers that read it.
    errno = EADDRNOTAVAIL;
    return -1;
  }
  int fd = -1;
  int saved = 0;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int on = 1;
    // Lets a restart bind while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) break;
    // Kept because close and freeaddrinfo may overwrite errno.
    saved = errno;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) errno = saved;
  return fd;
}

}  // namespace

// The loop's state and the workers' queue.
class HttpServer::Core {
 public:
  // The eventfd exists from construction, so Stop can be called before Serve; the loop then ends
  // without waiting for an event.
  Core(HttpServer& server, HttpLimits limits) : server_(server), limits_(limits), wake_(eventfd(0, EFD_CLOEXEC)) {}
  ~Core() {
    if (listener_ >= 0) ::close(listener_);
    if (wake_ >= 0) ::close(wake_);
  }

  bool Bind(const std::string& host, int port) {
    if (listener_ >= 0) ::close(listener_);
    listener_ = listenSocket(host, port);
    return listener_ >= 0;
  }

  int BoundPort() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }

  bool Serve();

  void Stop() {
    // The flag is set before the wake-up; otherwise the loop could wake, see no stop and wait
    // again.
    stopping_ = true;
    poke();
  }

 private:
  void poke() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

  void accept();
  void receive(Conn& conn);
  void dispatchIfWhole(Conn& conn);
  void takeBack();
  void sweep();
  void closeConn(int fd);
  // Level-triggered: bytes that arrived while a worker had the connection are reported once it is
  // added again.
  void watch(Conn& conn) { epoll_event ev{EPOLLIN | EPOLLRDHUP, {.fd = conn.fd}}; epoll_ctl(epoll_, EPOLL_CTL_ADD, conn.fd, &ev); }

  void work();
  void answer(Conn& conn);

  HttpServer& server_;
  const HttpLimits limits_;
  int listener_ = -1;
  const int wake_;
  int epoll_ = -1;
  std::atomic<bool> stopping_ = false;
  // Each Conn is allocated apart so that the pointers in queue_ and answered_ stay valid as the
  // map changes.
  std::map<int, std::unique_ptr<Conn>> conns_;  // the loop thread's alone

  base::Mutex mu_;
  base::CondVar ready_;
  std::deque<Conn*> queue_ GUARDED_BY(mu_);     // whole requests waiting for a worker
  std::vector<Conn*> answered_ GUARDED_BY(mu_);  // back from the workers
  bool quit_ GUARDED_BY(mu_) = false;
};

bool HttpServer::Core::Serve() {
  if (listener_ < 0) return false;
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{EPOLLIN, {.fd = listener_}};
  epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev);
  ev = {EPOLLIN, {.fd = wake_}};
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < limits_.workers; ++i) workers.emplace_back([this] { work(); });

  epoll_event events[64];
  while (!stopping_) {
    // The sweep's tick: deadlines are kept to about a tenth of a second.
    int n = epoll_wait(epoll_, events, 64, 100);
    for (int i = 0; i < n; ++i) {
      // An earlier event of this batch may have closed or queued the connection, so it is looked
      // up again and skipped when gone or busy.
      int fd = events[i].data.fd;
      if (fd == listener_) {
        accept();
      } else if (fd == wake_) {
        // The counter is read before takeBack so that no answer is missed: a worker that pushes
        // after the list was taken writes again and raises a new event.
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
        takeBack();
      } else if (auto it = conns_.find(fd); it != conns_.end() && !it->second->busy) {
        receive(*it->second);
      }
    }
    sweep();
  }

  ::close(listener_);
  listener_ = -1;
  {
    base::MutexLock l(mu_);
    quit_ = true;
    queue_.clear();  // not yet begun: closed below with the waiting ones
  }
  ready_.notify_all();
  // Sockets may be closed only after the join, since a worker could still be sending on one.
  for (auto& w : workers) w.join();
  for (auto& [fd, conn] : conns_) ::close(fd);
  conns_.clear();
  {
    base::MutexLock l(mu_);
    answered_.clear();
  }
  ::close(epoll_);
  epoll_ = -1;
  return true;
}

void HttpServer::Core::accept() {
  for (;;) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // Busy connections count towards the cap but are not evicted; if all of them are busy, the new
    // one is closed instead.
    if (conns_.size() >= limits_.maxConnections) {
      // The connection that has waited longest without being served makes room.
      Conn* oldest = nullptr;
      for (auto& [_, c] : conns_) {
        if (!c->busy && (!oldest || c->lastActive < oldest->lastActive)) oldest = c.get();
      }
      if (!oldest) {
        ::close(fd);
        continue;
      }
      closeConn(oldest->fd);
    }
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    conn->lastActive = Clock::now();
    watch(*conn);
    conns_.emplace(fd, std::move(conn));
  }
}

void HttpServer::Core::receive(Conn& conn) {
  // Past this size the buffer cannot be partial: after a head of at most maxHead, more than
  // maxBody bytes follow. Stopping there therefore leads to a dispatch. With the defaults the cap
  // is 65,536 + 1,048,576 + 4 = 1,114,116 bytes.
  const size_t cap = limits_.maxHead + limits_.maxBody + 4;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = recv(conn.fd, buf, sizeof buf, 0);
    if (n > 0) {
      // Set once per request, so later bytes do not extend its deadline.
      if (!conn.firstByte) conn.firstByte = Clock::now();
      conn.lastActive = Clock::now();
      conn.in.append(buf, static_cast<size_t>(n));
      if (conn.in.size() > cap) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The peer closed or failed: a whole request still gets its answer.
    if (readiness(conn.in, limits_) != Readiness::kWhole) {
      // This destroys `conn`, so nothing may use it afterwards.
      closeConn(conn.fd);
      return;
    }
    conn.closeAfter = true;
    break;
  }
  dispatchIfWhole(conn);
}

void HttpServer::Core::dispatchIfWhole(Conn& conn) {
  Readiness r = readiness(conn.in, limits_);
  if (r == Readiness::kPartial) return;
  if (r == Readiness::kOverLimit) conn.closeAfter = true;
  // Both steps come before the queueing: after it a worker may be using the connection, and a
  // socket still in epoll would keep raising events for bytes nobody reads.
  conn.busy = true;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, conn.fd, nullptr);
  {
    base::MutexLock l(mu_);
    queue_.push_back(&conn);
  }
  ready_.notify_one();
}

void HttpServer::Core::takeBack() {
  std::vector<Conn*> back;
  {
    base::MutexLock l(mu_);
    back.swap(answered_);
  }
  for (Conn* conn : back) {
    conn->busy = false;
    if (conn->close || stopping_) {
      closeConn(conn->fd);
      continue;
    }
    conn->lastActive = Clock::now();
    // Leftover bytes belong to a new request, whose deadline counts from now and not from their
    // arrival.
    conn->firstByte = conn->in.empty() ? std::nullopt : std::optional(Clock::now());
    watch(*conn);
    dispatchIfWhole(*conn);  // a pipelined request may be in already
  }
}

void HttpServer::Core::sweep() {
  const auto now = Clock::now();
  // Collected first because closeConn erases from the map being walked.
  std::vector<int> expired;
  for (auto& [fd, c] : conns_) {
    if (c->busy) continue;
    // Once a request has begun only firstByte counts, so a client sending one byte a second is
    // still closed after the default 10 s.
    bool late = c->firstByte ? now - *c->firstByte > limits_.headDeadline : now - c->lastActive > limits_.idleTimeout;
    if (late) expired.push_back(fd);
  }
  for (int fd : expired) closeConn(fd);
}

// The caller must make sure that no worker holds the connection. The socket leaves epoll before
// its number is freed for reuse by a later accept4.
void HttpServer::Core::closeConn(int fd) {
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  conns_.erase(fd);
}

void HttpServer::Core::work() {
  for (;;) {
    Conn* conn = nullptr;
    {
      base::MutexLock l(mu_);
      while (!quit_ && queue_.empty()) ready_.wait(mu_);
      // Checked before the queue is used, so no further request is begun after quit.
      if (quit_) return;
      conn = queue_.front();
      queue_.pop_front();
    }
    answer(*conn);
    {
      base::MutexLock l(mu_);
      // From here on the loop may destroy the connection, so the worker must not touch it again.
      answered_.push_back(conn);
    }
    poke();
  }
}

void HttpServer::Core::answer(Conn& conn) {
  BufferedStream strm(conn, Clock::now() + limits_.writeTimeout);
  // Read once, so that the library and the decision below agree even if Stop arrives while the
  // handler runs.
  const bool closeAfter = conn.closeAfter || stopping_;
  bool closed = false;
  bool ok = server_.process_request(strm, closeAfter, closed, [](httplib::Request&) {});
  const bool sent = strm.Flush();
  // Drops only what the parser read: of two pipelined requests the second moves to the front,
  // where takeBack finds it.
  conn.in.erase(0, strm.consumed());
  conn.close = !ok || !sent || closed || closeAfter;
}

HttpServer::HttpServer(HttpLimits limits) : core_(std::make_unique<Core>(*this, limits)) {}
// Defined here because Core is incomplete in the header and unique_ptr needs the full type to
// delete it.
HttpServer::~HttpServer() = default;

bool HttpServer::Bind(const std::string& host, int port) { return core_->Bind(host, port); }

// Port 0 lets the kernel choose a free port, which BoundPort then reads back.
int HttpServer::BindAnyPort(const std::string& host) { return core_->Bind(host, 0) ? core_->BoundPort() : -1; }

bool HttpServer::Serve() { return core_->Serve(); }

void HttpServer::Stop() { core_->Stop(); }

}  // namespace kelvra::app
