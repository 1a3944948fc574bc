// etcd clients for tests, made alike everywhere, and the fixture of a suite
// whose tests share one etcd.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "etcd/etcd.h"
#include "tests/support/etcd_server.h"

namespace kelvra::testsupport {

// A client's settings for `endpoints`, with a dial of `dialTimeout` seconds and
// nothing else set.
etcd::Config ClientConfig(std::vector<std::string> endpoints, int64_t dialTimeout = 5);

// A client of `endpoints`; null, with the test failed, when it cannot be made.
std::shared_ptr<etcd::Client> Connect(std::vector<std::string> endpoints);

// A suite whose tests share one etcd: started before the suite's first test and
// stopped after its last, since starting a member costs more than most tests.
// Tests keep apart by clearing the keys (ConnectCleared) or by prefixes of their
// own. A fixture that overrides SetUp or TearDown calls this one's as well.
class EtcdSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartEtcd({}); }
  static void TearDownTestSuite();
  // For a suite that needs a cluster of another kind (authentication, TLS,
  // several members): called from its own SetUpTestSuite.
  static void StartEtcd(const EtcdOptions& options);

  // A client of the test's own on the suite's etcd (its plain port), with
  // `config`'s credentials and TLS, once every key is deleted; null, with the
  // test failed, when it cannot be made.
  static std::shared_ptr<etcd::Client> ConnectCleared(etcd::Config config = {});

  static inline EtcdCluster* cluster_ = nullptr;
};

}  // namespace kelvra::testsupport
