/*
 * Runs real clients against platform servers registered in etcd and checks where calls land and
 * how they fail. The tests change registry entries or settings, build a client, send project
 * queries and compare the per-server call counts. Discovery works on a thread of its own, so
 * effects of registry changes are polled for with Eventually, or given a short sleep when the
 * point is that nothing changes. Counts add up over a whole test, so later expectations include
 * earlier calls.
 */
#include "api/grpc_conn.h"

#include <gtest/gtest.h>

#include <thread>

#include <grpcpp/support/status_code_enum.h>

#include "api/metadata.h"
#include "entity/response_error.h"
#include "tests/support/api_testing_env.h"
#include "tests/support/log_file.h"

namespace kelvra::api {
namespace {

using testing::Eventually;
using testing::PlatformTest;

constexpr char kQueryAvailable[] = "/spm.ProjectService/QueryAvailable";

class ConnTest : public PlatformTest {
 protected:
  // Sends `n` project queries through `client`; true when all succeed. They
  // carry a token of their own, so that no token call takes a turn in the
  // round-robin.
  bool query(Client& client, int n = 1) {
    // The context's own authorization entry goes out as outgoing metadata of each query.
    auto ctx = GetGrpcContext(base::Context::Background(), {{"authorization", "caller"}});
    for (int i = 0; i < n; ++i) {
      std::vector<entity::ProjectSchema> projects;
      auto st = client.QueryProjectAvailable(ctx, &projects);
      if (!st) {
        ADD_FAILURE() << st.error().text();
        return false;
      }
    }
    return true;
  }
};

TEST_F(ConnTest, MetadataFilterPicksInstancesOnEachCall) {
  auto zoneA = start();
  auto rackToo = start();
  auto bare = start();
  // The entry "spm-1" is there from the start; it has to go so that only the three servers
  // registered below can be picked.
  ASSERT_TRUE(testsupport::PlatformServer::Deregister(*etcd_, "spm", "spm-1"));
  ASSERT_TRUE(zoneA->Register(*etcd_, "spm", "a", {{"zone", "a"}}));
  ASSERT_TRUE(rackToo->Register(*etcd_, "spm", "b", {{"zone", "a"}, {"rack", "1"}}));
  ASSERT_TRUE(bare->Register(*etcd_, "spm", "c"));

  settings_.Metadata = {{"zone", "a"}};
  ASSERT_TRUE(query(*build(), 6));
  // "b" has the right zone, but its rack entry is not in the filter, and "c" has no metadata, so
  // neither is admitted and all six calls reach "a".
  EXPECT_EQ(zoneA->Count(kQueryAvailable), 6u);
  EXPECT_EQ(rackToo->Count(kQueryAvailable), 0u);
  EXPECT_EQ(bare->Count(kQueryAvailable), 0u);

  // Without a filter the calls go round-robin over all three.
  settings_.Metadata.clear();
  ASSERT_TRUE(query(*build(), 6));
  // Six calls over three instances are two each, on top of the six that zoneA had already: 6 + 2 =
  // 8.
  EXPECT_EQ(zoneA->Count(kQueryAvailable), 8u);
  EXPECT_EQ(rackToo->Count(kQueryAvailable), 2u);
  EXPECT_EQ(bare->Count(kQueryAvailable), 2u);
}

TEST_F(ConnTest, ServicesEntryReplacesTheGlobalFilterWhenItHasEntries) {
  auto zoneB = start();
  ASSERT_TRUE(testsupport::PlatformServer::Deregister(*etcd_, "spm", "spm-1"));
  ASSERT_TRUE(spm_->Register(*etcd_, "spm", "a", {{"zone", "a"}}));
  ASSERT_TRUE(zoneB->Register(*etcd_, "spm", "b", {{"zone", "b"}}));
  settings_.Metadata = {{"zone", "a"}};
  // The service entry exists but has no metadata, so the global zone=a still decides and both
  // calls go to `spm_`.
  settings_.Services["spm"] = Service{};
  ASSERT_TRUE(query(*build(), 2));
  EXPECT_EQ(spm_->Count(kQueryAvailable), 2u);

  // Now the service's own map replaces the global one, and the count of `spm_` must stay at 2.
  settings_.Services["spm"].Metadata = {{"zone", "b"}};
  ASSERT_TRUE(query(*build(), 2));
  EXPECT_EQ(zoneB->Count(kQueryAvailable), 2u);
  EXPECT_EQ(spm_->Count(kQueryAvailable), 2u);
}

TEST_F(ConnTest, NoAdmittedInstanceFailsTheCallAndTheConnectionStays) {
  settings_.Metadata = {{"zone", "nowhere"}};
  auto client = build();
  std::vector<entity::ProjectSchema> projects;
  auto st = client->QueryProjectAvailable(base::Context::Background(), &projects);
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix; the description after it is left open.
  EXPECT_EQ(st.error().text().rfind("请求错误, rpc error: code = Unavailable desc = ", 0), 0u) << st.error().text();
  // Kept to show at the end that recovery happened on the same connection object and not on a new
  // one.
  auto first = client->SpmClient->GetConn();
  ASSERT_TRUE(testsupport::PlatformServer::Deregister(*etcd_, "spm", "spm-1"));
  // The same server comes back with metadata that the filter admits, so calls should succeed once
  // the resolver has read the change.
  ASSERT_TRUE(spm_->Register(*etcd_, "spm", "spm-1", {{"zone", "nowhere"}}));
  EXPECT_TRUE(Eventually([&] { return bool(client->QueryProjectAvailable(base::Context::Background(), &projects)); }));
  EXPECT_EQ(client->SpmClient->GetConn()->get(), first->get());
}

TEST_F(ConnTest, DiscoveryFollowsInstancesAndKeepsTheLastNonEmptyList) {
  auto client = build();
  ASSERT_TRUE(query(*client));
  EXPECT_EQ(spm_->Count(kQueryAvailable), 1u);

  auto next = start();
  ASSERT_TRUE(next->Register(*etcd_, "spm", "spm-2"));
  ASSERT_TRUE(testsupport::PlatformServer::Deregister(*etcd_, "spm", "spm-1"));
  ASSERT_TRUE(Eventually([&] { return query(*client) && next->Count(kQueryAvailable) > 0; }));
  // The polling above may have sent several calls to the old server, so its count is taken as a
  // baseline; the next four calls must leave it unchanged.
  auto before = spm_->Count(kQueryAvailable);
  ASSERT_TRUE(query(*client, 4));
  EXPECT_EQ(spm_->Count(kQueryAvailable), before);

  // Entries whose name differs from the one asked for never become instances.
  auto other = start();
  // "spm2" begins with the same letters as "spm" but is another service. The entry put next lies
  // under the "spm" prefix itself while its value names "core", so only the check of the name can
  // reject it.
  ASSERT_TRUE(other->Register(*etcd_, "spm2", "x"));
  auto put = etcd_->Put(base::Context::Background(), "/microservices/spm/impostor", other->Entry("core", "y", {}));
  ASSERT_TRUE(put);

  // With every "spm" entry gone, the last list stays in use.
  ASSERT_TRUE(testsupport::PlatformServer::Deregister(*etcd_, "spm", "spm-2"));
  // There is no visible change to poll for, since the list is expected to stay; the pause gives
  // the resolver time to see the removal.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(query(*client, 4));
  EXPECT_EQ(other->Count(kQueryAvailable), 0u);
}

TEST_F(ConnTest, InvalidEntryKeepsThePreviousAddressesAndTheReadIsRetried) {
  auto client = build();
  ASSERT_TRUE(query(*client));
  // One value that is not JSON fails the whole read. While it is there, neither the arrival of
  // "spm-2" nor the removal of "spm-1" can reach the node list.
  ASSERT_TRUE(etcd_->Put(base::Context::Background(), "/microservices/spm/bad", "{not json"));
  auto next = start();
  ASSERT_TRUE(next->Register(*etcd_, "spm", "spm-2"));
  ASSERT_TRUE(testsupport::PlatformServer::Deregister(*etcd_, "spm", "spm-1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Both calls still succeed because the server behind "spm-1" keeps running after its entry is
  // gone.
  ASSERT_TRUE(query(*client, 2));
  EXPECT_EQ(next->Count(kQueryAvailable), 0u);

  ASSERT_TRUE(etcd_->Delete(base::Context::Background(), "/microservices/spm/bad"));
  // With the bad value deleted a read succeeds again, and the new instance starts to get calls.
  EXPECT_TRUE(Eventually([&] { return query(*client) && next->Count(kQueryAvailable) > 0; }));
}

// Only text that is not JSON fails a read; valid JSON that is no entry is
// skipped like an entry of another name, and the rest are kept.
TEST_F(ConnTest, EntriesThatAreNoInstanceAreSkippedWithADebugEntry) {
  testsupport::LogFile log;
  const auto ctx = base::Context::Background();
  // The two values fail in different ways: the first is no object at all, the second is an object
  // whose endpoints member is a string where a list is needed.
  ASSERT_TRUE(etcd_->Put(ctx, "/microservices/spm/2", "null"));
  ASSERT_TRUE(etcd_->Put(ctx, "/microservices/spm/3", R"({"name":"spm","endpoints":"grpc://not-a-list:1"})"));
  auto instances = registry_->GetService(ctx, "spm");
  ASSERT_TRUE(instances) << instances.error().text();
  // Only the valid "spm-1" entry is left, and the read as a whole still succeeds.
  ASSERT_EQ(instances->size(), 1u);
  EXPECT_EQ(instances->front().ID, "spm-1");
  EXPECT_EQ(log.Count("registry entry /microservices/spm/2 skipped: registry entry is null, not an object"), 1u)
      << log.Text();
  EXPECT_EQ(log.Count("registry entry /microservices/spm/3 skipped: "), 1u) << log.Text();
  ASSERT_TRUE(query(*build()));
}

TEST_F(ConnTest, MessageLimitAppliesToBothDirections) {
  // Spaces between the brackets keep this a valid empty JSON list while making it 2097154 bytes
  // long, twice the 1 MiB limit set below.
  std::string big = "[" + std::string(2 << 20, ' ') + "]";
  spm_->SetProjects(big);
  settings_.Limit = 1;
  std::vector<entity::ProjectSchema> projects;
  auto st = build()->QueryProjectAvailable(base::Context::Background(), &projects);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("ResourceExhausted"), std::string::npos) << st.error().text();

  settings_.Limit = 0;  // 100 MiB
  auto client = build();
  ASSERT_TRUE(client->QueryProjectAvailable(base::Context::Background(), &projects));

  settings_.Limit = 1;
  // The sending direction is tested on the connection itself, since that allows a request of any
  // size: 2 MiB of query text against a 1 MiB limit.
  auto spm = build()->SpmClient->GetConn();
  ASSERT_TRUE(spm);
  ::api::QueryRequest req;
  req.set_query(std::string(2 << 20, 'q'));
  ::api::Response reply;
  auto sent = (*spm)->Invoke(base::Context::Background(), "/spm.ProjectService/Query", req, &reply);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().text().find("ResourceExhausted"), std::string::npos) << sent.error().text();
  // The same request passes through the client built with the 100 MiB default, so the refusal
  // above came from the smaller limit and not from the server.
  auto ok = (*client->SpmClient->GetConn())->Invoke(base::Context::Background(), "/spm.ProjectService/Query", req,
                                                    &reply);
  EXPECT_TRUE(ok);
}

TEST_F(ConnTest, CallerDeadlineAndCancellationEndTheCall) {
  auto client = build();
  ASSERT_TRUE(client->GetToken());
  auto [canceled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // One nanosecond has passed by the time the context is used, so this case meets a deadline that
  // is already over.
  auto [expired, unused] = base::WithTimeout(base::Context::Background(), std::chrono::nanoseconds(1));
  struct Case {
    base::Context ctx;
    std::string code;
    // The error reads as the call's status but keeps the context's own error.
    bool (*endedBy)(const base::Error&);
    int status;
    std::string text;
  } cases[] = {
      {canceled, "code = Canceled", base::IsCanceled, grpc::StatusCode::CANCELLED,
       "请求错误, rpc error: code = Canceled desc = context canceled"},
      {expired, "code = DeadlineExceeded", base::IsDeadlineExceeded, grpc::StatusCode::DEADLINE_EXCEEDED,
       "请求错误, rpc error: code = DeadlineExceeded desc = context deadline exceeded"},
  };
  for (const auto& c : cases) {
    std::vector<entity::ProjectSchema> projects;
    auto st = client->QueryProjectAvailable(c.ctx, &projects);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find(c.code), std::string::npos) << st.error().text();

    const base::Error& err = st.error();
    EXPECT_EQ(err.text(), c.text);
    // The error answers to three views at once: the context's own error, the response record and
    // the gRPC status. Callers may test for any of them, so wrapping must not lose one.
    EXPECT_TRUE(c.endedBy(err)) << c.text;
    const entity::ResponseError* record = entity::AsResponseError(err);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Message, c.text);
    EXPECT_FALSE(record->ERR.has_value());
    const GrpcStatus* status = err.As<GrpcStatus>();
    ASSERT_NE(status, nullptr) << c.text;
    EXPECT_EQ(status->Code, c.status);
  }
  // GrpcConn checks the context right after the node lookup, before it picks a channel, so neither
  // query may reach the server.
  EXPECT_EQ(spm_->Count(kQueryAvailable), 0u);
}

TEST_F(ConnTest, ConcurrentFirstCallsMakeOneConnection) {
  testsupport::LogFile log;
  settings_.SK = "very-secret-sk";
  auto client = build();
  std::shared_ptr<ProjectServiceClient> a, b;
  // A failure becomes a null pointer here and is caught by the assertion after the joins. Each
  // thread writes only its own variable, which is read once both have ended.
  std::thread t1([&] { a = client->SpmClient->GetProjectServiceClient().value_or(nullptr); });
  std::thread t2([&] { b = client->SpmClient->GetProjectServiceClient().value_or(nullptr); });
  t1.join();
  t2.join();
  ASSERT_NE(a, nullptr);
  // Both racing callers must get the same object; the log counts below confirm that the connection
  // was set up once.
  EXPECT_EQ(a, b);
  spm_->SetToken("secret-token", std::chrono::hours(1));
  std::vector<entity::ProjectSchema> projects;
  ASSERT_TRUE(client->QueryProjectAvailable(base::Context::Background(), &projects));

  EXPECT_EQ(log.Count("spm grpc client cc, {EtcdConfig:"), 1u) << log.Text();
  EXPECT_EQ(log.Count("grpc create conn,serviceName: spm config: {"), 1u);
  EXPECT_EQ(log.Count("client metadata nodes, Scheme: grpc, Metadata: map[], Address: " + spm_->GrpcAddress()), 2u);
  // The settings are logged during setup and the token belongs to a later query, so both secrets
  // are looked for only after the query is done.
  EXPECT_EQ(log.Count("very-secret-sk"), 0u);
  EXPECT_EQ(log.Count("secret-token"), 0u);
}

TEST_F(ConnTest, CleanupLogsCloseFailuresAndGoesOn) {
  auto client = build();
  ASSERT_TRUE(query(*client));
  client->Close();
  // The log capture starts after the first Close(), so it counts only what the second one reports.
  testsupport::LogFile log;
  client->Close();  // everything is closed already: each close fails
  EXPECT_EQ(log.Count("rest close error: "), 1u) << log.Text();
  // A GrpcConn refuses a second Close(). Two such errors after the rest error show that one
  // failure does not stop the remaining closes.
  EXPECT_EQ(log.Count("grpc close error: "), 2u) << log.Text();
}

}  // namespace
}  // namespace kelvra::api
