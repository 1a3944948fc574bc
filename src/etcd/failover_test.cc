// The client against members that go away, come back, refuse the user or were
// never there.
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "etcd/etcd.h"
#include "tests/support/etcd_server.h"
#include "tests/support/etcd_suite.h"
#include "tests/support/put_async.h"

namespace kelvra::etcd {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::ClientConfig;
using testsupport::EtcdCluster;

const Context& bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// A loopback port with nothing listening on it.
std::string deadEndpoint() {
  auto etcd = EtcdCluster::Start();
  return etcd ? (*etcd)->Endpoint() : "127.0.0.1:1";
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Collects events from `w` until `n` arrived or 10 s passed.
std::vector<Event> nextEvents(Watcher& w, size_t n) {
  std::vector<Event> out;
  auto [ctx, cancel] = base::WithTimeout(bg(), 10s);
  while (out.size() < n) {
    auto r = w.Next(ctx);
    if (!r) {
      ADD_FAILURE() << r.error().text();
      break;
    }
    out.insert(out.end(), r->Events.begin(), r->Events.end());
  }
  cancel();
  return out;
}

TEST(DialTest, BadEndpointListsFailAtOnce) {
  struct Case {
    std::vector<std::string> endpoints;
    std::string error;
  };
  const Case cases[] = {
      {{}, "创建etcd客户端错误:etcdclient: no available endpoints"},
      {{"nohost:xx"}, "创建etcd客户端错误:etcdclient: invalid endpoint \"nohost:xx\""},
      {{"http://"}, "创建etcd客户端错误:etcdclient: invalid endpoint \"http://\""},
      {{""}, "创建etcd客户端错误:etcdclient: invalid endpoint \"\""},
      {{"127.0.0.1:2379", "ftp://127.0.0.1:2379"},
       "创建etcd客户端错误:etcdclient: invalid endpoint \"ftp://127.0.0.1:2379\""},
      // "https://" turns TLS on for every member: a plain one beside it is no fallback.
      {{"https://127.0.0.1:2379", "http://127.0.0.1:2380"},
       "创建etcd客户端错误:etcd TLS: endpoint \"http://127.0.0.1:2380\" is plain http while TLS to etcd is on"},
      {{"127.0.0.1:99999"}, "创建etcd客户端错误:etcdclient: invalid endpoint \"127.0.0.1:99999\""},
  };
  for (const auto& c : cases) {
    auto start = base::Clock::now();
    auto client = NewConn(ClientConfig(c.endpoints, 0));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text(), c.error);
    EXPECT_LT(base::Clock::now() - start, 100ms);
  }
}

TEST(DialTest, UnreachableClusterFailsAfterTheDialTimeoutOrTheCallersCancel) {
  std::string dead = deadEndpoint();
  auto start = base::Clock::now();
  auto client = NewConn(ClientConfig({dead, "nohost.invalid:2379"}, 2));
  auto took = base::Clock::now() - start;
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "创建etcd客户端错误:context deadline exceeded");
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);

  // No dial limit: the caller's context still ends the wait.
  auto [ctx, cancel] = base::WithCancel(bg());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto unlimited = NewConn(ClientConfig({dead}, 0), ctx);
  canceller.join();
  ASSERT_FALSE(unlimited);
  EXPECT_EQ(unlimited.error().text(), "创建etcd客户端错误:context canceled");
}

TEST(DialTest, DeadFirstEndpointIsSkipped) {
  std::string dead = deadEndpoint();
  auto etcd = EtcdCluster::Start();
  ASSERT_TRUE(etcd) << etcd.error().text();
  auto client = NewConn(ClientConfig({dead, "http://" + (*etcd)->Endpoint() + "/"}, 5));
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ((*client)->Endpoints(), (std::vector<std::string>{dead, (*etcd)->Endpoint()}));
  ASSERT_TRUE((*client)->Put(bg(), "/k", "v"));
  EXPECT_EQ((*client)->Get(bg(), "/k")->Kvs.at(0).Value, "v");
}

TEST(RestartTest, WatchResumesAndExpiredKeepAliveEnds) {
  auto etcd = EtcdCluster::Start();
  ASSERT_TRUE(etcd) << etcd.error().text();
  auto client = NewConn(ClientConfig((*etcd)->Endpoints()));
  ASSERT_TRUE(client) << client.error().text();
  // From the next revision on: a watch is created asynchronously.
  int64_t from = (*client)->Get(bg(), "/r/")->Header.Revision + 1;
  auto w = (*client)->Watch(bg(), "/r/", {.Prefix = true, .StartRevision = from});
  ASSERT_TRUE(w);
  ASSERT_TRUE((*client)->Put(bg(), "/r/before", "1"));
  ASSERT_EQ(nextEvents(**w, 1).size(), 1u);
  auto lease = (*client)->Grant(bg(), 2);
  ASSERT_TRUE(lease);
  auto ka = (*client)->KeepAlive(bg(), lease->ID);
  ASSERT_TRUE(ka);
  ASSERT_TRUE((*ka)->Next(bg()));

  (*etcd)->StopMember(0);
  double cpuBefore = cpuSeconds();
  // Down for longer than the lease's TTL: the keep-alive gives up.
  auto [kaCtx, kaCancel] = base::WithTimeout(bg(), 5s);
  auto k = (*ka)->Next(kaCtx);
  while (k) k = (*ka)->Next(kaCtx);
  kaCancel();
  EXPECT_EQ(k.error().text(), "etcdclient: lease keep-alive timed out");
  auto [getCtx, getCancel] = base::WithTimeout(bg(), 300ms);
  EXPECT_FALSE((*client)->Get(getCtx, "/r/before"));
  getCancel();
  EXPECT_LT(cpuSeconds() - cpuBefore, 0.5) << "the client spins while etcd is down";

  ASSERT_TRUE((*etcd)->StartMember(0));
  ASSERT_TRUE((*client)->Put(bg(), "/r/after", "2"));
  auto events = nextEvents(**w, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kv.Key, "/r/after");
}

// The member with `id` among the cluster's, by its client URL.
size_t memberIndex(Client& client, EtcdCluster& cluster, uint64_t id) {
  auto members = client.MemberList(bg());
  for (const auto& m : members.value()) {
    if (m.ID != id) continue;
    auto eps = cluster.Endpoints();
    for (size_t i = 0; i < eps.size(); ++i) {
      if (m.ClientURLs.at(0) == "http://" + eps[i]) return i;
    }
  }
  return 0;
}

TEST(ClusterTest, WorkGoesOnWhenTheMemberInUseStops) {
  auto cluster = EtcdCluster::Start({.members = 3});
  ASSERT_TRUE(cluster) << cluster.error().text();
  auto client = NewConn(ClientConfig((*cluster)->Endpoints()));
  ASSERT_TRUE(client) << client.error().text();
  auto before = (*client)->Put(bg(), "/c/k", "1");
  ASSERT_TRUE(before);
  size_t inUse = memberIndex(**client, **cluster, before->Header.MemberId);

  // A second client knows only that member and learns the others from it.
  auto config = ClientConfig({(*cluster)->Endpoint(inUse)});
  config.AutoSyncInterval = 100ms;
  auto synced = NewConn(config);
  ASSERT_TRUE(synced) << synced.error().text();
  for (int i = 0; i < 50 && (*synced)->Endpoints().size() < 3; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ((*synced)->Endpoints().size(), 3u);

  auto w = (*client)->Watch(bg(), "/c/", {.Prefix = true, .StartRevision = before->Header.Revision + 1});
  ASSERT_TRUE(w);
  auto lease = (*client)->Grant(bg(), 2);
  ASSERT_TRUE(lease);
  ASSERT_TRUE((*client)->Put(bg(), "/c/leased", "x", lease->ID));
  auto ka = (*client)->KeepAlive(bg(), lease->ID);
  ASSERT_TRUE(ka);

  // Without streams of its own to notice the stop, this one's next request is the
  // first to meet the stopped member.
  auto quiet = NewConn(ClientConfig({(*cluster)->Endpoint(inUse), (*cluster)->Endpoint((inUse + 1) % 3),
                                     (*cluster)->Endpoint((inUse + 2) % 3)}));
  ASSERT_TRUE(quiet) << quiet.error().text();

  (*cluster)->StopMember(inUse);
  // An asynchronous put meets the stopped member, then goes on to another.
  auto moved = testsupport::StartPut(**quiet, bg(), "/c/async", "1").get();
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_NE(moved->Header.MemberId, before->Header.MemberId);
  for (Client* c : {client->get(), synced->get()}) {
    auto put = c->Put(bg(), "/c/k", "2");
    ASSERT_TRUE(put) << put.error().text();
    EXPECT_NE(put->Header.MemberId, before->Header.MemberId);
    auto got = c->Get(bg(), "/c/k");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Kvs.at(0).Value, "2");
  }
  // The watch saw the writes made after the stop, through another member.
  auto events = nextEvents(**w, 3);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back().Kv.Value, "2");
  // Renewals went on for more than the TTL: the leased key is still there.
  auto [ctx, cancel] = base::WithTimeout(bg(), 3s);
  int renewals = 0;
  for (auto r = (*ka)->Next(ctx); r; r = (*ka)->Next(ctx)) ++renewals;
  cancel();
  EXPECT_GE(renewals, 3);
  EXPECT_EQ((*client)->Get(bg(), "/c/leased")->Kvs.size(), 1u);

  // Without a quorum a write waits in etcd: cancelling its context ends it at once.
  (*cluster)->StopMember((inUse + 1) % 3);
  auto [putCtx, cancelPut] = base::WithCancel(bg());
  std::thread canceller([cancel = cancelPut] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto start = base::Clock::now();
  auto stuck = (*client)->Put(putCtx, "/c/k", "3");
  canceller.join();
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().text(), "context canceled");
  EXPECT_LT(base::Clock::now() - start, 1500ms);

  // Asynchronous puts waiting in etcd: one ends with its context, the other with
  // the client, whose Close returns only once its callback has run.
  auto [asyncCtx, cancelAsync] = base::WithCancel(bg());
  auto cancelled = testsupport::StartPut(**client, asyncCtx, "/c/k", "4");
  std::promise<std::string> closedOn;
  (*client)->PutAsync(bg(), "/c/k", "5", 0, [&](auto r) {
    std::this_thread::sleep_for(200ms);  // a slow callback: Close still waits for it
    closedOn.set_value(r ? "no error" : r.error().text());
  });
  EXPECT_EQ(cancelled.wait_for(300ms), std::future_status::timeout);
  cancelAsync();
  EXPECT_EQ(cancelled.get().error().text(), "context canceled");
  auto closedFuture = closedOn.get_future();
  EXPECT_EQ(closedFuture.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE((*client)->Close());
  ASSERT_EQ(closedFuture.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(closedFuture.get(), "etcdclient: client is closed");
}

TEST(AuthTest, WrongPasswordFailsAndExpiredTokensAreRenewed) {
  auto etcd = EtcdCluster::Start({.auth = true, .authTokenTtl = 1});
  ASSERT_TRUE(etcd) << etcd.error().text();

  auto config = ClientConfig((*etcd)->Endpoints());
  config.Username = "root";
  config.Password = "wrong";
  auto refused = NewConn(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "创建etcd客户端错误:etcdserver: authentication failed, invalid user ID or password");

  // A user without a password connects without authentication; etcd then refuses requests.
  config.Password.clear();
  auto anonymous = NewConn(config);
  ASSERT_TRUE(anonymous) << anonymous.error().text();
  auto denied = (*anonymous)->Put(bg(), "/a/k", "v");
  ASSERT_FALSE(denied);
  EXPECT_THAT(denied.error().text(), StartsWith("etcdserver: "));

  config.Password = "root-secret";
  auto client = NewConn(config);
  ASSERT_TRUE(client) << client.error().text();
  int64_t from = (*client)->Get(bg(), "/a/")->Header.Revision + 1;
  auto first = (*client)->Watch(bg(), "/a/", {.Prefix = true, .StartRevision = from});
  ASSERT_TRUE(first);
  ASSERT_TRUE((*client)->Put(bg(), "/a/k", "1"));

  std::this_thread::sleep_for(2500ms);  // the token expires while unused
  auto asyncPut = testsupport::StartPut(**client, bg(), "/b/async", "1").get();
  ASSERT_TRUE(asyncPut) << asyncPut.error().text();
  std::this_thread::sleep_for(2500ms);
  auto put = (*client)->Put(bg(), "/a/k", "2");
  ASSERT_TRUE(put) << put.error().text();
  std::this_thread::sleep_for(2500ms);
  // A watch created on the stream opened with the old token.
  auto second = (*client)->Watch(bg(), "/a/k", {.Prefix = false, .StartRevision = put->Header.Revision + 1});
  ASSERT_TRUE(second);
  ASSERT_TRUE((*client)->Put(bg(), "/a/k", "3"));
  auto seen = nextEvents(**second, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Kv.Value, "3");
  auto all = nextEvents(**first, 3);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].Kv.Value, "3");
}

// A user and password, as the platform's shared configuration gives them,
// against a cluster that has authentication disabled: no token, and work goes on.
TEST(AuthTest, CredentialsWithoutAuthenticationInTheClusterAreNotNeeded) {
  auto etcd = EtcdCluster::Start();
  ASSERT_TRUE(etcd) << etcd.error().text();
  auto config = ClientConfig((*etcd)->Endpoints());
  config.Username = "root";
  config.Password = "root-secret";
  auto client = NewConn(config);
  ASSERT_TRUE(client) << client.error().text();
  int64_t from = (*client)->Get(bg(), "/noauth/")->Header.Revision + 1;
  auto w = (*client)->Watch(bg(), "/noauth/", {.Prefix = true, .StartRevision = from});
  ASSERT_TRUE(w);
  auto lease = (*client)->Grant(bg(), 10);
  ASSERT_TRUE(lease) << lease.error().text();
  ASSERT_TRUE((*client)->Put(bg(), "/noauth/k", "v", lease->ID));
  auto ka = (*client)->KeepAlive(bg(), lease->ID);
  ASSERT_TRUE(ka);
  auto [ctx, cancel] = base::WithTimeout(bg(), 10s);
  auto renewal = (*ka)->Next(ctx);
  cancel();
  ASSERT_TRUE(renewal) << renewal.error().text();
  auto seen = nextEvents(**w, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Kv.Value, "v");
}

}  // namespace
}  // namespace kelvra::etcd
