// The registry copy against a real etcd: fed by the registry watch and by the
// scheduler's own transactions, it must hold what etcd holds at its revision.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <thread>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "entity/codec.h"
#include "etcd/etcd.h"
#include "metrics/metrics.h"
#include "schedule/registry_copy.h"
#include "schedule/task_writer.h"
#include "task/task.h"
#include "tests/support/etcd_suite.h"
#include "tests/support/log_file.h"
#include "tests/support/watch_hold.h"

namespace korvane::schedule {
namespace {

namespace base = kelvra::base;
namespace etcd = kelvra::etcd;
using namespace std::chrono_literals;

base::Context bg() { return base::Context::Background(); }

double sample(const std::string& series) {
  const std::string page = kelvra::metrics::Default().Expose();
  size_t at = page.find("\n" + series + " ");
  return at == std::string::npos ? 0 : std::stod(page.substr(at + series.size() + 2));
}

std::string valueOf(const std::vector<int>& ids) {
  std::string out = "[";
  for (int id : ids) out += fmt::format(R"({}{{"id":"p{}"}})", out.size() > 1 ? "," : "", id);
  return out + "]";
}

class RegistryCopyTest : public kelvra::testsupport::EtcdSuite {
 protected:
  void SetUp() override {
    etcd_ = ConnectCleared();
    ASSERT_TRUE(etcd_);
    auto task = kelvra::task::NewTask(etcd_, "korvane",
                                      {kelvra::task::WithCheckInterval(100ms),
                                       kelvra::task::WithRegistryEventHook(hold_.Hook())});
    ASSERT_TRUE(task);
    task_ = task->value;
    cleanup_ = task->cleanup;
    copy_ = std::make_unique<registryCopy>(
        [task = task_](const etcd::GetOptions& options) {
          auto [ctx, cancel] = base::WithTimeout(bg(), 5s);
          auto got = task->ReadService(ctx, options);
          cancel();
          return got;
        },
        7);  // small pages: a read spans several
  }

  void TearDown() override {
    hold_.Release();
    cleanup_();
    task_.reset();
    if (etcd_) (void)etcd_->Close();
  }

  // Feeds the copy from the registry watch, as the scheduler does.
  void watch() {
    task_->WatchService(
        [copy = copy_.get()](std::span<const etcd::Event> events) {
          for (const auto& ev : events) copy->apply(ev);
        },
                        [this](int64_t) -> base::Result<int64_t> {
                          copy_->drop();
                          return revisionNow();
                        },
                        [copy = copy_.get()](int64_t after, bool fresh) { copy->watchOpens(after, fresh); });
  }

  // Loads the copy once the watch is open.
  bool loaded() {
    for (auto until = base::Clock::now() + 10s; base::Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (copy_->load()) return true;
    }
    return false;
  }

  base::Result<int64_t> revisionNow() {
    auto got = etcd_->Get(bg(), "/task/");
    if (!got) return got.error();
    return got->Header.Revision;
  }

  // Waits until the copy is loaded at etcd's current revision, and a little
  // longer for the rest of that revision's events.
  bool caughtUp() {
    for (auto until = base::Clock::now() + 20s; base::Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (!copy_->load()) continue;
      auto now = revisionNow();
      if (now && copy_->revision() == *now) {
        std::this_thread::sleep_for(300ms);
        return copy_->revision() == *now;
      }
    }
    return false;
  }

  kelvra::testsupport::WatchHold hold_{"/taskhold/x"};
  std::shared_ptr<etcd::Client> etcd_;
  std::shared_ptr<kelvra::task::Task> task_;
  base::Cleanup cleanup_ = [] {};
  std::unique_ptr<registryCopy> copy_;
};

// Joins, leaves, rewrites, leases revoked and expiring, guarded writes of the
// scheduler's own that land or are refused, and a watch gap over compacted
// history: afterwards the copy holds exactly what a fresh read at its
// revision holds, key by key, with the sums the passes reckon from.
TEST_F(RegistryCopyTest, AfterAStormTheCopyEqualsAFreshReadAtItsRevision) {
  kelvra::testsupport::LogFile log(4);
  std::mt19937 rng(20261217);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  std::vector<int64_t> leases;
  for (int i = 0; i < 6; ++i) {
    auto lease = etcd_->Grant(bg(), 600);
    ASSERT_TRUE(lease);
    leases.push_back(lease->ID);
  }
  // Not kept alive: the keys on it go when it expires, in the midst of the storm.
  auto expiring = etcd_->Grant(bg(), 2);
  ASSERT_TRUE(expiring);
  std::set<std::string> keys;
  auto someKey = [&]() -> std::string {
    auto it = keys.begin();
    std::advance(it, pick(static_cast<int>(keys.size())));
    return *it;
  };
  auto randomValue = [&] {
    std::vector<int> ids;
    for (int n = pick(5); n > 0; --n) ids.push_back(pick(20));
    return valueOf(ids);
  };
  std::string onShortLease;
  for (int i = 0; i < 20; ++i) {
    const std::string key = fmt::format("/task/t{}/k{:03}", pick(3), i);
    if (i == 0) onShortLease = key;
    ASSERT_TRUE(etcd_->Put(bg(), key, randomValue(), i % 5 == 0 ? expiring->ID : leases[i % 6]));
    keys.insert(key);
  }
  // Another writer all along, so that events keep coming while the copy is read.
  std::atomic<bool> stormOver{false};
  std::thread busy([&] {
    for (int n = 0; !stormOver; ++n) (void)etcd_->Put(bg(), fmt::format("/task/bg/k{:05}", n), valueOf({n % 20}));
  });
  struct stopAtEnd {
    std::atomic<bool>& over;
    std::thread& writer;
    ~stopAtEnd() { stop(); }
    void stop() {
      over = true;
      if (writer.joinable()) writer.join();
    }
  } stopBusy{stormOver, busy};
  watch();
  ASSERT_TRUE(loaded());

  taskWriter writer(task_, std::nullopt, copy_.get());
  int landed = 0, refused = 0;
  for (int op = 0; op < 400; ++op) {
    if (op == 200) {  // a gap: the watch is held while etcd compacts what it would resume from
      ASSERT_TRUE(etcd_->Put(bg(), "/taskhold/x", "held"));
      ASSERT_TRUE(hold_.WaitHeld());
    }
    if (op == 230) {
      auto now = revisionNow();
      ASSERT_TRUE(now);
      ASSERT_TRUE(etcd_->Compact(bg(), *now));
      hold_.Release();
    }
    const int kind = keys.empty() ? 0 : pick(10);
    if (kind <= 2) {  // a join
      const std::string key = fmt::format("/task/t{}/k{:03}", pick(3), 20 + op);
      ASSERT_TRUE(etcd_->Put(bg(), key, "[]", leases[static_cast<size_t>(pick(static_cast<int>(leases.size())))]));
      keys.insert(key);
    } else if (kind <= 4) {  // a leave
      const std::string key = someKey();
      ASSERT_TRUE(etcd_->Delete(bg(), key));
      keys.erase(key);
    } else if (kind <= 6) {  // an instance rewrites its value
      const std::string key = someKey();
      auto kv = etcd_->Get(bg(), key);
      ASSERT_TRUE(kv);
      if (kv->Kvs.empty()) {  // its lease expired
        keys.erase(key);
        continue;
      }
      ASSERT_TRUE(etcd_->Put(bg(), key, randomValue(), kv->Kvs.front().Lease));
    } else {  // the scheduler writes, guarded by what its copy holds
      const std::string key = someKey();
      auto held = copy_->find(key);
      if (!held) continue;  // not loaded, or behind the key's creation
      auto st = writer.Commit(bg(), {RegistryWrite{key, randomValue(), held->lease, held->modRevision}});
      (st ? landed : refused) += 1;
    }
    // Dropped by the gap: read again while the watch delivers what came after it.
    if (!copy_->revision()) {
      ASSERT_TRUE(loaded());
    }
    if (op == 320) {  // leases revoked: their keys go at once
      ASSERT_TRUE(etcd_->Revoke(bg(), leases[0]));
      leases.erase(leases.begin());
    }
  }
  stopBusy.stop();
  bool expired = false;  // the short lease, if the storm was quicker
  for (auto until = base::Clock::now() + 10s; !expired && base::Clock::now() < until;) {
    auto got = etcd_->Get(bg(), onShortLease);
    expired = got && got->Kvs.empty();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(expired);
  EXPECT_GT(landed, 0);
  EXPECT_GT(refused, 0) << "some writes were guarded by a copy behind etcd";

  ASSERT_TRUE(caughtUp());
  const int64_t at = *copy_->revision();
  auto fresh = task_->ReadService(bg(), {.Revision = at});
  ASSERT_TRUE(fresh);
  std::map<std::string, size_t> perType;
  for (const auto& kv : fresh->Kvs) {
    auto held = copy_->find(kv.Key);
    ASSERT_TRUE(held) << kv.Key;
    EXPECT_EQ(held->value, kv.Value) << kv.Key;
    EXPECT_EQ(held->lease, kv.Lease) << kv.Key;
    EXPECT_EQ(held->createRevision, kv.CreateRevision) << kv.Key;
    EXPECT_EQ(held->modRevision, kv.ModRevision) << kv.Key;
    ++perType[kv.Key.substr(6, 2)];
  }
  for (const auto& type : {"t0", "t1", "t2", "bg"}) {
    EXPECT_EQ(copy_->summary(type, nullptr).instances, perType[type]) << type << ": no key more, none less";
  }
  auto differ = copy_->resync();
  ASSERT_TRUE(differ);
  EXPECT_TRUE(differ->empty()) << fmt::format("{}", fmt::join(*differ, " "));
  EXPECT_EQ(log.Count("内存中的注册表与etcd不一致"), 0u) << "no fault found on the way";
}

// A fault planted in the copy (a write it believes landed that did not) is
// found by a resync and by a refused write alike: logged with its key,
// counted, and the copy takes what etcd holds.
TEST_F(RegistryCopyTest, AFaultIsFoundLoggedCountedAndMended) {
  struct finding {
    const char* by;
    std::function<void(registryCopy&, const std::string& key, const etcd::KeyValue& real)> find;
  };
  const std::vector<finding> ways = {
      {"定期核对",
       [](registryCopy& copy, const std::string& key, const etcd::KeyValue&) {
         auto differ = copy.resync();
         ASSERT_TRUE(differ);
         EXPECT_EQ(*differ, std::vector<std::string>{key});
         auto again = copy.resync();
         ASSERT_TRUE(again);
         EXPECT_TRUE(again->empty()) << "mended";
       }},
      {"写入被拒绝",
       [this](registryCopy& copy, const std::string& key, const etcd::KeyValue& real) {
         const auto held = copy.find(key);
         ASSERT_TRUE(held);
         taskWriter writer(task_, std::nullopt, &copy);
         EXPECT_FALSE(writer.Commit(bg(), {RegistryWrite{key, "[]", real.Lease, held->modRevision}}));
       }},
  };
  watch();
  for (const auto& way : ways) {
    SCOPED_TRACE(way.by);
    kelvra::testsupport::LogFile log(4);
    ASSERT_TRUE(etcd_->DeletePrefix(bg(), "/task/"));
    const std::string a = "/task/d/a";
    ASSERT_TRUE(etcd_->Put(bg(), a, valueOf({1, 2})));
    ASSERT_TRUE(etcd_->Put(bg(), "/task/d/b", valueOf({3})));
    copy_->drop();
    ASSERT_TRUE(loaded());
    const etcd::KeyValue real = etcd_->Get(bg(), a)->Kvs.front();
    copy_->landed({RegistryWrite{a, valueOf({9}), real.Lease, real.ModRevision}}, *copy_->revision());
    ASSERT_EQ(copy_->find(a)->value, valueOf({9})) << "planted";

    const double before = sample("korvane_registry_resync_differences_total");
    way.find(*copy_, a, real);
    EXPECT_EQ(sample("korvane_registry_resync_differences_total"), before + 1);
    EXPECT_TRUE(log.WaitFor(fmt::format("内存中的注册表与etcd不一致: 发现于={}", way.by)));
    EXPECT_TRUE(log.WaitFor("key=/task/d/a"));
    EXPECT_EQ(copy_->find(a)->value, real.Value);
    EXPECT_EQ(copy_->find(a)->modRevision, real.ModRevision);
  }
}

// Passes planned one after another hold their writes; one that does not fit
// beside them sends them first. Its writes of keys just sent were planned on
// the values sent, so they land after them; a held write refused is the
// pass's failure, and nothing stays held.
TEST_F(RegistryCopyTest, APassThatDoesNotFitBesideTheHeldWritesSendsThemFirst) {
  watch();
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    ASSERT_TRUE(etcd_->Put(bg(), fmt::format("/task/d/{}", name), valueOf({})));
  }
  ASSERT_TRUE(caughtUp());
  // A pass's write of `key`, guarded by the revision the copy shows for it.
  auto writeOf = [&](const std::string& key, const std::vector<int>& ids) {
    return RegistryWrite{key, valueOf(ids), 0, copy_->find(key)->modRevision};
  };
  auto inEtcd = [&](const std::string& key) { return etcd_->Get(bg(), key)->Kvs.front().Value; };
  taskWriter out(task_, std::nullopt, copy_.get());
  {
    plannedWriter w(out, *copy_, 4);
    ASSERT_TRUE(w.Commit(bg(), {writeOf("/task/d/a", {1}), writeOf("/task/d/b", {2})}));
    EXPECT_FALSE(w.takeOwnSend());
    EXPECT_EQ(inEtcd("/task/d/a"), valueOf({})) << "held";
    // Three keys more than held do not fit in four puts.
    ASSERT_TRUE(w.Commit(bg(), {writeOf("/task/d/a", {1, 5}), writeOf("/task/d/c", {3}),
                                writeOf("/task/d/d", {4}), writeOf("/task/d/e", {6})}));
    auto own = w.takeOwnSend();
    ASSERT_TRUE(own);
    EXPECT_TRUE(*own) << own->error().text();
    EXPECT_EQ(inEtcd("/task/d/a"), valueOf({1}));
    EXPECT_EQ(inEtcd("/task/d/b"), valueOf({2}));
    // Held again, guarded by the revision it landed at: that write, coming
    // back on the watch, is no change that refuses it; a later one is.
    EXPECT_FALSE(w.holdsBefore("/task/d/a", out.landedAt()));
    EXPECT_TRUE(w.holdsBefore("/task/d/a", out.landedAt() + 1));
    auto sent = w.Send(bg());
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(inEtcd("/task/d/a"), valueOf({1, 5}));
    EXPECT_EQ(inEtcd("/task/d/e"), valueOf({6}));
  }
  {
    plannedWriter w(out, *copy_, 4);
    ASSERT_TRUE(w.Commit(bg(), {writeOf("/task/d/a", {7}), writeOf("/task/d/b", {8})}));
    ASSERT_TRUE(etcd_->Put(bg(), "/task/d/b", valueOf({9})));  // another writer
    EXPECT_FALSE(w.Commit(bg(), {writeOf("/task/d/c", {1}), writeOf("/task/d/d", {2}), writeOf("/task/d/e", {3})}));
    auto own = w.takeOwnSend();
    ASSERT_TRUE(own);
    EXPECT_FALSE(*own);
    constexpr int64_t kAny = std::numeric_limits<int64_t>::max();
    EXPECT_FALSE(w.holdsBefore("/task/d/a", kAny));
    EXPECT_FALSE(w.holdsBefore("/task/d/c", kAny));
    EXPECT_TRUE(w.Send(bg())) << "nothing held: nothing sent";
    EXPECT_EQ(inEtcd("/task/d/a"), valueOf({1, 5}));
    EXPECT_EQ(inEtcd("/task/d/c"), valueOf({3}));
  }
}

}  // namespace
}  // namespace korvane::schedule
