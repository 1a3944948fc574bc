/*
 * Runs configuration loading end to end on real files in a directory per test and on real
 * environment variables. Most tests give Load or ScanEnv a Config and Store of their own, so the
 * process-wide store plays no part in them. Whatever is fixed once per process or ends it
 * (MustLoad, the decryption key, the global C) runs in a death-test child, which reports through
 * its exit status and standard error. The remaining tests build errors or records by hand and
 * check the exit text and the printout.
 */
#include "config/load.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/print.h"
#include "config/protect.h"
#include "config/testing/crypto.h"

namespace kelvra::config {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Sets environment variables for one scope.
class ScopedEnv {
 public:
  // The third argument of setenv replaces a value that is already set. The variables belong to the
  // whole process, so the object has to stay alive across the load that should see them.
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      setenv(name.c_str(), value.c_str(), 1);
      names_.push_back(name);
    }
  }
  // A copy would unset the same names when it is destroyed, while the first object's scope still
  // relies on them.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    // Removes the variables instead of restoring earlier values, so a name that was already set
    // before the scope is gone after it.
    for (const auto& name : names_) unsetenv(name.c_str());
  }

 private:
  std::vector<std::string> names_;
};

// What start-up requires; tests append further `app` settings.
constexpr const char* kMinimal = "service:\n  timeout: 5s\n  waitTime: 30s\napp:\n  api:\n    type: tenant\n";

// GoogleTest builds a new fixture for each test, so conf_ starts with the defaults and store_
// starts empty. Files go under dir_, which is deleted at the end.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name keeps directories apart. A "threadsafe" death-test child runs the test again
    // from its start, this method included, and arrives at the same directory, so it clears and
    // rewrites the files while the parent waits.
    dir_ = fs::path(::testing::TempDir()) /
           ("config_load_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an aborted run may have left behind; a directory that does not exist is no error
    // here.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    // Lets a name such as "conf/a.yaml" create its subdirectory.
    fs::create_directories(path.parent_path());
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  base::Status load(const std::string& path) { return Load(path, conf_, store_); }

  fs::path dir_;
  Config conf_;
  Store store_;
};

TEST_F(LoadTest, EnvironmentOverridesTheFile) {
  const std::string path = write("config.yaml", R"(app:
  api:
    type: tenant
  serverName: from-file
  runMode: release
  version: "1"
service:
  timeout: 30
  waitTime: 30s
)");
  // The names carry dots and are set through setenv directly, since shells do not accept them in
  // assignments. Their case does not matter: "APP.SERVERNAME" reaches App.ServerName just as
  // "app.runMode" reaches App.RunMode.
  ScopedEnv env({{"APP.SERVERNAME", std::string("from-env")}, {"app.runMode", std::string("debug")}});
  ASSERT_TRUE(load(path));
  EXPECT_EQ(conf_.App.ServerName, "from-env");
  EXPECT_EQ(conf_.App.RunMode, "debug");
  EXPECT_TRUE(conf_.IsDebugMode());
  // No variable names this key, so the file's value survives the later environment steps.
  EXPECT_EQ(conf_.App.Version, "1");
  EXPECT_EQ(conf_.Service.Timeout, nanoseconds(30));  // a bare number counts nanoseconds
  EXPECT_EQ(conf_.Service.WaitTime, seconds(30));
  EXPECT_FALSE(conf_.Service.SingleProject);
  EXPECT_EQ(conf_.Service.LeaderTTL, seconds(10));  // the default
  EXPECT_EQ(conf_.Service.Balance, "keep");
  EXPECT_EQ(conf_.Service.ResyncInterval, std::chrono::minutes(5));
  EXPECT_EQ(conf_.Service.Guard.MaxProjectDrop, 0);
  EXPECT_EQ(conf_.Service.Guard.Confirmations, 3);
  EXPECT_TRUE(conf_.App.Etcd.Endpoints.empty());  // no endpoints: the centre is not read
}

TEST_F(LoadTest, ReadsADirectoryInNameOrder) {
  // kMinimal ends inside the `app` table, so lines indented by two spaces continue that table.
  write("conf/a.yaml", std::string(kMinimal) + "  serverName: a\n  runMode: a\n");
  // Numbers, booleans and durations are written as texts here to exercise the conversions of
  // decoding: "0x5" becomes 5, "true" becomes true and "90s" becomes 90 seconds.
  write("conf/b.json", R"({"app":{"serverName":"b","log":{"level":"0x5","rotationCount":"7"}},
                           "service":{"singleProject":"true","leaderTTL":"2s","balance":"even",
                                      "maxMovesPerPass":"4","resyncInterval":"90s","guard":{"maxProjectDrop":"0.5","confirmations":2}}})");
  write("conf/.c.yaml", "app:\n  serverName: hidden\n");
  ASSERT_TRUE(load((dir_ / "conf").string()));
  EXPECT_EQ(conf_.App.ServerName, "b");
  // b.json sets no runMode, so a.yaml's value remains: files merge key by key and a later one does
  // not replace the whole `app` table.
  EXPECT_EQ(conf_.App.RunMode, "a");
  EXPECT_EQ(conf_.App.Log.Level, 5u);
  EXPECT_EQ(conf_.App.Log.RotationCount, 7u);
  EXPECT_TRUE(conf_.Service.SingleProject);
  EXPECT_EQ(conf_.Service.LeaderTTL, seconds(2));
  EXPECT_EQ(conf_.Service.Balance, "even");
  EXPECT_EQ(conf_.Service.MaxMovesPerPass, 4);
  EXPECT_EQ(conf_.Service.ResyncInterval, seconds(90));
  EXPECT_EQ(conf_.Service.Guard.MaxProjectDrop, 0.5);
  EXPECT_EQ(conf_.Service.Guard.Confirmations, 2);
}

// A text is split at its commas, and the empty text gives an empty list, not a list holding one
// empty string.
TEST_F(LoadTest, ListsFromEnvironmentText) {
  const struct {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {{"a,b,c", {"a", "b", "c"}}, {"", {}}, {"one", {"one"}}};
  for (const auto& c : cases) {
    ScopedEnv env({{"app.etcd.endpoints", std::string(c.text)}});
    Config conf;
    // The old entry shows that decoding replaces the list: "a,b,c" must give three elements, not
    // four, and the empty text must remove "old" too.
    conf.App.Etcd.Endpoints = {"old"};
    // A new store per case keeps the endpoints of the previous case from being merged into this
    // one.
    Store store;
    ASSERT_TRUE(ScanEnv(conf, store)) << c.text;
    EXPECT_EQ(conf.App.Etcd.Endpoints, c.want) << c.text;
  }
}

// The files are written while the table is built, so all of them exist before the first load and
// each needs its own name. Environment faults carry two step texts because ScanFile wraps the
// error of the ScanEnv it runs. Values that decode but are refused, such as a timeout of "0",
// reach the later checks and carry no step text, whereas "soon" already fails in decoding.
TEST_F(LoadTest, FailuresWrapTheirCauseWithTheStepText) {
  const struct {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;  // the beginning of the error text
  } cases[] = {
      {"missing file", (dir_ / "none.yaml").string(), {},
       "load本地配置错误:stat " + (dir_ / "none.yaml").string() + ": No such file or directory"},
      {"yml", write("config.yml", kMinimal), {}, "load本地配置错误:unsupported key: config.yml format: yml"},
      {"bad value in the file", write("bad.yaml", std::string(kMinimal) + "  log:\n    level: high\n"), {},
       "store解析本地配置到结构体错误:1 error(s) decoding:\n\n* cannot parse 'App.Log.Level' as uint32"},
      {"bad value in the environment", write("ok.yaml", kMinimal), {{"service.timeout", "soon"}},
       "读文件配置，合并环境变量到结构体错误:store解析环境变量到结构体错误:1 error(s) decoding:\n\n"
       "* cannot parse 'Service.Timeout' as duration"},
      {"NaN in the environment is text", write("nan.yaml", kMinimal), {{"app.log.level", ".nan"}},
       "读文件配置，合并环境变量到结构体错误:store解析环境变量到结构体错误:"},
      {"NaN in the file", write("nan2.yaml", std::string(kMinimal) + "  log:\n    maxAge: .nan\n"), {},
       "解析本地配置到map错误:json: unsupported value: NaN"},
      {"table replaced by text stays a table", write("t.yaml", kMinimal), {{"app", "text"}}, ""},
      {"missing api type", write("noapi.yaml", "app:\n  serverName: x\n"), {}, "api type配置为空"},
      {"missing wait time", write("nowait.yaml", "app:\n  api:\n    type: tenant\nservice:\n  timeout: 5s\n"), {},
       "service.waitTime配置必须大于0"},
      {"zero wait time", write("zerowait.yaml", kMinimal), {{"service.waitTime", "0s"}}, "service.waitTime配置必须大于0"},
      {"zero timeout", write("zerotimeout.yaml", kMinimal), {{"service.timeout", "0"}}, "service.timeout配置必须大于0"},
      {"negative timeout", write("negtimeout.yaml", kMinimal), {{"service.timeout", "-1s"}},
       "service.timeout配置必须大于0"},
      {"unknown balance", write("balance.yaml", kMinimal), {{"service.balance", "fair"}},
       "service.balance配置必须为keep或even"},
      {"negative move budget", write("moves.yaml", kMinimal), {{"service.maxMovesPerPass", "-1"}},
       "service.maxMovesPerPass配置不能小于0"},
      {"negative resync interval", write("resync.yaml", kMinimal), {{"service.resyncInterval", "-1m"}},
       "service.resyncInterval配置不能小于0"},
      {"drop above one", write("drop.yaml", kMinimal), {{"service.guard.maxProjectDrop", "1.5"}},
       "service.guard.maxProjectDrop配置必须在0到1之间"},
      {"drop not a number", write("drop2.yaml", kMinimal), {{"service.guard.maxProjectDrop", "half"}},
       "读文件配置，合并环境变量到结构体错误:store解析环境变量到结构体错误:1 error(s) decoding:\n\n"
       "* cannot parse 'Service.Guard.MaxProjectDrop' as float64: invalid syntax"},
      {"no confirmation", write("confirm.yaml", kMinimal), {{"service.guard.confirmations", "0"}},
       "service.guard.confirmations配置必须大于0"},
  };
  for (const auto& c : cases) {
    Config conf;
    Store store;
    // Lives for one pass of the loop, so the variables of one case are gone before the next, also
    // after `continue`.
    ScopedEnv env(c.env);
    auto status = Load(c.path, conf, store);
    // An empty text marks the case that must succeed: the variable app=text does not displace the
    // `app` table, so App.API.Type and the other settings below it still decode.
    if (c.want.empty()) {
      EXPECT_TRUE(status) << c.name << ": " << status.error().text();
      continue;
    }
    ASSERT_FALSE(status) << c.name;
    // Searching backwards from position 0 can match only at the start, so the result is 0 for a
    // text that begins with `want` and npos otherwise. What follows the prefix is left unchecked.
    EXPECT_EQ(status.error().text().rfind(c.want, 0), 0u) << c.name << ": " << status.error().text();
  }
}

TEST_F(LoadTest, ExitStatusAndText) {
  // The payload decides the status, and a refused setting is printed bare, without the time stamp.
  const Exit apiType = ExitFor(base::Error::WithPayload("api type配置为空", RefusedSetting{}));
  EXPECT_EQ(apiType.Status, 2);
  EXPECT_EQ(apiType.Text, "api type配置为空\n");

  const base::Error decrypt = base::Error::WithPayload("解析密码错误,加密字符串错误！", DecryptFailure{});
  // The payload is found through the wrapping, so the status is still 2, and the text printed is
  // that of the decryption error without the step text in front.
  const Exit wrapped = ExitFor(base::Error::Wrap("load本地配置错误:", decrypt));
  EXPECT_EQ(wrapped.Status, 2);
  EXPECT_EQ(wrapped.Text, "解析密码错误,加密字符串错误！\n");

  // Without either payload the status is 1 and the text starts with the date and time. These vary,
  // so a pattern has to match the whole text, line end included.
  const Exit other = ExitFor(base::Error("load本地配置错误:boom"));
  EXPECT_EQ(other.Status, 1);
  EXPECT_TRUE(::testing::internal::RE::FullMatch(
      other.Text, "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} load本地配置错误:boom\n"))
      << other.Text;
}

// Each child runs this body again up to its own statement, so keys, file and variables are made
// anew and fit together within that child. GetPKey keeps its first result for the whole process,
// which is why a child sets the key variables before its first load. The Decrypt call below takes
// its key as an argument and does not touch that stored result.
TEST_F(LoadTest, ProtectedValuesInFileAndEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // each child reads the key afresh
  const std::string key = testing::NewKey(32);
  std::string otherKey;
  do {  // a key under which the value's padding is invalid, so decryption must fail
    // A wrong key can pass by chance: if the last decrypted byte happens to be 1, it counts as
    // valid padding. Such keys decrypt without error, so the loop draws again.
    otherKey = testing::NewKey(32);
  } while (Decrypt(testing::EncryptForConfig("pw", key), otherKey));
  // One protected value comes from the file and one from the environment, so the first child
  // covers decryption in both steps.
  const std::string path = write("config.yaml", std::string(kMinimal) + "  etcd:\n    password: AES(" +
                                                    testing::EncryptForConfig("pw", key) + ")\n");
  const std::string sk = "AES(" + testing::EncryptForConfig("sk", key) + ")";

  // Only the exit status comes back from the child, so all comparisons are folded into one flag.
  EXPECT_EXIT(
      {
        setenv("KELVRA_CONFIG_KEY", key.c_str(), 1);
        setenv("app.api.sk", sk.c_str(), 1);
        setenv("app.serverName", "ENC(a29ydmFuZQ==)", 1);
        Config conf;
        Store store;
        const bool ok = Load(path, conf, store) && conf.App.Etcd.Password == "pw" && conf.App.API.SK == "sk" &&
                        conf.App.ServerName == "korvane";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The base64 and the block length are right, so the failure comes from the padding check in
  // pkcs7UnPadding.
  EXPECT_EXIT(
      {
        setenv("KELVRA_CONFIG_KEY", otherKey.c_str(), 1);
        MustLoad(path);
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), "解析密码错误,加密字符串错误！\n$");
  // Both variables are removed so that the surroundings of the test run cannot supply a key. The
  // missing key matters only because the file holds an AES(...) value.
  EXPECT_EXIT(
      {
        unsetenv("KELVRA_CONFIG_KEY");
        unsetenv("KELVRA_CONFIG_KEY_FILE");
        MustLoad(path);
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), "解析密码错误,no decryption key is configured");
  // The key is the right one, so the file's password decrypts and the failure comes from the
  // variable. The offset counts inside the parentheses: "not" fills 0 to 2 and the space stands at
  // 3.
  EXPECT_EXIT(
      {
        setenv("KELVRA_CONFIG_KEY", key.c_str(), 1);
        setenv("app.api.sk", "AES(not base64!)", 1);
        MustLoad(path);
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), "解析密码错误,illegal base64 data at input byte 3\n$");
}

// MustLoad works once per process and ends it on failure, so each call has a child of its own.
TEST_F(LoadTest, MustLoadExitsWithTheStatusOfTheFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string noType = write("notype.yaml", "app:\n  serverName: x\n");
  EXPECT_EXIT(MustLoad((dir_ / "none.yaml").string()), ::testing::ExitedWithCode(1),
              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} load本地配置错误:stat ");
  EXPECT_EXIT(MustLoad(write("config.yml", kMinimal)), ::testing::ExitedWithCode(1),
              "load本地配置错误:unsupported key: config.yml format: yml\n$");
  EXPECT_EXIT(MustLoad(noType), ::testing::ExitedWithCode(2), "api type配置为空\n$");
  const std::string noWait = write("nowait.yaml", "app:\n  api:\n    type: tenant\nservice:\n  timeout: 5s\n");
  EXPECT_EXIT(MustLoad(noWait), ::testing::ExitedWithCode(2), "service.waitTime配置必须大于0\n$");
  // ENC(...) needs no key, so none is set. The first four characters form a valid group and the
  // first "!" stands at offset 4.
  const std::string badEnc = write("badenc.yaml", std::string(kMinimal) + "  serverName: ENC(c3Zj!!!!)\n");
  EXPECT_EXIT(MustLoad(badEnc), ::testing::ExitedWithCode(2), "解析密码错误,illegal base64 data at input byte 4\n$");
}

TEST_F(LoadTest, MustLoadReadsOnlyOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = write("config.yaml", std::string(kMinimal) + "  serverName: first\n");
  // The second write replaces the whole file and is closed before the second call. Reading it
  // again would end the child with status 2 instead of 0.
  EXPECT_EXIT(
      {
        MustLoad(path);
        std::ofstream(path) << "app:\n  serverName: second\n";  // would now fail: no api type
        MustLoad(path);
        std::exit(C.App.ServerName == "first" && C.App.API.Type == "tenant" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LoadTest, PrintsTheConfigurationWithSecretsMasked) {
  Config conf;
  conf.App.ServerName = "korvane<&>";
  conf.App.Etcd.Endpoints = {"127.0.0.1:2379"};
  conf.App.Etcd.Password = "etcd-secret";
  conf.App.Etcd.TLS.CAFile = "/etc/korvane/ca.pem";
  conf.App.Etcd.TLS.KeyFile = "/etc/korvane/client-key.pem";
  conf.App.Log.Level = 5;
  conf.App.API.SK = "api-secret";
  // Given with "zone" first, but printed with "area" first, because map keys are sorted.
  conf.App.API.Metadata = {{"zone", "b"}, {"area", "a"}};
  conf.App.API.Services["spm"].Metadata = {{"k", "v"}};
  conf.Service.Timeout = seconds(3);
  const std::string text = PrintedJSON(conf);
  // These two checks report a leaked secret directly, before the comparison of the whole text.
  EXPECT_EQ(text.find("etcd-secret"), std::string::npos);
  EXPECT_EQ(text.find("api-secret"), std::string::npos);
  // Pins field order, names and number forms. Durations are nanoseconds, so 3 s prints as
  // 3000000000 and the untouched LeaderTTL of 10 s as 10000000000. Only non-empty secrets are
  // masked: KeyFile is a path and stays readable.
  EXPECT_EQ(text, R"({
 "App": {
  "Version": "",
  "ServerName": "korvane\u003c\u0026\u003e",
  "RunMode": "",
  "EtcdConfig": "",
  "Platform": "",
  "Etcd": {
   "Endpoints": [
    "127.0.0.1:2379"
   ],
   "DialTimeout": 0,
   "Username": "",
   "Password": "******",
   "AutoSyncInterval": 0,
   "TLS": {
    "CAFile": "/etc/korvane/ca.pem",
    "CertFile": "",
    "KeyFile": "/etc/korvane/client-key.pem",
    "ServerName": ""
   }
  },
  "PrintConfig": false,
  "Swagger": false,
  "Log": {
   "Level": 5,
   "Format": "",
   "Output": "",
   "OutputFile": "",
   "MaxAge": 0,
   "RotationTime": 0,
   "RotationSize": 0,
   "RotationCount": 0,
   "Syslog": {
    "ServiceName": "",
    "ProjectId": ""
   }
  },
  "RateLimiter": {
   "Enable": false,
   "Count": 0,
   "RedisDB": 0
  },
  "API": {
   "etcdConfig": "",
   "metadata": {
    "area": "a",
    "zone": "b"
   },
   "services": {
    "spm": {
     "metadata": {
      "k": "v"
     }
    }
   },
   "type": "",
   "projectId": "",
   "ak": "",
   "sk": "******",
   "timeout": 0,
   "limit": 0,
   "debug": false
  },
  "Pprof": {
   "Enable": false,
   "Prefix": "",
   "Host": "",
   "Port": 0
  },
  "Trace": {
   "Enable": false
  },
  "Metrics": {
   "Enable": false,
   "Host": "",
   "Port": 0
  }
 },
 "Service": {
  "Timeout": 3000000000,
  "WaitTime": 0,
  "SingleProject": false,
  "LeaderTTL": 10000000000,
  "Balance": "keep",
  "MaxMovesPerPass": 0,
  "ResyncInterval": 300000000000,
  "Guard": {
   "MaxProjectDrop": 0.0,
   "Confirmations": 3
  }
 }
})");
}

TEST_F(LoadTest, PrintWithJSONFollowsPrintConfig) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child changes its own copy of C, so other tests keep theirs. With PrintConfig off nothing
  // may be written; with it on, the output is exactly PrintedJSON and one line end.
  EXPECT_EXIT(
      {
        C.App.PrintConfig = false;
        ::testing::internal::CaptureStdout();
        PrintWithJSON();
        const bool silent = ::testing::internal::GetCapturedStdout().empty();
        C.App.PrintConfig = true;
        C.App.Etcd.Password = "pw";
        ::testing::internal::CaptureStdout();
        PrintWithJSON();
        const std::string out = ::testing::internal::GetCapturedStdout();
        const bool printed = out == PrintedJSON(C) + "\n" && out.find("\"Password\": \"******\"") != std::string::npos;
        std::exit(silent && printed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvra::config
