// korvane under faults: the built binary against real etcd processes on
// loopback, the platform's project service listing a few dozen projects, and
// service instances simulated by this test, each on a lease of its own.
//
// Every scenario breaks something, then waits for one invariant: per service
// type the live instances together hold every platform project exactly once and
// nothing off the list; every key under /task/ belongs to a live instance and
// sits on that instance's lease; korvane still runs.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "entity/codec.h"
#include "etcd/etcd.h"
#include "process.h"
#include "tests/support/etcd_server.h"
#include "tests/support/etcd_suite.h"
#include "tests/support/platform_server.h"

namespace korvane::e2e {
namespace {

namespace base = kelvra::base;
namespace etcd = kelvra::etcd;
using kelvra::testsupport::EtcdCluster;
using kelvra::testsupport::EtcdOptions;
using kelvra::testsupport::PlatformServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kBinary = KORVANE_BINARY;
constexpr std::chrono::seconds kStartup{30};
constexpr int64_t kTtl = 5;  // seconds; the instances' leases
// korvane pauses this long before it opens a failed registry watch again.
constexpr std::chrono::seconds kCheckInterval{5};
// Long enough for lapsed leases, a restarted watch and a few passes on a busy machine.
constexpr std::chrono::seconds kSettle{40};

// A context that ends after `limit`, for the test's own etcd calls: a frozen
// etcd must not hang the test.
class Within {
 public:
  explicit Within(base::Duration limit) {
    std::tie(ctx_, cancel_) = base::WithTimeout(base::Context::Background(), limit);
  }
  ~Within() { cancel_(); }
  Within(const Within&) = delete;
  Within& operator=(const Within&) = delete;
  operator const base::Context&() const { return ctx_; }

 private:
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
};

::testing::AssertionResult Ok(const base::Status& st) {
  if (st) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << st.error().text();
}

// The service type of "/task/<type>/<id>".
std::string typeOf(const std::string& key) {
  size_t start = std::string("/task/").size();
  return key.substr(start, key.find('/', start) - start);
}

// True when the keep-alive has ended (the lease is gone or was not renewed for a
// whole TTL); renewals queued so far are read and dropped.
bool keepAliveEnded(etcd::KeepAliveStream& keepAlive) {
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  for (;;) {
    auto renewal = keepAlive.Next(done);
    if (!renewal) return !base::IsCanceled(renewal.error());
  }
}

// etcd's answer for a lease it does not know (any more).
bool leaseGone(const base::Error& err) { return err.text().find("lease not found") != std::string::npos; }

// The simulated service instances: each writes "[]" under its key on a lease of
// its own and keeps the lease alive, as the platform's services do.
class Fleet {
 public:
  explicit Fleet(std::shared_ptr<etcd::Client> client) : client_(std::move(client)) {}

  // A new live instance under `key`; the registration is tried again by Renew
  // when it fails now.
  base::Status Join(const std::string& key) { return registerLive(instances_[key], key); }

  // The instance deletes its key and gives its lease back; like a real
  // instance it tries again while etcd cannot take the request (an election).
  base::Status Leave(const std::string& key) {
    Instance gone = std::move(instances_.at(key));
    instances_.erase(key);
    return retrying([&](const base::Context& ctx) -> base::Status {
      if (auto del = client_->Delete(ctx, key); !del) return del.error();
      if (gone.lease == 0) return {};
      auto revoked = client_->Revoke(ctx, gone.lease);
      if (!revoked && !leaseGone(revoked.error())) return revoked.error();
      return {};
    });
  }

  // The instance writes its value once more, as it is, on its own lease.
  base::Status Rewrite(const std::string& key) {
    Within limit(2s);
    auto put = client_->Put(limit, key, "[]", instances_.at(key).lease);
    if (!put) return put.error();
    return {};
  }

  // The instance dies: nothing renews its lease any more, which lapses after the TTL.
  void Expire(const std::string& key) { instances_.erase(key); }

  // A live instance that lost its lease registers again as a real one does:
  // the old lease is revoked (its key goes with it), then the key is created anew.
  void Renew() {
    for (auto& [key, instance] : instances_) {
      if (instance.keepAlive && !keepAliveEnded(*instance.keepAlive)) continue;
      instance.keepAlive.reset();
      if (instance.lease != 0) {
        Within limit(1s);
        auto revoked = client_->Revoke(limit, instance.lease);
        if (!revoked && !leaseGone(revoked.error())) continue;
        instance.lease = 0;
      }
      (void)registerLive(instance, key);
    }
  }

  // Every live instance's key with its lease (0 while it is not registered).
  std::map<std::string, int64_t> Live() const {
    std::map<std::string, int64_t> out;
    for (const auto& [key, instance] : instances_) out[key] = instance.lease;
    return out;
  }
  std::vector<std::string> Keys(const std::string& type) const {
    std::vector<std::string> out;
    for (const auto& [key, instance] : instances_) {
      if (typeOf(key) == type) out.push_back(key);
    }
    return out;
  }
  size_t Size() const { return instances_.size(); }

 private:
  struct Instance {
    int64_t lease = 0;
    std::unique_ptr<etcd::KeepAliveStream> keepAlive;
  };

  // Runs `call` under a 2 s deadline until it succeeds, for at most 10 s.
  static base::Status retrying(const std::function<base::Status(const base::Context&)>& call) {
    auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      Within limit(2s);
      auto st = call(limit);
      if (st || std::chrono::steady_clock::now() >= until) return st;
      std::this_thread::sleep_for(100ms);
    }
  }

  base::Status registerLive(Instance& instance, const std::string& key) {
    Within limit(2s);
    auto lease = client_->Grant(limit, kTtl);
    if (!lease) return lease.error();
    auto put = client_->Put(limit, key, "[]", lease->ID);
    if (!put) {
      (void)client_->Revoke(limit, lease->ID);
      return put.error();
    }
    auto keepAlive = client_->KeepAlive(base::Context::Background(), lease->ID);
    if (!keepAlive) {
      (void)client_->Revoke(limit, lease->ID);
      return keepAlive.error();
    }
    instance.lease = lease->ID;
    instance.keepAlive = std::move(*keepAlive);
    return {};
  }

  std::shared_ptr<etcd::Client> client_;
  std::map<std::string, Instance> instances_;
};

struct Scene {
  EtcdOptions etcd{};
  int types = 3;
  int instancesPerType = 3;
};

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-fault-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    korvane_.reset();
    if (etcd_) {
      for (size_t m = 0; m < etcd_->Endpoints().size(); ++m) etcd_->ThawMember(m);
    }
    fleet_.reset();
    if (client_) (void)client_->Close();
    platform_.reset();
    etcd_.reset();
    std::filesystem::remove_all(dir_);
  }

  // etcd, the platform with `kProjects` projects, the instances and korvane, and
  // a first settled registry.
  void start(const Scene& scene) {
    ASSERT_NO_FATAL_FAILURE(startServers(scene));
    ASSERT_NO_FATAL_FAILURE(startKorvane());
    ASSERT_TRUE(settle("start-up"));
  }

  // Everything but korvane.
  void startServers(const Scene& scene) {
    auto cluster = EtcdCluster::Start(scene.etcd);
    ASSERT_TRUE(cluster) << cluster.error().text();
    etcd_ = std::move(*cluster);
    client_ = kelvra::testsupport::Connect(etcd_->Endpoints());
    ASSERT_TRUE(client_);

    auto platform = PlatformServer::Start();
    ASSERT_TRUE(platform) << platform.error().text();
    platform_ = std::move(*platform);
    platform_->SetToken("tok", 1h);
    for (int i = 1; i <= kProjects; ++i) projects_.push_back(fmt::format("p{:02}", i));
    publishProjects();
    ASSERT_TRUE(platform_->Register(*client_, "spm", "spm-1"));

    fleet_ = std::make_unique<Fleet>(client_);
    for (int t = 0; t < scene.types; ++t) {
      for (int i = 0; i < scene.instancesPerType; ++i) {
        ASSERT_TRUE(Ok(fleet_->Join(instanceKey(t, i))));
      }
    }
  }

  // korvane at log level `logLevel` (5: debug entries too).
  void startKorvane(int logLevel = 4) {
    std::string endpoints;
    for (const auto& e : etcd_->Endpoints()) endpoints += (endpoints.empty() ? "\"" : ", \"") + e + "\"";
    std::string path = dir_ + "/config.yaml";
    std::ofstream(path) << fmt::format(R"(app:
  serverName: korvane
  runMode: fault
  etcdConfig: /kelvra/config/korvane-fault/
  etcd:
    endpoints: [{}]
    dialTimeout: 2
  log:
    level: {}
    output: stdout
  api:
    type: tenant
    ak: fault-ak
    sk: fault-sk
    timeout: 3
service:
  timeout: 2s
  waitTime: 500ms
  singleProject: false
)",
                                       endpoints, logLevel);
    korvane_ = std::make_unique<Process>(kBinary, std::vector<std::string>{"-c", path}, dir_);
    ASSERT_TRUE(korvane_->WaitForOutput("服务启动，运行模式：fault", kStartup)) << korvane_->Output();
  }

  static std::string instanceKey(int type, int instance) {
    return fmt::format("/task/type-{:03}/instance-{}", type, instance);
  }

  // Project records as the project service sends them. The long names make
  // the registry values a few KiB, as real ones are.
  static std::string projectsJson(const std::vector<std::string>& ids) {
    std::string json = "[";
    for (const auto& id : ids) {
      json += fmt::format(R"({}{{"id":"{}","name":"project {} {:=<160}","status":true}})", json.size() > 1 ? "," : "",
                          id, id, "");
    }
    return json + "]";
  }

  void publishProjects() { platform_->SetProjects(projectsJson(projects_)); }

  // A project leaves the platform's list and a new one comes.
  void changeProjects() {
    projects_.erase(projects_.begin());
    projects_.push_back(fmt::format("p{:02}", ++lastProject_));
    publishProjects();
  }

  // What keeps the registry from the invariant right now; empty when it holds.
  std::string violation() {
    if (!korvane_->Running()) return "korvane has exited";
    Within limit(2s);
    auto got = client_->GetPrefix(limit, "/task/");
    if (!got) return "the registry cannot be read: " + got.error().text();
    const auto live = fleet_->Live();
    std::map<std::string, std::map<std::string, int>> held;  // type -> project ID -> holders
    std::map<std::string, size_t> sizes;                       // key -> projects it holds
    std::set<std::string> registered;
    for (const auto& kv : got->Kvs) {
      auto instance = live.find(kv.Key);
      if (instance == live.end() || instance->second == 0) {
        return fmt::format("{} belongs to no live instance", kv.Key);
      }
      if (kv.Lease != instance->second) {
        return fmt::format("{} is on lease {}, its instance's is {}", kv.Key, kv.Lease, instance->second);
      }
      auto list = kelvra::entity::DecodeProjects(kv.Value);
      if (!list) return fmt::format("{} holds an unreadable value: {}", kv.Key, list.error().text());
      auto& counts = held[typeOf(kv.Key)];
      for (const auto& p : *list) ++counts[p.ID];
      sizes[kv.Key] = list->size();
      registered.insert(kv.Key);
    }
    std::set<std::string> types;
    for (const auto& [key, lease] : live) {
      if (!registered.count(key)) return fmt::format("{} is not registered", key);
      types.insert(typeOf(key));
    }
    // Every instance here joined while korvane ran (or before its first pass):
    // none sits idle while its type has projects enough for each.
    for (const auto& [key, n] : sizes) {
      if (n == 0 && projects_.size() >= fleet_->Keys(typeOf(key)).size()) return fmt::format("{} holds nothing", key);
    }
    const std::set<std::string> listed(projects_.begin(), projects_.end());
    for (const auto& type : types) {
      auto& counts = held[type];
      for (const auto& id : projects_) {
        if (counts[id] != 1) return fmt::format("type {}: project {} is held {} times", type, id, counts[id]);
      }
      for (const auto& [id, n] : counts) {
        if (n > 0 && !listed.count(id)) return fmt::format("type {}: {} is not on the platform's list", type, id);
      }
    }
    return "";
  }

  // Waits until the invariant holds and `also` (when given) finds nothing
  // wrong either; instances that lost their lease register again meanwhile. A
  // failure shows what was wrong last and the end of korvane's log.
  ::testing::AssertionResult settle(const std::string& after, std::chrono::seconds limit = kSettle,
                                    const std::function<std::string()>& also = nullptr) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string wrong;
    for (;;) {
      fleet_->Renew();
      wrong = violation();
      if (wrong.empty() && also) wrong = also();
      if (wrong.empty()) return ::testing::AssertionSuccess();
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << "after " << after << ", not settled within " << limit.count()
                                         << " s: " << wrong << "\nkorvane's log ends with:\n"
                                         << logTail();
  }

  // A new instance joins under `key`; true once the invariant holds and the
  // instance was served (a join pass gives it at least the even share).
  ::testing::AssertionResult joinIsServed(const std::string& key, std::chrono::seconds limit = kSettle) {
    if (auto st = fleet_->Join(key); !st) return ::testing::AssertionFailure() << "join: " << st.error().text();
    const size_t share = projects_.size() / fleet_->Keys(typeOf(key)).size();
    return settle("the join of " + key, limit, [&]() -> std::string {
      size_t n = held(key);
      return n >= share ? "" : fmt::format("{} holds {} projects, its share is {}", key, n, share);
    });
  }

  // How many projects `key` holds now.
  size_t held(const std::string& key) {
    Within limit(2s);
    auto got = client_->Get(limit, key);
    if (!got || got->Kvs.empty()) return 0;
    auto list = kelvra::entity::DecodeProjects(got->Kvs.front().Value);
    return list ? list->size() : 0;
  }

  int64_t currentRevision() {
    Within limit(2s);
    auto got = client_->Get(limit, "/");
    return got ? got->Header.Revision : 0;
  }

  std::string logTail() const {
    std::string out = korvane_ ? korvane_->Output() : "";
    return out.size() > 4000 ? out.substr(out.size() - 4000) : out;
  }

  static constexpr int kProjects = 36;

  std::string dir_;
  std::unique_ptr<EtcdCluster> etcd_;
  std::shared_ptr<etcd::Client> client_;
  std::unique_ptr<PlatformServer> platform_;
  std::vector<std::string> projects_;
  int lastProject_ = kProjects;
  std::unique_ptr<Fleet> fleet_;
  std::unique_ptr<Process> korvane_;
};

// An instance registers and writes its "[]" once more while korvane is stopped:
// the join's transaction, guarded by the revision of the creation, is refused
// when korvane goes on. korvane reads the type again and serves the join.
TEST_F(FaultTest, AJoinRefusedByARewriteOfTheJoinerIsServed) {
  ASSERT_NO_FATAL_FAILURE(start({.types = 1}));
  const std::string key = instanceKey(0, 9);
  korvane_->Signal(SIGSTOP);
  ASSERT_TRUE(Ok(fleet_->Join(key)));
  ASSERT_TRUE(Ok(fleet_->Rewrite(key)));
  korvane_->Signal(SIGCONT);
  const size_t share = projects_.size() / fleet_->Keys(typeOf(key)).size();
  EXPECT_TRUE(settle("a refused join", kSettle, [&]() -> std::string {
    size_t n = held(key);
    return n >= share ? "" : fmt::format("{} holds {} projects, its share is {}", key, n, share);
  }));
  EXPECT_THAT(korvane_->Output(), HasSubstr(fmt::format("增加服务后: 服务={}. 更新服务失败", key)));
}

TEST_F(FaultTest, EtcdKilledAndRestartedOnItsDataDir) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  const int64_t revision = currentRevision();
  etcd_->KillMember(0);
  changeProjects();  // while etcd is down
  ASSERT_TRUE(Ok(etcd_->StartMember(0)));
  // It came back on what it had written, not as a new store.
  ASSERT_GE(currentRevision(), revision);
  ASSERT_TRUE(settle("etcd's restart"));
  // The registry watch came back with etcd.
  EXPECT_TRUE(joinIsServed(instanceKey(0, 10)));
}

TEST_F(FaultTest, EtcdFrozenBrieflyAndPastTheLeaseTtl) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  struct Case {
    const char* name;
    std::chrono::seconds frozen;
  };
  int joined = 10;
  for (const Case& c : {Case{"2 s", 2s}, Case{"past the TTL", std::chrono::seconds(kTtl + 3)}}) {
    SCOPED_TRACE(c.name);
    etcd_->FreezeMember(0);
    changeProjects();
    // The freeze itself: etcd answers nothing for this long.
    std::this_thread::sleep_for(c.frozen);
    etcd_->ThawMember(0);
    ASSERT_TRUE(settle(std::string("a freeze of ") + c.name));
    EXPECT_TRUE(joinIsServed(instanceKey(1, joined++)));
  }
}

TEST_F(FaultTest, FirstOfThreeMembersKilled) {
  ASSERT_NO_FATAL_FAILURE(start({.etcd = {.members = 3}}));
  etcd_->KillMember(0);
  changeProjects();
  ASSERT_TRUE(Ok(fleet_->Leave(instanceKey(0, 0))));
  ASSERT_TRUE(settle("the first member's death"));
  EXPECT_TRUE(joinIsServed(instanceKey(1, 10)));
}

// korvane is held back (stopped) while thousands of rewrites go by, so etcd
// gives up streaming to its watch; the history is compacted past it and an
// instance joins in that gap. korvane must still serve the join, within one
// pause of the watch loop and a pass.
TEST_F(FaultTest, JoinInAWatchGapPastACompaction) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  korvane_->Signal(SIGSTOP);
  std::map<std::string, etcd::KeyValue> current;
  {
    Within limit(5s);
    auto got = client_->GetPrefix(limit, "/task/");
    ASSERT_TRUE(got) << got.error().text();
    for (const auto& kv : got->Kvs) current[kv.Key] = kv;
  }
  // Rewrites with the same value and lease change nothing korvane acts on.
  constexpr int kRewrites = 3000;
  auto kv = current.begin();
  for (int i = 0; i < kRewrites; ++i, ++kv) {
    if (kv == current.end()) kv = current.begin();
    Within limit(2s);
    ASSERT_TRUE(client_->Put(limit, kv->first, kv->second.Value, kv->second.Lease));
  }
  {
    Within limit(5s);
    ASSERT_TRUE(client_->Compact(limit, currentRevision()));
  }
  const std::string joiner = instanceKey(2, 10);
  ASSERT_TRUE(Ok(fleet_->Join(joiner)));
  korvane_->Signal(SIGCONT);
  // The watch fell behind the compaction: this is the gap the join sits in.
  EXPECT_TRUE(korvane_->WaitForOutput("required revision has been compacted", 30s)) << logTail();
  EXPECT_TRUE(joinIsServed(joiner, kCheckInterval + 10s));
}

// Instances join, leave and die in a seeded random order; afterwards the
// registry settles. KORVANE_CHURN_SEED replays a given run.
TEST_F(FaultTest, ChurnStormThenSettle) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  unsigned seed = 20261216;
  if (const char* given = std::getenv("KORVANE_CHURN_SEED")) seed = static_cast<unsigned>(std::stoul(given));
  std::printf("churn seed: %u (KORVANE_CHURN_SEED=%u replays it)\n", seed, seed);
  RecordProperty("churn_seed", static_cast<int>(seed));
  SCOPED_TRACE(fmt::format("churn seed {}", seed));

  std::mt19937 random(seed);
  constexpr int kSteps = 150;
  constexpr size_t kMaxPerType = 8;
  int next = 100;
  std::map<std::string, int> done;
  for (int step = 0; step < kSteps; ++step) {
    const int type = static_cast<int>(random() % 3);
    auto keys = fleet_->Keys(fmt::format("type-{:03}", type));
    const unsigned roll = random() % 100;
    if (keys.empty() || (roll < 45 && keys.size() < kMaxPerType)) {
      ASSERT_TRUE(Ok(fleet_->Join(instanceKey(type, next++))));
      ++done["join"];
    } else if (roll < 75) {
      ASSERT_TRUE(Ok(fleet_->Leave(keys[random() % keys.size()])));
      ++done["leave"];
    } else {
      fleet_->Expire(keys[random() % keys.size()]);
      ++done["expire"];
    }
    // Pacing: events arrive while korvane's passes run, not all at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 25));
  }
  std::printf("churn: %d joins, %d leaves, %d expiries; %zu instances live\n", done["join"], done["leave"],
              done["expire"], fleet_->Size());
  EXPECT_TRUE(settle("the churn storm"));
}

// SIGTERM arrives while korvane is writing a pass over many types and etcd is
// frozen under it: korvane still exits at once, with status 0.
TEST_F(FaultTest, StopWhileEtcdIsFrozenDuringALongPass) {
  constexpr int kTypes = 120;
  ASSERT_NO_FATAL_FAILURE(start({.etcd = {}, .types = kTypes, .instancesPerType = 1}));
  auto watch = client_->Watch(base::Context::Background(), "/task/", {.Prefix = true});
  ASSERT_TRUE(watch) << watch.error().text();
  changeProjects();  // the next pass rewrites every type
  int rewrites = 0;
  while (rewrites < 5) {
    Within limit(15s);
    auto got = (*watch)->Next(limit);
    ASSERT_TRUE(got) << "korvane's pass did not start: " << got.error().text() << "\n" << logTail();
    for (const auto& ev : got->Events) rewrites += ev.IsModify() ? 1 : 0;
  }
  etcd_->FreezeMember(0);
  korvane_->Signal(SIGTERM);
  auto signalled = std::chrono::steady_clock::now();
  auto status = korvane_->Wait(10s);
  auto took = std::chrono::steady_clock::now() - signalled;
  etcd_->ThawMember(0);
  EXPECT_EQ(status, 0) << logTail();
  EXPECT_LE(took, 2s) << "exit took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms\n"
                      << logTail();
  EXPECT_THAT(korvane_->Output(), HasSubstr("服务退出"));

  // The pass really was cut short: some types never got the new list.
  Within limit(5s);
  auto got = client_->GetPrefix(limit, "/task/");
  ASSERT_TRUE(got) << got.error().text();
  int updated = 0;
  for (const auto& kv : got->Kvs) updated += kv.Value.find(projects_.back()) != std::string::npos ? 1 : 0;
  EXPECT_LT(updated, kTypes) << "the pass ended before the stop, so this run shows nothing";
}

// etcd runs out of space: korvane's writes fail meanwhile; after the operator
// frees space and disarms the alarm, everything that happened is caught up.
TEST_F(FaultTest, NoSpaceAndRecoveryAfterDisarm) {
  ASSERT_NO_FATAL_FAILURE(start({.etcd = {.quotaBackendBytes = 4 << 20}}));
  const std::string filler(256 << 10, 'x');
  bool full = false;
  for (int i = 0; i < 200 && !full; ++i) {
    Within limit(5s);
    auto put = client_->Put(limit, fmt::format("/filler/{}", i), filler);
    if (!put) {
      ASSERT_THAT(put.error().text(), HasSubstr("database space exceeded"));
      full = true;
    }
  }
  ASSERT_TRUE(full) << "the quota was never reached";

  changeProjects();
  ASSERT_TRUE(Ok(fleet_->Leave(instanceKey(0, 0))));  // a deletion is still allowed
  EXPECT_TRUE(korvane_->WaitForOutput("database space exceeded", 20s)) << logTail();
  ASSERT_TRUE(korvane_->Running()) << logTail();

  {
    Within limit(5s);
    ASSERT_TRUE(client_->DeletePrefix(limit, "/filler/"));
    ASSERT_TRUE(client_->Compact(limit, currentRevision()));
  }
  for (const auto& step : {std::vector<std::string>{"defrag"}, std::vector<std::string>{"alarm", "disarm"}}) {
    auto done = etcd_->Etcdctl(step);
    ASSERT_TRUE(done) << done.error().text();
  }
  ASSERT_TRUE(settle("the alarm's disarm"));
  EXPECT_TRUE(joinIsServed(instanceKey(1, 10)));
}

// The instances still hold what an earlier korvane gave them when this one
// starts, and one of them leaves before the platform has answered: the leave
// must not count everything held as unheld (that would duplicate every project
// the leaver did not hold).
TEST_F(FaultTest, LeaveBeforeThePlatformAnswers) {
  ASSERT_NO_FATAL_FAILURE(startServers({}));
  for (const auto type : {"type-000", "type-001", "type-002"}) {
    const auto keys = fleet_->Keys(type);
    std::vector<std::vector<std::string>> shares(keys.size());
    for (size_t i = 0; i < projects_.size(); ++i) shares[i % keys.size()].push_back(projects_[i]);
    for (size_t k = 0; k < keys.size(); ++k) {
      Within limit(2s);
      ASSERT_TRUE(client_->Put(limit, keys[k], projectsJson(shares[k]), fleet_->Live().at(keys[k])));
    }
  }
  kelvra::testsupport::PlatformReply down;
  down.status = false;
  down.code = 100010001;
  down.info = "platform not ready";
  platform_->SetQueryReply(down);
  ASSERT_NO_FATAL_FAILURE(startKorvane(5));
  ASSERT_TRUE(korvane_->WaitForOutput("查询项目错误", 20s)) << logTail();

  ASSERT_TRUE(Ok(fleet_->Leave(instanceKey(0, 0))));
  // Events are handled one at a time in order: once the creation that follows
  // the leave is handled, so is the leave.
  ASSERT_TRUE(Ok(fleet_->Join(instanceKey(1, 10))));
  ASSERT_TRUE(korvane_->WaitForOutput("事件类型=PUT,创建=true", 20s)) << logTail();

  publishProjects();
  EXPECT_TRUE(settle("the platform's first answer"));
}

}  // namespace
}  // namespace korvane::e2e
