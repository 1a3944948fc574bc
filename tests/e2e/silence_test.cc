// korvane whose connection to etcd goes silent without closing, the way a
// middlebox that dropped it leaves it: bytes stop flowing and neither end sees
// a close. A relay owned by the test sits between korvane and the member and
// is told to go silent. korvane must notice, reach etcd again and serve
// instances that register afterwards.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "etcd/etcd.h"
#include "process.h"
#include "registry_probe.h"
#include "replica_config.h"
#include "tests/support/etcd_server.h"
#include "tests/support/etcd_suite.h"
#include "tests/support/tcp_relay.h"

namespace korvane::e2e {
namespace {

namespace base = kelvra::base;
namespace etcd = kelvra::etcd;
using namespace std::chrono_literals;
using kelvra::testsupport::EtcdCluster;
using kelvra::testsupport::TcpRelay;

constexpr const char* kBinary = KORVANE_BINARY;
constexpr std::chrono::seconds kStartup{30};
constexpr std::chrono::seconds kLeaderTtl{2};
constexpr std::chrono::seconds kWaitTime{1};
constexpr const char* kLeads = "主节点开始调度";
constexpr const char* kWaits = "等待成为主节点";
// How long after the silence a join may take to be served.
constexpr std::chrono::seconds kServedWithin{60};

base::Context bg() { return base::Context::Background(); }

class SilenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    replicas_.clear();
    if (client_) (void)client_->Close();
    relay_.reset();
    cluster_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Starts etcd with `members` members, the relay in front of the first one,
  // and the test's own client (straight to the members) with a lease for joins.
  void startEtcd(int members) {
    auto cluster = EtcdCluster::Start({.members = members});
    ASSERT_TRUE(cluster) << cluster.error().text();
    cluster_ = std::move(*cluster);
    auto relay = TcpRelay::Start(cluster_->Endpoint(0));
    ASSERT_TRUE(relay) << relay.error().text();
    relay_ = std::move(*relay);
    client_ = kelvra::testsupport::Connect(cluster_->Endpoints());
    ASSERT_TRUE(client_);
    auto lease = client_->Grant(bg(), 300);
    ASSERT_TRUE(lease);
    registry_.emplace(client_, lease->ID);
  }

  // Starts replica `n` on `endpoints` and waits for its start-up line.
  Process& startReplica(int n, const std::vector<std::string>& endpoints) {
    const std::string dir = fmt::format("{}/r{}", dir_, n);
    std::filesystem::create_directories(dir);
    // The configuration's list is written as ["a", "b"]: the joint fills its inside.
    std::ofstream(dir + "/config.yaml") << ReplicaConfig("silence", fmt::format("{}", fmt::join(endpoints, "\", \"")),
                                                         kWaitTime, kLeaderTtl);
    replicas_.push_back(
        std::make_unique<Process>(kBinary, std::vector<std::string>{"-c", dir + "/config.yaml"}, dir));
    EXPECT_TRUE(replicas_.back()->WaitForOutput("服务启动，运行模式：silence", kStartup)) << replicas_.back()->Output();
    return *replicas_.back();
  }

  std::string dir_;
  std::unique_ptr<EtcdCluster> cluster_;
  std::unique_ptr<TcpRelay> relay_;
  std::shared_ptr<etcd::Client> client_;
  std::optional<RegistryProbe> registry_;
  std::vector<std::unique_ptr<Process>> replicas_;
};

// One member, reached only through the relay; new connections pass the
// silence, as they would past a middlebox that forgot one connection.
TEST_F(SilenceTest, SilencedConnectionIsReplacedAndALaterJoinIsServed) {
  startEtcd(1);
  if (HasFatalFailure()) return;
  Process& korvane = startReplica(0, {relay_->Endpoint()});
  ASSERT_TRUE(korvane.WaitForOutput(kLeads, kStartup)) << korvane.Output();
  ASSERT_TRUE(registry_->Join("/task/drv/a"));
  ASSERT_TRUE(registry_->Placed("/task/drv/a")) << korvane.Output();

  relay_->Silence();
  ASSERT_TRUE(registry_->Join("/task/drv/b"));
  EXPECT_TRUE(registry_->Served("/task/drv/b", kServedWithin)) << korvane.Output();
}

// Three members, two replicas. The leader reaches its first member through the
// relay, which goes silent for it, new connections too; the member stays up
// for everyone else. The deposed leader must campaign again through the other
// members, take over when the other replica dies, and serve a join.
TEST_F(SilenceTest, LeaderCutOffFromItsFirstMemberComesBackThroughTheOthers) {
  startEtcd(3);
  if (HasFatalFailure()) return;
  auto eps = cluster_->Endpoints();
  Process& first = startReplica(0, {relay_->Endpoint(), eps[1], eps[2]});
  ASSERT_TRUE(first.WaitForOutput(kLeads, kStartup)) << first.Output();
  Process& second = startReplica(1, {eps[1], eps[2], eps[0]});
  ASSERT_TRUE(second.WaitForOutput(kWaits, kStartup)) << second.Output();
  ASSERT_TRUE(registry_->Join("/task/drv/a"));
  ASSERT_TRUE(registry_->Placed("/task/drv/a")) << first.Output();

  relay_->Silence(/*newToo=*/true);
  ASSERT_TRUE(second.WaitForOutput(kLeads, kServedWithin)) << second.Output();
  // Back in line: the first waits behind the second.
  ASSERT_TRUE(Eventually([&] { return Count(first.Output(), kWaits) >= 1; }, kServedWithin)) << first.Output();

  second.Signal(SIGKILL);
  ASSERT_TRUE(Eventually([&] { return Count(first.Output(), kLeads) >= 2; }, kServedWithin)) << first.Output();
  ASSERT_TRUE(registry_->Join("/task/drv/b"));
  EXPECT_TRUE(registry_->Served("/task/drv/b", kServedWithin)) << first.Output();
}

}  // namespace
}  // namespace korvane::e2e
