// The operator's view of the built binary: `korvane status` and `korvane
// plan` against a real etcd in single- and multi-project mode, and /metrics
// read by promtool and scraped by a real Prometheus server.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "etcd/etcd.h"
#include "etcd_suite.h"
#include "process.h"
#include "tests/support/etcd_server.h"
#include "tests/support/platform_server.h"
#include "tests/support/ports.h"

namespace korvane::e2e {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using std::chrono::seconds;

constexpr const char* kBinary = KORVANE_BINARY;
constexpr seconds kStartup{30};
constexpr seconds kStop{20};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits for `pred` for at most `timeout`, polling.
template <typename Pred>
bool eventually(Pred pred, seconds timeout = seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

struct Ran {
  int status = -1;
  std::string out, err;
};

struct Settings {
  std::string endpoint;
  bool singleProject = true;
  bool metrics = false;
  int port = 0;
};

class OpsTest : public EtcdSuite {
 protected:
  void SetUp() override {
    EtcdSuite::SetUp();
    if (HasFatalFailure()) return;
    kelvra::etcd::Config cfg;
    cfg.Endpoints = etcd_->Endpoints();
    cfg.DialTimeout = 5;
    auto client = kelvra::etcd::NewConn(cfg);
    ASSERT_TRUE(client) << client.error().text();
    client_ = *client;
    ASSERT_TRUE(client_->DeletePrefix(ctx(), "/"));
  }
  void TearDown() override {
    if (client_) (void)client_->Close();
    EtcdSuite::TearDown();
  }

  static kelvra::base::Context ctx() { return kelvra::base::Context::Background(); }

  Settings settings() const { return Settings{etcd_->Endpoint()}; }

  std::string writeConfig(const Settings& s) const {
    std::string path = dir_ + "/config.yaml";
    std::ofstream(path) << fmt::format(R"(app:
  serverName: korvane
  etcdConfig: /kelvra/config/korvane-ops/
  etcd:
    endpoints: ["{}"]
    dialTimeout: 2
  log:
    level: 4
  api:
    type: tenant
    ak: ak
    sk: sk
    timeout: 5
  pprof:
    enable: false
    host: 127.0.0.1
    port: {}
  metrics:
    enable: {}
service:
  timeout: 5s
  waitTime: 1s
  singleProject: {}
)",
                                       s.endpoint, s.port, s.metrics, s.singleProject);
    return path;
  }

  // Runs `korvane <args> -c <config>` to its end (bounded by timeout(1)).
  Ran run(const std::string& args, const Settings& s) const {
    std::string command = fmt::format("timeout 60 {} {} -c {} >{}/out 2>{}/err", kBinary, args, writeConfig(s),
                                      dir_, dir_);
    int raw = std::system(command.c_str());
    return Ran{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir_ + "/out"), slurp(dir_ + "/err")};
  }

  // An instance key holding "[]" on a lease of its own; returns the lease.
  int64_t registerInstance(const std::string& key, int64_t ttl = 60) {
    auto lease = client_->Grant(ctx(), ttl);
    EXPECT_TRUE(lease) << lease.error().text();
    EXPECT_TRUE(client_->Put(ctx(), key, "[]", lease->ID));
    return lease->ID;
  }

  // Writes what a plan says, by hand, on the leases it names.
  void apply(const json& plan) {
    for (const auto& type : plan["types"]) {
      for (const auto& w : type["writes"]) {
        ASSERT_TRUE(client_->Put(ctx(), w["key"].get<std::string>(), w["value"].get<std::string>(),
                                 w["lease"].get<int64_t>()));
      }
    }
  }

  std::shared_ptr<kelvra::etcd::Client> client_;
};

TEST_F(OpsTest, SingleProjectStatusPlanApplyWhole) {
  const int64_t lease = registerInstance("/task/drv/a", 30);
  registerInstance("/task/drv/b");
  ASSERT_TRUE(client_->Put(ctx(), "/task/flow/x", "not json"));
  const Settings s = settings();

  Ran table = run("status", s);
  EXPECT_EQ(table.status, 3) << table.err;
  EXPECT_THAT(table.out, HasSubstr("drv: NOT WHOLE, 2 instances, 1 platform projects, spread 0\n"));
  EXPECT_THAT(table.out, HasSubstr("  unreadable (1): /task/flow/x\n"));

  Ran status = run("status --json --type drv", s);
  EXPECT_EQ(status.status, 3) << status.err;
  json report = json::parse(status.out);
  ASSERT_EQ(report["types"].size(), 1u);  // --type: flow is not read
  const json& a = report["types"][0]["instances"][0];
  EXPECT_EQ(a["key"], "/task/drv/a");
  EXPECT_EQ(a["lease"], lease);
  EXPECT_GT(a["ttl"].get<int64_t>(), 0);
  EXPECT_LE(a["ttl"].get<int64_t>(), 30);
  EXPECT_EQ(report["types"][0]["unheld"].size(), 1u);

  Ran plan = run("plan --json", s);
  EXPECT_EQ(plan.status, 3) << plan.err;
  json writes = json::parse(plan.out);
  ASSERT_EQ(writes["types"].size(), 1u);
  EXPECT_EQ(writes["types"][0]["writes"][0]["key"], "/task/drv/a");  // the one project goes to the first key
  EXPECT_EQ(writes["types"][0]["writes"][0]["lease"], lease);

  Ran planTable = run("plan", s);
  EXPECT_EQ(planTable.status, 3);
  EXPECT_THAT(planTable.out, HasSubstr("drv: 1 writes\n"));
  // Nothing was written by either command.
  auto got = client_->Get(ctx(), "/task/drv/a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Kvs.at(0).Value, "[]");

  apply(writes);
  Ran empty = run("plan", s);
  EXPECT_EQ(empty.status, 0) << empty.out << empty.err;
  EXPECT_EQ(empty.out, "nothing to write\n");
  Ran whole = run("status --type drv", s);
  EXPECT_EQ(whole.status, 0) << whole.out;
  EXPECT_THAT(whole.out, HasSubstr("drv: whole, 2 instances, 1 platform projects, spread 1\n"));

  Ran none = run("status --type alarm", s);  // a type without instances holds nothing
  EXPECT_EQ(none.status, 3);
  EXPECT_THAT(none.out, HasSubstr("alarm: NOT WHOLE, 0 instances"));
}

TEST_F(OpsTest, MultiProjectReadsThePlatformAndFailsWhenItCannot) {
  auto spm = kelvra::testsupport::PlatformServer::Start();
  ASSERT_TRUE(spm) << spm.error().text();
  (*spm)->SetProjects(R"([{"id":"p1"},{"id":"p2"},{"id":"p3"},{"id":"p4"},{"id":"p5"}])");
  (*spm)->SetToken("tok", std::chrono::hours(1));
  ASSERT_TRUE((*spm)->Register(*client_, "spm", "spm-1"));
  for (const char* key : {"/task/drv/a", "/task/drv/b", "/task/drv/c"}) registerInstance(key);
  Settings s = settings();
  s.singleProject = false;

  Ran plan = run("plan --json", s);
  ASSERT_EQ(plan.status, 3) << plan.out << plan.err;
  json writes = json::parse(plan.out);
  ASSERT_EQ(writes["types"][0]["writes"].size(), 3u);
  EXPECT_EQ(writes["types"][0]["writes"][0]["after"], json::parse(R"(["p1","p4","p5"])"));
  apply(writes);
  Ran whole = run("status", s);
  EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
  EXPECT_THAT(whole.out, HasSubstr("drv: whole, 3 instances, 5 platform projects, spread 2\n"));

  // A project leaves the platform: the holder drops it on the next pass.
  (*spm)->SetProjects(R"([{"id":"p1"},{"id":"p2"},{"id":"p3"},{"id":"p4"}])");
  Ran stale = run("status --json", s);
  EXPECT_EQ(stale.status, 0);  // every platform project is still held once
  EXPECT_EQ(json::parse(stale.out)["types"][0]["stale"], json::parse(R"(["p5"])"));
  Ran drop = run("plan --json", s);
  EXPECT_EQ(drop.status, 3);
  EXPECT_EQ(json::parse(drop.out)["types"][0]["writes"][0]["removed"], json::parse(R"(["p5"])"));

  (*spm)->SetQueryReply({false, 500, "down", "the project service is down", ""});
  Ran failed = run("status", s);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_THAT(failed.err, HasSubstr("korvane status: cannot read the platform's projects: "));
}

TEST_F(OpsTest, UnreachableEtcdExitsOne) {
  Settings s = settings();
  s.endpoint = fmt::format("127.0.0.1:{}", kelvra::testsupport::FreePort());
  for (const char* command : {"status", "plan"}) {
    Ran r = run(command, s);
    EXPECT_EQ(r.status, 1) << command << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Runs `command` through the shell; its exit status and output.
Ran shell(const std::string& command, const std::string& dir) {
  int raw = std::system(fmt::format("{} >{}/sh.out 2>&1", command, dir).c_str());
  return Ran{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir + "/sh.out"), ""};
}

TEST_F(OpsTest, MetricsPassPromtoolAndARealPrometheusScrapesThem) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/prometheus")) << "prometheus missing: run scripts/install-deps";
  registerInstance("/task/drv/a");
  Settings s = settings();
  s.metrics = true;
  s.port = kelvra::testsupport::FreePort();
  Process korvane(kBinary, {"-c", writeConfig(s)}, dir_);
  ASSERT_TRUE(korvane.WaitForOutput(fmt::format("Metrics at http://127.0.0.1:{}/metrics", s.port), kStartup))
      << korvane.Output();

  httplib::Client http("127.0.0.1", s.port);
  std::string page;
  ASSERT_TRUE(eventually([&] {
    auto res = http.Get("/metrics");
    if (!res || res->status != 200) return false;
    page = res->body;
    return true;
  }));
  EXPECT_THAT(page, HasSubstr("\nprocess_resident_memory_bytes "));
  std::ofstream(dir_ + "/metrics.txt") << page;
  Ran lint = shell(fmt::format("promtool check metrics < {}/metrics.txt", dir_), dir_);
  EXPECT_EQ(lint.status, 0) << lint.out;
  EXPECT_EQ(lint.out, "");

  // A Prometheus server of our own on loopback, scraping every second.
  const int promPort = kelvra::testsupport::FreePort();
  std::ofstream(dir_ + "/prometheus.yml") << fmt::format(R"(global:
  scrape_interval: 1s
scrape_configs:
  - job_name: korvane
    static_configs:
      - targets: ["127.0.0.1:{}"]
)",
                                                          s.port);
  const std::string promDir = dir_ + "/prometheus";  // its output apart from korvane's
  std::filesystem::create_directories(promDir);
  Process prometheus("/usr/bin/prometheus",
                     {"--config.file=" + dir_ + "/prometheus.yml", "--storage.tsdb.path=" + promDir + "/tsdb",
                      fmt::format("--web.listen-address=127.0.0.1:{}", promPort)},
                     promDir);
  httplib::Client api("127.0.0.1", promPort);
  auto query = [&](const std::string& q) -> json {
    auto res = api.Get("/api/v1/query?query=" + httplib::detail::encode_query_param(q));
    if (!res || res->status != 200) return json();
    return json::parse(res->body, nullptr, false)["data"]["result"];
  };
  json up, rss;
  bool scraped = eventually([&] {
    up = query(R"(up{job="korvane"})");
    rss = query("process_resident_memory_bytes");
    return up.is_array() && !up.empty() && up[0]["value"][1] == "1" && rss.is_array() && !rss.empty();
  }, seconds(60));
  EXPECT_TRUE(scraped) << "up: " << up.dump() << " rss: " << rss.dump() << "\n" << prometheus.Output();
  prometheus.Signal(SIGTERM);
  EXPECT_TRUE(prometheus.Wait(kStop).has_value());

  korvane.Signal(SIGTERM);
  EXPECT_EQ(korvane.Wait(kStop), 0);
}

TEST_F(OpsTest, PassesShowInMetricsAndOneInfoLinePerChange) {
  registerInstance("/task/drv/a");
  Settings s = settings();
  s.metrics = true;
  s.port = kelvra::testsupport::FreePort();
  Process korvane(kBinary, {"-c", writeConfig(s)}, dir_);
  const std::string firstFull = "项目分配: 方式=full,服务类型=drv,实例数=1,写入成功=1,写入失败=0,未分配项目=0,耗时=";
  ASSERT_TRUE(korvane.WaitForOutput(firstFull, kStartup)) << korvane.Output();

  registerInstance("/task/drv/b");
  // The one project stays on a: the join moves nothing and writes b's empty list.
  ASSERT_TRUE(korvane.WaitForOutput("项目分配: 方式=join,服务类型=drv,实例数=2,写入成功=1,写入失败=0,未分配项目=0,",
                                    kStartup))
      << korvane.Output();

  httplib::Client http("127.0.0.1", s.port);
  auto sample = [&](const std::string& series) -> double {
    auto res = http.Get("/metrics");
    if (!res) return -1;
    size_t at = res->body.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stod(res->body.substr(at + series.size() + 2));
  };
  // Quiet refreshes (one a second) keep counting passes.
  const double fullPasses = sample(R"(korvane_passes_total{kind="full"})");
  EXPECT_TRUE(eventually([&] { return sample(R"(korvane_passes_total{kind="full"})") >= fullPasses + 2; }));
  EXPECT_EQ(sample(R"(korvane_passes_total{kind="join"})"), 1);
  EXPECT_EQ(sample(R"(korvane_instances{type="drv"})"), 2);
  EXPECT_EQ(sample(R"(korvane_projects_unheld{type="drv"})"), 0);
  EXPECT_EQ(sample(R"(korvane_projects_duplicated{type="drv"})"), 0);
  EXPECT_EQ(sample("korvane_platform_projects"), 1);
  EXPECT_EQ(sample(R"(korvane_registry_writes_total{result="ok"})"), 2);
  EXPECT_EQ(sample(R"(korvane_registry_writes_total{result="fenced"})"), 0);
  EXPECT_EQ(sample("korvane_leader"), 1);
  EXPECT_EQ(sample(R"(korvane_pass_seconds_count{kind="join"})"), 1);
  EXPECT_EQ(sample("korvane_watch_restarts_total"), 0);
  EXPECT_EQ(sample("korvane_platform_query_failures_total"), 0);
  // Those quiet refreshes logged nothing at information level.
  EXPECT_EQ(Count(korvane.Output(), "项目分配: 方式=full"), 1u) << korvane.Output();

  korvane.Signal(SIGTERM);
  EXPECT_EQ(korvane.Wait(kStop), 0);
}

}  // namespace
}  // namespace korvane::e2e
