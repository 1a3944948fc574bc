// korvane against an etcd with authentication, as a least-privilege user: the
// rights it needs are enough, a missing right on the election stops start-up,
// and a leader whose first registry read is refused keeps trying until it may.
//
// The platform has its one built-in project (see registry_probe.h).
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "etcd/etcd.h"
#include "etcd_suite.h"
#include "process.h"
#include "registry_probe.h"
#include "replica_config.h"
#include "tests/support/etcd_server.h"

namespace korvane::e2e {
namespace {

namespace base = kelvra::base;
namespace etcd = kelvra::etcd;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kBinary = KORVANE_BINARY;
constexpr std::chrono::seconds kStartup{30};
constexpr const char* kLeads = "主节点开始调度";
constexpr const char* kWaits = "等待成为主节点";
constexpr const char* kRoot = "--user=root:root-secret";

base::Context bg() { return base::Context::Background(); }

// The rights the README lists, but for the prefixes named in `without`.
std::vector<std::pair<std::string, std::string>> leastPrivilege(const std::set<std::string>& without = {}) {
  const std::vector<std::pair<std::string, std::string>> all = {
      {"readwrite", "/task"},
      {"readwrite", "/korvane/leader/korvane"},
      {"read", "/kelvra/config/korvane-priv/"},
      {"read", "/kelvra/config/pro.json"},
      {"read", "/microservices"},
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& grant : all) {
    if (!without.contains(grant.second)) out.push_back(grant);
  }
  return out;
}

class PrivilegeTest : public EtcdSuite {
 protected:
  static void SetUpTestSuite() { StartEtcd({.auth = true}); }

  void SetUp() override {
    EtcdSuite::SetUp();
    if (HasFatalFailure()) return;
    root_ = ConnectCleared({.Username = "root", .Password = "root-secret"});
    ASSERT_TRUE(root_);
    auto lease = root_->Grant(bg(), 120);
    ASSERT_TRUE(lease);
    registry_ = RegistryProbe(root_, lease->ID);
  }

  void TearDown() override {
    processes_.clear();
    if (root_) (void)root_->Close();
    EtcdSuite::TearDown();
  }

  // etcdctl as root.
  void ctl(std::vector<std::string> args) {
    args.insert(args.begin(), kRoot);
    auto out = cluster_->Etcdctl(args);
    ASSERT_TRUE(out) << out.error().text();
  }

  // A user of its own role holding `grants` (permission type, key prefix); its
  // password is "<name>-pw".
  void user(const std::string& name, const std::vector<std::pair<std::string, std::string>>& grants) {
    ASSERT_NO_FATAL_FAILURE(ctl({"role", "add", name}));
    for (const auto& [type, prefix] : grants) {
      ASSERT_NO_FATAL_FAILURE(ctl({"role", "grant-permission", name, type, prefix, "--prefix=true"}));
    }
    ASSERT_NO_FATAL_FAILURE(ctl({"user", "add", name + ":" + name + "-pw"}));
    ASSERT_NO_FATAL_FAILURE(ctl({"user", "grant-role", name, name}));
  }

  // korvane as `name` (its folder and log of its own).
  Process& start(const std::string& name) {
    const std::string dir = fmt::format("{}/{}", dir_, name);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/config.yaml") << ReplicaConfig("priv", cluster_->Endpoint(), 1s, 2s, name);
    processes_.push_back(
        std::make_unique<Process>(kBinary, std::vector<std::string>{"-c", dir + "/config.yaml"}, dir));
    return *processes_.back();
  }

  void join(const std::string& key) { ASSERT_TRUE(registry_.Join(key)); }

  std::shared_ptr<etcd::Client> root_;
  RegistryProbe registry_;
  std::vector<std::unique_ptr<Process>> processes_;
};

TEST_F(PrivilegeTest, TheLeastPrivilegeRoleIsEnoughToLeadAndServe) {
  ASSERT_NO_FATAL_FAILURE(user("least", leastPrivilege()));
  Process& korvane = start("least");
  ASSERT_TRUE(korvane.WaitForOutput(kLeads, kStartup)) << korvane.Output();
  join("/task/drv/a");
  ASSERT_TRUE(registry_.Placed("/task/drv/a")) << korvane.Output();
  join("/task/drv/b");
  ASSERT_TRUE(registry_.Served("/task/drv/b", 10s)) << korvane.Output();
  EXPECT_THAT(korvane.Output(), ::testing::Not(HasSubstr("permission denied")));
}

TEST_F(PrivilegeTest, AUserWithoutTheElectionsKeysStopsStartUpWithStatusOne) {
  ASSERT_NO_FATAL_FAILURE(user("noelect", leastPrivilege({"/korvane/leader/korvane"})));
  Process& korvane = start("noelect");
  EXPECT_EQ(korvane.Wait(kStartup), 1) << korvane.Output();
  EXPECT_THAT(korvane.Output(), HasSubstr("选举主节点被拒绝: 选举=/korvane/leader/korvane:etcdserver: permission denied"));
}

// The new leader's first catch-up cannot read the registry (its user may not,
// until the test grants it): it tries again and serves the join that came
// while nobody led.
TEST_F(PrivilegeTest, ATermWhoseFirstCatchUpFailsStillServesTheJoins) {
  ASSERT_NO_FATAL_FAILURE(user("first", leastPrivilege()));
  ASSERT_NO_FATAL_FAILURE(user("late", leastPrivilege({"/task"})));
  Process& first = start("first");
  ASSERT_TRUE(first.WaitForOutput(kLeads, kStartup)) << first.Output();
  join("/task/drv/a");
  ASSERT_TRUE(registry_.Placed("/task/drv/a")) << first.Output();
  Process& late = start("late");
  ASSERT_TRUE(late.WaitForOutput(kWaits, kStartup)) << late.Output();

  first.Signal(SIGKILL);
  join("/task/drv/b");
  ASSERT_TRUE(late.WaitForOutput(kLeads, 15s)) << late.Output();
  ASSERT_TRUE(late.WaitForOutput("之后的服务, 查询所有服务失败", 10s)) << late.Output();
  ASSERT_NO_FATAL_FAILURE(ctl({"role", "grant-permission", "late", "readwrite", "/task", "--prefix=true"}));
  EXPECT_TRUE(registry_.Served("/task/drv/b", 15s)) << late.Output();
}

}  // namespace
}  // namespace korvane::e2e
