#include "task/task.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/mutex.h"
#include "logger/logger.h"
#include "tests/support/etcd_server.h"
#include "tests/support/etcd_suite.h"
#include "tests/support/log_file.h"
#include "tests/support/watch_hold.h"

namespace kelvra::task {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::ElementsAre;
using testsupport::Connect;
using testsupport::EtcdCluster;

const Context& bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

testsupport::LogFile& logs() {
  static auto* file = new testsupport::LogFile();
  return *file;
}

// Keeps the events a handler received; waits for them from the test's thread.
class Recorder {
 public:
  WatchHandler Handler() {
    return [this](const etcd::Event& e) {
      base::MutexLock l(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  RegistryHandler Batches() {
    return [this](std::span<const etcd::Event> events) {
      base::MutexLock l(mu_);
      events_.insert(events_.end(), events.begin(), events.end());
      cv_.notify_all();
    };
  }
  // The events so far once at least `n` arrived (or 10 s passed).
  std::vector<etcd::Event> Wait(size_t n) {
    base::MutexLock l(mu_);
    auto until = base::Clock::now() + 10s;
    while (events_.size() < n && base::Clock::now() < until) cv_.wait_until(mu_, until);
    return events_;
  }
  // True when an event of `type` for `key` (with `value`, for a put) arrived within `timeout`.
  bool WaitForEvent(etcd::EventType type, const std::string& key, const std::string& value = "",
                    base::Duration timeout = 10s) {
    base::MutexLock l(mu_);
    auto until = base::Clock::now() + timeout;
    for (;;) {
      for (const auto& e : events_) {
        if (e.Type == type && e.Kv.Key == key && (type == etcd::EventType::Delete || e.Kv.Value == value)) {
          return true;
        }
      }
      if (cv_.wait_until(mu_, until) == std::cv_status::timeout) return false;
    }
  }
  bool WaitForPut(const std::string& key, const std::string& value) {
    return WaitForEvent(etcd::EventType::Put, key, value);
  }
  void Clear() {
    base::MutexLock l(mu_);
    events_.clear();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<etcd::Event> events_ GUARDED_BY(mu_);
};

// A watch is created asynchronously: rewrites `key` until `recorder` has seen a
// rewrite of it, deletes it, waits for `deletions` to see that, and forgets it all.
void awaitWatch(etcd::Client& client, Recorder& recorder, const std::string& key, Recorder& deletions) {
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(client.Put(bg(), key, fmt::format("probe{}", i)));
    if (i > 0 && recorder.WaitForEvent(etcd::EventType::Put, key, fmt::format("probe{}", i), 50ms)) break;
  }
  ASSERT_TRUE(client.Delete(bg(), key));
  ASSERT_TRUE(deletions.WaitForEvent(etcd::EventType::Delete, key));
  recorder.Clear();
  deletions.Clear();
}

// "create <key>", "rewrite <key>" or "delete <key>" per event.
std::vector<std::string> kinds(const std::vector<etcd::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const char* kind = e.IsCreate() ? "create" : e.IsModify() ? "rewrite" : "delete";
    out.push_back(fmt::format("{} {}", kind, e.Kv.Key));
  }
  return out;
}

std::vector<std::string> keysOf(const std::vector<etcd::KeyValue>& kvs) {
  std::vector<std::string> out;
  for (const auto& kv : kvs) out.push_back(kv.Key);
  return out;
}

class TaskTest : public testsupport::EtcdSuite {
 protected:
  static void SetUpTestSuite() {
    logs();
    EtcdSuite::SetUpTestSuite();
  }
  void TearDown() override {
    if (client_) (void)client_->DeletePrefix(bg(), "/task");
  }

  std::shared_ptr<Task> newTask(const std::string& name, std::vector<Option> options = {}) {
    if (!client_) client_ = Connect(cluster_->Endpoints());
    auto built = NewTask(client_, name, options);
    EXPECT_TRUE(built);
    cleanups_.Add(built->cleanup);
    return built->value;
  }

  std::shared_ptr<etcd::Client> client_;
  base::CleanupChain cleanups_;
};

TEST_F(TaskTest, KeysAreRootTypeAndObjectId) {
  auto a = newTask("drv");
  auto b = newTask("drv");
  auto empty = newTask("");
  EXPECT_THAT(a->Key(), testing::MatchesRegex("/task/drv/[0-9a-f]{24}"));
  EXPECT_NE(a->Key(), b->Key());
  EXPECT_THAT(empty->Key(), testing::StartsWith("/task//"));
}

TEST_F(TaskTest, ReadsAreInKeyOrderWithLeasesAndStayUnderTheirPrefix) {
  auto task = newTask("korvane");
  auto none = task->GetService(bg());
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(task->GetServiceName(bg(), "drv")->empty());

  auto lease = client_->Grant(bg(), 30);
  ASSERT_TRUE(lease);
  ASSERT_TRUE(client_->Put(bg(), "/task/drv/b", "[]", lease->ID));
  ASSERT_TRUE(client_->Put(bg(), "/task/drv/a", "[]", 0));
  ASSERT_TRUE(client_->Put(bg(), "/task/drv2/a", "[]", 0));
  ASSERT_TRUE(client_->Put(bg(), "/taskboard/x", "x"));

  auto all = task->GetService(bg());
  ASSERT_TRUE(all);
  EXPECT_THAT(keysOf(*all), ElementsAre("/task/drv/a", "/task/drv/b", "/task/drv2/a"));
  auto drv = task->GetServiceName(bg(), "drv");
  ASSERT_TRUE(drv);
  EXPECT_THAT(keysOf(*drv), ElementsAre("/task/drv/a", "/task/drv/b"));
  EXPECT_EQ((*drv)[0].Lease, 0);
  EXPECT_EQ((*drv)[1].Lease, lease->ID);
  ASSERT_TRUE(client_->Delete(bg(), "/taskboard/x"));
}

TEST_F(TaskTest, TxnNarrowsTheCallersDeadline) {
  auto task = newTask("korvane", {WithTimeout(1ns)});
  auto put = task->Txn(bg(), {{}, {etcd::TxnOp::Put("/task/drv/z", "[]", 0)}, {}});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().text(), "context deadline exceeded");
}

TEST_F(TaskTest, RegistryWatchReportsEveryEventUnderTheRootOwnWatchOnlyRewrites) {
  auto scheduler = newTask("korvane");
  Recorder registry;
  scheduler->WatchService(registry.Batches());
  auto instanceBuilt = NewTask(client_, "drv", {WithTTL(5)});
  ASSERT_TRUE(instanceBuilt);
  auto instance = instanceBuilt->value;
  Recorder own;
  instance->Watch(own.Handler());
  awaitWatch(*client_, registry, "/task/probe/x", registry);
  awaitWatch(*client_, own, instance->Key(), registry);

  instance->Register();
  auto created = registry.Wait(1);
  ASSERT_EQ(created.size(), 1u);
  const etcd::KeyValue& kv = created[0].Kv;
  EXPECT_TRUE(created[0].IsCreate());
  EXPECT_EQ(kv.Key, instance->Key());
  EXPECT_EQ(kv.Value, "[]");
  EXPECT_NE(kv.Lease, 0);

  ASSERT_TRUE(client_->Put(bg(), kv.Key, "[1]", kv.Lease));
  ASSERT_TRUE(client_->Put(bg(), "/taskboard/x", "x"));
  ASSERT_TRUE(client_->Delete(bg(), "/taskboard/x"));
  auto events = registry.Wait(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[1].IsModify());
  EXPECT_EQ(events[1].Kv.Value, "[1]");
  EXPECT_EQ(events[2].Kv.Key, "/taskboard/x");
  EXPECT_EQ(events[3].Type, etcd::EventType::Delete);
  EXPECT_TRUE(scheduler->GetService(bg())->size() == 1u);

  // The instance's own watch saw the rewrite only.
  auto mine = own.Wait(1);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].Kv.Value, "[1]");

  // Cancelling the instance revokes its lease: the key is deleted.
  instanceBuilt->cleanup();
  auto deleted = registry.Wait(5);
  ASSERT_EQ(deleted.size(), 5u);
  EXPECT_EQ(deleted[4].Type, etcd::EventType::Delete);
  EXPECT_EQ(deleted[4].Kv.Key, kv.Key);
  EXPECT_EQ(own.Wait(1).size(), 1u);
  EXPECT_TRUE(logs().WaitFor("task退出服务续租"));
}

// A registry watch that ended (here held back on an event, then broken) opens
// again after the last event it delivered: nothing that happened meanwhile is
// lost, the event it was held on included.
TEST_F(TaskTest, RegistryWatchResumesAfterTheLastEventItDelivered) {
  testsupport::WatchHold hold("/task/hold/x");
  Recorder registry;
  auto scheduler = newTask("korvane", {WithCheckInterval(100ms), WithRegistryEventHook(hold.Hook())});
  scheduler->WatchService(registry.Batches());
  awaitWatch(*client_, registry, "/task/probe/x", registry);

  ASSERT_TRUE(client_->Put(bg(), "/task/hold/x", "[]"));
  ASSERT_TRUE(hold.WaitHeld());
  ASSERT_TRUE(client_->Put(bg(), "/task/a/1", "[]"));
  ASSERT_TRUE(client_->Delete(bg(), "/task/hold/x"));
  hold.Release();

  EXPECT_THAT(kinds(registry.Wait(3)),
              ElementsAre("create /task/hold/x", "create /task/a/1", "delete /task/hold/x"));
  EXPECT_TRUE(logs().WaitFor("watch held back by the test"));
}

// When the history after the last delivered event is compacted, the gap
// handler is asked to catch up from that revision, and the watch goes on after
// the revision the handler read. The open handler hears where each watch
// starts: the first from now, the others going on.
TEST_F(TaskTest, ACompactedGapGoesToTheGapHandlerAndTheWatchGoesOnAfterItsRead) {
  testsupport::WatchHold hold("/task/hold/x");
  Recorder registry;
  base::Mutex mu;
  std::vector<std::pair<int64_t, int64_t>> gaps;  // after, revision read
  std::vector<std::pair<int64_t, bool>> opens;    // after, fresh
  auto scheduler = newTask("korvane", {WithCheckInterval(100ms), WithRegistryEventHook(hold.Hook())});
  scheduler->WatchService(
      registry.Batches(),
      [&](int64_t after) -> base::Result<int64_t> {
        auto read = client_->Get(bg(), "/task/");
        if (!read) return read.error();
        base::MutexLock l(mu);
        gaps.emplace_back(after, read->Header.Revision);
        return read->Header.Revision;
      },
      [&](int64_t after, bool fresh) {
        base::MutexLock l(mu);
        opens.emplace_back(after, fresh);
      });
  awaitWatch(*client_, registry, "/task/probe/x", registry);
  auto delivered = client_->Get(bg(), "/task/");  // nothing changed since the probe's delivered deletion
  ASSERT_TRUE(delivered);

  ASSERT_TRUE(client_->Put(bg(), "/task/hold/x", "[]"));
  ASSERT_TRUE(hold.WaitHeld());
  auto missed = client_->Put(bg(), "/task/a/1", "[]");
  ASSERT_TRUE(missed);
  ASSERT_TRUE(client_->Compact(bg(), missed->Header.Revision));
  hold.Release();

  // Rewrites until one comes after the handler's read and is delivered.
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    ASSERT_TRUE(client_->Put(bg(), "/task/a/2", fmt::format("[{}]", i)));
    seen = registry.WaitForEvent(etcd::EventType::Put, "/task/a/2", fmt::format("[{}]", i), 100ms);
  }
  ASSERT_TRUE(seen);
  base::MutexLock l(mu);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].first, delivered->Header.Revision);
  EXPECT_GE(gaps[0].second, missed->Header.Revision);
  ASSERT_GE(opens.size(), 2u);
  EXPECT_TRUE(opens.front().second) << "the first watch starts from now";
  EXPECT_LT(opens.front().first, delivered->Header.Revision);
  EXPECT_EQ(opens.back(), std::make_pair(gaps[0].second, false)) << "after the gap, from the handler's read";
  EXPECT_EQ(std::count_if(opens.begin(), opens.end(), [](const auto& o) { return o.second; }), 1);
  for (const auto& e : registry.Wait(1)) {
    EXPECT_EQ(e.Kv.Key, "/task/a/2") << "events up to the handler's read are its to make up for";
    EXPECT_GT(e.Kv.ModRevision, gaps[0].second);
  }
}

TEST(TaskRestartTest, RegistrationAndRegistryWatchSurviveAnEtcdRestart) {
  auto etcd = EtcdCluster::Start();
  ASSERT_TRUE(etcd) << etcd.error().text();
  auto client = Connect((*etcd)->Endpoints());
  ASSERT_TRUE(client);
  size_t failedBefore = logs().Count("task注册错误");
  auto built = NewTask(client, "drv", {WithTTL(2), WithCheckInterval(500ms), WithTimeout(1s)});
  ASSERT_TRUE(built);
  auto task = built->value;
  Recorder registry;
  task->WatchService(registry.Batches());
  awaitWatch(*client, registry, "/task/probe/x", registry);
  task->Register();
  auto first = registry.Wait(1);
  ASSERT_EQ(first.size(), 1u);
  int64_t firstLease = first[0].Kv.Lease;

  (*etcd)->StopMember(0);
  // Down for longer than the TTL: the keep-alive ends and the registration fails.
  ASSERT_TRUE(logs().WaitFor("task注册错误", failedBefore + 1));
  ASSERT_TRUE((*etcd)->StartMember(0));

  // Registered again under the same key with "[]", on a new lease.
  auto until = base::Clock::now() + 15s;
  std::optional<etcd::KeyValue> again;
  while (!again && base::Clock::now() < until) {
    auto kvs = task->GetServiceName(bg(), "drv");
    if (kvs && kvs->size() == 1 && (*kvs)[0].Lease != firstLease) again = (*kvs)[0];
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Key, task->Key());
  EXPECT_EQ(again->Value, "[]");
  // The registry watch goes on after the restart.
  ASSERT_TRUE(client->Put(bg(), "/task/other/1", "[]"));
  EXPECT_TRUE(registry.WaitForPut("/task/other/1", "[]"));
  built->cleanup();
}

TEST(TaskRestartTest, RegistryWatchRestartsAfterACompactionError) {
  auto cluster = EtcdCluster::Start({.members = 3});
  ASSERT_TRUE(cluster) << cluster.error().text();
  auto watching = Connect({(*cluster)->Endpoint(0)});
  auto others = Connect({(*cluster)->Endpoint(1), (*cluster)->Endpoint(2)});
  ASSERT_TRUE(watching && others);
  size_t failedBefore = logs().Count("task WatchService错误");
  auto built = NewTask(watching, "korvane", {WithCheckInterval(300ms)});
  ASSERT_TRUE(built);
  Recorder registry;
  built->value->WatchService(registry.Batches());
  awaitWatch(*others, registry, "/task/probe/x", registry);
  ASSERT_TRUE(others->Put(bg(), "/task/a/1", "[]"));
  ASSERT_EQ(registry.Wait(1).size(), 1u);

  // While its member is down, the history the watch needs is compacted away.
  (*cluster)->StopMember(0);
  ASSERT_TRUE(others->Put(bg(), "/task/a/2", "[]"));
  auto last = others->Put(bg(), "/task/a/3", "[]");
  ASSERT_TRUE(last);
  ASSERT_TRUE(others->Compact(bg(), last->Header.Revision));
  ASSERT_TRUE((*cluster)->StartMember(0));

  ASSERT_TRUE(logs().WaitFor("task WatchService错误", failedBefore + 1));
  EXPECT_THAT(logs().Text(), testing::HasSubstr("etcdserver: mvcc: required revision has been compacted"));
  // A new watch, from the revision current when it starts, after checkInterval.
  bool seen = false;
  for (int i = 0; i < 50 && !seen; ++i) {
    ASSERT_TRUE(others->Put(bg(), "/task/a/4", fmt::format("[{}]", i)));
    seen = registry.WaitForEvent(etcd::EventType::Put, "/task/a/4", fmt::format("[{}]", i), 200ms);
  }
  EXPECT_TRUE(seen);
  EXPECT_LE(logs().Count("task WatchService错误"), failedBefore + 2) << "the watch loop spins";
  built->cleanup();
}

}  // namespace
}  // namespace kelvra::task
