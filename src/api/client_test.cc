/*
 * Builds clients with NewClient over the fixture's etcd and reads the outcome back through the
 * sub-clients' settings. The tests write configuration documents and environment variables, then
 * check which source won for a field and what error text a bad document gives. All sources meet in
 * the process-wide store, so a value merged by one build is still there for the next one.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/store.h"
#include "tests/support/api_testing_env.h"

namespace kelvra::api {
namespace {

using testing::PlatformTest;

// NewClient merges into the process-wide store, which keeps what earlier tests
// merged: every test writes each key it checks.
class NewClientTest : public PlatformTest {
 protected:
  // A failed assertion here returns from this helper only; the test itself goes on.
  void put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(etcd_->Put(base::Context::Background(), key, value));
  }

  // Keeps the cleanup in `cleanups_`, so that the connections stay open after this returns and the
  // test can still use the client.
  base::Result<std::shared_ptr<Client>> newClient(const Config& cfg) {
    auto built = NewClient(etcd_, cfg);
    if (!built) return built.error();
    cleanups_.push_back(built->cleanup);
    return built->value;
  }
};

TEST_F(NewClientTest, CentreEnvironmentAndPlaceholdersFillTheSettings) {
  // `proj.id` exists in the same document, so the placeholder gives its value and not "fallback";
  // the result also replaces the ProjectId passed in. The metadata key "Zone" arrives as "zone".
  put("/kelvra/config/pro.json", R"({"app":{"api":{"ak":"centre-ak","projectId":"${proj.id:fallback}",
      "timeout":30,"limit":0,"metadata":{"Zone":"z"}}}, "proj":{"id":"from-placeholder"}})");
  setenv("_App.API.sk", "env-sk", 1);
  Config given;
  given.Type = "tenant";
  given.ProjectId = "given-project";
  auto client = newClient(given);
  unsetenv("_App.API.sk");
  ASSERT_TRUE(client) << client.error().text();
  for (const SubClient* sub : {static_cast<SubClient*>((*client)->SpmClient.get()),
                               static_cast<SubClient*>((*client)->AlgorithmClient.get())}) {
    const Config& s = sub->Settings();
    EXPECT_EQ(s.EtcdConfig, "/kelvra/config/pro.json");
    EXPECT_EQ(s.AK, "centre-ak");
    EXPECT_EQ(s.SK, "env-sk");
    EXPECT_EQ(s.ProjectId, "from-placeholder");
    EXPECT_EQ(s.Timeout, 30u);
    EXPECT_EQ(s.Metadata, (std::map<std::string, std::string>{{"zone", "z"}}));
  }

  Config withAK = given;
  withAK.AK = "given-ak";
  // The variable is already unset, yet SK is still filled, because the store kept it from the
  // first build. An AK given by the caller stays, though the store holds "centre-ak".
  auto kept = newClient(withAK);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ((*kept)->SpmClient->Settings().AK, "given-ak");
  EXPECT_EQ((*kept)->SpmClient->Settings().SK, "env-sk");

  // Tokens use the filled key pair, from an instance that the filled filter admits.
  ASSERT_TRUE(spm_->Register(*etcd_, "spm", "spm-1", {{"zone", "z"}}));
  spm_->SetToken("n", std::chrono::hours(1));
  auto token = (*client)->GetToken();
  ASSERT_TRUE(token) << token.error().text();
  ::api::TokenRequest sent;
  ASSERT_TRUE(sent.ParseFromString(spm_->Calls().at(0).request));
  EXPECT_EQ(sent.ak(), "centre-ak");
}

// The shared document serves every platform service: its protected values are
// carried as written, and one that this service cannot decrypt (no key here, or
// an empty ciphertext) does not stop set-up.
TEST_F(NewClientTest, ProtectedValuesOfTheSharedConfigurationStayText) {
  // The `j` delimiter is needed because the values contain `)"`, which would end a plain raw
  // string.
  put("/kelvra/config/pro.json", R"j({"app":{"api":{"ak":"ENC(YWJj)","sk":"AES(q83vEjRWeJCrze8SNFZ4kA==)"}},
      "flow":{"db":{"password":"AES()"}}})j");
  Config given;
  given.Type = "tenant";
  auto client = newClient(given);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ((*client)->SpmClient->Settings().AK, "ENC(YWJj)");
  EXPECT_EQ((*client)->SpmClient->Settings().SK, "AES(q83vEjRWeJCrze8SNFZ4kA==)");
  EXPECT_EQ(config::DefaultStore().Sub("flow.db")->at("password"), "AES()");
}

TEST_F(NewClientTest, TimeoutFromTheStoreElseTheDefault) {
  // EtcdConfig "/custom/" is not a full key; the document below it is found by prefix.
  put("/custom/api.json", R"({"app":{"api":{"timeout":45}}})");
  Config given;
  given.EtcdConfig = "/custom/";
  auto fromStore = newClient(given);
  ASSERT_TRUE(fromStore) << fromStore.error().text();
  EXPECT_EQ((*fromStore)->CoreClient->Settings().Timeout, 45u);
  EXPECT_EQ((*fromStore)->CoreClient->Settings().EtcdConfig, "/custom/");

  // Writes an explicit 0 over the 45 that the store would otherwise keep; zero then gives the
  // default of 120.
  put("/custom/api.json", R"({"app":{"api":{"timeout":0}}})");
  auto defaulted = newClient(given);
  ASSERT_TRUE(defaulted) << defaulted.error().text();
  EXPECT_EQ((*defaulted)->CoreClient->Settings().Timeout, 120u);
}

TEST_F(NewClientTest, LoadAndCopyFailuresHaveTheirTexts) {
  put("/kelvra/config/pro.json", R"({"app":{"api":{"timeout":"30"}}})");
  auto quoted = newClient(Config{});
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().text(),
            "复制结构配置错误, unable to unmarshal into dst: json: cannot unmarshal string into field Config.timeout "
            "of type uint64");

  // This key begins with the default configuration key, so it is loaded too, and its last
  // extension names the format. Loading comes before the copy, so this error appears although the
  // quoted timeout is still there.
  put("/kelvra/config/pro.json.bak", "{}");
  auto bak = newClient(Config{});
  ASSERT_FALSE(bak);
  EXPECT_EQ(bak.error().text(), "加载配置中心错误, unsupported key: /kelvra/config/pro.json.bak format: bak");

  put("/kelvra/config/pro.json.bak", "");
  // If this key stayed, its load error could satisfy the prefix check below in place of the broken
  // document's.
  ASSERT_TRUE(etcd_->Delete(base::Context::Background(), "/kelvra/config/pro.json.bak"));
  put("/kelvra/config/pro.json", "{not json");
  auto invalid = newClient(Config{});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text().rfind("加载配置中心错误, ", 0), 0u) << invalid.error().text();

  // Leave a valid timeout in the store for the tests that follow.
  put("/kelvra/config/pro.json", R"({"app":{"api":{"timeout":0}}})");
  EXPECT_TRUE(newClient(Config{}));
}

TEST_F(NewClientTest, WorksWithoutAnyCentreKey) {
  // The name has no leading underscore here, unlike `_App.API.sk` above; both forms reach the
  // settings.
  setenv("App.API.ak", "env-only-ak", 1);
  auto client = newClient(Config{});
  unsetenv("App.API.ak");
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ((*client)->SpmClient->Settings().AK, "env-only-ak");
  EXPECT_EQ((*client)->SpmClient->Settings().EtcdConfig, "/kelvra/config/pro.json");
}

}  // namespace
}  // namespace kelvra::api
