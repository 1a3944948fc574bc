// Leadership between replicas, against a real etcd.
#include "leader/leader.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <thread>

#include "etcd/election.h"
#include "metrics/metrics.h"
#include "tests/support/etcd_suite.h"
#include "tests/support/log_file.h"

namespace korvane::leader {
namespace {

using namespace std::chrono_literals;
using kelvra::base::Context;
using kelvra::etcd::Compare;
using kelvra::etcd::TxnOp;

const Context& bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

class LeaderTest : public kelvra::testsupport::EtcdSuite {
 protected:
  std::shared_ptr<kelvra::etcd::Client> newClient() { return kelvra::testsupport::Connect(cluster_->Endpoints()); }
  // A replica of `server` with its own client.
  std::shared_ptr<Leadership> replica(const std::string& server, const std::string& id,
                                      kelvra::base::Duration ttl = 2s) {
    auto built = Leadership::Start(newClient(), {server, id, ttl});
    EXPECT_TRUE(built) << built.error().text();
    if (!built) return nullptr;
    cleanups_.push_back(built->cleanup);
    return built->value;
  }
  void TearDown() override {
    for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) (*it)();
  }
  static kelvra::base::Result<Term> await(Leadership& l, kelvra::base::Duration within = 10s) {
    auto [ctx, cancel] = kelvra::base::WithTimeout(bg(), within);
    auto term = l.Await(ctx);
    cancel();
    return term;
  }
  // Whether a put fenced by `fence` on the leader key lands.
  bool fencedWriteLands(const Term& term) {
    auto r = client_->Txn(bg(), {{Compare::CreateRevision(term.Key, Compare::Op::Equal, term.Fence)},
                                 {TxnOp::Put("/leader-test/data", term.Key)}, {}});
    EXPECT_TRUE(r) << r.error().text();
    return r && r->Succeeded;
  }

  std::shared_ptr<kelvra::etcd::Client> client_ = newClient();
  std::vector<kelvra::base::Cleanup> cleanups_;
};

TEST_F(LeaderTest, OneOfTwoLeadsAndTheFollowerSaysOnceWhoLeads) {
  kelvra::testsupport::LogFile logs;
  auto r1 = replica("one", "host-a:1");
  auto t1 = await(*r1);
  ASSERT_TRUE(t1) << t1.error().text();
  EXPECT_EQ(t1->Key.rfind(ElectionName("one") + "/", 0), 0u);
  EXPECT_FALSE(t1->Proclaimed);  // nobody led before

  auto r2 = replica("one", "host-b:2");
  ASSERT_TRUE(logs.WaitFor("等待成为主节点"));
  EXPECT_NE(logs.Text().find("当前主节点=host-a:1"), std::string::npos) << logs.Text();
  auto t2 = await(*r2, 1s);
  ASSERT_FALSE(t2);
  EXPECT_EQ(t2.error().text(), "context deadline exceeded");
  EXPECT_FALSE(t1->Ctx.Done());
  EXPECT_TRUE(fencedWriteLands(*t1));
  EXPECT_EQ(logs.Count("等待成为主节点"), 1u);

  // Another server name is another election.
  auto other = replica("two", "host-c:3");
  EXPECT_TRUE(await(*other));
}

TEST_F(LeaderTest, ALostLeaseEndsTheTermAndTheFollowerTakesOverWithANewFence) {
  kelvra::testsupport::LogFile logs;
  auto r1 = replica("lease", "a");
  auto t1 = await(*r1);
  ASSERT_TRUE(t1);
  auto r2 = replica("lease", "b");
  ASSERT_TRUE(logs.WaitFor("等待成为主节点"));

  auto key = client_->Get(bg(), t1->Key);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->Kvs.size(), 1u);
  ASSERT_TRUE(client_->Revoke(bg(), key->Kvs[0].Lease));
  EXPECT_TRUE(t1->Ctx.WaitFor(5s));
  auto t2 = await(*r2);
  ASSERT_TRUE(t2) << t2.error().text();
  EXPECT_GT(t2->Fence, t1->Fence);
  EXPECT_FALSE(fencedWriteLands(*t1));
  EXPECT_TRUE(fencedWriteLands(*t2));
  EXPECT_TRUE(logs.WaitFor("失去主节点身份"));

  // The first campaigns again and leads once the second is gone.
  auto again = await(*r1, 1s);
  EXPECT_FALSE(again);
  r2->Stop();
  EXPECT_TRUE(t2->Ctx.Done());
  auto t3 = await(*r1);
  ASSERT_TRUE(t3) << t3.error().text();
  EXPECT_GT(t3->Fence, t2->Fence);
}

TEST_F(LeaderTest, StopResignsSoTheFollowerLeadsBeforeTheTtlCouldExpire) {
  auto r1 = replica("stop", "a", 30s);
  auto t1 = await(*r1);
  ASSERT_TRUE(t1);
  auto r2 = replica("stop", "b", 30s);
  EXPECT_FALSE(await(*r2, 500ms));
  r1->Stop();
  EXPECT_TRUE(t1->Ctx.Done());
  auto t2 = await(*r2, 5s);
  ASSERT_TRUE(t2) << t2.error().text();
  EXPECT_FALSE(await(*r1, 100ms));  // stopped for good
}

// The leader's whole value, "" when nobody leads.
std::string rawLeaderValue(const std::shared_ptr<kelvra::etcd::Client>& client, const std::string& server) {
  auto leader = kelvra::etcd::Election(client).Leader(bg(), ElectionName(server));
  return leader ? leader->Kv.Value : "";
}

// The leader's "<revision> <id>", without the time its term began.
std::string leaderValue(const std::shared_ptr<kelvra::etcd::Client>& client, const std::string& server) {
  std::string value = rawLeaderValue(client, server);
  size_t idEnd = value.find(' ', value.find(' ') + 1);
  return value.substr(0, idEnd);
}

bool eventually(const std::function<bool()>& pred, kelvra::base::Duration limit = 5s) {
  auto until = kelvra::base::Clock::now() + limit;
  while (!pred() && kelvra::base::Clock::now() < until) std::this_thread::sleep_for(10ms);
  return pred();
}

TEST_F(LeaderTest, TheProclaimedRevisionReachesTheNextLeader) {
  auto r1 = replica("proclaim", "a");
  auto t1 = await(*r1);
  ASSERT_TRUE(t1);
  auto r2 = replica("proclaim", "b");
  ASSERT_TRUE(r1->Proclaim(t1->Fence, 42));
  EXPECT_FALSE(r1->Proclaim(t1->Fence + 1, 43));  // not this term's fence

  EXPECT_TRUE(eventually([&] { return r2->LastProclaimed() == 42; }));
  EXPECT_EQ(r2->LastProclaimed(), 42);

  r1->Stop();
  auto t2 = await(*r2);
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->Proclaimed, 42);
  // The new leader carries it on until it proclaims its own, should it die first.
  EXPECT_EQ(leaderValue(client_, "proclaim"), "42 b");
  ASSERT_TRUE(r2->Proclaim(t2->Fence, 50));
  EXPECT_TRUE(eventually([&] { return leaderValue(client_, "proclaim") == "50 b"; }));
}

// Proclaims are written by the term's own thread: a burst costs a few puts of
// the leader key, the last revision asked for wins, and a lower one never
// replaces a higher one.
TEST_F(LeaderTest, ProclaimsAreCoalescedAndNeverGoBack) {
  auto r = replica("burst", "a");
  auto t = await(*r);
  ASSERT_TRUE(t);
  auto before = client_->Get(bg(), t->Key);
  ASSERT_TRUE(before && !before->Kvs.empty());
  const auto began = kelvra::base::Clock::now();
  for (int64_t rev = 1; rev <= 500; ++rev) ASSERT_TRUE(r->Proclaim(t->Fence, rev));
  ASSERT_TRUE(r->Proclaim(t->Fence, 7));  // lower: ignored
  EXPECT_TRUE(eventually([&] { return leaderValue(client_, "burst") == "500 a"; }));
  std::this_thread::sleep_for(3 * kProclaimSpacing);
  EXPECT_EQ(leaderValue(client_, "burst"), "500 a");
  const double seconds = std::chrono::duration<double>(kelvra::base::Clock::now() - began).count();
  auto after = client_->Get(bg(), t->Key);
  ASSERT_TRUE(after && !after->Kvs.empty());
  const int64_t puts = after->Kvs[0].Version - before->Kvs[0].Version;
  EXPECT_GE(puts, 1);
  // One write at once, then at most one per spacing: never one per Proclaim.
  const double spacing = std::chrono::duration<double>(kProclaimSpacing).count();
  EXPECT_LE(puts, 1 + static_cast<int64_t>(seconds / spacing));
  EXPECT_LT(puts, 500);
}

// etcd restarted after being away past the TTL keeps every lease it had for
// one more TTL. The replica's term ended meanwhile; it revokes its old lease
// as soon as etcd answers, so its new campaign does not wait behind its own key.
TEST_F(LeaderTest, AfterEtcdWasAwayPastTheTtlTheReplicaDoesNotWaitOutItsOldKey) {
  constexpr auto kTtl = 6s;
  auto r = replica("outage", "a", kTtl);
  auto t1 = await(*r);
  ASSERT_TRUE(t1);
  cluster_->KillMember(0);
  EXPECT_TRUE(t1->Ctx.WaitFor(kTtl + 5s)) << "the term ends once no renewal got through for a TTL";
  ASSERT_TRUE(cluster_->StartMember(0));
  const auto back = kelvra::base::Clock::now();
  auto t2 = await(*r, 3 * kTtl);
  ASSERT_TRUE(t2) << t2.error().text();
  const auto took = kelvra::base::Clock::now() - back;
  EXPECT_LT(took, kTtl / 2) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(LeaderTest, AFenceFailureOrAGoneKeyEndsTheTermAndTheReplicaCampaignsAgain) {
  auto r1 = replica("fence", "a");
  auto t1 = await(*r1);
  ASSERT_TRUE(t1);
  r1->FenceFailed(t1->Fence + 1);  // another term's: no effect
  EXPECT_FALSE(t1->Ctx.Done());
  r1->FenceFailed(t1->Fence);
  EXPECT_TRUE(t1->Ctx.Done());
  auto t2 = await(*r1);
  ASSERT_TRUE(t2) << t2.error().text();
  EXPECT_GT(t2->Fence, t1->Fence);

  ASSERT_TRUE(client_->Delete(bg(), t2->Key));
  EXPECT_TRUE(t2->Ctx.WaitFor(5s));
  auto t3 = await(*r1);
  ASSERT_TRUE(t3) << t3.error().text();
  EXPECT_GT(t3->Fence, t2->Fence);
}

// The metrics page shows whether this process leads: 1 from the moment a term
// is handed out, 0 once it ends.
TEST_F(LeaderTest, TheLeaderGaugeFollowsTheTerm) {
  auto gauge = [] {
    const std::string page = kelvra::metrics::Default().Expose();
    size_t at = page.find("\nkorvane_leader ");
    return at == std::string::npos ? std::string("<absent>") : page.substr(at + 16, page.find('\n', at + 1) - at - 16);
  };
  auto r = replica("gauge", "a");
  auto t = await(*r);
  ASSERT_TRUE(t);
  EXPECT_EQ(gauge(), "1");
  r->Stop();
  EXPECT_TRUE(t->Ctx.Done());
  EXPECT_EQ(gauge(), "0");
}


// The value says since when its term runs, by the leader's clock; a campaign
// waiting in line says nothing of the kind.
TEST_F(LeaderTest, ALeaderSaysSinceWhenItLeads) {
  const std::time_t before = std::time(nullptr);
  auto r1 = replica("since", "a");
  auto t1 = await(*r1);
  ASSERT_TRUE(t1);
  const std::time_t after = std::time(nullptr);
  auto r2 = replica("since", "b");
  const std::string value = rawLeaderValue(client_, "since");
  ASSERT_EQ(value.rfind("0 a ", 0), 0u) << value;
  std::tm tm{};
  const char* end = strptime(value.c_str() + 4, "%Y-%m-%dT%H:%M:%SZ", &tm);
  ASSERT_NE(end, nullptr) << value;
  EXPECT_EQ(*end, '\0') << value;
  const std::time_t since = timegm(&tm);
  EXPECT_GE(since, before) << value;
  EXPECT_LE(since, after) << value;

  ASSERT_TRUE(r1->Proclaim(t1->Fence, 9));  // progress keeps the time
  EXPECT_TRUE(eventually([&] { return rawLeaderValue(client_, "since") == "9 a" + value.substr(3); }))
      << rawLeaderValue(client_, "since");

  auto line = client_->GetPrefix(bg(), ElectionName("since") + "/");
  ASSERT_TRUE(line);
  ASSERT_EQ(line->Kvs.size(), 2u);
  for (const auto& kv : line->Kvs) {
    if (kv.Key != t1->Key) {
      EXPECT_EQ(kv.Value, "0 b") << "a follower's campaign carries no time";
    }
  }
}

}  // namespace
}  // namespace korvane::leader
