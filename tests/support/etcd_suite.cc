/*
 * Gives test suites one shared etcd cluster and clients connected to it. StartEtcd stores the
 * cluster in a static pointer that ConnectCleared reads, so it must run first, and
 * TearDownTestSuite deletes it.
 */
#include "tests/support/etcd_suite.h"

#include <utility>

namespace kelvra::testsupport {

namespace {

std::shared_ptr<etcd::Client> connect(const etcd::Config& config) {
  auto client = etcd::NewConn(config);
  EXPECT_TRUE(client) << client.error().text();
  // A failed connection is recorded as a test failure and returned as null, so callers must check.
  return client ? *client : nullptr;
}

}  // namespace

etcd::Config ClientConfig(std::vector<std::string> endpoints, int64_t dialTimeout) {
  etcd::Config config;
  config.Endpoints = std::move(endpoints);
  config.DialTimeout = dialTimeout;
  return config;
}

std::shared_ptr<etcd::Client> Connect(std::vector<std::string> endpoints) {
  return connect(ClientConfig(std::move(endpoints)));
}

void EtcdSuite::StartEtcd(const EtcdOptions& options) {
  auto cluster = EtcdCluster::Start(options);
  ASSERT_TRUE(cluster) << cluster.error().text();
  cluster_ = std::move(*cluster).release();
}

void EtcdSuite::TearDownTestSuite() {
  delete cluster_;
  cluster_ = nullptr;
}

std::shared_ptr<etcd::Client> EtcdSuite::ConnectCleared(etcd::Config config) {
  const etcd::Config plain = ClientConfig(cluster_->Endpoints());
  // Only the endpoints and dial timeout are replaced; the caller's other settings stay.
  config.Endpoints = plain.Endpoints;
  config.DialTimeout = plain.DialTimeout;
  auto client = connect(config);
  if (client) {
    // Removes every key that starts with "/"; other keys survive.
    EXPECT_TRUE(client->DeletePrefix(base::Context::Background(), "/"));
  }
  return client;
}

}  // namespace kelvra::testsupport
