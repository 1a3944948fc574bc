/*
 * Checks the etcd fixture against real etcd processes: stopping, killing, freezing and restarting
 * members, and removal of the temp dir. Etcdctl serves as the outside view of whether member 0
 * answers and has kept its data.
 */
#include "tests/support/etcd_server.h"


#include <filesystem>

#include <gtest/gtest.h>

namespace kelvra::testsupport {
namespace {

TEST(EtcdClusterTest, StopsRestartsAndCleansUp) {
  // Declared outside the block so that the path outlives the cluster, whose destructor has run by
  // the last check.
  std::string dir;
  {
    auto etcd = EtcdCluster::Start();
    ASSERT_TRUE(etcd) << etcd.error().text();
    dir = (*etcd)->Dir();
    ASSERT_TRUE(std::filesystem::exists(dir + "/m0"));
    ASSERT_TRUE((*etcd)->Running(0));
    EXPECT_EQ((*etcd)->Endpoints().size(), 1u);

    (*etcd)->StopMember(0);
    EXPECT_FALSE((*etcd)->Running(0));
    auto restarted = (*etcd)->StartMember(0);
    ASSERT_TRUE(restarted) << restarted.error().text();
    EXPECT_TRUE((*etcd)->Running(0));
  }
  EXPECT_FALSE(std::filesystem::exists(dir)) << "temp dir left behind";
}

TEST(EtcdClusterTest, StartsAuthAndThreeMemberVariants) {
  // Start returns success only after authentication was enabled, so the result alone covers that
  // step.
  auto secured = EtcdCluster::Start({.auth = true, .authTokenTtl = 2});
  ASSERT_TRUE(secured) << secured.error().text();

  auto cluster = EtcdCluster::Start({.members = 3});
  ASSERT_TRUE(cluster) << cluster.error().text();
  ASSERT_EQ((*cluster)->Endpoints().size(), 3u);
  (*cluster)->StopMember(0);
  // The other two of three members keep a majority, so m0 finds a leader when it returns and can
  // report healthy.
  auto back = (*cluster)->StartMember(0);
  EXPECT_TRUE(back) << back.error().text();
}

TEST(EtcdClusterTest, KilledMemberComesBackAndFrozenMemberAnswersNothing) {
  auto etcd = EtcdCluster::Start();
  ASSERT_TRUE(etcd) << etcd.error().text();
  ASSERT_TRUE((*etcd)->Etcdctl({"put", "kept", "v"}));
  (*etcd)->KillMember(0);
  EXPECT_FALSE((*etcd)->Running(0));
  auto restarted = (*etcd)->StartMember(0);
  ASSERT_TRUE(restarted) << restarted.error().text();
  // The key was written before the kill: the member came back on its data.
  auto kept = (*etcd)->Etcdctl({"get", "kept", "--print-value-only"});
  ASSERT_TRUE(kept) << kept.error().text();
  // The newline is added by etcdctl, not stored in the value.
  EXPECT_EQ(*kept, "v\n");

  (*etcd)->FreezeMember(0);
  // The short limit makes etcdctl give up by itself; Etcdctl waits for it without a deadline.
  auto frozen = (*etcd)->Etcdctl({"--command-timeout=500ms", "endpoint", "health"});
  EXPECT_FALSE(frozen);
  (*etcd)->ThawMember(0);
  auto thawed = (*etcd)->Etcdctl({"endpoint", "health"});
  EXPECT_TRUE(thawed) << thawed.error().text();
}

}  // namespace
}  // namespace kelvra::testsupport
