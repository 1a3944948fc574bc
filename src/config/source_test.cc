/*
 * Runs file and environment sources through ReadSource, with real files in a temporary directory
 * and real variables. The short prefixes "LOAD:" and "SCAN:" show in an error's text which stage
 * failed. Standard error is captured around each read, because ReadSource logs there.
 */
#include "config/source.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kelvra::config {
namespace {

namespace fs = std::filesystem;

// Each test gets a directory named after itself, so tests running at the same time do not share
// files.
class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("config_source_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an interrupted earlier run may have left, since stray files would join the
    // directory's entries.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before a source reads it.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  static base::Result<Tree> read(const Source& source) { return ReadSource(source, "LOAD:", "SCAN:"); }

  fs::path dir_;
};

TEST_F(SourceTest, ReadsADirectoryInNameOrderSkippingDotFilesAndDirectories) {
  // Written before a.json, so that creation order and name order differ. b.yaml is merged second:
  // its serverName wins, while version from a.json survives.
  write("b.yaml", "app:\n  serverName: from-b\n  runMode: release\n");
  write("a.json", R"({"app":{"serverName":"from-a","version":"1"}})");
  write(".hidden.yaml", "app:\n  serverName: hidden\n");
  // A name without a dot has an empty format; the raw text becomes the value under the key "z".
  write("z", "raw text");
  // A directory with a file-like name, which must be skipped for its type.
  fs::create_directories(dir_ / "c.yaml");
  write("c.yaml/inner.yaml", "app:\n  serverName: inner\n");

  ::testing::internal::CaptureStderr();
  auto tree = read(NewFileSource(dir_.string()));
  // Fetched before the assertions: a failed ASSERT would otherwise leave the capture open, and
  // GoogleTest allows only one at a time.
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_EQ(*tree, Tree::parse(R"({"app":{"serverName":"from-b","runMode":"release","version":"1"},
                                   "z":"raw text"})"));
  EXPECT_EQ(log,
            "DEBUG msg=config loaded: a.json format: json\n"
            "DEBUG msg=config loaded: b.yaml format: yaml\n"
            "DEBUG msg=config loaded: z format: \n");
}

TEST_F(SourceTest, FailuresCarryTheLoadTextAndTheCause) {
  const struct {
    const char* name;
    std::string path;
    // Only the beginning of the error text, since the rest of a YAML parser message is not fixed
    // here. The NaN row decodes without error and fails on export, because JSON cannot express it;
    // hence its "SCAN:".
    std::string want;
  } cases[] = {
      {"missing file", (dir_ / "none.yaml").string(),
       "LOAD:stat " + (dir_ / "none.yaml").string() + ": No such file or directory"},
      {"yml", write("config.yml", "app: {}\n"), "LOAD:unsupported key: config.yml format: yml"},
      {"bad yaml", write("bad.yaml", "app: [\n"), "LOAD:key: bad.yaml format: yaml: yaml: line "},
      {"undecryptable value", write("aes.yaml", "app:\n  etcd:\n    password: AES()\n"),
       "LOAD:解析密码错误,"},
      {"NaN", write("nan.yaml", "app:\n  level: .nan\n"), "SCAN:json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto tree = read(NewFileSource(c.path));
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(tree) << c.name;
    EXPECT_EQ(tree.error().text().rfind(c.want, 0), 0u) << c.name << ": " << tree.error().text();
    ASSERT_NE(tree.error().cause(), nullptr) << c.name;
  }
}

TEST_F(SourceTest, ResolvesEncodedValuesAndExportsNumbersAsDoubles) {
  const std::string path = write("config.yaml", "app:\n  etcd:\n    password: ENC(cHc=)\n  log:\n    level: 5\n");
  ::testing::internal::CaptureStderr();
  auto tree = read(NewFileSource(path));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_EQ((*tree)["app"]["etcd"]["password"], "pw");
  // The YAML integer 5 comes out of the export as a double.
  EXPECT_TRUE((*tree)["app"]["log"]["level"].is_number_float());
}

TEST_F(SourceTest, EnvironmentVariablesBecomeDottedKeys) {
  // With an empty format, the dots in the name split it into nested tables and its case is kept.
  // "ZW52" is base64 for "env".
  setenv("configtest.App.ServerName", "ENC(ZW52)", 1);
  setenv("CONFIGTEST_EMPTY", "", 1);
  ::testing::internal::CaptureStderr();
  auto tree = read(NewEnvSource());
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Removed before the assertions, so that a failure leaves no variables behind for later tests.
  unsetenv("configtest.App.ServerName");
  unsetenv("CONFIGTEST_EMPTY");
  ASSERT_TRUE(tree) << tree.error().text();
  // Checks only the variables set here, as the rest of the environment is unknown.
  EXPECT_EQ((*tree)["configtest"], Tree::parse(R"({"App":{"ServerName":"env"}})"));
  EXPECT_EQ((*tree)["CONFIGTEST_EMPTY"], "");
  EXPECT_NE(log.find("DEBUG msg=config loaded: configtest.App.ServerName format: \n"), std::string::npos);
}

}  // namespace
}  // namespace kelvra::config
