// The client against connections and members that stop answering without
// going away: a connection a middlebox silenced, a member cut off from its
// cluster, a member that lets calls run out their deadlines, a member that goes
// while a call has waited long on it.
#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "etcd/core.h"
#include "etcd/tls.h"
#include "etcd/election.grpc.pb.h"
#include "etcd/election.h"
#include "etcd/etcd.h"
#include "tests/support/etcd_server.h"
#include "tests/support/etcd_suite.h"
#include "tests/support/tcp_relay.h"

namespace kelvra::etcd {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testsupport::ClientConfig;
using testsupport::EtcdCluster;
using testsupport::TcpRelay;

const Context& bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// Puts until one succeeds (each try within `each`) or `limit` has passed.
base::Result<PutResponse> putWithin(Client& c, const std::string& key, const std::string& value,
                              base::Duration each, base::Duration limit) {
  auto until = base::Clock::now() + limit;
  for (;;) {
    auto [ctx, cancel] = base::WithTimeout(bg(), each);
    auto r = c.Put(ctx, key, value);
    cancel();
    if (r || base::Clock::now() >= until) return r;
  }
}

// The next events of `w` with a value, within `limit`.
base::Result<WatchResponse> nextWithin(Watcher& w, base::Duration limit) {
  auto [ctx, cancel] = base::WithTimeout(bg(), limit);
  auto r = w.Next(ctx);
  cancel();
  return r;
}

// The only member behind a relay that goes silent, new connections passing:
// pings find the dead connection, a new one is made, and both requests and the
// watch go on through it.
TEST(SilenceTest, SilencedConnectionIsReplacedAndTheWatchResumes) {
  auto etcd = EtcdCluster::Start();
  ASSERT_TRUE(etcd) << etcd.error().text();
  auto relay = TcpRelay::Start((*etcd)->Endpoint());
  ASSERT_TRUE(relay) << relay.error().text();
  auto client = NewConn(ClientConfig({(*relay)->Endpoint()}));
  ASSERT_TRUE(client) << client.error().text();
  auto direct = NewConn(ClientConfig((*etcd)->Endpoints()));
  ASSERT_TRUE(direct) << direct.error().text();

  auto before = (*client)->Put(bg(), "/s/before", "1");
  ASSERT_TRUE(before) << before.error().text();
  auto w = (*client)->Watch(bg(), "/s/", {.Prefix = true, .StartRevision = before->Header.Revision});
  ASSERT_TRUE(w);
  auto first = nextWithin(**w, 10s);
  ASSERT_TRUE(first) << first.error().text();
  int accepted = (*relay)->Accepted();

  (*relay)->Silence();
  auto after = (*direct)->Put(bg(), "/s/after", "2");
  ASSERT_TRUE(after);
  auto put = putWithin(**client, "/s/mine", "3", 3s, 30s);
  ASSERT_TRUE(put) << "no request got through within 30 s: " << put.error().text();
  EXPECT_GT((*relay)->Accepted(), accepted) << "the silent connection was not replaced";

  std::vector<std::string> seen;
  while (seen.size() < 2) {
    auto r = nextWithin(**w, 30s);
    ASSERT_TRUE(r) << "the watch did not resume: " << r.error().text();
    for (const auto& e : r->Events) seen.push_back(e.Kv.Key);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/s/after", "/s/mine"}));
}

// The member id behind `endpoint`, asked directly.
uint64_t memberOf(const std::string& endpoint) {
  auto c = NewConn(ClientConfig({endpoint}));
  if (!c) return 0;
  auto r = (*c)->Get(bg(), "/any");
  return r ? r->Header.MemberId : 0;
}

// Three members, the first reached through a relay that goes silent for new
// connections too: a call that runs out its deadline there sends the next one
// to another member at once, long before pings could have found the silence.
TEST(SilenceTest, CallThatRanOutItsDeadlineMovesTheNextToAnotherMember) {
  auto cluster = EtcdCluster::Start({.members = 3});
  ASSERT_TRUE(cluster) << cluster.error().text();
  auto relay = TcpRelay::Start((*cluster)->Endpoint(0));
  ASSERT_TRUE(relay) << relay.error().text();
  auto client = NewConn(
      ClientConfig({(*relay)->Endpoint(), (*cluster)->Endpoint(1), (*cluster)->Endpoint(2)}));
  ASSERT_TRUE(client) << client.error().text();
  uint64_t silent = memberOf((*cluster)->Endpoint(0));
  auto before = (*client)->Put(bg(), "/d/k", "1");
  ASSERT_TRUE(before) << before.error().text();
  ASSERT_EQ(before->Header.MemberId, silent);

  (*relay)->Silence(/*newToo=*/true);
  auto [ctx, cancel] = base::WithTimeout(bg(), 1s);
  auto timedOut = (*client)->Put(ctx, "/d/k", "2");
  cancel();
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().text(), "context deadline exceeded");

  auto [next, cancelNext] = base::WithTimeout(bg(), 2s);
  auto moved = (*client)->Put(next, "/d/k", "3");
  cancelNext();
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_NE(moved->Header.MemberId, silent);
}

// A call that waited in line longer than the retry window for UNAVAILABLE
// still fails over when its member goes: the window opens when the attempt
// fails, not when the call started.
TEST(FailoverTest, CampaignThatWaitedLongFailsOverWhenItsMemberGoes) {
  auto cluster = EtcdCluster::Start({.members = 3});
  ASSERT_TRUE(cluster) << cluster.error().text();
  auto eps = (*cluster)->Endpoints();
  auto leader = NewConn(ClientConfig({eps[1], eps[2]}));
  ASSERT_TRUE(leader) << leader.error().text();
  auto waiter = NewConn(ClientConfig({eps[0], eps[1], eps[2]}));
  ASSERT_TRUE(waiter) << waiter.error().text();
  Election le(*leader), we(*waiter);
  auto leaderLease = (*leader)->Grant(bg(), 30);
  auto waiterLease = (*waiter)->Grant(bg(), 30);
  ASSERT_TRUE(leaderLease && waiterLease);
  ASSERT_EQ(waiterLease->Header.MemberId, memberOf(eps[0]));
  auto held = le.Campaign(bg(), "/e/line", leaderLease->ID, "first");
  ASSERT_TRUE(held) << held.error().text();

  auto [ctx, cancel] = base::WithTimeout(bg(), 60s);
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] {
    return we.Campaign(ctx, "/e/line", waiterLease->ID, "second");
  });
  ASSERT_EQ(waiting.wait_for(4s), std::future_status::timeout);
  (*cluster)->StopMember(0);
  // The waiting campaign is now on another member; it wins once the first resigns.
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::timeout) << waiting.get().error().text();
  ASSERT_TRUE(le.Resign(bg(), *held));
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto won = waiting.get();
  if (!won) {
    // Stopping a member that led the raft group may leave the moved attempt
    // to time out in etcd while the group elects another (etcd says so with or
    // without naming the leader's failure); as etcd's own client does for a
    // write, the call reports it, and Leadership campaigns again.
    ASSERT_THAT(won.error().text(), ::testing::AnyOf("etcdserver: request timed out",
                                                     "etcdserver: request timed out, possibly due to previous leader failure"));
    won = we.Campaign(ctx, "/e/line", waiterLease->ID, "second");
  }
  ASSERT_TRUE(won) << won.error().text();
  // The member that went may have removed the first attempt's key as it
  // stopped (etcd resigns a campaign whose call ends), after the retry took it
  // up: the campaign is then reported won with its key gone. Campaigning again
  // on the lease, as Leadership does, leads at once.
  auto now = we.Leader(bg(), "/e/line");
  if (!now) {
    auto again = we.Campaign(ctx, "/e/line", waiterLease->ID, "second");
    ASSERT_TRUE(again) << again.error().text();
    now = we.Leader(bg(), "/e/line");
  }
  cancel();
  ASSERT_TRUE(now) << now.error().text();
  EXPECT_EQ(now->Kv.Value, "second");
}

// Streams opened on a member that then loses its leader: asked to end in
// that case, they end and open on the next member instead of staying where
// nothing is delivered. The next member belongs to a second, healthy cluster,
// so what they deliver shows where they are.
TEST(RequireLeaderTest, WatchAndObserveLeaveAMemberThatLostItsLeader) {
  auto cutOff = EtcdCluster::Start({.members = 3});
  ASSERT_TRUE(cutOff) << cutOff.error().text();
  auto healthy = EtcdCluster::Start();
  ASSERT_TRUE(healthy) << healthy.error().text();
  auto client = NewConn(ClientConfig({(*cutOff)->Endpoint(0), (*healthy)->Endpoint()}));
  ASSERT_TRUE(client) << client.error().text();
  auto writer = NewConn(ClientConfig((*healthy)->Endpoints()));
  ASSERT_TRUE(writer) << writer.error().text();

  // Both open on the first member while it has a leader.
  auto w = (*client)->Watch(bg(), "/l/", {.Prefix = true});
  ASSERT_TRUE(w);
  auto observer = Election(*client).Observe(bg(), "/l/election");
  ASSERT_TRUE(observer);
  auto cutLease = (*client)->Grant(bg(), 60);
  ASSERT_TRUE(cutLease);
  ASSERT_TRUE(Election(*client).Campaign(bg(), "/l/election", cutLease->ID, "cut off"));
  auto [ctx, cancel] = base::WithTimeout(bg(), 40s);
  auto first = (*observer)->Next(ctx);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Kv.Value, "cut off");
  base::Result<WatchResponse> opened = base::Fail("nothing seen");
  for (int i = 0; i < 20 && !opened; ++i) {
    ASSERT_TRUE((*client)->Put(bg(), "/l/probe", "x"));
    opened = nextWithin(**w, 500ms);
  }
  ASSERT_TRUE(opened) << opened.error().text();

  (*cutOff)->StopMember(1);
  (*cutOff)->StopMember(2);
  auto lease = (*writer)->Grant(bg(), 60);
  ASSERT_TRUE(lease);
  ASSERT_TRUE(Election(*writer).Campaign(bg(), "/l/election", lease->ID, "healthy"));
  auto observed = (*observer)->Next(ctx);
  cancel();
  ASSERT_TRUE(observed) << "Observe stayed on the member without a leader: " << observed.error().text();
  EXPECT_EQ(observed->Kv.Value, "healthy");
  // The watch goes on from the revision the first cluster had reached: puts
  // until the second passes it. Responses of the first cluster still in the
  // inbox are passed over.
  auto healthyId = (*writer)->Get(bg(), "/l/k")->Header.ClusterId;
  bool seen = false;
  for (int i = 0; i < 40 && !seen; ++i) {
    ASSERT_TRUE((*writer)->Put(bg(), "/l/k", std::to_string(i)));
    for (auto r = nextWithin(**w, 500ms); r && !seen; r = nextWithin(**w, 100ms)) {
      seen = r->Header.ClusterId == healthyId;
    }
  }
  EXPECT_TRUE(seen) << "the watch stayed on the member without a leader";
}

// The member of an asynchronous call leaves the pool while the call runs, and
// the call was started from another call's callback on that member's poller:
// the call must keep its member until it ends, and the member's last reference
// must not be let go on its own poller, which its destructor joins.
TEST(AsyncLifetimeTest, MemberLeavingThePoolDuringACallStartedOnItsPoller) {
  auto etcd = EtcdCluster::Start();
  ASSERT_TRUE(etcd) << etcd.error().text();
  std::string port = (*etcd)->Endpoint().substr((*etcd)->Endpoint().rfind(':'));
  auto core = std::make_shared<internal::Core>(ClientConfig({}), std::vector<std::string>{"127.0.0.1" + port},
                                               internal::Transport::New(ClientConfig({})).value());
  ASSERT_TRUE(core->pool().Dial(bg()));

  auto put = [](const std::string& key, std::function<void()> before) {
    auto req = std::make_shared<etcdserverpb::PutRequest>();
    req->set_key(key);
    auto resp = std::make_shared<etcdserverpb::PutResponse>();
    return [req, resp, before](internal::Endpoint& ep, grpc::ClientContext& cc, grpc::Status* status,
                               internal::Tag* tag) {
      if (before) before();
      ep.kv->AsyncPut(&cc, *req, ep.Queue())->Finish(resp.get(), status, tag);
    };
  };
  std::promise<base::Status> second;
  core->UnaryAsync(bg(), put("/a/first", nullptr), [&](base::Status first) {
    if (!first) return second.set_value(first);
    // On the first member's poller: its successor replaces it while the call starts.
    core->UnaryAsync(bg(), put("/a/second", [&] { core->pool().SetTargets({"localhost" + port}); }),
                     [&](base::Status st) { second.set_value(std::move(st)); });
  });
  auto outcome = second.get_future();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  auto st = outcome.get();
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(core->pool().Targets(), std::vector<std::string>{"localhost" + port});
  core->DrainAsync();
}

// A call that waits long (a campaign in line) on a member that leaves the
// pool: replacing the members does not wait for it, and the call still ends
// on the member it started on.
TEST(AsyncLifetimeTest, ReplacingTheMembersDoesNotWaitForALongCallOnOneThatLeaves) {
  auto etcd = EtcdCluster::Start();
  ASSERT_TRUE(etcd) << etcd.error().text();
  auto client = NewConn(ClientConfig((*etcd)->Endpoints()));
  ASSERT_TRUE(client) << client.error().text();
  auto held = (*client)->Grant(bg(), 60);
  auto waiting = (*client)->Grant(bg(), 60);
  ASSERT_TRUE(held && waiting);
  ASSERT_TRUE(Election(*client).Campaign(bg(), "/a/line", held->ID, "first"));
  std::string port = (*etcd)->Endpoint().substr((*etcd)->Endpoint().rfind(':'));
  auto core = std::make_shared<internal::Core>(ClientConfig({}), std::vector<std::string>{"127.0.0.1" + port},
                                               internal::Transport::New(ClientConfig({})).value());
  ASSERT_TRUE(core->pool().Dial(bg()));

  auto req = std::make_shared<v3electionpb::CampaignRequest>();
  req->set_name("/a/line");
  req->set_lease(waiting->ID);
  auto resp = std::make_shared<v3electionpb::CampaignResponse>();
  auto [ctx, cancel] = base::WithCancel(bg());
  std::promise<base::Status> ended;
  core->UnaryAsync(
      ctx,
      [req, resp](internal::Endpoint& ep, grpc::ClientContext& cc, grpc::Status* status, internal::Tag* tag) {
        v3electionpb::Election::NewStub(ep.channel)->AsyncCampaign(&cc, *req, ep.Queue())->Finish(resp.get(), status,
                                                                                                   tag);
      },
      [&](base::Status st) { ended.set_value(std::move(st)); });
  // In line once its key is there.
  for (int i = 0; i < 100 && (*client)->GetPrefix(bg(), "/a/line/")->Kvs.size() < 2; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ((*client)->GetPrefix(bg(), "/a/line/")->Kvs.size(), 2u);

  auto replaced = std::async(std::launch::async, [&] { core->pool().SetTargets({"localhost" + port}); });
  EXPECT_EQ(replaced.wait_for(10s), std::future_status::ready) << "replacing the members waited for the call";
  auto outcome = ended.get_future();
  EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
  cancel();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome.get().error().text(), "context canceled");
  replaced.get();
  core->DrainAsync();
}

}  // namespace
}  // namespace kelvra::etcd
