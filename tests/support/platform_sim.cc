// A small platform for trying korvane out: the project service (from the
// platform test server) serving a list of projects, registered in etcd, and
// simulated instances of a few service types that register under /task/ on
// leases of their own and now and then join or leave.
//
//   platform_sim --etcd 127.0.0.1:2379 [--projects 36] [--types drv,flow,alarm]
//                [--instances 3] [--every 4]
//
// Runs until interrupted; on the way out it revokes its instances' leases.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "etcd/etcd.h"
#include "tests/support/platform_server.h"

namespace {

namespace base = kelvra::base;
namespace etcd = kelvra::etcd;

struct Options {
  std::string endpoint = "127.0.0.1:2379";
  int projects = 36;
  std::vector<std::string> types = {"drv", "flow", "alarm"};
  int instances = 3;  // per type at the start
  int every = 4;      // seconds between two joins or leaves
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--etcd") {
      o.endpoint = value;
    } else if (flag == "--projects") {
      o.projects = std::stoi(value);
    } else if (flag == "--instances") {
      o.instances = std::stoi(value);
    } else if (flag == "--every") {
      o.every = std::stoi(value);
    } else if (flag == "--types") {
      o.types.clear();
      std::istringstream in(value);
      for (std::string t; std::getline(in, t, ',');) o.types.push_back(t);
    } else {
      std::fprintf(stderr, "platform_sim: unknown option %s\n", flag.c_str());
      std::exit(2);
    }
  }
  return o;
}

std::string projectsJson(int n) {
  std::string out = "[";
  for (int i = 1; i <= n; ++i) out += (i > 1 ? "," : "") + fmt::format(R"({{"id":"p{:02}","name":"Project {}"}})", i, i);
  return out + "]";
}

// One simulated instance: its key on a lease it keeps alive.
struct Instance {
  std::string key;
  int64_t lease = 0;
  std::unique_ptr<etcd::KeepAliveStream> keepAlive;
};

class Instances {
 public:
  explicit Instances(std::shared_ptr<etcd::Client> client) : client_(std::move(client)) {}

  base::Status Join(const std::string& type) {
    const auto ctx = base::Context::Background();
    auto lease = client_->Grant(ctx, 5);
    if (!lease) return lease.error();
    std::string key = fmt::format("/task/{}/{}-{}", type, type, ++serial_);
    if (auto put = client_->Put(ctx, key, "[]", lease->ID); !put) return put.error();
    auto keepAlive = client_->KeepAlive(ctx, lease->ID);
    if (!keepAlive) return keepAlive.error();
    byType_[type].push_back(Instance{key, lease->ID, std::move(*keepAlive)});
    std::printf("join  %s\n", key.c_str());
    return {};
  }

  // The oldest instance of `type` leaves: its lease goes, and its key with it.
  base::Status Leave(const std::string& type) {
    auto& list = byType_[type];
    if (list.empty()) return {};
    Instance gone = std::move(list.front());
    list.erase(list.begin());
    gone.keepAlive.reset();
    std::printf("leave %s\n", gone.key.c_str());
    auto revoked = client_->Revoke(base::Context::Background(), gone.lease);
    if (!revoked) return revoked.error();
    return {};
  }

  size_t Count(const std::string& type) { return byType_[type].size(); }

  void LeaveAll() {
    for (auto& [type, list] : byType_) {
      while (!list.empty()) (void)Leave(type);
    }
  }

 private:
  std::shared_ptr<etcd::Client> client_;
  std::map<std::string, std::vector<Instance>> byType_;
  int serial_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // Interrupt and terminate are read with sigtimedwait between two changes.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  etcd::Config config;
  config.Endpoints = {o.endpoint};
  config.DialTimeout = 5;
  auto client = etcd::NewConn(config);
  if (!client) {
    std::fprintf(stderr, "platform_sim: %s\n", client.error().text().c_str());
    return 1;
  }
  auto spm = kelvra::testsupport::PlatformServer::Start();
  if (!spm) {
    std::fprintf(stderr, "platform_sim: %s\n", spm.error().text().c_str());
    return 1;
  }
  (*spm)->SetProjects(projectsJson(o.projects));
  (*spm)->SetToken("demo", std::chrono::hours(24));
  if (auto st = (*spm)->Register(**client, "spm", "spm-demo"); !st) {
    std::fprintf(stderr, "platform_sim: %s\n", st.error().text().c_str());
    return 1;
  }
  std::printf("project service at %s with %d projects\n", (*spm)->GrpcAddress().c_str(), o.projects);

  Instances instances(*client);
  std::mt19937 random(std::random_device{}());
  auto report = [](const base::Status& st) {
    if (!st) std::fprintf(stderr, "platform_sim: %s\n", st.error().text().c_str());
  };
  for (const auto& type : o.types) {
    for (int i = 0; i < o.instances; ++i) report(instances.Join(type));
  }
  const timespec pause{o.every, 0};
  while (sigtimedwait(&stop, nullptr, &pause) < 0) {
    // One change per pause: a type joins when it has few instances, leaves
    // when it has many, and picks either in between.
    const std::string& type = o.types[random() % o.types.size()];
    size_t n = instances.Count(type);
    bool join = n <= 1 || (n < static_cast<size_t>(o.instances) + 2 && random() % 2 == 0);
    report(join ? instances.Join(type) : instances.Leave(type));
  }
  instances.LeaveAll();
  (void)(*spm)->Deregister(**client, "spm", "spm-demo");
  (void)(*client)->Close();
  return 0;
}
