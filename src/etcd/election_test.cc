// etcd's Election service through our client, against a real etcd.
#include "etcd/election.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/etcd_server.h"
#include "tests/support/etcd_suite.h"

namespace kelvra::etcd {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testsupport::EtcdCluster;

const Context& bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// Each test gets its own cluster and two connected clients, so the shared election name starts
// without a leader.
class ElectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto etcd = EtcdCluster::Start();
    ASSERT_TRUE(etcd) << etcd.error().text();
    etcd_ = std::move(*etcd);
    for (auto* c : {&a_, &b_}) {
      *c = testsupport::Connect(etcd_->Endpoints());
      ASSERT_TRUE(*c);
    }
  }
  int64_t lease(Client& c) {
    // Nothing renews these 30-second leases, so a test has to be done with its keys before then. A
    // failed grant yields 0 after recording the failure, as ASSERT macros cannot be used in a
    // function that returns a value.
    auto l = c.Grant(bg(), 30);
    EXPECT_TRUE(l) << l.error().text();
    return l ? l->ID : 0;
  }
  // The next observed leader record, within 10 s.
  static KeyValue next(Observer& o) {
    auto [ctx, cancel] = base::WithTimeout(bg(), 10s);
    auto r = o.Next(ctx);
    cancel();
    EXPECT_TRUE(r) << r.error().text();
    // An empty record lets the caller's comparison fail instead of dereferencing an error.
    return r ? r->Kv : KeyValue{};
  }

  // Declared before the clients, so it is destroyed after them.
  std::unique_ptr<EtcdCluster> etcd_;
  std::shared_ptr<Client> a_, b_;
  const std::string name_ = "/election/test";
};

TEST_F(ElectionTest, OneLeaderAtATimeResignHandsOverAndObserversFollow) {
  Election ea(a_), eb(b_);
  auto none = ea.Leader(bg(), name_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "election: no leader");
  // Opened while nobody leads, so the first record it delivers has to come from the campaign
  // below.
  auto observer = eb.Observe(bg(), name_);
  ASSERT_TRUE(observer);

  int64_t la = lease(*a_), lb = lease(*b_);
  auto ka = ea.Campaign(bg(), name_, la, "a");
  ASSERT_TRUE(ka) << ka.error().text();
  // The lease is written in lowercase hex without padding: lease 31 gives "/election/test/1f".
  EXPECT_EQ(ka->Key, fmt::format("{}/{:x}", name_, la));
  EXPECT_EQ(ka->Lease, la);
  EXPECT_EQ(next(**observer).Value, "a");

  // While a leads, b's campaign does not return; when it gives up, its key goes.
  auto [shortCtx, cancel] = base::WithTimeout(bg(), 500ms);
  auto early = eb.Campaign(shortCtx, name_, lb, "b");
  cancel();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "context deadline exceeded");
  auto until = base::Clock::now() + 5s;
  // The key's removal may complete a little after the campaign has returned, so this polls for up
  // to 5 s until only the leader's key is left.
  while (a_->GetPrefix(bg(), name_ + "/")->Kvs.size() != 1 && base::Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(a_->GetPrefix(bg(), name_ + "/")->Kvs.size(), 1u);

  // Runs on its own thread because the call blocks until the first leader resigns.
  auto waiting = std::async(std::launch::async, [&] { return eb.Campaign(bg(), name_, lb, "b"); });
  ASSERT_TRUE(ea.Proclaim(bg(), *ka, "a2"));
  EXPECT_EQ(next(**observer).Value, "a2");
  auto leader = eb.Leader(bg(), name_);
  ASSERT_TRUE(leader);
  EXPECT_EQ(leader->Kv.Key, ka->Key);
  EXPECT_EQ(leader->Kv.CreateRevision, ka->Rev);
  // A zero wait only asks whether the campaign has returned; a new announcement must not hand over
  // the lead.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);

  ASSERT_TRUE(ea.Resign(bg(), *ka));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto kb = waiting.get();
  ASSERT_TRUE(kb) << kb.error().text();
  // The second key was created while the first one still existed, hence the higher creation
  // revision.
  EXPECT_GT(kb->Rev, ka->Rev);
  EXPECT_EQ(next(**observer).Key, kb->Key);

  // The resigned key is gone, so the old LeaderKey must no longer be able to announce.
  auto stale = ea.Proclaim(bg(), *ka, "a3");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "election: not leader");
}

TEST_F(ElectionTest, ALeaderWhoseLeaseIsGoneMakesWayForTheNext) {
  Election ea(a_), eb(b_);
  int64_t la = lease(*a_), lb = lease(*b_);
  auto ka = ea.Campaign(bg(), name_, la, "a");
  ASSERT_TRUE(ka);
  auto waiting = std::async(std::launch::async, [&] { return eb.Campaign(bg(), name_, lb, "b"); });
  // Revoking deletes the lease's keys at once, which spares the test the 30 s until expiry.
  ASSERT_TRUE(a_->Revoke(bg(), la));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto kb = waiting.get();
  ASSERT_TRUE(kb) << kb.error().text();
  EXPECT_EQ(eb.Leader(bg(), name_)->Kv.Value, "b");

  // The old leader's fence no longer holds.
  auto fenced = a_->Txn(bg(), {{Compare::CreateRevision(ka->Key, Compare::Op::Equal, ka->Rev)},
                               {TxnOp::Put("/election/data", "from a")}, {}});
  // The transaction itself succeeds even though its compare fails: the deleted key counts as
  // creation revision 0, which cannot equal the positive ka->Rev. The empty Failure list runs, so
  // the put leaves no trace.
  ASSERT_TRUE(fenced);
  EXPECT_FALSE(fenced->Succeeded);
  EXPECT_TRUE(a_->Get(bg(), "/election/data")->Kvs.empty());
}

TEST_F(ElectionTest, ObserverEndsWithItsContextAndWithTheClient) {
  Election eb(b_);
  auto [ctx, cancel] = base::WithCancel(bg());
  auto mine = eb.Observe(ctx, name_);
  auto other = eb.Observe(bg(), name_);
  ASSERT_TRUE(mine);
  ASSERT_TRUE(other);
  // Next waits on the background context, so only the end of the context given to Observe can
  // release it.
  auto ended = std::async(std::launch::async, [&] { return (*mine)->Next(bg()); });
  cancel();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended.get().error().text(), "context canceled");

  ASSERT_TRUE(b_->Close());
  // This observer's own context never ends, so the error can only come from closing the client.
  EXPECT_EQ((*other)->Next(bg()).error().text(), "etcdclient: client is closed");
  // Refused by Observe itself, before any stream exists.
  EXPECT_EQ(eb.Observe(bg(), name_).error().text(), "etcdclient: client is closed");
}

}  // namespace
}  // namespace kelvra::etcd
