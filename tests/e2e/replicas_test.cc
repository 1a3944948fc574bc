// Several korvane processes on one etcd: one leads and runs the passes, the
// others wait; a leader that is killed, stopped or frozen hands over.
//
// The platform has its one built-in project (see registry_probe.h).
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <thread>

#include <fmt/format.h>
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
using namespace std::chrono_literals;

constexpr const char* kBinary = KORVANE_BINARY;
constexpr std::chrono::seconds kStartup{30};
constexpr std::chrono::seconds kLeaderTtl{2};
constexpr std::chrono::seconds kWaitTime{1};
constexpr const char* kLeads = "主节点开始调度";
constexpr const char* kWaits = "等待成为主节点";

base::Context bg() { return base::Context::Background(); }

class ReplicasTest : public EtcdSuite {
 protected:
  void SetUp() override {
    EtcdSuite::SetUp();
    if (HasFatalFailure()) return;
    client_ = ConnectCleared();
    ASSERT_TRUE(client_);
    auto lease = client_->Grant(bg(), 120);
    ASSERT_TRUE(lease);
    lease_ = lease->ID;
    registry_ = RegistryProbe(client_, lease_);
  }

  void TearDown() override {
    replicas_.clear();
    if (client_) (void)client_->Close();
    EtcdSuite::TearDown();
  }

  // Starts replica `n` (its own folder and log) and waits for its start-up line.
  Process& startReplica(int n, const std::vector<std::string>& env = {}) {
    const std::string dir = fmt::format("{}/r{}", dir_, n);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/config.yaml") << ReplicaConfig("replicas", cluster_->Endpoint(), kWaitTime, kLeaderTtl);
    replicas_.push_back(
        std::make_unique<Process>(kBinary, std::vector<std::string>{"-c", dir + "/config.yaml"}, dir, env));
    EXPECT_TRUE(replicas_.back()->WaitForOutput("服务启动，运行模式：replicas", kStartup)) << replicas_.back()->Output();
    return *replicas_.back();
  }

  // A leader (started with `leaderEnv`) and a follower, in that order.
  std::pair<Process*, Process*> leaderAndFollower(const std::vector<std::string>& leaderEnv = {}) {
    Process& first = startReplica(0, leaderEnv);
    EXPECT_TRUE(first.WaitForOutput(kLeads, kStartup)) << first.Output();
    Process& second = startReplica(1);
    EXPECT_TRUE(second.WaitForOutput(kWaits, kStartup)) << second.Output();
    return {&first, &second};
  }

  std::optional<etcd::KeyValue> read(const std::string& key) { return registry_.Read(key); }

  // The revision of the last write under /task/.
  int64_t lastWrite() {
    auto got = client_->GetPrefix(bg(), "/task/");
    EXPECT_TRUE(got);
    int64_t last = 0;
    for (const auto& kv : got->Kvs) last = std::max(last, kv.ModRevision);
    return last;
  }

  // Registers an instance holding nothing on the test's lease.
  void join(const std::string& key) { ASSERT_TRUE(registry_.Join(key)); }

  bool eventually(const std::function<bool()>& pred, base::Duration limit) { return Eventually(pred, limit); }
  bool placed(const std::string& key) { return registry_.Placed(key); }
  bool served(const std::string& key, base::Duration limit) { return registry_.Served(key, limit); }

  // Whether the process is stopped by a signal.
  static bool stopped(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'T';
  }

  std::shared_ptr<etcd::Client> client_;
  RegistryProbe registry_;
  int64_t lease_ = 0;
  std::vector<std::unique_ptr<Process>> replicas_;
};

TEST_F(ReplicasTest, OneOfThreeLeadsAndTheOthersWaitOnce) {
  auto [leader, follower] = leaderAndFollower();
  Process& third = startReplica(2);
  ASSERT_TRUE(third.WaitForOutput(kWaits, kStartup)) << third.Output();
  join("/task/drv/a");
  ASSERT_TRUE(placed("/task/drv/a"));
  join("/task/drv/b");
  ASSERT_TRUE(served("/task/drv/b", 10s));
  std::this_thread::sleep_for(2 * kWaitTime);  // a few refresh periods in which a follower could wrongly act
  EXPECT_EQ(Count(follower->Output(), kLeads), 0u) << follower->Output();
  EXPECT_EQ(Count(third.Output(), kLeads), 0u) << third.Output();
  EXPECT_EQ(Count(follower->Output(), kWaits), 1u) << follower->Output();
  EXPECT_EQ(Count(leader->Output(), kLeads), 1u) << leader->Output();
}

TEST_F(ReplicasTest, SigtermHandsOverAtOnce) {
  auto [leader, follower] = leaderAndFollower();
  join("/task/drv/a");
  ASSERT_TRUE(placed("/task/drv/a"));
  const auto stopped = base::Clock::now();
  leader->Signal(SIGTERM);
  ASSERT_TRUE(follower->WaitForOutput(kLeads, 10s)) << follower->Output();
  const auto handover = base::Clock::now() - stopped;
  // Resigning hands over at once (well under the TTL); the bound is generous for a busy machine.
  EXPECT_LT(handover, 1500ms);
  std::cout << "SIGTERM to the successor's term: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(handover).count() << " ms\n";
  EXPECT_EQ(leader->Wait(20s), 0);
}

TEST_F(ReplicasTest, AJoinWhileNobodyLeadsIsServedByTheSuccessor) {
  auto [leader, follower] = leaderAndFollower();
  join("/task/drv/a");
  ASSERT_TRUE(placed("/task/drv/a"));
  const auto killed = base::Clock::now();
  leader->Signal(SIGKILL);
  join("/task/drv/b");
  ASSERT_TRUE(served("/task/drv/b", kLeaderTtl + kWaitTime + 10s)) << follower->Output();
  std::cout << "SIGKILL to the join served by the successor: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - killed).count()
            << " ms (TTL " << kLeaderTtl.count() << " s)\n";
  EXPECT_EQ(Count(follower->Output(), kLeads), 1u);
}

// The leader proclaims its progress in the leader key off the watch thread,
// coalesced: a burst of joins costs a few puts of that key a second, not one
// or two per join.
TEST_F(ReplicasTest, ABurstOfJoinsPutsTheLeaderKeyAFewTimesASecond) {
  Process& leader = startReplica(0);
  ASSERT_TRUE(leader.WaitForOutput(kLeads, kStartup)) << leader.Output();
  join("/task/drv/a");
  ASSERT_TRUE(placed("/task/drv/a"));
  auto before = client_->Get(bg(), "/");
  ASSERT_TRUE(before);
  constexpr int kJoins = 200;
  const auto began = base::Clock::now();
  for (int i = 0; i < kJoins; ++i) join(fmt::format("/task/drv/j{:03}", i));
  for (int i = 0; i < kJoins; ++i) ASSERT_TRUE(served(fmt::format("/task/drv/j{:03}", i), 30s)) << leader.Output();
  const double seconds = std::chrono::duration<double>(base::Clock::now() - began).count();
  // Every put of the leader key since the burst began, read from its history.
  auto [within, cancel] = base::WithTimeout(bg(), 10s);
  auto watch = client_->Watch(within, "/korvane/leader/korvane/",
                              {.Prefix = true, .StartRevision = before->Header.Revision + 1});
  ASSERT_TRUE(watch);
  auto now = client_->Get(bg(), "/");
  ASSERT_TRUE(now);
  int puts = 0;
  for (;;) {
    auto [wait, stopWaiting] = base::WithTimeout(bg(), 1s);
    auto r = (*watch)->Next(wait);
    stopWaiting();
    if (!r) break;  // the history is read
    for (const auto& ev : r->Events) {
      puts += ev.Type == etcd::EventType::Put && ev.Kv.ModRevision <= now->Header.Revision;
    }
  }
  cancel();
  std::cout << kJoins << " joins in " << seconds << " s: " << puts << " puts of the leader key\n";
  EXPECT_GE(puts, 1) << "the progress was proclaimed";
  EXPECT_LE(puts, 10 * seconds + 3);
}

// Both replicas freeze in the middle of the join pass of b, its writes
// computed and not yet sent (a test hook stops the process there): first the
// leader, which stays frozen past its TTL, then the follower once it has taken
// over and caught up on the join. Nobody has written b when the old leader is
// continued and sends its transaction, so its guard holds and only the fence
// stands in its way: the transaction is refused, the old leader says why,
// steps down and waits in line, and leads again once the frozen successor's
// lease is gone, serving the join itself. The successor, continued last, is
// refused in turn.
TEST_F(ReplicasTest, AFrozenLeadersLateWritesAreFencedAfterASuccessorTookOver) {
  const std::vector<std::string> freezeOnB = {"KORVANE_TEST_FREEZE_BEFORE_COMMIT=/task/drv/b"};
  constexpr const char* kFrozen = "测试钩子: 提交前冻结本进程: key=/task/drv/b";
  constexpr const char* kFenced = "已不是主节点: 选举键=";
  Process& old = startReplica(0, freezeOnB);
  ASSERT_TRUE(old.WaitForOutput(kLeads, kStartup)) << old.Output();
  Process& successor = startReplica(1, freezeOnB);
  ASSERT_TRUE(successor.WaitForOutput(kWaits, kStartup)) << successor.Output();
  join("/task/drv/a");
  ASSERT_TRUE(placed("/task/drv/a"));

  join("/task/drv/b");
  ASSERT_TRUE(old.WaitForOutput(kFrozen, 10s)) << old.Output();
  ASSERT_TRUE(eventually([&] { return stopped(old.Pid()); }, 5s));
  ASSERT_TRUE(successor.WaitForOutput(kLeads, kLeaderTtl + 15s)) << successor.Output();
  ASSERT_TRUE(successor.WaitForOutput(kFrozen, 10s)) << successor.Output();
  ASSERT_TRUE(eventually([&] { return stopped(successor.Pid()); }, 5s));
  const int64_t before = lastWrite();
  ASSERT_EQ(read("/task/drv/b")->Version, 1) << "nobody wrote b yet";

  old.Signal(SIGCONT);
  EXPECT_TRUE(old.WaitForOutput("增加服务后: 服务=/task/drv/b. 更新服务失败", 15s)) << old.Output();
  EXPECT_TRUE(old.WaitForOutput(kFenced, 15s)) << old.Output();
  EXPECT_TRUE(old.WaitForOutput("失去主节点身份", 15s)) << old.Output();
  EXPECT_TRUE(old.WaitForOutput(kWaits, 15s)) << old.Output();
  EXPECT_EQ(lastWrite(), before) << "the deposed leader's write landed";

  ASSERT_TRUE(served("/task/drv/b", kLeaderTtl + 15s)) << successor.Output();
  EXPECT_EQ(Count(old.Output(), kLeads), 2u) << old.Output();
  const auto b = read("/task/drv/b");
  successor.Signal(SIGCONT);
  EXPECT_TRUE(successor.WaitForOutput(kFenced, 15s)) << successor.Output();
  EXPECT_TRUE(successor.WaitForOutput("失去主节点身份", 15s)) << successor.Output();
  EXPECT_EQ(read("/task/drv/b")->ModRevision, b->ModRevision);
}

}  // namespace
}  // namespace korvane::e2e
