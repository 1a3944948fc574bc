// The scheduler against a real etcd and a real platform project service.
#include "schedule/schedule.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/discovery.h"
#include "base/cleanup.h"
#include "entity/codec.h"
#include "etcd/etcd.h"
#include "metrics/metrics.h"
#include "schedule/pass_metrics.h"
#include "schedule/state.h"
#include "task/task.h"
#include "tests/support/etcd_suite.h"
#include "tests/support/log_file.h"
#include "tests/support/platform_server.h"
#include "tests/support/watch_hold.h"

namespace korvane::schedule {
namespace {

namespace base = kelvra::base;
namespace etcd = kelvra::etcd;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred, base::Duration limit = 15s) {
  auto end = base::Clock::now() + limit;
  while (base::Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// A series' value on the process's metrics page; -1 when it is not there.
double sample(const std::string& series) {
  const std::string page = kelvra::metrics::Default().Expose();
  size_t at = page.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(page.substr(at + series.size() + 2));
}

std::string projectsJson(int n) {
  std::string out = "[";
  for (int i = 1; i <= n; ++i) out += (i > 1 ? "," : "") + fmt::format(R"({{"id":"p{}","name":"P{}"}})", i, i);
  return out + "]";
}

class ScheduleTest : public kelvra::testsupport::EtcdSuite {
 protected:
  void SetUp() override {
    etcd_ = ConnectCleared();
    ASSERT_TRUE(etcd_);

    auto spm = kelvra::testsupport::PlatformServer::Start();
    ASSERT_TRUE(spm) << spm.error().text();
    spm_ = std::move(*spm);
    spm_->SetProjects(projectsJson(4));
    spm_->SetToken("tok", 1h);
    ASSERT_TRUE(spm_->Register(*etcd_, "spm", "spm-1"));

    kelvra::api::Config api;
    api.Type = "tenant";
    api.AK = "ak";
    api.SK = "sk";
    api.Timeout = 5;
    auto built = kelvra::api::BuildClient(kelvra::api::NewRegistry(etcd_), api);
    ASSERT_TRUE(built) << built.error().text();
    apiClient_ = built->value;
    cleanups_.Add(built->cleanup);

    auto task = kelvra::task::NewTask(etcd_, "korvane", {kelvra::task::WithCheckInterval(200ms)});
    ASSERT_TRUE(task);
    task_ = task->value;
    cleanups_.Add(task->cleanup);
  }

  void TearDown() override {
    schedule_.reset();
    cleanups_.Run();
    task_.reset();
    apiClient_.reset();
    if (etcd_) (void)etcd_->Close();
  }

  static base::Context ctx() { return base::Context::Background(); }

  void start(Settings settings = {5s, 100ms, false}) {
    auto built = NewSchedule(apiClient_, task_, settings);
    ASSERT_TRUE(built);
    schedule_ = built->value;
    scheduleCleanup_ = built->cleanup;
  }

  // Registers an instance key with `value` on a lease of its own; returns the lease.
  int64_t registerInstance(const std::string& key, const std::string& value = "[]") {
    auto lease = etcd_->Grant(ctx(), 60);
    EXPECT_TRUE(lease) << lease.error().text();
    EXPECT_TRUE(etcd_->Put(ctx(), key, value, lease->ID));
    return lease->ID;
  }

  // The instances under `prefix` as a pass reads them.
  std::vector<serviceLease> readType(const std::string& prefix) {
    auto got = etcd_->GetPrefix(ctx(), prefix);
    EXPECT_TRUE(got);
    std::vector<serviceLease> ss;
    for (const auto& kv : got->Kvs) {
      ss.emplace_back(kv.Key, kv.Lease, kv.ModRevision, kelvra::entity::DecodeProjects(kv.Value).value());
    }
    return ss;
  }

  // Replaces the registry handle (before start) by one with these options.
  void useTask(const std::vector<kelvra::task::Option>& options) {
    auto task = kelvra::task::NewTask(etcd_, "korvane", options);
    ASSERT_TRUE(task);
    task_ = task->value;
    cleanups_.Add(task->cleanup);
  }

  std::optional<etcd::KeyValue> read(const std::string& key) {
    auto got = etcd_->Get(ctx(), key);
    if (!got || got->Kvs.empty()) return std::nullopt;
    return got->Kvs.front();
  }

  // The IDs of the projects assigned to `key`, "" when it is absent or undecodable.
  std::string ids(const std::string& key) {
    auto kv = read(key);
    if (!kv) return "<absent>";
    auto list = kelvra::entity::DecodeProjects(kv->Value);
    if (!list) return "<undecodable>";
    std::string out;
    for (const auto& p : *list) out += (out.empty() ? "" : " ") + p.ID;
    return out;
  }

  bool waitIds(const std::string& key, const std::string& want) {
    bool ok = eventually([&] { return ids(key) == want; });
    EXPECT_TRUE(ok) << key << " holds \"" << ids(key) << "\", want \"" << want << "\"";
    return ok;
  }

  // Whether every one of `projects` listed projects is held once by the
  // instances `alive` (key -> lease), each with its share at least.
  bool settledOver(const std::map<std::string, int64_t>& alive, size_t projects) {
    std::map<std::string, int> holders;
    size_t fewest = SIZE_MAX;
    for (const auto& [key, lease] : alive) {
      auto kv = read(key);
      auto held = kelvra::entity::DecodeProjectIds(kv ? kv->Value : "");
      if (!held) return false;
      fewest = std::min(fewest, held->size());
      for (const auto& id : *held) ++holders[id];
    }
    return holders.size() == projects &&
           std::all_of(holders.begin(), holders.end(), [](const auto& h) { return h.second == 1; }) &&
           fewest >= projects / alive.size();
  }

  kelvra::testsupport::LogFile log_;
  std::shared_ptr<etcd::Client> etcd_;
  std::unique_ptr<kelvra::testsupport::PlatformServer> spm_;
  std::shared_ptr<kelvra::api::Client> apiClient_;
  std::shared_ptr<kelvra::task::Task> task_;
  base::CleanupChain cleanups_;
  std::shared_ptr<Schedule> schedule_;
  base::Cleanup scheduleCleanup_;
};

// A pass's writes are guarded by the revisions it read: a key rewritten or
// deleted since keeps what it has (a deleted key is not recreated), the failure
// entry says why, and a full pass still writes the other keys.
TEST_F(ScheduleTest, GuardedWritesAgainstAChangedOrDeletedKeyDoNotLand) {
  for (const char* name : {"a", "b", "c"}) registerInstance(std::string("/task/g/") + name);
  taskWriter writer(task_);
  const Writes writes{writer, 5s};
  const Projects platform = kelvra::entity::DecodeProjects(R"([{"id":"p1"},{"id":"p2"},{"id":"p3"}])").value();

  auto full = readType("/task/g/");
  const std::string mine = R"([{"id":"mine"}])";
  ASSERT_TRUE(etcd_->Put(ctx(), "/task/g/a", mine, read("/task/g/a")->Lease));
  ASSERT_TRUE(etcd_->Delete(ctx(), "/task/g/b"));
  serviceLoad().loadBalance(writes, platform, full);
  EXPECT_EQ(read("/task/g/a")->Value, mine);
  EXPECT_FALSE(read("/task/g/b")) << "a deleted key is never recreated";
  EXPECT_EQ(ids("/task/g/c"), "p3");
  EXPECT_TRUE(log_.WaitFor("定时同步数据: 服务=/task/g/a. 更新服务失败"));
  EXPECT_TRUE(log_.WaitFor("服务的值已被修改: key=/task/g/a"));
  EXPECT_TRUE(log_.WaitFor("定时同步数据: 服务=/task/g/b. 更新服务失败"));
  EXPECT_TRUE(log_.WaitFor("服务已删除: key=/task/g/b"));

  // A join whose giver (c, above the share) moved since the read moves nothing at all.
  ASSERT_TRUE(etcd_->Put(ctx(), "/task/g/c", R"([{"id":"p1"},{"id":"p2"}])", read("/task/g/c")->Lease));
  auto join = readType("/task/g/");
  const int64_t joinLease = registerInstance("/task/g/d");
  const auto joined = read("/task/g/d");
  ASSERT_TRUE(etcd_->Put(ctx(), "/task/g/c", R"([{"id":"p1"},{"id":"p2"},{"id":"p3"}])", read("/task/g/c")->Lease));
  EXPECT_FALSE(serviceLoad().loadBalanceAdd(writes, "/task/g/d", joinLease, joined->ModRevision, join));
  EXPECT_EQ(ids("/task/g/d"), "");
  EXPECT_EQ(ids("/task/g/c"), "p1 p2 p3");
  EXPECT_TRUE(log_.WaitFor("增加服务后: 服务=/task/g/d. 更新服务失败"));
}

// A deposed leader's write reaches etcd and is refused by the fence alone: the
// keys are as the pass read them, yet nothing lands, the term is told its fence
// broke, the failure entry says why, and the write is counted as fenced. The
// same pass under the live term lands.
TEST_F(ScheduleTest, AWriteOfADeposedLeaderDoesNotLand) {
  for (const char* name : {"a", "b"}) registerInstance(std::string("/task/f/") + name);
  const std::string leaderKey = "/korvane/leader/f/1";
  auto termOf = [&] {
    EXPECT_TRUE(etcd_->Put(ctx(), leaderKey, "0 x"));
    return read(leaderKey)->CreateRevision;
  };
  const int64_t deposed = termOf();
  ASSERT_TRUE(etcd_->Delete(ctx(), leaderKey));
  const int64_t live = termOf();  // another term's key under the same name
  auto fenced = [] { return sample(R"(korvane_registry_writes_total{result="fenced"})"); };
  registerPassMetrics();
  const Projects platform = kelvra::entity::DecodeProjects(R"([{"id":"p1"},{"id":"p2"}])").value();

  int broken = 0;
  taskWriter stale(task_, Fence{leaderKey, deposed, [&] { ++broken; }});
  countingWriter counted(stale);
  auto ss = readType("/task/f/");
  const double before = fenced();
  serviceLoad().loadBalance(Writes{counted, 5s}, platform, ss);
  recordPass("full", "f", passClock::now(), indexOf(platform), ss, counted);
  EXPECT_EQ(read("/task/f/a")->Version, 1);
  EXPECT_EQ(read("/task/f/b")->Version, 1);
  EXPECT_GE(broken, 1);
  EXPECT_EQ(fenced(), before + 2);
  EXPECT_TRUE(log_.WaitFor("定时同步数据: 服务=/task/f/a. 更新服务失败"));
  EXPECT_TRUE(log_.WaitFor(fmt::format("已不是主节点: 选举键={}, 任期版本={}", leaderKey, deposed)));

  taskWriter current(task_, Fence{leaderKey, live, [&] { ++broken; }});
  auto again = readType("/task/f/");
  const int brokenBefore = broken;
  serviceLoad().loadBalance(Writes{current, 5s}, platform, again);
  EXPECT_EQ(ids("/task/f/a"), "p1");
  EXPECT_EQ(ids("/task/f/b"), "p2");
  EXPECT_EQ(broken, brokenBefore);
}

// Transactions are cut by their exact encoded size, fence included: one
// filled to the limit lands, while a write 2 KiB past the limit (which the
// passes leave out and report) is refused by etcd itself.
TEST_F(ScheduleTest, ATransactionFilledToTheByteLimitLandsAndOnePastItIsRefused) {
  registerPassMetrics();
  const std::string leaderKey = "/korvane/leader/s/1";
  ASSERT_TRUE(etcd_->Put(ctx(), leaderKey, "0 x"));
  taskWriter writer(task_, Fence{leaderKey, read(leaderKey)->CreateRevision, [] {}});
  const size_t reserved = writer.ReservedBytes();
  ASSERT_GT(reserved, leaderKey.size());
  const size_t limit = txnByteLimit(reserved);
  std::vector<RegistryWrite> batch;
  for (const char* name : {"a", "b", "c", "d"}) {
    const std::string key = std::string("/task/s/") + name;
    registerInstance(key);
    batch.push_back(RegistryWrite{key, std::string(limit / 4 - 64, 'x'), 0, read(key)->ModRevision});
  }
  // The last value takes what is left, to the byte.
  size_t used = 0;
  for (const auto& w : batch) used += txnBytes(w);
  batch.back().value.append(limit - used, 'y');
  used = 0;
  for (const auto& w : batch) used += txnBytes(w);
  ASSERT_EQ(used, limit);
  auto txns = chunk(batch, 127, reserved, "{}");
  ASSERT_EQ(txns.size(), 1u);
  ASSERT_TRUE(writer.Commit(ctx(), txns.front())) << "a transaction of exactly the limit";

  const double oversize = sample("korvane_registry_oversize_writes_total");
  RegistryWrite tooLarge{"/task/s/a", std::string(limit + 2048, 'z'), 0, read("/task/s/a")->ModRevision};
  EXPECT_TRUE(chunk({tooLarge}, 127, reserved, "写入失败: 服务={}").empty());
  EXPECT_EQ(sample("korvane_registry_oversize_writes_total"), oversize + 1);
  EXPECT_TRUE(log_.WaitFor("写入失败: 服务=/task/s/a"));
  EXPECT_TRUE(log_.WaitFor("服务的值超过etcd的请求上限: key=/task/s/a"));
  auto refused = writer.Commit(ctx(), {tooLarge});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "etcdserver: request is too large");
}

// The gauges a pass sets count what its writes left in the registry: what
// landed as the pass wrote it (the joiner with what it was given), a key whose
// write failed as it was read.
TEST_F(ScheduleTest, AfterAPassTheGaugesCountWhatItsWritesLeft) {
  registerPassMetrics();
  taskWriter writer(task_);
  auto held = [](const char* type) {
    return std::make_pair(sample(fmt::format(R"(korvane_projects_unheld{{type="{}"}})", type)),
                          sample(fmt::format(R"(korvane_projects_duplicated{{type="{}"}})", type)));
  };

  const Projects four = kelvra::entity::DecodeProjects(projectsJson(4)).value();
  registerInstance("/task/h/a", projectsJson(4));
  const int64_t joinLease = registerInstance("/task/h/b");
  auto join = readType("/task/h/");
  countingWriter joined(writer);
  ASSERT_TRUE(serviceLoad().loadBalanceAdd(Writes{joined, 5s}, "/task/h/b", joinLease, read("/task/h/b")->ModRevision, join));
  recordPass("join", "h", passClock::now(), indexOf(four), join, joined);
  ASSERT_EQ(ids("/task/h/b"), "p3 p4");
  EXPECT_EQ(held("h"), std::make_pair(0.0, 0.0));

  const Projects two = kelvra::entity::DecodeProjects(projectsJson(2)).value();
  for (const char* name : {"a", "b"}) registerInstance(std::string("/task/k/") + name);
  auto full = readType("/task/k/");
  ASSERT_TRUE(etcd_->Delete(ctx(), "/task/k/b"));
  countingWriter placed(writer);
  serviceLoad().loadBalance(Writes{placed, 5s}, two, full);
  recordPass("full", "k", passClock::now(), indexOf(two), full, placed);
  ASSERT_EQ(ids("/task/k/a"), "p1");
  EXPECT_EQ(held("k"), std::make_pair(1.0, 0.0)) << "p2 went to b, whose write failed";
}

TEST(SplitKeyTest, SplitsIntoAtMostFourParts) {
  struct Case {
    const char* key;
    bool ok;
    const char* type;
    const char* name;
  } cases[] = {
      {"/task/drv/a", true, "drv", "a"},
      {"/task/drv/a/b", true, "drv", "a/b"},
      {"/taskboard/x/y", true, "x", "y"},
      {"/task//", true, "", ""},
      {"/task/drv", false, "", ""},
      {"task", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = splitKey(c.key);
    ASSERT_EQ(got.has_value(), c.ok) << c.key;
    if (!got) continue;
    EXPECT_EQ(got->type, c.type) << c.key;
    EXPECT_EQ(got->name, c.name) << c.key;
  }
}

TEST_F(ScheduleTest, SingleProjectModeAssignsTheDefaultProjectOnTheInstanceLease) {
  int64_t lease = registerInstance("/task/drv/a");
  start({5s, 100ms, true});
  ASSERT_TRUE(waitIds("/task/drv/a", "default"));
  auto kv = read("/task/drv/a");
  EXPECT_EQ(kv->Value, R"([{"id":"default","name":"默认项目","status":true}])");
  EXPECT_EQ(kv->Lease, lease);
  EXPECT_EQ(spm_->Count("/spm.ProjectService/QueryAvailable"), 0u);

  // The key still dies with its instance.
  ASSERT_TRUE(etcd_->Revoke(ctx(), lease));
  EXPECT_TRUE(eventually([&] { return !read("/task/drv/a"); }));
}

TEST_F(ScheduleTest, FullPassThenJoinAndLeaveThroughRealEvents) {
  registerInstance("/task/drv/a");
  registerInstance("/task/drv/b");
  start();
  ASSERT_TRUE(waitIds("/task/drv/a", "p1 p2"));
  ASSERT_TRUE(waitIds("/task/drv/b", "p3 p4"));

  // A joining instance takes the surplus of the first giver.
  int64_t c = registerInstance("/task/drv/c");
  ASSERT_TRUE(waitIds("/task/drv/c", "p2"));
  EXPECT_EQ(ids("/task/drv/a"), "p1");
  EXPECT_EQ(ids("/task/drv/b"), "p3 p4");
  EXPECT_EQ(read("/task/drv/c")->Lease, c);

  // Its leaving puts its projects back on the instances below the share.
  ASSERT_TRUE(etcd_->Revoke(ctx(), c));
  ASSERT_TRUE(waitIds("/task/drv/a", "p1 p2"));
  EXPECT_EQ(ids("/task/drv/b"), "p3 p4");
}

TEST_F(ScheduleTest, ARewriteTriggersNothing) {
  auto lease = registerInstance("/task/drv/a");
  start();
  ASSERT_TRUE(waitIds("/task/drv/a", "p1 p2 p3 p4"));
  size_t joins = log_.Count("增加服务后");
  size_t leaves = log_.Count("减少服务后");
  ASSERT_TRUE(etcd_->Put(ctx(), "/task/drv/a", R"([{"id":"p4"},{"id":"p3"},{"id":"p2"},{"id":"p1"}])", lease));
  ASSERT_TRUE(log_.WaitFor("监听收到的事件: 事件类型=PUT,创建=false,修改=true"));
  std::this_thread::sleep_for(300ms);  // several refresh passes
  EXPECT_EQ(log_.Count("增加服务后"), joins);
  EXPECT_EQ(log_.Count("减少服务后"), leaves);
  // A reorder is not a change: the full passes leave the value as written.
  EXPECT_EQ(ids("/task/drv/a"), "p4 p3 p2 p1");
}

TEST_F(ScheduleTest, AnUndecodableValueIsLoggedMaskedAndNeverRewritten) {
  auto lease = etcd_->Grant(ctx(), 60);
  ASSERT_TRUE(lease);
  const std::string bad = R"({"user":{"password":"hunter2"}})";
  ASSERT_TRUE(etcd_->Put(ctx(), "/task/bad/x", bad, lease->ID));
  registerInstance("/task/good/y");
  start();
  ASSERT_TRUE(waitIds("/task/good/y", "p1 p2 p3 p4"));
  ASSERT_TRUE(log_.WaitFor("定时检查更新服务项目: key=/task/bad/x,value="));
  EXPECT_TRUE(log_.WaitFor("服务的值解析失败"));
  EXPECT_EQ(log_.Text().find("hunter2"), std::string::npos);
  EXPECT_EQ(read("/task/bad/x")->Value, bad);
}

// Odd keys and values beside ordinary ones, and a platform reply with an empty
// and a repeated ID: what cannot be read is logged and left alone, the rest is
// balanced as usual.
TEST_F(ScheduleTest, OddKeysValuesAndPlatformIdsLeaveTheRestBalanced) {
  spm_->SetProjects(R"([{"id":""},{"id":"p1"},{"id":"p1"},{"id":"p2"}])");
  auto lease = etcd_->Grant(ctx(), 60);
  ASSERT_TRUE(lease);
  const std::string garbage("\x00\xff{[\"id\"", 7);
  ASSERT_TRUE(etcd_->Put(ctx(), "/task/drv/raw", garbage, lease->ID));
  ASSERT_TRUE(etcd_->Put(ctx(), "/task/short", "[]", lease->ID));
  const std::string notUtf8 = "/task/drv/\xff\xfe";
  registerInstance("/task/drv/a");
  registerInstance(notUtf8);
  registerInstance("/task//e");
  start();

  // Two instances of drv share p1 p1 p2: one each, the remainder on the first.
  ASSERT_TRUE(waitIds("/task/drv/a", "p1 p2"));
  ASSERT_TRUE(waitIds(notUtf8, "p1"));
  ASSERT_TRUE(waitIds("/task//e", "p1 p1 p2"));  // an empty type is a type like any other
  ASSERT_TRUE(log_.WaitFor("定时检查更新服务项目: key=/task/short. 服务格式不正确"));
  ASSERT_TRUE(log_.WaitFor("定时检查更新服务项目: key=/task/drv/raw,value="));

  // A creation whose key is not an instance key is logged with its bytes.
  ASSERT_TRUE(etcd_->Put(ctx(), "/task/odd", "[]", lease->ID));
  ASSERT_TRUE(log_.WaitFor("定时检查更新服务项目: 服务=[47 116 97 115 107 47 111 100 100]. 服务key格式不正确"));

  std::this_thread::sleep_for(300ms);  // several more passes
  EXPECT_EQ(read("/task/drv/raw")->Value, garbage);
  EXPECT_EQ(read("/task/short")->Value, "[]");
  EXPECT_EQ(read("/task/odd")->Value, "[]");
}

// Without debug entries a pass over an unchanged read is skipped, and after
// such a pass the next reads keys before values; every change of a value, of
// the instances or of the platform list still gets a full pass.
TEST_F(ScheduleTest, PassesOverAnUnchangedRegistrySeeEveryChange) {
  kelvra::testsupport::LogFile info(4);
  auto lease = etcd_->Grant(ctx(), 60);
  ASSERT_TRUE(lease);
  ASSERT_TRUE(etcd_->Put(ctx(), "/task/bad/x", "not json", lease->ID));
  int64_t a = registerInstance("/task/drv/a");
  registerInstance("/task/drv/b");
  start({5s, 20ms, false});
  ASSERT_TRUE(waitIds("/task/drv/a", "p1 p2"));
  ASSERT_TRUE(waitIds("/task/drv/b", "p3 p4"));
  // An unreadable value is reported by every pass.
  EXPECT_TRUE(info.WaitFor("key=/task/bad/x,value=not json", 5));

  // A value rewritten behind the scheduler's back (a rewrite starts no event pass).
  ASSERT_TRUE(etcd_->Put(ctx(), "/task/drv/a", R"([{"id":"p1"}])", a));
  ASSERT_TRUE(waitIds("/task/drv/a", "p1 p2"));

  spm_->SetProjects(projectsJson(5));
  ASSERT_TRUE(waitIds("/task/drv/a", "p1 p2 p5"));
  EXPECT_EQ(ids("/task/drv/b"), "p3 p4");
}

// Instances that hold exactly the listed projects are found quiet from their
// IDs alone: nothing is written, and the gauges count what they hold (here a
// project held twice, which a full pass leaves as it is).
TEST_F(ScheduleTest, APassOverSettledHoldingsWritesNothingAndCountsThem) {
  kelvra::testsupport::LogFile info(4);  // with debug entries every pass builds the records
  registerPassMetrics();
  const std::string a = "/task/settled/a", b = "/task/settled/b";
  registerInstance(a, R"([{"id":"p1","name":"kept as written"},{"id":"p2"}])");
  registerInstance(b, R"([{"id":"p2"},{"id":"p3"},{"id":"p4"},{"id":""}])");
  const double passes = sample(R"(korvane_passes_total{kind="full"})");
  start({5s, 20ms, false});
  ASSERT_TRUE(eventually([&] { return sample(R"(korvane_passes_total{kind="full"})") >= passes + 3; }));
  EXPECT_EQ(read(a)->Version, 1);
  EXPECT_EQ(read(b)->Version, 1);
  EXPECT_EQ(sample(R"(korvane_instances{type="settled"})"), 2);
  EXPECT_EQ(sample(R"(korvane_projects_unheld{type="settled"})"), 0);
  EXPECT_EQ(sample(R"(korvane_projects_duplicated{type="settled"})"), 1);
}

// A full pass reads the registry in pages, and later passes in ranges side by
// side; a type whose instances span two pages is still balanced by one pass
// over all of them.
TEST_F(ScheduleTest, TypesSpanningRegistryPagesAreBalancedWhole) {
  kelvra::testsupport::LogFile info(4);  // without debug entries the registry is read page by page
  const std::vector<std::string> a{"/task/a/1", "/task/a/2", "/task/a/3"}, d{"/task/d/1", "/task/d/2"};
  for (const auto& key : a) registerInstance(key);
  registerInstance("/task/b/1");
  registerInstance("/task/c");  // no instance key, in the middle of a page
  for (const auto& key : d) registerInstance(key);
  Settings settings{5s, 100ms, false};
  settings.RegistryPageRecords = 2;  // pages: a1 a2 | a3 b1 | c d1 | d2
  start(settings);

  auto heldOnce = [&](const std::vector<std::string>& keys) {
    std::vector<std::string> all;
    size_t least = SIZE_MAX, most = 0;
    for (const auto& key : keys) {
      auto list = kelvra::entity::DecodeProjects(read(key)->Value);
      if (!list) return std::string("<undecodable>");
      least = std::min(least, list->size());
      most = std::max(most, list->size());
      for (const auto& p : *list) all.push_back(p.ID);
    }
    std::sort(all.begin(), all.end());
    return fmt::format("{} spread {}", fmt::join(all, " "), most - least);
  };
  EXPECT_TRUE(eventually([&] { return heldOnce(a) == "p1 p2 p3 p4 spread 1"; })) << heldOnce(a);
  EXPECT_TRUE(waitIds("/task/b/1", "p1 p2 p3 p4"));
  EXPECT_TRUE(eventually([&] { return heldOnce(d) == "p1 p2 p3 p4 spread 0"; })) << heldOnce(d);
  EXPECT_TRUE(info.WaitFor("定时检查更新服务项目: key=/task/c. 服务格式不正确", 5));
  EXPECT_EQ(read("/task/c")->Value, "[]");

  // A new platform list: the passes after the first cut the registry where it
  // found types beginning, and read the ranges side by side.
  spm_->SetProjects(projectsJson(5));
  EXPECT_TRUE(eventually([&] { return heldOnce(a) == "p1 p2 p3 p4 p5 spread 2"; })) << heldOnce(a);
  EXPECT_TRUE(waitIds("/task/b/1", "p1 p2 p3 p4 p5"));
  EXPECT_TRUE(eventually([&] { return heldOnce(d) == "p1 p2 p3 p4 p5 spread 1"; })) << heldOnce(d);
}

TEST_F(ScheduleTest, AFailingProjectServiceKeepsTheCache) {
  registerInstance("/task/drv/a");
  int64_t b = registerInstance("/task/drv/b");
  start();
  ASSERT_TRUE(waitIds("/task/drv/b", "p3 p4"));

  kelvra::testsupport::PlatformReply failed;
  failed.status = false;
  failed.detail = "down";
  spm_->SetQueryReply(failed);
  ASSERT_TRUE(log_.WaitFor("定时检查更新服务项目发生错误"));
  EXPECT_TRUE(log_.WaitFor("查询项目错误: 响应不成功, down"));

  // The leave pass still places b's projects from the cached list.
  ASSERT_TRUE(etcd_->Revoke(ctx(), b));
  waitIds("/task/drv/a", "p1 p2 p3 p4");
}

TEST_F(ScheduleTest, CleanupStopsTheRefreshLoopOnce) {
  start({5s, 1h, false});
  ASSERT_TRUE(log_.WaitFor("定时检查更新服务项目: 查询项目="));
  auto begin = base::Clock::now();
  scheduleCleanup_();
  schedule_.reset();  // joins the loop: the hour-long pause is cut short
  EXPECT_LT(base::Clock::now() - begin, 5s);
  EXPECT_EQ(log_.Count("服务停止"), 1u);
}

// The watch is held back on an event while an instance joins and etcd compacts
// the history the watch would resume from: the join is still served, by the
// catch-up from the registry, though no full pass ever moves a project.
TEST_F(ScheduleTest, AJoinInACompactedGapOfAHeldBackWatchIsServed) {
  kelvra::testsupport::WatchHold hold("/taskhold/x");
  useTask({kelvra::task::WithCheckInterval(200ms), kelvra::task::WithRegistryEventHook(hold.Hook())});
  registerInstance("/task/drv/a");
  start();
  ASSERT_TRUE(waitIds("/task/drv/a", "p1 p2 p3 p4"));
  registerInstance("/task/drv/b");  // served by its join event: the watch is live
  ASSERT_TRUE(waitIds("/task/drv/b", "p3 p4"));
  ASSERT_TRUE(waitIds("/task/drv/a", "p1 p2"));

  ASSERT_TRUE(etcd_->Put(ctx(), "/taskhold/x", "held"));
  ASSERT_TRUE(hold.WaitHeld());
  auto lease = etcd_->Grant(ctx(), 60);
  ASSERT_TRUE(lease);
  auto joined = etcd_->Put(ctx(), "/task/drv/c", "[]", lease->ID);
  ASSERT_TRUE(joined);
  ASSERT_TRUE(etcd_->Compact(ctx(), joined->Header.Revision));
  hold.Release();

  ASSERT_TRUE(waitIds("/task/drv/c", "p2"));
  EXPECT_EQ(ids("/task/drv/a"), "p1");
  EXPECT_EQ(ids("/task/drv/b"), "p3 p4");
  EXPECT_EQ(read("/task/drv/c")->Lease, lease->ID);
  EXPECT_TRUE(log_.WaitFor("之后新增的服务=1个"));
}

// A join in the gap that a leader before already served (the joiner holds
// projects, as a leader whose proclaimed revision lagged its writes left it) is
// not served again: that would replace what it holds by what the others give
// it, leaving its projects unheld.
TEST_F(ScheduleTest, AJoinServedBeforeTheGapIsNotServedAgain) {
  kelvra::testsupport::WatchHold hold("/taskhold/x");
  useTask({kelvra::task::WithCheckInterval(200ms), kelvra::task::WithRegistryEventHook(hold.Hook())});
  const int64_t aLease = registerInstance("/task/drv/a");
  registerInstance("/task/drv/b");
  start();
  ASSERT_TRUE(waitIds("/task/drv/a", "p1 p2"));
  ASSERT_TRUE(waitIds("/task/drv/b", "p3 p4"));

  ASSERT_TRUE(etcd_->Put(ctx(), "/taskhold/x", "held"));
  ASSERT_TRUE(hold.WaitHeld());
  const int64_t cLease = registerInstance("/task/drv/c");
  // What the leader before wrote for c's join: a gave it p2.
  auto value = [](const char* id) {
    kelvra::entity::ProjectSchema p;
    p.ID = id;
    p.Name = fmt::format("P{}", id + 1);
    return kelvra::entity::EncodeProjects({p}).value();
  };
  etcd::TxnRequest served;
  served.Success = {etcd::TxnOp::Put("/task/drv/a", value("p1"), aLease),
                    etcd::TxnOp::Put("/task/drv/c", value("p2"), cLease)};
  auto wrote = etcd_->Txn(ctx(), served);
  ASSERT_TRUE(wrote) << wrote.error().text();
  ASSERT_TRUE(etcd_->Compact(ctx(), wrote->Header.Revision));
  hold.Release();

  EXPECT_TRUE(log_.WaitFor("之后新增的服务=0个"));
  // The watch goes on after the catch-up: once it reports a later event, any
  // join the catch-up served has been written.
  ASSERT_TRUE(etcd_->Put(ctx(), "/taskmark/x", "after"));
  ASSERT_TRUE(log_.WaitFor("key=/taskmark/x. 不是任务注册的key,忽略"));
  EXPECT_EQ(ids("/task/drv/a"), "p1");
  EXPECT_EQ(ids("/task/drv/b"), "p3 p4");
  EXPECT_EQ(ids("/task/drv/c"), "p2");
}

// A creation beside the registry (/taskboard/x/y) is reported by the watch but
// starts no join: x's instances keep their projects and the key is not written.
TEST_F(ScheduleTest, ACreationOutsideTheRegistryWritesAndMovesNothing) {
  registerInstance("/task/x/a", R"([{"id":"p1"},{"id":"p2"},{"id":"p3"}])");
  registerInstance("/task/x/b", R"([{"id":"p4"}])");
  start();
  ASSERT_TRUE(log_.WaitFor("定时同步数据: 服务=/task/x/b. 无删除,不处理"));
  auto board = etcd_->Put(ctx(), "/taskboard/x/y", "[]");
  ASSERT_TRUE(board);
  ASSERT_TRUE(log_.WaitFor("定时检查更新服务项目: key=/taskboard/x/y. 不是任务注册的key,忽略"));
  std::this_thread::sleep_for(300ms);  // several refresh passes
  EXPECT_EQ(read("/taskboard/x/y")->ModRevision, board->Header.Revision);
  EXPECT_EQ(ids("/task/x/a"), "p1 p2 p3");
  EXPECT_EQ(ids("/task/x/b"), "p4");
  EXPECT_EQ(log_.Count("增加服务后"), 0u);
}

// A leave before the platform ever answered places nothing (against no list
// every held project would look unheld and be placed twice); the first full
// pass places what the instance left.
TEST_F(ScheduleTest, ALeaveBeforeTheFirstPlatformReadPlacesNothing) {
  kelvra::testsupport::PlatformReply failed;
  failed.status = false;
  failed.detail = "not yet";
  spm_->SetQueryReply(failed);
  registerInstance("/task/drv/a", R"([{"id":"p1"},{"id":"p2"}])");
  registerInstance("/task/drv/b", R"([{"id":"p3"},{"id":"p4"}])");
  int64_t c = registerInstance("/task/drv/c", R"([{"id":"p5"}])");
  start();
  ASSERT_TRUE(log_.WaitFor("定时检查更新服务项目发生错误"));

  ASSERT_TRUE(etcd_->Revoke(ctx(), c));
  // The leave pass's first entry follows any write it made.
  ASSERT_TRUE(log_.WaitFor("减少服务后: "));
  EXPECT_TRUE(log_.WaitFor("减少服务后: key=/task/drv/c. 尚未读取平台项目,不处理"));
  EXPECT_EQ(ids("/task/drv/a"), "p1 p2");
  EXPECT_EQ(ids("/task/drv/b"), "p3 p4");

  spm_->SetProjects(projectsJson(5));
  ASSERT_TRUE(waitIds("/task/drv/a", "p1 p2 p5"));
  EXPECT_EQ(ids("/task/drv/b"), "p3 p4");
}

// The scheduler is cancelled in the middle of a long pass while etcd answers
// nothing: the pass writes nothing more and the write in flight ends with the
// scheduler, so letting it go does not wait for etcd.
TEST_F(ScheduleTest, CancellingMidPassAgainstAFrozenEtcdReturnsPromptly) {
  constexpr int kTypes = 300;
  auto lease = etcd_->Grant(ctx(), 600);
  ASSERT_TRUE(lease);
  for (int i = 0; i < kTypes; ++i) ASSERT_TRUE(etcd_->Put(ctx(), fmt::format("/task/t{:03}/a", i), "[]", lease->ID));
  start({30s, 1h, false});  // a write waits up to 30 s for a frozen etcd, unless cancelled
  ASSERT_TRUE(log_.WaitFor("更新服务成功", 3));

  cluster_->FreezeMember(0);
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::thread stopper([&] {
    scheduleCleanup_();
    schedule_.reset();
    std::lock_guard l(mu);
    stopped = true;
    cv.notify_all();
  });
  bool prompt;
  {
    std::unique_lock l(mu);
    // A liveness bound, generous for a loaded machine: stopping takes well under 2 s.
    prompt = cv.wait_for(l, 5s, [&] { return stopped; });
  }
  cluster_->ThawMember(0);  // lets a scheduler that waits on etcd finish, so a failure stays bounded
  stopper.join();
  EXPECT_TRUE(prompt) << "the scheduler waited on the frozen etcd";
  EXPECT_LT(log_.Count("更新服务成功"), static_cast<size_t>(kTypes))
      << "every type was written: etcd froze after the pass, or the pass went on after the cancellation";
}

// Full passes and joins and leaves of several types at once; once the churn
// stops, every project is held in every type that has instances, each key on
// its own lease.
TEST_F(ScheduleTest, ConcurrentPassesOfSeveralTypesConverge) {
  spm_->SetProjects(projectsJson(12));
  start({5s, 20ms, false});
  const std::vector<std::string> types = {"t0", "t1", "t2"};
  std::vector<std::thread> churn;
  std::mutex mu;
  std::map<std::string, int64_t> alive;  // key -> lease
  for (const auto& type : types) {
    churn.emplace_back([&, type] {
      for (int i = 0; i < 8; ++i) {
        std::string key = fmt::format("/task/{}/i{}", type, i);
        auto lease = etcd_->Grant(ctx(), 60);
        ASSERT_TRUE(lease);
        ASSERT_TRUE(etcd_->Put(ctx(), key, "[]", lease->ID));
        std::this_thread::sleep_for(std::chrono::milliseconds(15 * (i % 3)));
        if (i % 3 == 1) {
          ASSERT_TRUE(etcd_->Revoke(ctx(), lease->ID));
        } else {
          std::lock_guard l(mu);
          alive[key] = lease->ID;
        }
      }
    });
  }
  for (auto& t : churn) t.join();

  for (const auto& type : types) {
    bool converged = eventually([&] {
      std::set<std::string> held;
      auto kvs = etcd_->GetPrefix(ctx(), "/task/" + type + "/");
      if (!kvs) return false;
      for (const auto& kv : kvs->Kvs) {
        auto list = kelvra::entity::DecodeProjects(kv.Value);
        if (!list) return false;
        for (const auto& p : *list) held.insert(p.ID);
      }
      return held.size() == 12;
    });
    EXPECT_TRUE(converged) << type;
  }
  std::lock_guard l(mu);
  for (const auto& [key, lease] : alive) {
    auto kv = read(key);
    ASSERT_TRUE(kv) << key;
    EXPECT_EQ(kv->Lease, lease) << key;
  }
}


namespace evenmode {

// Who holds each project of `prefix`'s instances at `revision` (0: now).
std::map<std::string, int> holdersAt(etcd::Client& client, const std::string& prefix, int64_t revision) {
  std::map<std::string, int> holders;
  auto got = client.GetPrefix(base::Context::Background(), prefix, {.Revision = revision});
  EXPECT_TRUE(got) << got.error().text();
  if (!got) return holders;
  for (const auto& kv : got->Kvs) {
    auto ids = kelvra::entity::DecodeProjectIds(kv.Value);
    EXPECT_TRUE(ids);
    for (const auto& id : std::set<std::string>(ids->begin(), ids->end())) ++holders[id];
  }
  return holders;
}

// Most minus fewest projects of the instances under `prefix`.
size_t spread(etcd::Client& client, const std::string& prefix) {
  auto got = client.GetPrefix(base::Context::Background(), prefix);
  if (!got || got->Kvs.empty()) return SIZE_MAX;
  size_t most = 0, fewest = SIZE_MAX;
  for (const auto& kv : got->Kvs) {
    const size_t n = kelvra::entity::DecodeProjectIds(kv.Value).value_or(std::vector<std::string>{}).size();
    most = std::max(most, n);
    fewest = std::min(fewest, n);
  }
  return most - fewest;
}

}  // namespace evenmode

// Even shares: an instance that registered while no korvane ran gets its share
// in the first pass, and at no revision in between is a project held twice or
// by nobody; the first instance of a new type is served by its join alone
// (the refresh waits an hour).
TEST_F(ScheduleTest, EvenSharesReachAnInstanceThatJoinedWhileNoneRan) {
  spm_->SetProjects(projectsJson(6));
  registerInstance("/task/drv/a", projectsJson(6));
  registerInstance("/task/drv/b");
  registerInstance("/task/drv/c");
  const int64_t from = read("/task/drv/c")->ModRevision;
  Settings settings{5s, 1h, false};
  settings.Balance = {true, 0};
  start(settings);
  ASSERT_TRUE(eventually([&] { return evenmode::spread(*etcd_, "/task/drv/") == 0; }))
      << ids("/task/drv/a") << " | " << ids("/task/drv/b") << " | " << ids("/task/drv/c");
  const int64_t to = etcd_->Get(ctx(), "/task/drv/a")->Header.Revision;
  for (int64_t rev = from; rev <= to; ++rev) {
    auto holders = evenmode::holdersAt(*etcd_, "/task/drv/", rev);
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(holders["p" + std::to_string(i)], 1) << "p" << i << " at revision " << rev;
  }
  EXPECT_GE(sample("korvane_projects_moved_total"), 4);

  registerInstance("/task/fresh/x");
  waitIds("/task/fresh/x", "p1 p2 p3 p4 p5 p6");
}

// After a storm of joins and leaves, one quiet pass leaves the shares at most
// one apart and every project held once.
TEST_F(ScheduleTest, EvenSharesAfterAChurnStorm) {
  spm_->SetProjects(projectsJson(23));
  Settings settings{5s, 300ms, false};
  settings.Balance = {true, 0};
  start(settings);
  std::map<int, int64_t> live;  // instance -> its lease
  std::mt19937 rng(7);
  for (int step = 0; step < 40; ++step) {
    const int i = std::uniform_int_distribution(0, 9)(rng);
    if (live.contains(i)) {
      ASSERT_TRUE(etcd_->Revoke(ctx(), live[i]));
      live.erase(i);
    } else {
      live[i] = registerInstance(fmt::format("/task/storm/i{}", i));
    }
    std::this_thread::sleep_for(30ms);
  }
  if (live.empty()) live[0] = registerInstance("/task/storm/i0");
  ASSERT_TRUE(eventually([&] {
    auto holders = evenmode::holdersAt(*etcd_, "/task/storm/", 0);
    return evenmode::spread(*etcd_, "/task/storm/") <= 1 && holders.size() == 23 &&
           std::all_of(holders.begin(), holders.end(), [](const auto& h) { return h.second == 1; });
  })) << "spread " << evenmode::spread(*etcd_, "/task/storm/");
}

// The guard holds a list that lost more than the allowed fraction: the
// values stay as they are until the platform returned it three times, then it
// is applied; a list within the limit is applied at once.
TEST_F(ScheduleTest, AGuardHoldsACollapsedListUntilConfirmed) {
  spm_->SetProjects(projectsJson(10));
  registerInstance("/task/drv/a");
  registerInstance("/task/drv/b");
  Settings settings{5s, 200ms, false};
  settings.MaxProjectDrop = 0.5;
  settings.Confirmations = 3;
  start(settings);
  waitIds("/task/drv/b", "p6 p7 p8 p9 p10");
  const std::string aBefore = read("/task/drv/a")->Value;

  spm_->SetProjects(projectsJson(1));  // a tenth of the list
  ASSERT_TRUE(log_.WaitFor("平台项目骤减,暂用上次的项目列表: 上次=10个, 本次=1个, 减少=9个, 已连续=2次, 需连续=3次"));
  EXPECT_EQ(sample("korvane_guard_held"), 1);
  EXPECT_EQ(read("/task/drv/a")->Value, aBefore) << "held: nothing rewritten";
  ASSERT_TRUE(log_.WaitFor("平台连续3次返回相同的项目列表,应用: 上次=10个, 本次=1个"));
  waitIds("/task/drv/a", "p1");
  waitIds("/task/drv/b", "");
  EXPECT_EQ(sample("korvane_guard_held"), 0);

  spm_->SetProjects(projectsJson(2));  // growth passes at once
  waitIds("/task/drv/b", "p2");
}

// Events that arrive while the watch thread is busy are handled together:
// their passes share transactions, one refused because an instance changed
// meanwhile is planned again from what the refusal read, and the registry
// ends with every project held once by the instances left, each with its share.
TEST_F(ScheduleTest, EventsReceivedTogetherShareATransactionAndOutliveARefusal) {
  constexpr int kProjects = 40;
  spm_->SetProjects(projectsJson(kProjects));
  std::map<std::string, int64_t> alive;  // key -> lease
  for (int i = 0; i < 8; ++i) {
    const std::string key = fmt::format("/task/b/a{}", i);
    alive[key] = registerInstance(key);
  }
  std::mutex mu;
  std::condition_variable cv;
  // 1: hold the next commit; 2: held, refuse the first that writes more than
  // one join's keys (x00 takes from four instances); 3: refused.
  int phase = 0;
  bool release = false;
  int commits = 0;
  std::string bumped;
  // The hook is cleared only once the scheduler, whose threads call it, is gone.
  base::CleanupChain stop;
  stop.Add([&] {
    {
      std::lock_guard l(mu);
      release = true;
    }
    cv.notify_all();
    schedule_.reset();
    SetBeforeCommitForTesting(nullptr);
  });
  SetBeforeCommitForTesting([&](const std::vector<RegistryWrite>& batch) {
    std::unique_lock l(mu);
    if (phase == 1) {
      phase = 2;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
      return true;
    }
    if (phase >= 2) ++commits;
    if (phase == 2 && batch.size() > 5) {
      // Rewritten as it stood: its revision moves, so the transaction is refused.
      phase = 3;
      bumped = batch.front().key;
      auto kv = read(bumped);
      EXPECT_TRUE(kv && etcd_->Put(ctx(), bumped, kv->Value, kv->Lease));
    }
    return false;
  });
  start({5s, 1h, false});
  auto settled = [&] { return settledOver(alive, kProjects); };
  ASSERT_TRUE(eventually(settled));

  {
    std::lock_guard l(mu);
    phase = 1;
  }
  alive["/task/b/x00"] = registerInstance("/task/b/x00");
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return phase == 2; })) << "the join's commit never came";
  }
  // While the watch thread is held: 11 joins and 3 leaves (of instances x00
  // takes nothing from).
  for (int i = 1; i <= 11; ++i) {
    const std::string key = fmt::format("/task/b/x{:02}", i);
    alive[key] = registerInstance(key);
  }
  for (int i = 5; i < 8; ++i) {
    const std::string key = fmt::format("/task/b/a{}", i);
    ASSERT_TRUE(etcd_->Revoke(ctx(), alive[key]));
    alive.erase(key);
  }
  std::this_thread::sleep_for(500ms);  // the events reach the watch's queue
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();

  EXPECT_TRUE(eventually(settled)) << "not every project held once, or an instance below its share";
  EXPECT_TRUE(log_.WaitFor("个事件的合并写入失败, 重新规划"));
  std::lock_guard l(mu);
  EXPECT_TRUE(log_.WaitFor("服务的值已被修改: key=" + bumped));
  EXPECT_LT(commits, 14) << "each of the 14 events sent its own transaction";
  EXPECT_EQ(log_.Count("内存中的注册表与etcd不一致"), 0u);
  EXPECT_EQ(log_.Count("逐个重新处理"), 0u);
}

// Holds the scheduler's registry transactions that write a key, one at a
// time, until the test lets each go. Installed for the life of the test; the
// scheduler, whose threads call it, must be gone before it is.
class commitGate {
 public:
  explicit commitGate(std::string key) : key_(std::move(key)) {
    SetBeforeCommitForTesting([this](const std::vector<RegistryWrite>& batch) { return pass(batch); });
  }
  ~commitGate() { SetBeforeCommitForTesting(nullptr); }
  // From now on, holds the next transaction that writes the key.
  void arm() {
    std::lock_guard l(mu_);
    armed_ = true;
  }
  // Waits until a transaction is held.
  bool held() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return holding_; });
  }
  // Lets the held transaction go, held up so long that it is sent on a fresh deadline.
  void release() {
    std::lock_guard l(mu_);
    holding_ = false;
    ++released_;
    cv_.notify_all();
  }
  // Lets every transaction go from now on.
  void open() {
    std::lock_guard l(mu_);
    armed_ = false;
    released_ = INT_MAX;
    cv_.notify_all();
  }

 private:
  bool pass(const std::vector<RegistryWrite>& batch) {
    std::unique_lock l(mu_);
    const bool writesKey = std::any_of(batch.begin(), batch.end(), [&](const auto& w) { return w.key == key_; });
    if (!armed_ || !writesKey) return false;
    armed_ = false;
    holding_ = true;
    const int turn = released_;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_ > turn; });
    return true;
  }

  const std::string key_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool holding_ = false;
  int released_ = 0;
};

// An instance restarted (its key deleted and put again) while the writes of
// the leaves around it wait to be sent: the refusal brings the copy its new
// record, the leaves planned again give it their orphans, and when its own
// events come in later, its join finds it written since and writes nothing
// guarded by its creation, which etcd would refuse.
TEST_F(ScheduleTest, ARestartedInstanceWrittenBeforeItsJoinIsHandledIsNotWrittenOnItsCreation) {
  constexpr int kProjects = 40;
  spm_->SetProjects(projectsJson(kProjects));
  std::map<std::string, int64_t> alive;  // key -> lease
  for (int i = 0; i < 8; ++i) {
    const std::string key = fmt::format("/task/r/a{}", i);
    alive[key] = registerInstance(key);
  }
  const std::string first = "/task/r/a0";  // the first instance takes what a leave leaves over
  auto gate = std::make_shared<commitGate>(first);
  base::CleanupChain stop;
  stop.Add([&] {
    gate->open();
    schedule_.reset();
    gate.reset();
  });
  start({5s, 1h, false});
  ASSERT_TRUE(eventually([&] { return settledOver(alive, kProjects); }));

  // A join that takes from `first` holds the watch thread while two instances leave.
  gate->arm();
  alive["/task/r/x"] = registerInstance("/task/r/x");
  ASSERT_TRUE(gate->held()) << "the join never wrote " << first;
  for (const char* gone : {"/task/r/a5", "/task/r/a6"}) {
    ASSERT_TRUE(etcd_->Revoke(ctx(), alive[gone]));
    alive.erase(gone);
  }
  std::this_thread::sleep_for(500ms);  // the events reach the watch's queue
  gate->arm();
  gate->release();
  // The leaves' writes, planned together, wait while `first` restarts.
  ASSERT_TRUE(gate->held()) << "the leaves never wrote " << first;
  ASSERT_TRUE(etcd_->Delete(ctx(), first));
  ASSERT_TRUE(etcd_->Put(ctx(), first, "[]", alive[first]));
  const int64_t created = read(first)->CreateRevision;
  std::this_thread::sleep_for(500ms);
  gate->open();

  EXPECT_TRUE(eventually([&] { return settledOver(alive, kProjects); }))
      << "not every project held once, or an instance below its share";
  EXPECT_TRUE(log_.WaitFor(fmt::format("服务的值已被修改: key={}, 读取版本=", first)))
      << "the restart never refused a write planned before it";
  EXPECT_TRUE(eventually([&] { return !ids(first).empty(); })) << "the restarted instance holds nothing";
  EXPECT_EQ(log_.Count(fmt::format("key={}, 读取版本={},", first, created)), 0u)
      << "a write of the restarted instance guarded by its creation, after this process had written it since";
  EXPECT_EQ(log_.Count("内存中的注册表与etcd不一致"), 0u);
}

}  // namespace
}  // namespace korvane::schedule
