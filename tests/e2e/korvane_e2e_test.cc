// The built korvane binary as a process: start-up against a real etcd, the
// stop signals, the command line, the failure exit statuses and the
// profiling pages.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "etcd_suite.h"
#include "process.h"
#include "tests/support/etcd_server.h"
#include "tests/support/ports.h"

namespace korvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::seconds;

// A macro set by the build supplies the path. ProfilingPages hands the same file to google-pprof,
// which needs the binary that produced the profile to resolve its symbols.
constexpr const char* kBinary = KORVANE_BINARY;
// Generous: the sanitizer build starts slowly on a busy machine.
constexpr seconds kStartup{30};
// Bounds the exit of a korvane that is already up. Tests whose process must first get through
// start-up, or fail in it, wait for kStartup instead.
constexpr seconds kStop{20};
// Stops just before the mode, so it matches whatever runMode a test configures.
constexpr const char* kStartupLine = "服务启动，运行模式：";

// The defaults describe a configuration that starts, apart from the endpoints, which running()
// fills in. A test then changes just the fields it is about.
struct Settings {
  std::vector<std::string> endpoints;
  std::string serverName = "korvane";
  std::string apiType = "tenant";
  std::string runMode = "e2e-mode";
  bool pprof = false;
  int pprofPort = 0;
  std::string waitTime = "1s";
};

// The server name and API type stand in quotes so that an empty one reaches korvane as an empty
// string, not as a YAML null. Values are inserted without escaping, so they must not contain a
// double quote.
std::string configYaml(const Settings& s) {
  std::string endpoints = "[";
  // The separator goes in front of each entry but the first: two endpoints a and b give ["a",
  // "b"], and an empty vector gives [], which is still a valid list.
  for (size_t i = 0; i < s.endpoints.size(); ++i) endpoints += (i ? ", \"" : "\"") + s.endpoints[i] + "\"";
  endpoints += "]";
  return fmt::format(R"(app:
  serverName: "{}"
  runMode: {}
  etcdConfig: /kelvra/config/korvane-e2e/
  etcd:
    endpoints: {}
    dialTimeout: 2
  log:
    level: 4
    output: stdout
  api:
    type: "{}"
    timeout: 5
  pprof:
    enable: {}
    prefix: /debug
    host: 127.0.0.1
    port: {}
service:
  timeout: 5s
  waitTime: {}
  singleProject: true
)",
                     s.serverName, s.runMode, endpoints, s.apiType, s.pprof, s.pprofPort, s.waitTime);
}

class KorvaneTest : public EtcdSuite {
 protected:
  Settings running() const { return Settings{.endpoints = {cluster_->Endpoint()}}; }

  // Writes the configuration to `name` in the test's folder; returns its path.
  std::string writeConfig(const Settings& s, const std::string& name = "config.yaml") const {
    std::filesystem::path path = std::filesystem::path(dir_) / name;
    // `name` may carry a folder of its own, as "configs/config.yaml" does, and an ofstream does
    // not create missing folders.
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a process can be started on it.
    std::ofstream(path) << configYaml(s);
    return path.string();
  }

  std::unique_ptr<Process> start(const std::vector<std::string>& args) const {
    return std::make_unique<Process>(kBinary, args, dir_);
  }

  // Starts korvane with `s` and waits for its start-up line.
  std::unique_ptr<Process> startRunning(const Settings& s) {
    auto p = start({"-c", writeConfig(s)});
    // EXPECT rather than ASSERT: a fatal assertion cannot be used in a function that returns a
    // value. The caller therefore gets the process even when the line never came.
    EXPECT_TRUE(p->WaitForOutput(kStartupLine, kStartup)) << p->Output();
    return p;
  }

};

TEST_F(KorvaneTest, StopSignalsEndWithStatusZero) {
  struct Case {
    int signal;
    const char* name;
  };
  for (const Case& c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}, Case{SIGQUIT, "quit"}}) {
    SCOPED_TRACE(c.name);
    // Each signal ends its process, so every case needs a new one.
    auto p = startRunning(running());
    p->Signal(c.signal);
    EXPECT_EQ(p->Wait(kStop), 0);
    std::string out = p->Output();
    EXPECT_THAT(out, HasSubstr(fmt::format("接收到信号[{}]", c.name)));
    EXPECT_THAT(out, HasSubstr("服务退出"));
    // The two checks above must stay: find gives npos for a missing text, and a missing exit line
    // would then pass this comparison as the larger position.
    EXPECT_LT(out.find(fmt::format("接收到信号[{}]", c.name)), out.find("服务退出"));
  }
}

TEST_F(KorvaneTest, StartupLineShowsModeVersionAndPid) {
  auto p = startRunning(running());
  // The version is spelled out here and again in CommandLineStatuses, so both change together.
  EXPECT_THAT(p->Output(), HasSubstr(fmt::format("服务启动，运行模式：e2e-mode，版本号：v4.0.5，进程号：{}", p->Pid())));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kStop), 0);
}

TEST_F(KorvaneTest, HangupIsLoggedAndIgnored) {
  auto p = startRunning(running());
  p->Signal(SIGHUP);
  ASSERT_TRUE(p->WaitForOutput("接收到信号[hangup]", kStop)) << p->Output();
  // The signal has been logged by now; the pause gives a mistaken shutdown time to show before the
  // checks that korvane still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(p->Running());
  EXPECT_THAT(p->Output(), Not(HasSubstr("服务退出")));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kStop), 0);
  EXPECT_THAT(p->Output(), HasSubstr("服务退出"));
}

TEST_F(KorvaneTest, SignalDuringStartupIsHandledOnceStartupEnds) {
  // Uses start, not startRunning, because the signal has to arrive before the start-up line is
  // printed.
  auto p = start({"-c", writeConfig(running())});
  // Configuration loading reports each entry it reads; the entry point blocked
  // the stop signals before it started loading.
  ASSERT_TRUE(p->WaitForOutput("config loaded: ", kStartup)) << p->Output();
  p->Signal(SIGTERM);
  // The limit is kStartup since the rest of start-up has to finish before the signal is handled.
  EXPECT_EQ(p->Wait(kStartup), 0) << p->Output();
  std::string out = p->Output();
  EXPECT_THAT(out, HasSubstr(kStartupLine));
  EXPECT_EQ(Count(out, "接收到信号[terminated]"), 1u);
  EXPECT_THAT(out, HasSubstr("服务退出"));
}

TEST_F(KorvaneTest, ConfigurationPathForms) {
  Settings s = running();
  // A mode that differs from the default in Settings shows that this very file was read.
  s.runMode = "from-the-file";
  writeConfig(s, "configs/config.yaml");
  const std::vector<std::vector<std::string>> forms = {
      {"-c", "configs/config.yaml"}, {"--conf", "configs/config.yaml"}, {}};  // the default path
  for (const auto& args : forms) {
    SCOPED_TRACE(args.empty() ? "default" : args[0]);
    auto p = start(args);
    EXPECT_TRUE(p->WaitForOutput("运行模式：from-the-file", kStartup)) << p->Output();
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(kStop), 0);
  }
}

TEST_F(KorvaneTest, EmptyEndpointListFailsAtTheEtcdConnection) {
  Settings s = running();
  s.endpoints.clear();
  // Profiling is switched on so that the missing server line below means that start-up ended
  // before that server, not that it was disabled.
  s.pprof = true;
  s.pprofPort = kelvra::testsupport::FreePort();
  auto p = start({"-c", writeConfig(s)});
  EXPECT_EQ(p->Wait(kStartup), 1);
  std::string out = p->Output();
  EXPECT_EQ(Count(out, "创建etcd客户端错误:etcdclient: no available endpoints"), 1u) << out;
  EXPECT_THAT(out, HasSubstr("ERROR"));
  EXPECT_THAT(out, Not(HasSubstr("Pprof HTTP server is running")));
}

TEST_F(KorvaneTest, StartupFailuresAndTheirStatuses) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    int status;
    std::string text;
  };
  const int unused = kelvra::testsupport::FreePort();
  const Case cases[] = {
      {"unreachable etcd", [&](Settings& s) { s.endpoints = {fmt::format("127.0.0.1:{}", unused)}; }, 1,
       "读配置,etcd连接创建错误:"},
      {"empty service name", [](Settings& s) { s.serverName = ""; }, 1, "服务名为空"},
      {"empty api type", [](Settings& s) { s.apiType = ""; }, 2, "api type配置为空"},
      {"zero wait time", [](Settings& s) { s.waitTime = "0s"; }, 2, "service.waitTime配置必须大于0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = running();
    s.pprof = true;
    s.pprofPort = kelvra::testsupport::FreePort();
    // Applied last, so a case can override anything set above, including the endpoints.
    c.change(s);
    auto p = start({"-c", writeConfig(s)});
    EXPECT_EQ(p->Wait(kStartup), c.status) << p->Output();
    EXPECT_THAT(p->Output(), HasSubstr(c.text));
    EXPECT_THAT(p->Output(), Not(HasSubstr("Pprof HTTP server is running")));
  }
}

TEST_F(KorvaneTest, CommandLineStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  // No configuration is written for these cases, so each must end without one; missing.yaml does
  // not exist in the fresh folder.
  const Case cases[] = {
      {{"--no-such-option"}, 2, "--no-such-option"},
      {{"extra-argument"}, 2, "extra-argument"},
      {{"-c", "missing.yaml"}, 1, "load本地配置错误:"},
      {{"--help"}, 0, "Kelvra平台存储服务"},
      {{"--version"}, 0, "v4.0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto p = start(c.args);
    EXPECT_EQ(p->Wait(kStartup), c.status) << p->Output();
    EXPECT_THAT(p->Output(), HasSubstr(c.text));
  }
}

TEST_F(KorvaneTest, ProfilingPages) {
  Settings s = running();
  s.pprof = true;
  s.pprofPort = kelvra::testsupport::FreePort();
  auto p = startRunning(s);
  ASSERT_TRUE(p->WaitForOutput(fmt::format("Pprof HTTP server is running at 127.0.0.1:{}.", s.pprofPort), kStartup));

  httplib::Client client("127.0.0.1", s.pprofPort);
  client.set_read_timeout(seconds(30));
  auto index = client.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  auto redirect = client.Get("/debug/pprof");
  ASSERT_TRUE(redirect);
  // httplib's client does not follow redirects unless told to, so the 301 itself is visible here.
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->get_header_value("Location"), "/debug/pprof/");
  auto missing = client.Get("/elsewhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"code":100030003,"message":"未找到请求路由","field":"","detail":"未找到请求路由"})");

  auto profile = client.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(profile);
  ASSERT_EQ(profile->status, 200);
  std::string file = dir_ + "/cpu.prof";
  std::ofstream(file, std::ios::binary) << profile->body;
  // The order of the redirections matters: stderr joins stdout after that points at the file, so
  // pprof's messages land in the report checked below.
  std::string command = fmt::format("google-pprof --text {} {} >{}/pprof.txt 2>&1", kBinary, file, dir_);
  int status = std::system(command.c_str());
  std::ifstream report(dir_ + "/pprof.txt");
  std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
  // system returns a wait status, not an exit code, so it must be known that the shell exited
  // normally before its code is taken out.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  // An idle second may hold no samples, so the report may be empty; what
  // matters is that pprof reads the profile as one: it exits 1 on one it
  // cannot read. The report's symbols may say "error" (std::error_code), so
  // the text is not searched for it.
  EXPECT_THAT(text, HasSubstr("Using local file " + dir_ + "/cpu.prof.")) << text;

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kStop), 0);
}

}  // namespace
}  // namespace korvane::e2e
