/*
 * Runs real etcd processes for tests on loopback ports, with data and logs in one temp dir per
 * cluster. Start picks the ports, spawns every member, polls each one's health URL and optionally
 * turns authentication on, throwing the whole cluster away and retrying if a step fails. A
 * member's pid is the state the control methods share: above zero means a child not yet known to
 * have ended, -1 means there is nothing to signal. Whatever reaps a member resets its pid, and the
 * destructor stops the members before it deletes their files.
 */
#include "tests/support/etcd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "tests/support/ports.h"

namespace kelvra::testsupport {

namespace {

using namespace std::chrono_literals;
using base::Fail;
using base::Status;

constexpr const char* kEtcd = "/usr/bin/etcd";
constexpr const char* kEtcdctl = "/usr/bin/etcdctl";

// Forks and execs `argv` with stdout and stderr appended to `logPath`. The child
// gets SIGKILL when the forking thread ends, so a crashed test leaves no server.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& logPath) {
  // Built before the fork, because the child of a threaded process should not allocate memory. The
  // pointers borrow from `argv`, and execv needs the closing null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  // The parent returns here with the child's pid, or -1 if fork failed; the child never returns
  // from this function.
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal would ever come. The changed
  // parent pid shows that case, so the child leaves by itself.
  if (::getppid() != parent) ::_exit(127);
  // Appending keeps a member's earlier log across a restart.
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Waits for `pid` until `timeout`; true when it has exited (and is reaped).
bool waitExit(pid_t pid, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as exited.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// GET /health on the client port; etcd answers {"health":"true"} once it has a leader.
bool healthy(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // One second per send or receive: a frozen member's port can still accept a connection, and
  // without a limit the read would block the caller's own deadline.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // With HTTP/1.0 the server closes the connection after its reply, which ends the read loop
    // below. The length sent leaves out the string's final NUL.
    static constexpr char kRequest[] = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) > 0) {
      char buf[512];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply.find("\"health\":\"true\"") != std::string::npos;
}

}  // namespace

// Up to three attempts, each with a new dir and new ports. A failed cluster is destroyed at the
// end of its loop pass, so only the error text, with the log tail already copied in, outlives it.
// Failure to create the temp dir returns at once.
base::Result<std::unique_ptr<EtcdCluster>> EtcdCluster::Start(EtcdOptions options) {
  constexpr int kAttempts = 3;
  std::string lastError;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::unique_ptr<EtcdCluster> cluster(new EtcdCluster(options));
    char tmpl[] = "/tmp/korvane-etcd-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return Fail("etcd fixture: cannot create a temp dir");
    cluster->dir_ = tmpl;
    // All ports are chosen before the first spawn, since each member's command line lists the peer
    // ports of all.
    for (int i = 0; i < options.members; ++i) {
      cluster->members_.push_back(Member{fmt::format("m{}", i), FreePort(), FreePort(), -1});
      if (!options.tlsCertFile.empty()) cluster->members_.back().tlsPort = FreePort();
    }
    Status st;
    // Every member is spawned before any is waited for: a member is healthy only once there is a
    // leader, and three members need two running to elect one. Waiting for m0 alone would time
    // out.
    for (size_t i = 0; st && i < cluster->members_.size(); ++i) st = cluster->spawn(i, true);
    for (size_t i = 0; st && i < cluster->members_.size(); ++i) st = cluster->waitHealthy(i);
    if (st && options.auth) st = cluster->enableAuth();
    if (st) return cluster;
    lastError = st.error().text();
  }
  return Fail(lastError);
}

EtcdCluster::~EtcdCluster() {
  for (size_t i = 0; i < members_.size(); ++i) StopMember(i);
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> EtcdCluster::Endpoints() const {
  std::vector<std::string> out;
  for (const auto& m : members_) out.push_back(fmt::format("127.0.0.1:{}", m.clientPort));
  return out;
}

std::vector<std::string> EtcdCluster::TLSEndpoints() const {
  std::vector<std::string> out;
  for (const auto& m : members_) {
    if (m.tlsPort > 0) out.push_back(fmt::format("https://127.0.0.1:{}", m.tlsPort));
  }
  return out;
}

Status EtcdCluster::spawn(size_t member, bool fresh) {
  Member& m = members_.at(member);
  std::string initialCluster;
  for (const auto& other : members_) {
    if (!initialCluster.empty()) initialCluster += ",";
    initialCluster += fmt::format("{}=http://127.0.0.1:{}", other.name, other.peerPort);
  }
  std::string clientUrl = fmt::format("http://127.0.0.1:{}", m.clientPort);
  std::string peerUrl = fmt::format("http://127.0.0.1:{}", m.peerPort);
  // The TLS address is listened on but not advertised. `fresh` is true only for the first start; a
  // restart joins as "existing" on the same data dir.
  std::vector<std::string> argv = {
      kEtcd,
      "--name=" + m.name,
      "--data-dir=" + dir_ + "/" + m.name,
      "--listen-client-urls=" + clientUrl + (m.tlsPort > 0 ? fmt::format(",https://127.0.0.1:{}", m.tlsPort) : ""),
      "--advertise-client-urls=" + clientUrl,
      "--listen-peer-urls=" + peerUrl,
      "--initial-advertise-peer-urls=" + peerUrl,
      "--initial-cluster=" + initialCluster,
      std::string("--initial-cluster-state=") + (fresh ? "new" : "existing"),
      "--initial-cluster-token=" + dir_,
      "--logger=zap",
      "--log-level=warn",
  };
  if (options_.authTokenTtl > 0) argv.push_back(fmt::format("--auth-token-ttl={}", options_.authTokenTtl));
  if (options_.quotaBackendBytes > 0) {
    argv.push_back(fmt::format("--quota-backend-bytes={}", options_.quotaBackendBytes));
  }
  if (m.tlsPort > 0) {
    argv.push_back("--cert-file=" + options_.tlsCertFile);
    argv.push_back("--key-file=" + options_.tlsKeyFile);
  }
  if (m.tlsPort > 0 && !options_.tlsClientCA.empty()) {
    argv.push_back("--trusted-ca-file=" + options_.tlsClientCA);
    argv.push_back("--client-cert-auth");
  }
  m.pid = spawnProcess(argv, dir_ + "/" + m.name + ".log");
  // Only a failed fork shows here. If exec fails, the child exits with 127 and waitHealthy reports
  // it.
  if (m.pid < 0) return Fail(fmt::format("etcd fixture: fork failed for {}", m.name));
  return {};
}

Status EtcdCluster::waitHealthy(size_t member) {
  Member& m = members_.at(member);
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (healthy(m.clientPort)) return {};
    int status = 0;
    if (::waitpid(m.pid, &status, WNOHANG) == m.pid) {
      // The child is reaped, so its pid may be reused by another process and must not be signalled
      // later.
      m.pid = -1;
      return Fail(fmt::format("etcd fixture: {} exited during start-up: {}", m.name, logTail(member)));
    }
    std::this_thread::sleep_for(50ms);
  }
  // The process may still be running, so its pid is kept for StopMember.
  return Fail(fmt::format("etcd fixture: {} not healthy after 20s: {}", m.name, logTail(member)));
}

Status EtcdCluster::enableAuth() {
  // The order matters: etcd refuses to enable authentication while there is no root user.
  for (const auto& step : {std::vector<std::string>{"user", "add", "root:" + options_.rootPassword},
                           std::vector<std::string>{"auth", "enable"}}) {
    if (auto done = Etcdctl(step); !done) return done.error();
  }
  return {};
}

base::Result<std::string> EtcdCluster::Etcdctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {kEtcdctl, "--endpoints=" + Endpoint(0)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string log = dir_ + "/etcdctl.log";
  std::error_code ec;
  // spawnProcess appends, so without this the result would also hold the output of earlier calls.
  std::filesystem::remove(log, ec);
  pid_t pid = spawnProcess(argv, log);
  int status = 0;
  // The pid check comes first because waitpid(-1) would wait for any child, including a member.
  bool ok = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  if (!ok) return Fail(fmt::format("etcd fixture: `etcdctl {}` failed: {}", args.empty() ? "" : args[0], text.str()));
  return text.str();
}

void EtcdCluster::StopMember(size_t member) {
  Member& m = members_.at(member);
  if (m.pid <= 0) return;
  ::kill(m.pid, SIGTERM);
  ::kill(m.pid, SIGCONT);  // a frozen member handles the SIGTERM once it runs
  if (!waitExit(m.pid, 5s)) {
    ::kill(m.pid, SIGKILL);
    // This second wait reaps the killed process, so the data dir is no longer in use when the
    // destructor removes it.
    waitExit(m.pid, 5s);
  }
  m.pid = -1;
}

void EtcdCluster::FreezeMember(size_t member) {
  // The check matters: kill with pid -1 would signal every process the user may signal.
  if (pid_t pid = members_.at(member).pid; pid > 0) ::kill(pid, SIGSTOP);
}

void EtcdCluster::ThawMember(size_t member) {
  if (pid_t pid = members_.at(member).pid; pid > 0) ::kill(pid, SIGCONT);
}

Status EtcdCluster::StartMember(size_t member) {
  // A frozen member still has its pid, so it counts as running here and stays frozen.
  if (members_.at(member).pid > 0) return {};
  if (auto st = spawn(member, false); !st) return st;
  return waitHealthy(member);
}

void EtcdCluster::KillMember(size_t member) {
  Member& m = members_.at(member);
  if (m.pid <= 0) return;
  ::kill(m.pid, SIGKILL);
  waitExit(m.pid, 5s);
  m.pid = -1;
}

std::string EtcdCluster::logTail(size_t member) const {
  std::ifstream in(dir_ + "/" + members_.at(member).name + ".log");
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  // A log of 5000 bytes gives its last 2000, from offset 3000.
  return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

}  // namespace kelvra::testsupport
