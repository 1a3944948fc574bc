// Test fixture of the platform client tests (src/api): one real etcd per test
// binary, platform servers registered in it, and clients built over its registry.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>

#include "api/client.h"
#include "etcd/etcd.h"
#include "tests/support/etcd_server.h"
#include "tests/support/etcd_suite.h"
#include "tests/support/platform_server.h"

namespace kelvra::api::testing {

// The etcd of the test binary: started on first use, stopped (and its temp
// dir removed) when the test program's environments are torn down.
class SharedEtcd : public ::testing::Environment {
 public:
  static SharedEtcd& Get();

  std::shared_ptr<etcd::Client> Client() {
    if (!client_) start();
    return client_;
  }

  void TearDown() override {
    if (client_) (void)client_->Close();
    client_.reset();
    cluster_.reset();
  }

 private:
  void start() {
    auto cluster = testsupport::EtcdCluster::Start();
    if (!cluster) throw std::runtime_error(cluster.error().text());
    cluster_ = std::move(*cluster);
    auto client = etcd::NewConn(testsupport::ClientConfig(cluster_->Endpoints()));
    if (!client) throw std::runtime_error(client.error().text());
    client_ = *client;
  }

  std::unique_ptr<testsupport::EtcdCluster> cluster_;
  std::shared_ptr<etcd::Client> client_;
};

// Registered once per program; gtest owns it.
inline SharedEtcd* const sharedEtcd =
    static_cast<SharedEtcd*>(::testing::AddGlobalTestEnvironment(new SharedEtcd));

inline SharedEtcd& SharedEtcd::Get() { return *sharedEtcd; }

// Waits up to `limit` for `pred` to hold.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Each test starts with empty registry and configuration-centre prefixes and
// a project service "spm" and core service "core" registered.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    etcd_ = SharedEtcd::Get().Client();
    auto ctx = base::Context::Background();
    ASSERT_TRUE(etcd_->DeletePrefix(ctx, "/microservices"));
    ASSERT_TRUE(etcd_->DeletePrefix(ctx, "/kelvra/"));
    registry_ = NewRegistry(etcd_);
    spm_ = start();
    core_ = start();
    ASSERT_TRUE(spm_->Register(*etcd_, "spm", "spm-1"));
    ASSERT_TRUE(core_->Register(*etcd_, "core", "core-1"));
    settings_.Type = "tenant";
    settings_.AK = "the-ak";
    settings_.SK = "the-sk";
    settings_.ProjectId = "p-1";
    settings_.Timeout = 5;
  }

  void TearDown() override {
    for (auto& c : cleanups_) c();
  }

  std::unique_ptr<testsupport::PlatformServer> start(testsupport::PlatformServer::Options o = {}) {
    auto s = testsupport::PlatformServer::Start(o);
    if (!s) ADD_FAILURE() << s.error().text();
    return std::move(*s);
  }

  // A client over the registry with `cfg`; closed at the end of the test.
  std::shared_ptr<Client> build(const Config& cfg) {
    auto built = BuildClient(registry_, cfg);
    if (!built) {
      ADD_FAILURE() << built.error().text();
      return nullptr;
    }
    cleanups_.push_back(built->cleanup);
    return built->value;
  }
  std::shared_ptr<Client> build() { return build(settings_); }

  std::shared_ptr<etcd::Client> etcd_;
  std::shared_ptr<Registry> registry_;
  std::unique_ptr<testsupport::PlatformServer> spm_;
  std::unique_ptr<testsupport::PlatformServer> core_;
  Config settings_;
  std::vector<base::Cleanup> cleanups_;
};

// The first value of metadata `name` of a recorded call, or "<absent>".
inline std::string MetadataOf(const testsupport::RecordedCall& call, const std::string& name) {
  auto it = call.metadata.find(name);
  return it == call.metadata.end() ? "<absent>" : it->second;
}

}  // namespace kelvra::api::testing
