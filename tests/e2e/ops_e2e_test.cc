// The operator's view of the built binary: `korvane status` and `korvane
// plan` against a real etcd in single- and multi-project mode, and /metrics
// read by promtool and scraped by a real Prometheus server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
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
using ::testing::Not;
using json = nlohmann::json;
using std::chrono::seconds;

// The path is a macro fixed at build time, so the tests start whichever binary the build put
// there.
constexpr const char* kBinary = KORVANE_BINARY;
// Bounds the wait for a log line from a new process. The bind-failure test also uses it as the
// limit for korvane to exit unprompted.
constexpr seconds kStartup{30};
// Bounds the wait for a process to exit after SIGTERM.
constexpr seconds kStop{20};

// A file that cannot be opened reads as "", the same as an empty one.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits for `pred` for at most `timeout`, polling.
template <typename Pred>
bool eventually(Pred pred, seconds timeout = seconds(30)) {
  // The steady clock keeps wall-clock changes from stretching or cutting the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // The deadline is looked at only after a failed try, so `pred` runs at least once and a late
    // success still counts. A slow `pred` can carry the wait past `timeout`.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// The result of one finished command. A status of -1 means it did not exit normally, for example
// because a signal ended it.
struct Ran {
  int status = -1;
  std::string out, err;
};

// What a test varies in the configuration file; writeConfig() renders it and holds everything else
// constant. Changing a Settings has no effect on a process until the file is written again and the
// process started from it.
struct Settings {
  std::string endpoint;
  bool singleProject = true;
  bool metrics = false;
  int port = 0;              // the profiling server's, and the metrics' unless metricsPort is set
  bool pprof = false;
  int metricsPort = 0;       // the metrics listener's own
  // Two replicas in one test need different names, or the second file would overwrite the first.
  std::string name = "config";  // of the configuration file
};

class OpsTest : public EtcdSuite {
 protected:
  void SetUp() override {
    EtcdSuite::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so this one has to stop
    // by itself before using the cluster.
    if (HasFatalFailure()) return;
    client_ = ConnectCleared();
    ASSERT_TRUE(client_);
  }
  void TearDown() override {
    // The client is null when SetUp gave up early, and TearDown still runs then.
    if (client_) (void)client_->Close();
    EtcdSuite::TearDown();
  }

  static kelvra::base::Context ctx() { return kelvra::base::Context::Background(); }

  // Only the endpoint is filled in; the defaults give single-project mode with both the metrics
  // and the profiling server off.
  Settings settings() const { return Settings{cluster_->Endpoint()}; }

  // Renders `s` as YAML in the test's directory and returns the path. Each call rewrites the file
  // of that name. The arguments fill the placeholders by position, so a new field must be added at
  // the same place in both.
  std::string writeConfig(const Settings& s) const {
    std::string path = dir_ + "/" + s.name + ".yaml";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the path reaches a process.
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
    enable: {}
    host: 127.0.0.1
    port: {}
  metrics:
    enable: {}
    port: {}
service:
  timeout: 2s
  waitTime: 1s
  leaderTTL: 3s
  singleProject: {}
)",
                                       s.endpoint, s.pprof, s.port, s.metrics, s.metricsPort, s.singleProject);
    return path;
  }

  // Runs `korvane <args> -c <config>` to its end (bounded by timeout(1)).
  Ran run(const std::string& args, const Settings& s) const {
    // Every run truncates the same two output files, so runs within a test must follow one
    // another. A command that hangs is ended by timeout(1) and shows as status 124.
    std::string command = fmt::format("timeout 60 {} {} -c {} >{}/out 2>{}/err", kBinary, args, writeConfig(s),
                                      dir_, dir_);
    // system() returns a wait status, not an exit code, so the code has to be unpacked before it
    // can be compared with 0, 1, 3 or 4.
    int raw = std::system(command.c_str());
    return Ran{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir_ + "/out"), slurp(dir_ + "/err")};
  }

  // An instance key holding "[]" on a lease of its own; returns the lease.
  int64_t registerInstance(const std::string& key, int64_t ttl = 60) {
    // Nothing here renews the lease, so the key lives for about `ttl` seconds and a test must
    // finish with it by then.
    auto lease = client_->Grant(ctx(), ttl);
    // The ASSERT macros return without a value and cannot be used in a function that returns one,
    // hence EXPECT.
    EXPECT_TRUE(lease) << lease.error().text();
    EXPECT_TRUE(client_->Put(ctx(), key, "[]", lease->ID));
    return lease->ID;
  }

  // Writes what a plan says, by hand, on the leases it names.
  void apply(const json& plan) {
    // Takes the output of `plan --json` as it stands: types, each with its writes, each write with
    // a key, a value and a lease.
    for (const auto& type : plan["types"]) {
      for (const auto& w : type["writes"]) {
        // The plan gives the lease as hexadecimal text, so "1f" becomes 31. The put must name the
        // lease again, because in etcd a put without one detaches the key from its lease and it
        // would no longer expire.
        ASSERT_TRUE(client_->Put(ctx(), w["key"].get<std::string>(), w["value"].get<std::string>(),
                                 std::stoll(w["lease"].get<std::string>(), nullptr, 16)));
      }
    }
  }

  // korvane with its metrics on a free port of `s`, once it says where they are.
  kelvra::base::Result<std::unique_ptr<Process>> startWithMetrics(Settings& s) const {
    // Changes the caller's settings, which then tell the test the port to read. metricsPort stays
    // as given; the callers leave it 0, so the metrics are served on `port`.
    s.metrics = true;
    s.port = kelvra::testsupport::FreePort();
    auto korvane = std::make_unique<Process>(kBinary, std::vector<std::string>{"-c", writeConfig(s)}, dir_);
    // The log line marks the moment the page can be requested. On failure the process object is
    // destroyed on return, so its output is copied into the error.
    if (!korvane->WaitForOutput(fmt::format("Metrics at http://127.0.0.1:{}/metrics", s.port), kStartup)) {
      return kelvra::base::Fail("korvane did not serve its metrics: " + korvane->Output());
    }
    return korvane;
  }

  // A campaign key as a korvane replica in the election holds it, for the
  // commands' reports of a registry that no korvane serves meanwhile.
  void pretendReplica() {
    // Without such a key `status` exits 4 for want of a leader, which would hide the 0 and 3 the
    // registry tests look for.
    auto lease = client_->Grant(ctx(), 60);
    ASSERT_TRUE(lease) << lease.error().text();
    ASSERT_TRUE(client_->Put(ctx(), fmt::format("/korvane/leader/korvane/{:x}", lease->ID), "0 elsewhere:7", lease->ID));
  }

  // The test's own connection, used to prepare and inspect the registry apart from the binary's.
  std::shared_ptr<kelvra::etcd::Client> client_;
};

TEST_F(OpsTest, SingleProjectStatusPlanApplyWhole) {
  pretendReplica();
  // The short TTL gives the range checked below: more than 0 and at most 30 seconds left.
  const int64_t lease = registerInstance("/task/drv/a", 30);
  registerInstance("/task/drv/b");
  // A value that does not parse, under another type, to show that it is reported by key and does
  // not stop drv from being read.
  ASSERT_TRUE(client_->Put(ctx(), "/task/flow/x", "not json"));
  const Settings s = settings();

  Ran table = run("status", s);
  EXPECT_EQ(table.status, 3) << table.err;
  // Both instances hold nothing, so the counts are 0 and 0 and the spread is 0; the one project is
  // held by nobody, which makes the type not whole.
  EXPECT_THAT(table.out, HasSubstr("drv: NOT WHOLE, 2 instances, 1 platform projects, spread 0\n"));
  EXPECT_THAT(table.out, HasSubstr("  unreadable (1): /task/flow/x\n"));

  Ran status = run("status --json --type drv", s);
  EXPECT_EQ(status.status, 3) << status.err;
  json report = json::parse(status.out);
  ASSERT_EQ(report["types"].size(), 1u);  // --type: flow is not read
  const json& a = report["types"][0]["instances"][0];
  EXPECT_EQ(a["key"], "/task/drv/a");
  EXPECT_EQ(a["lease"], fmt::format("{:x}", lease));  // as the table shows it; a JSON number would be rounded
  EXPECT_GT(a["ttl"].get<int64_t>(), 0);
  EXPECT_LE(a["ttl"].get<int64_t>(), 30);
  // The single platform project, which neither instance holds yet.
  EXPECT_EQ(report["types"][0]["unheld"].size(), 1u);

  Ran plan = run("plan --json", s);
  // Status 3 here means there is something to write; an empty plan exits 0.
  EXPECT_EQ(plan.status, 3) << plan.err;
  json writes = json::parse(plan.out);
  // Only drv is planned; flow, whose one value is unreadable, gets no entry.
  ASSERT_EQ(writes["types"].size(), 1u);
  EXPECT_EQ(writes["types"][0]["writes"][0]["key"], "/task/drv/a");  // the one project goes to the first key
  EXPECT_EQ(writes["types"][0]["writes"][0]["lease"], fmt::format("{:x}", lease));

  Ran planTable = run("plan", s);
  EXPECT_EQ(planTable.status, 3);
  // One write, not two: b is to hold nothing and its value already says so.
  EXPECT_THAT(planTable.out, HasSubstr("drv: 1 writes\n"));
  // Nothing was written by either command.
  auto got = client_->Get(ctx(), "/task/drv/a");
  ASSERT_TRUE(got);
  // The value is still the one registerInstance() put there, although the plan above names this
  // key.
  EXPECT_EQ(got->Kvs.at(0).Value, "[]");

  // Uses the JSON plan taken earlier, which is still valid because nothing has changed the
  // registry since.
  apply(writes);
  Ran empty = run("plan", s);
  EXPECT_EQ(empty.status, 0) << empty.out << empty.err;
  EXPECT_EQ(empty.out, "nothing to write\n");
  // Limited to drv because the unreadable flow key is still there. One project over two instances
  // gives counts of 1 and 0, hence the spread of 1.
  Ran whole = run("status --type drv", s);
  EXPECT_EQ(whole.status, 0) << whole.out;
  EXPECT_THAT(whole.out, HasSubstr("drv: whole, 2 instances, 1 platform projects, spread 1\n"));

  Ran none = run("status --type alarm", s);  // a type without instances holds nothing
  EXPECT_EQ(none.status, 3);
  EXPECT_THAT(none.out, HasSubstr("alarm: no instance of this type is registered (1 platform projects)\n"));
}

TEST_F(OpsTest, MultiProjectReadsThePlatformAndFailsWhenItCannot) {
  auto spm = kelvra::testsupport::PlatformServer::Start();
  ASSERT_TRUE(spm) << spm.error().text();
  (*spm)->SetProjects(R"([{"id":"p1"},{"id":"p2"},{"id":"p3"},{"id":"p4"},{"id":"p5"}])");
  (*spm)->SetToken("tok", std::chrono::hours(1));
  // The written configuration has no address for the platform, so the server is announced through
  // etcd.
  ASSERT_TRUE((*spm)->Register(*client_, "spm", "spm-1"));
  pretendReplica();
  for (const char* key : {"/task/drv/a", "/task/drv/b", "/task/drv/c"}) registerInstance(key);
  Settings s = settings();
  s.singleProject = false;

  Ran plan = run("plan --json", s);
  // Fatal, because the parse below needs a real plan and would throw on an error text.
  ASSERT_EQ(plan.status, 3) << plan.out << plan.err;
  json writes = json::parse(plan.out);
  ASSERT_EQ(writes["types"][0]["writes"].size(), 3u);
  // Five projects over three instances: a gets p1, p4 and p5, which leaves one each for b and c.
  // The counts 3, 1 and 1 give the spread of 2 expected below.
  EXPECT_EQ(writes["types"][0]["writes"][0]["after"], json::parse(R"(["p1","p4","p5"])"));
  apply(writes);
  Ran whole = run("status", s);
  EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
  EXPECT_THAT(whole.out, HasSubstr("drv: whole, 3 instances, 5 platform projects, spread 2\n"));

  // A project leaves the platform: the holder drops it on the next pass.
  (*spm)->SetProjects(R"([{"id":"p1"},{"id":"p2"},{"id":"p3"},{"id":"p4"}])");
  Ran stale = run("status --json", s);
  // A stale project alone does not change the exit status of `status`, while `plan` exits 3
  // because the removal is a write.
  EXPECT_EQ(stale.status, 0);  // every platform project is still held once
  EXPECT_EQ(json::parse(stale.out)["types"][0]["stale"], json::parse(R"(["p5"])"));
  Ran drop = run("plan --json", s);
  EXPECT_EQ(drop.status, 3);
  EXPECT_EQ(json::parse(drop.out)["types"][0]["writes"][0]["removed"], json::parse(R"(["p5"])"));

  (*spm)->SetQueryReply({false, 500, "down", "the project service is down", ""});
  Ran failed = run("status", s);
  // A failed read exits 1, distinct from the 3 of a registry that is not whole, and prints nothing
  // on standard output, so a script cannot take a partial report for a real one.
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_THAT(failed.err, HasSubstr("korvane status: cannot read the platform's projects: "));
}

// The error names the endpoint tried and etcd's cause, and keeps the
// configuration step's own text.
TEST_F(OpsTest, UnreachableEtcdExitsOneNamingTheEndpoint) {
  Settings s = settings();
  // A port that was just found free, so no etcd is expected to answer on it.
  s.endpoint = fmt::format("127.0.0.1:{}", kelvra::testsupport::FreePort());
  for (const std::string command : {"status", "plan"}) {
    Ran r = run(command, s);
    EXPECT_EQ(r.status, 1) << command << r.err;
    EXPECT_EQ(r.out, "");
    // The expected text runs to the newline, so anything added after etcd's cause would fail the
    // test.
    EXPECT_THAT(r.err, HasSubstr(fmt::format("korvane {}: cannot load the configuration at etcd {}: "
                                             "读配置,etcd连接创建错误:创建etcd客户端错误:context deadline exceeded\n",
                                             command, s.endpoint)));
  }
}

// Runs `command` through the shell; its exit status and output.
Ran shell(const std::string& command, const std::string& dir) {
  // Standard error is merged into the one file, so `err` is left empty and a check that `out` is
  // empty covers both streams.
  int raw = std::system(fmt::format("{} >{}/sh.out 2>&1", command, dir).c_str());
  return Ran{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir + "/sh.out"), ""};
}

TEST_F(OpsTest, MetricsPassPromtoolAndARealPrometheusScrapesThem) {
  // A missing server fails the test instead of skipping it, so the scrape cannot go untested
  // unnoticed.
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/prometheus")) << "prometheus missing: run scripts/install-deps";
  registerInstance("/task/drv/a");
  Settings s = settings();
  auto started = startWithMetrics(s);
  ASSERT_TRUE(started) << started.error().text();
  Process& korvane = **started;

  httplib::Client http("127.0.0.1", s.port);
  std::string page;
  ASSERT_TRUE(eventually([&] {
    auto res = http.Get("/metrics");
    if (!res || res->status != 200) return false;
    page = res->body;
    return true;
  }));
  // The leading newline and trailing space match a sample line, not the HELP and TYPE lines that
  // also carry the name.
  EXPECT_THAT(page, HasSubstr("\nprocess_resident_memory_bytes "));
  std::ofstream(dir_ + "/metrics.txt") << page;
  Ran lint = shell(fmt::format("promtool check metrics < {}/metrics.txt", dir_), dir_);
  EXPECT_EQ(lint.status, 0) << lint.out;
  // promtool must also stay silent, so lint remarks fail the test too.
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
  // Returns the result array of an instant query. While the server does not answer with 200 the
  // value is null, which fails is_array() below and leads to another try.
  auto query = [&](const std::string& q) -> json {
    auto res = api.Get("/api/v1/query?query=" + httplib::detail::encode_query_param(q));
    if (!res || res->status != 200) return json();
    return json::parse(res->body, nullptr, false)["data"]["result"];
  };
  json up, rss;
  bool scraped = eventually([&] {
    up = query(R"(up{job="korvane"})");
    rss = query("process_resident_memory_bytes");
    // Prometheus gives a sample as a pair of time and value, the value as a string, hence index 1
    // and "1". The emptiness test must come first, since it guards up[0].
    return up.is_array() && !up.empty() && up[0]["value"][1] == "1" && rss.is_array() && !rss.empty();
  }, seconds(60));
  EXPECT_TRUE(scraped) << "up: " << up.dump() << " rss: " << rss.dump() << "\n" << prometheus.Output();
  prometheus.Signal(SIGTERM);
  // Only that Prometheus exits matters here; korvane must exit with 0.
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
  // Stops before the elapsed time, which differs from run to run.
  const std::string firstFull = "项目分配: 方式=full,服务类型=drv,实例数=1,写入成功=1,写入失败=0,未分配项目=0,耗时=";
  ASSERT_TRUE(korvane.WaitForOutput(firstFull, kStartup)) << korvane.Output();

  // Registered only after the full pass is logged; earlier, that pass might have covered both
  // instances and there would be no join to see.
  registerInstance("/task/drv/b");
  // The one project stays on a: the join moves nothing and writes b's empty list.
  ASSERT_TRUE(korvane.WaitForOutput("项目分配: 方式=join,服务类型=drv,实例数=2,写入成功=1,写入失败=0,未分配项目=0,",
                                    kStartup))
      << korvane.Output();

  httplib::Client http("127.0.0.1", s.port);
  // Reads one series from a fresh page, with -1 for no answer or no such series. The "\n" and " "
  // around the name stop korvane_leader from matching korvane_leader_changes_total, and the +2
  // skips those two characters to reach the number.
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
  // One write of a's project by the full pass and one of b's empty list by the join.
  EXPECT_EQ(sample(R"(korvane_registry_writes_total{result="ok"})"), 2);
  EXPECT_EQ(sample(R"(korvane_registry_writes_total{result="fenced"})"), 0);
  EXPECT_EQ(sample(R"(korvane_registry_writes_total{result="conflict"})"), 0);
  // Three adjacent literals joined by the compiler, which puts the version between the label's
  // quotes.
  EXPECT_EQ(sample(R"(korvane_build_info{version=")" KORVANE_VERSION R"("})"), 1);
  EXPECT_EQ(sample("korvane_etcd_up"), 1);
  // Rules out both an unset gauge at 0 and the -1 of a missing series.
  EXPECT_GT(sample("korvane_last_pass_timestamp_seconds"), 1.7e9);
  // Winning the first election is not counted as a change.
  EXPECT_EQ(sample("korvane_leader_changes_total"), 0);
  EXPECT_EQ(sample("korvane_leader"), 1);
  EXPECT_EQ(sample(R"(korvane_pass_seconds_count{kind="join"})"), 1);
  EXPECT_EQ(sample("korvane_watch_restarts_total"), 0);
  EXPECT_EQ(sample("korvane_platform_query_failures_total"), 0);
  // Those quiet refreshes logged nothing at information level.
  EXPECT_EQ(Count(korvane.Output(), "项目分配: 方式=full"), 1u) << korvane.Output();

  korvane.Signal(SIGTERM);
  EXPECT_EQ(korvane.Wait(kStop), 0);
}

// The metrics page's value of `series`, or -1 when absent or unreadable.
double sampleOf(int port, const std::string& series) {
  httplib::Client http("127.0.0.1", port);
  // A stopped process can still have connections accepted by the kernel, so without this limit a
  // poll of a frozen replica would hold up eventually().
  http.set_read_timeout(seconds(3));
  auto res = http.Get("/metrics");
  if (!res) return -1;
  // For korvane_leader, 14 characters long, the value starts 16 after the newline found here.
  size_t at = res->body.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(res->body.substr(at + series.size() + 2));
}

// The page's text, or "" when it does not answer.
std::string pageOf(int port, const std::string& path, int* status = nullptr) {
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(seconds(3));
  auto res = http.Get(path);
  // 0 stands for no answer at all and cannot be mistaken for an HTTP status, so a check for 404
  // also proves that a server replied.
  if (status) *status = res ? res->status : 0;
  return res ? res->body : "";
}

std::string hostName() {
  // Zeroed, and one byte is withheld from gethostname(), so the name is terminated even if it was
  // cut short.
  char host[256] = {};
  (void)gethostname(host, sizeof(host) - 1);
  return host;
}

TEST_F(OpsTest, StatusNamesTheLeaderExitsFourWithoutOneAndTakesTheTopLevelConf) {
  registerInstance("/task/drv/a");
  Settings s = settings();
  // -c before the subcommand: the default ./configs/config.yaml does not exist here.
  auto status = [&] {
    // Runs from the test's directory, so a relative default path cannot pick up a configuration
    // from the source tree.
    std::string command = fmt::format("cd {} && timeout 60 {} -c {} status >{}/out 2>{}/err", dir_, kBinary,
                                      writeConfig(s), dir_, dir_);
    int raw = std::system(command.c_str());
    return Ran{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir_ + "/out"), slurp(dir_ + "/err")};
  };
  Ran none = status();
  // The one project is unheld as well, which alone would give 3; having no leader takes
  // precedence.
  EXPECT_EQ(none.status, 4) << none.out << none.err;
  EXPECT_THAT(none.out, ::testing::StartsWith("leader: none (no korvane replica holds the election)\n"));

  Process korvane(kBinary, {"-c", writeConfig(s)}, dir_);
  ASSERT_TRUE(korvane.WaitForOutput("成为主节点", kStartup)) << korvane.Output();
  Ran led;
  // A new leader still has to assign the project, so the first tries may not exit 0. The
  // assignment inside the condition keeps the last run for the checks below.
  EXPECT_TRUE(eventually([&] { return (led = status()).status == 0; })) << led.out << led.err;
  // The leader is named by host and process id, so this also proves that it is the process started
  // above.
  EXPECT_THAT(led.out, ::testing::ContainsRegex(fmt::format(
                           "^leader: {}:{} \\(/korvane/leader/korvane/[0-9a-f]+\\), since [0-9-]+T[0-9:]+Z "
                           "\\(campaigned at revision [0-9]+\\), 0 followers\n",
                           hostName(), korvane.Pid())));
  korvane.Signal(SIGTERM);
  EXPECT_EQ(korvane.Wait(kStop), 0);
}

// Slow clients against the built binary: 64 connections that send a partial
// head and then a header line every 2 s.
TEST_F(OpsTest, MetricsAndProbesHoldUnderSlowClients) {
  Settings s = settings();
  auto started = startWithMetrics(s);
  ASSERT_TRUE(started) << started.error().text();
  Process& korvane = **started;
  // Any value but -1 will do: the page has to answer before its speed is measured.
  ASSERT_TRUE(eventually([&] { return sampleOf(s.port, "korvane_leader") >= 0; }));

  using Clock = std::chrono::steady_clock;
  // Opens a new connection each time, so the figure includes being accepted while the slow ones
  // are held open.
  auto timedMetrics = [&] {
    auto began = Clock::now();
    int status = 0;
    pageOf(s.port, "/metrics", &status);
    EXPECT_EQ(status, 200);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  };
  std::vector<int> slow;
  // Taken before the first connect, so no connection can have sent its first byte earlier than
  // this.
  const auto firstByte = Clock::now();
  for (int i = 0; i < 64; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(s.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The blank line that ends a request head is left out, so the server keeps waiting for more.
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    slow.push_back(fd);
  }
  EXPECT_LT(timedMetrics(), std::chrono::seconds(1));
  for (int round = 1; round <= 4; ++round) {  // a header line at 2, 4, 6 and 8 s
    // Sleeping until fixed points keeps the rounds from drifting by the time the sends take.
    std::this_thread::sleep_until(firstByte + seconds(2 * round));
    // The result is ignored since the server may already have closed; MSG_NOSIGNAL keeps such a
    // send from killing the test with SIGPIPE.
    for (int fd : slow) (void)send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
  }
  // Just before the server's limit, so the slow connections should still be open during this
  // measurement.
  std::this_thread::sleep_until(firstByte + std::chrono::milliseconds(9000));
  EXPECT_LT(timedMetrics(), std::chrono::seconds(1));
  int readyStatus = 0;
  pageOf(s.port, "/healthz", &readyStatus);
  EXPECT_EQ(readyStatus, 200);
  // Each is closed by the server about 10 s after its first byte.
  for (int fd : slow) {
    // All the connections share one deadline, 11 s after the first byte, so the loop does not wait
    // anew for each.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(firstByte + seconds(11) - Clock::now());
    pollfd p{fd, POLLIN, 0};
    char buf[64];
    // The wait is at least 1 ms because poll() takes a negative timeout as forever. Once readable,
    // 0 or an error from recv() means closed; received bytes do not count as a close.
    bool closed = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) == 1 &&
                  recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
    EXPECT_TRUE(closed) << "fd " << fd;
    close(fd);
  }

  // Well-behaved clients meanwhile: 3,200 requests from 16, every one answered.
  std::atomic<int> failures = 0;
  std::vector<std::thread> clients;
  const auto began = Clock::now();
  for (int c = 0; c < 16; ++c) {
    // `c` is copied because the loop goes on changing it; the references stay valid as the threads
    // are joined below. Even-numbered clients reuse their connection, so both ways of connecting
    // are exercised.
    clients.emplace_back([&, c] {
      httplib::Client http("127.0.0.1", s.port);
      http.set_keep_alive(c % 2 == 0);
      for (int i = 0; i < 200; ++i) {
        // Each client alternates, 100 requests to either path.
        auto res = http.Get(i % 2 ? "/metrics" : "/healthz");
        if (!res || res->status != 200) ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The duration is printed for information only; no limit is set on it.
  std::cout << "3200 requests from 16 clients: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() << " ms\n";
  korvane.Signal(SIGTERM);
  EXPECT_EQ(korvane.Wait(kStop), 0);
}

TEST_F(OpsTest, ReadyzFollowsEtcdOnTheMetricsListener) {
  Settings s = settings();
  s.metrics = true;
  s.pprof = true;
  s.port = kelvra::testsupport::FreePort();
  s.metricsPort = kelvra::testsupport::FreePort();
  Process korvane(kBinary, {"-c", writeConfig(s)}, dir_);
  ASSERT_TRUE(korvane.WaitForOutput(fmt::format("Metrics at http://127.0.0.1:{}/metrics", s.metricsPort), kStartup))
      << korvane.Output();
  int status = 0;
  std::string body;
  ASSERT_TRUE(eventually([&] {
    body = pageOf(s.metricsPort, "/readyz", &status);
    return status == 200;
  })) << body;
  EXPECT_EQ(json::parse(body)["leading"], true);
  // The profiling server has its own port; the metrics are not on it.
  pageOf(s.port, "/metrics", &status);
  EXPECT_EQ(status, 404);
  pageOf(s.port, "/debug/pprof/", &status);
  EXPECT_EQ(status, 404);  // no prefix set: the pages are under /pprof/
  pageOf(s.port, "/pprof/", &status);
  EXPECT_EQ(status, 200);

  cluster_->FreezeMember(0);
  // The outcomes are stored and asserted only after the thaw, since a fatal assertion here would
  // leave the test with etcd still frozen.
  const bool notReady = eventually([&] {
    body = pageOf(s.metricsPort, "/readyz", &status);
    return status == 503;
  }, seconds(15));
  // The probe in flight when etcd froze fails at its deadline.
  const bool etcdDown = eventually([&] { return sampleOf(s.metricsPort, "korvane_etcd_up") == 0; }, seconds(10));
  int live = 0;
  pageOf(s.metricsPort, "/healthz", &live);
  cluster_->ThawMember(0);
  ASSERT_TRUE(notReady) << body;
  EXPECT_THAT(json::parse(body)["missing"].get<std::vector<std::string>>(), ::testing::Contains("etcd")) << body;
  EXPECT_TRUE(etcdDown);
  EXPECT_EQ(live, 200);  // an unanswering etcd is no reason to restart the replica
  // The same process becomes ready again; no restart is needed.
  EXPECT_TRUE(eventually([&] {
    body = pageOf(s.metricsPort, "/readyz", &status);
    return status == 200;
  })) << body;
  korvane.Signal(SIGTERM);
  EXPECT_EQ(korvane.Wait(kStop), 0);
}

TEST_F(OpsTest, ReplicasOnOneHostOnlyTheLeaderExportsPerTypeGauges) {
  registerInstance("/task/drv/a");
  Settings one = settings();
  one.metrics = one.pprof = true;
  one.port = kelvra::testsupport::FreePort();  // shared: the second replica's profiling server cannot have it
  one.metricsPort = kelvra::testsupport::FreePort();
  one.name = "one";
  // Copied after the shared port is set and before the separate values are, so the two differ only
  // in metrics port and file name.
  Settings two = one;
  two.metricsPort = kelvra::testsupport::FreePort();
  two.name = "two";
  for (const char* sub : {"/one", "/two"}) std::filesystem::create_directories(dir_ + sub);
  Process first(kBinary, {"-c", writeConfig(one)}, dir_ + "/one");
  // The second replica starts only once the first leads, which settles who is leader and who is
  // follower.
  ASSERT_TRUE(first.WaitForOutput("成为主节点", kStartup)) << first.Output();
  Process second(kBinary, {"-c", writeConfig(two)}, dir_ + "/two");
  // Losing the profiling port is logged but not fatal: the checks below need this replica alive. A
  // metrics listener that cannot bind ends the process instead.
  ASSERT_TRUE(second.WaitForOutput("Pprof HTTP server err", kStartup)) << second.Output();
  const std::string drv = R"(korvane_instances{type="drv"})";
  EXPECT_TRUE(eventually([&] { return sampleOf(one.metricsPort, drv) == 1; }));
  EXPECT_TRUE(eventually([&] { return sampleOf(two.metricsPort, "korvane_leader") == 0; }));
  EXPECT_THAT(pageOf(two.metricsPort, "/metrics"), Not(HasSubstr("{type=")));

  // The leader freezes past its TTL: the second takes over; once thawed,
  // the first has lost its term and lists no per-type series.
  first.Signal(SIGSTOP);
  const bool tookOver = eventually([&] { return sampleOf(two.metricsPort, drv) == 1; });
  // Resumed before anything is asserted, so that a failed takeover does not leave the process
  // stopped.
  first.Signal(SIGCONT);
  ASSERT_TRUE(tookOver) << second.Output();
  EXPECT_TRUE(eventually([&] { return sampleOf(one.metricsPort, "korvane_leader") == 0; })) << first.Output();
  // The series go when the scheduler's term ends, a moment after the election's.
  EXPECT_TRUE(eventually([&] { return pageOf(one.metricsPort, "/metrics").find("{type=") == std::string::npos; }))
      << pageOf(one.metricsPort, "/metrics");
  EXPECT_GE(sampleOf(two.metricsPort, "korvane_leader_changes_total"), 1);
  for (Process* p : {&first, &second}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(kStop), 0);
  }
}

TEST_F(OpsTest, MetricsListenerThatCannotBindStopsStartup) {
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The port is kept in use until korvane has exited, so its own bind has to fail.
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  // The bind asked for port 0, so the kernel chose one; this reads it back for the configuration.
  getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  Settings s = settings();
  s.metrics = true;
  s.port = ntohs(addr.sin_port);
  Process korvane(kBinary, {"-c", writeConfig(s)}, dir_);
  // No signal is sent: korvane must give up by itself, and with status 1.
  EXPECT_EQ(korvane.Wait(kStartup), 1) << korvane.Output();
  EXPECT_THAT(korvane.Output(), HasSubstr("Pprof HTTP server err"));
  EXPECT_THAT(korvane.Output(), HasSubstr(fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", s.port)));
  close(taken);
}

// The metric names an expression text uses (ours and the process_* ones).
std::set<std::string> metricNames(const std::string& text) {
  // For korvane_instances{type="drv"} this yields korvane_instances, without the labels. The word
  // boundary skips names that merely contain the prefix after another word character.
  static const std::regex name(R"(\b(korvane|process)_[a-zA-Z0-9_]+)");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it) {
    names.insert(it->str());
  }
  return names;
}

TEST_F(OpsTest, AlertRulesAndDashboardNameOnlyExportedMetrics) {
  registerInstance("/task/drv/a");
  Settings s = settings();
  auto started = startWithMetrics(s);
  ASSERT_TRUE(started) << started.error().text();
  Process& korvane = **started;
  // The per-type gauges appear only once a leader has made a pass; a page read earlier would lack
  // them and make good rules look wrong.
  ASSERT_TRUE(eventually([&] { return sampleOf(s.port, R"(korvane_instances{type="drv"})") == 1; }))
      << korvane.Output();
  // Every family the page lists, a histogram's series names with it.
  std::set<std::string> exported;
  const std::string page = pageOf(s.port, "/metrics");
  static const std::regex typeLine(R"(# TYPE (\S+) (\S+))");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), typeLine); it != std::sregex_iterator(); ++it) {
    exported.insert((*it)[1]);
    // A histogram's TYPE line gives only the base name, while expressions use the derived ones:
    // korvane_pass_seconds is read as korvane_pass_seconds_count, for example.
    if ((*it)[2] == "histogram") {
      for (const char* suffix : {"_bucket", "_sum", "_count"}) exported.insert((*it)[1].str() + suffix);
    }
  }
  korvane.Signal(SIGTERM);
  EXPECT_EQ(korvane.Wait(kStop), 0);

  std::string expressions;
  std::ifstream rules(std::string(KORVANE_SOURCE_DIR) + "/deploy/prometheus/korvane-rules.yml");
  for (std::string line; std::getline(rules, line);) {
    // Only the line holding "expr:" is collected, so an expression has to stand on that line for
    // its metrics to be checked.
    if (line.find("expr:") != std::string::npos) expressions += line + "\n";
  }
  const json dashboard = json::parse(slurp(std::string(KORVANE_SOURCE_DIR) + "/deploy/grafana/korvane.json"));
  for (const auto& panel : dashboard["panels"]) {
    for (const auto& target : panel["targets"]) expressions += target["expr"].get<std::string>() + "\n";
  }
  const std::set<std::string> used = metricNames(expressions);
  // Keeps the loop below from passing on nothing, as it would if the rules or panels yielded no
  // names.
  EXPECT_GE(used.size(), 10u) << expressions;
  for (const auto& name : used) EXPECT_TRUE(exported.contains(name)) << name << " is not exported";
}

}  // namespace
}  // namespace korvane::e2e
