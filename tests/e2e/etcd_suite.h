// A test suite whose tests share one etcd, each test in a fresh folder of its
// own that is removed after it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/support/etcd_suite.h"

namespace korvane::e2e {

class EtcdSuite : public kelvra::testsupport::EtcdSuite {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;  // this test's folder
};

}  // namespace korvane::e2e
