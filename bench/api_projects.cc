// GetProjects in multi-project mode beside a bare gRPC call of the same
// method to the same server: the client's overhead per call (discovery pick,
// filter, credentials with a held token, call chain, reply decoding).
//
// Prints the latencies and the ratio of the two, measured alternately in one
// run; it starts its own etcd and project server on loopback.
#include <algorithm>
#include <chrono>
#include <functional>
#include <numeric>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "api/client.h"
#include "api/projects.h"
#include "app/app.h"
#include "etcd/etcd.h"
#include "spm/spm.grpc.pb.h"
#include "tests/support/etcd_server.h"
#include "tests/support/platform_server.h"

namespace {

namespace kapi = kelvra::api;
namespace base = kelvra::base;
namespace etcd = kelvra::etcd;
namespace testsupport = kelvra::testsupport;

std::string projectList(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += fmt::format(R"({}{{"id":"project-{}","name":"Project {}","status":true}})", i ? "," : "", i, i);
  }
  return out + "]";
}

struct Env {
  std::unique_ptr<testsupport::EtcdCluster> etcd;
  std::shared_ptr<etcd::Client> etcdClient;
  std::unique_ptr<testsupport::PlatformServer> spm;
  std::shared_ptr<kapi::Client> client;
  base::Cleanup cleanup;
  std::shared_ptr<grpc::Channel> channel;

  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env;
      e->etcd = std::move(*testsupport::EtcdCluster::Start());
      etcd::Config cfg;
      cfg.Endpoints = e->etcd->Endpoints();
      cfg.DialTimeout = 5;
      e->etcdClient = *etcd::NewConn(cfg);
      e->spm = std::move(*testsupport::PlatformServer::Start());
      e->spm->SetProjects(projectList(10));
      e->spm->SetToken("bench", std::chrono::hours(1));
      (void)e->spm->Register(*e->etcdClient, "spm", "spm-1");
      kapi::Config settings;
      settings.Type = "tenant";
      settings.AK = "ak";
      settings.SK = "sk";
      auto built = kapi::BuildClient(kapi::NewRegistry(e->etcdClient), settings);
      e->client = built->value;
      e->cleanup = built->cleanup;
      (void)kapi::GetProjects(base::Context::Background(), *e->client, false);  // token and connection
      e->channel = grpc::CreateChannel(e->spm->GrpcAddress(), grpc::InsecureChannelCredentials());
      return e;
    }();
    return *env;
  }
};

using Clock = std::chrono::steady_clock;

// The latency of one call in microseconds; a failed call ends the program.
double timeCall(const std::function<bool()>& call) {
  auto start = Clock::now();
  if (!call()) {
    fmt::print(stderr, "call failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double at(const std::vector<double>& sorted, double q) { return sorted[static_cast<size_t>(q * (sorted.size() - 1))]; }

}  // namespace

int main() {
  kelvra::app::DisableLockOrderTracking();  // as the service runs
  Env& env = Env::Get();
  auto stub = ::spm::ProjectService::NewStub(env.channel);
  auto bare = [&] {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "bench-1");
    ::api::Response reply;
    return stub->QueryAvailable(&ctx, ::api::EmptyRequest(), &reply).ok();
  };
  auto ours = [&] { return kapi::GetProjects(base::Context::Background(), *env.client, false).has_value(); };

  constexpr int kWarmup = 500;
  constexpr int kCalls = 10000;
  for (int i = 0; i < kWarmup; ++i) timeCall(bare), timeCall(ours);
  // Alternating call by call, so that the load of the machine weighs on both alike.
  std::vector<double> bareAll, oursAll;
  for (int i = 0; i < kCalls; ++i) {
    bareAll.push_back(timeCall(bare));
    oursAll.push_back(timeCall(ours));
  }
  std::sort(bareAll.begin(), bareAll.end());
  std::sort(oursAll.begin(), oursAll.end());
  auto mean = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); };
  fmt::print("calls per side: {} (10 projects per reply)\n", bareAll.size());
  fmt::print("bare gRPC QueryAvailable: mean {:.1f} us, p50 {:.1f} us, p99 {:.1f} us\n", mean(bareAll),
             at(bareAll, 0.5), at(bareAll, 0.99));
  fmt::print("GetProjects (multi):      mean {:.1f} us, p50 {:.1f} us, p99 {:.1f} us\n", mean(oursAll),
             at(oursAll, 0.5), at(oursAll, 0.99));
  fmt::print("ratio GetProjects/bare: mean {:.2f}, p50 {:.2f}\n", mean(oursAll) / mean(bareAll),
             at(oursAll, 0.5) / at(bareAll, 0.5));
  fmt::print("token fetches: {}, project queries served: {}\n", env.spm->Count("/spm.UserService/GetToken"),
             env.spm->Count("/spm.ProjectService/QueryAvailable"));
  env.cleanup();
  return 0;
}
