/*
 * Grants one lease on a started etcd cluster, then reads its time to live twice, before and after
 * revoking it.
 */
#include <gtest/gtest.h>

#include "etcd/etcd.h"
#include "tests/support/etcd_server.h"
#include "tests/support/etcd_suite.h"

namespace kelvra::etcd {
namespace {

TEST(LeaseTimeToLiveTest, LiveLeaseShowsWhatIsLeftAndAGoneOneMinusOne) {
  auto etcd = testsupport::EtcdCluster::Start();
  ASSERT_TRUE(etcd) << etcd.error().text();
  auto client = NewConn(testsupport::ClientConfig((*etcd)->Endpoints()));
  ASSERT_TRUE(client) << client.error().text();
  const auto ctx = base::Context::Background();

  auto lease = (*client)->Grant(ctx, 30);
  ASSERT_TRUE(lease) << lease.error().text();
  auto live = (*client)->TimeToLive(ctx, lease->ID);
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_EQ(live->ID, lease->ID);
  EXPECT_EQ(live->GrantedTTL, 30);
  // The countdown starts at the grant, so the test can only bound what is left: above 0 and at
  // most the 30 granted.
  EXPECT_GT(live->TTL, 0);
  EXPECT_LE(live->TTL, 30);

  ASSERT_TRUE((*client)->Revoke(ctx, lease->ID));
  auto gone = (*client)->TimeToLive(ctx, lease->ID);
  // The call itself succeeds for a revoked lease; only the TTL tells.
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_EQ(gone->TTL, -1);
  EXPECT_TRUE((*client)->Close());
}

}  // namespace
}  // namespace kelvra::etcd
