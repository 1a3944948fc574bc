// Loading with the configuration centre, against a real etcd.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/load.h"
#include "tests/support/etcd_suite.h"

namespace kelvra::config {
namespace {

namespace fs = std::filesystem;

// Each test works in a directory named after itself and with a client from ConnectCleared. The
// tests put entries through that client, write a file that names the etcd endpoints, and hand its
// path to Load, so what Load returns depends on what was put first.
class CentreTest : public testsupport::EtcdSuite {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("config_centre_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // The directory name is the same in each run, so files left by a run that ended before
    // TearDown are removed first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    client_ = ConnectCleared();
    ASSERT_TRUE(client_);
  }
  void TearDown() override {
    // A failed ASSERT in SetUp skips the test body but still runs TearDown, so the client may be
    // null here.
    if (client_) (void)client_->Close();
    fs::remove_all(dir_);
  }

  // A failed ASSERT here leaves this helper alone: the test is marked as failed, but its body goes
  // on.
  void put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(client_->Put(base::Context::Background(), key, value));
  }

  // A configuration file that points at the test's etcd under `prefix`.
  std::string writeConfig(const std::string& prefix, const std::string& more = "") {
    std::string endpoints;
    for (const auto& endpoint : cluster_->Endpoints()) endpoints += (endpoints.empty() ? "" : ", ") + endpoint;
    const fs::path path = dir_ / "config.yaml";
    // `more` follows the etcd block, so its lines need two spaces of indent to stay under app. The
    // temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path) << "app:\n  etcdConfig: \"" << prefix << "\"\n  etcd:\n    endpoints: [" << endpoints
                        << "]\n    dialTimeout: 5\n"
                        << more;
    return path.string();
  }

  std::shared_ptr<etcd::Client> client_;
  fs::path dir_;
};

// The three sources overlap in steps: runMode is in all of them, serverName in the file and the
// centre, version in the centre alone.
TEST_F(CentreTest, EnvironmentBeatsFileBeatsCentre) {
  put("/korvane/config/a.yaml",
      "app:\n  serverName: centre\n  runMode: centre\n  version: centre-only\n  api:\n    type: project\n"
      "service:\n  timeout: 5s\n  waitTime: 30s\n");
  put("/korvane/config/b.json", R"j({"app":{"pprof":{"port":"6060"},"etcd":{"password":"ENC(cHc=)"}}})j");
  // This key shares "/korvane/config" but not the slash after it, so Platform must stay empty.
  put("/korvane/configuration-elsewhere.yaml", "app:\n  platform: not under the prefix\n");
  const std::string path = writeConfig("/korvane/config/", "  serverName: file\n  runMode: file\n");
  setenv("app.runMode", "env", 1);
  Config conf;
  Store store;
  auto status = Load(path, conf, store);
  // The variable belongs to the whole process. It is removed before the first ASSERT, which could
  // otherwise leave it set for later tests.
  unsetenv("app.runMode");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(conf.App.RunMode, "env");
  EXPECT_EQ(conf.App.ServerName, "file");
  EXPECT_EQ(conf.App.Version, "centre-only");
  EXPECT_EQ(conf.App.API.Type, "project");
  EXPECT_EQ(conf.App.Pprof.Port, 6060);
  EXPECT_EQ(conf.App.Etcd.Password, "pw");
  EXPECT_EQ(conf.App.Platform, "");
}

TEST_F(CentreTest, CentreFailuresNameTheirStep) {
  put("/korvane/bad/x.bak", "anything");
  put("/korvane/broken/x.yaml", "app: [\n");
  const struct {
    const char* name;
    std::string prefix;
    std::string want;
  } cases[] = {
      {"empty prefix", "", "读etcd配置错误:path invalid"},
      {"unknown format", "/korvane/bad/", "load etcd配置错误:unsupported key: /korvane/bad/x.bak format: bak"},
      {"bad yaml", "/korvane/broken/", "load etcd配置错误:key: /korvane/broken/x.yaml format: yaml: yaml: line "},
  };
  for (const auto& c : cases) {
    Config conf;
    Store store;
    // The type is set because an empty one is an error of its own, as LaterFailuresNameNoEndpoints
    // shows.
    auto status = Load(writeConfig(c.prefix, "  api:\n    type: tenant\n"), conf, store);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().text().rfind(c.want, 0), 0u) << c.name << ": " << status.error().text();
    EXPECT_EQ(ExitFor(status.error()).Status, 1) << c.name;
    const auto* centre = status.error().As<CentreFailure>();
    ASSERT_NE(centre, nullptr) << c.name;
    EXPECT_EQ(centre->Endpoints, cluster_->Endpoints()) << c.name;
  }
}

// The file is written by hand because writeConfig would name the running etcd. It has no api type
// either, so the connection error must come before that check.
TEST_F(CentreTest, UnreachableEtcdFailsTheConnectionStep) {
  const fs::path path = dir_ / "config.yaml";
  std::ofstream(path) << "app:\n  etcdConfig: /x\n  etcd:\n    endpoints: [\"127.0.0.1:1\"]\n    dialTimeout: 1\n";
  Config conf;
  Store store;
  auto status = Load(path.string(), conf, store);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text().rfind("读配置,etcd连接创建错误:创建etcd客户端错误:", 0), 0u) << status.error().text();
  const auto* centre = status.error().As<CentreFailure>();
  ASSERT_NE(centre, nullptr);
  EXPECT_EQ(centre->Endpoints, std::vector<std::string>{"127.0.0.1:1"});
}

// Only the centre's failures carry its endpoints: a refusal after a centre
// that answered does not.
TEST_F(CentreTest, LaterFailuresNameNoEndpoints) {
  put("/korvane/config/a.yaml", "app:\n  runMode: centre\n");
  Config conf;
  Store store;
  auto status = Load(writeConfig("/korvane/config/"), conf, store);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "api type配置为空");
  // Load has already filled conf when it refuses the empty type, so a failed Load can leave values
  // behind.
  EXPECT_EQ(conf.App.RunMode, "centre");
  EXPECT_EQ(status.error().As<CentreFailure>(), nullptr);
}

}  // namespace
}  // namespace kelvra::config
