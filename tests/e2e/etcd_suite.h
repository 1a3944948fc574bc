// A test suite whose tests share one etcd, each test in a fresh folder of its
// own that is removed after it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "etcd/etcd.h"
#include "tests/support/etcd_server.h"

namespace korvane::e2e {

class EtcdSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartEtcd({}); }
  static void StartEtcd(const kelvra::testsupport::EtcdOptions& options) {
    auto cluster = kelvra::testsupport::EtcdCluster::Start(options);
    ASSERT_TRUE(cluster.has_value()) << cluster.error().text();
    etcd_ = std::move(*cluster).release();
  }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A client of the test's own on the suite's etcd (its plain port), within a
  // registry cleared of every key.
  static std::shared_ptr<kelvra::etcd::Client> ConnectCleared(kelvra::etcd::Config cfg = {}) {
    cfg.Endpoints = etcd_->Endpoints();
    cfg.DialTimeout = 5;
    auto client = kelvra::etcd::NewConn(cfg);
    EXPECT_TRUE(client) << client.error().text();
    if (!client) return nullptr;
    EXPECT_TRUE((*client)->DeletePrefix(kelvra::base::Context::Background(), "/"));
    return *client;
  }

  static inline kelvra::testsupport::EtcdCluster* etcd_ = nullptr;
  std::string dir_;  // this test's folder
};

}  // namespace korvane::e2e
