/*
 * Runs an etcd client against live servers and checks replies, errors, and timing. The fixture
 * connects one client that its tests share; because the store is shared too, tests work on
 * separate key ranges and compare revisions relative to one another instead of expecting fixed
 * numbers. Streaming tests read the current revision first and start their watch one past it, so
 * events cannot slip by before the watch exists. Two plain tests need no server: they feed
 * hand-made slices and statuses to internal helpers. The closing test starts its own server and
 * client, since it ends that client for good.
 */
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "etcd/core.h"
#include "etcd/etcd.h"
#include "etcd/ranges.h"
#include "etcd/watch.h"
#include "tests/support/etcd_server.h"
#include "tests/support/etcd_suite.h"
#include "tests/support/log_file.h"
#include "tests/support/put_async.h"

namespace kelvra::etcd {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::ElementsAre;
using testsupport::ClientConfig;
using testsupport::EtcdCluster;

// The function-local static is built on first use and lives until exit, so the returned reference
// stays valid for calls that outlast the statement, such as asynchronous puts and watches.
const Context& bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// One server for the suite; each test works under its own key prefix.
class ClientTest : public testsupport::EtcdSuite {
 protected:
  // The base setup must come first because the client connects to the endpoints of its cluster. If
  // it fails fatally, the macro returns here, so cluster_ is not dereferenced.
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(EtcdSuite::SetUpTestSuite());
    client_ = new std::shared_ptr<Client>(testsupport::Connect(cluster_->Endpoints()));
  }
  // Reverse order of setup: the suite's client reference goes before the base class tears down
  // what it set up. Deleting is harmless when setup stopped early, since client_ is then still
  // null.
  static void TearDownTestSuite() {
    delete client_;
    EtcdSuite::TearDownTestSuite();
  }
  // Dereferences twice, through the raw pointer and then the shared_ptr, so it may be called only
  // between suite setup and teardown.
  Client& client() { return **client_; }

  // A raw pointer to the shared_ptr ties the client's lifetime to suite setup and teardown. A
  // plain static shared_ptr would instead be destroyed at program exit, after the base teardown.
  static std::shared_ptr<Client>* client_;
};
std::shared_ptr<Client>* ClientTest::client_ = nullptr;

// Keeps the reply's order and does not sort, so an ElementsAre on the result checks ordering as
// well as membership.
std::vector<std::string> keysOf(const GetResponse& r) {
  std::vector<std::string> out;
  for (const auto& kv : r.Kvs) out.push_back(kv.Key);
  return out;
}

// The five puts below fix the revisions the checks rely on. If the first lands at R, then b is R,
// a is created at R+1, c is R+2, a is rewritten at R+3 and /kv10 is R+4. Other writes slipped in
// between would break the arithmetic.
TEST_F(ClientTest, PrefixReadsAreInKeyOrderWithRecordsAndAnyBytes) {
  std::string anyBytes;
  // Built byte by byte because the first byte is NUL, which would end a C string at once.
  for (int i = 0; i < 256; ++i) anyBytes.push_back(static_cast<char>(i));
  auto lease = client().Grant(bg(), 30);
  ASSERT_TRUE(lease) << lease.error().text();

  const std::string p = "/kv1/";
  ASSERT_TRUE(client().Put(bg(), p + "b", "2", lease->ID));
  ASSERT_TRUE(client().Put(bg(), p + "a", anyBytes));
  ASSERT_TRUE(client().Put(bg(), p + "c//\xff\xfe/x", ""));
  ASSERT_TRUE(client().Put(bg(), p + "a", anyBytes + "!"));  // rewrite: version 2
  // '0' is the byte right after '/', so "/kv10" is exactly the first key past the range of
  // "/kv1/". A range end treated as inclusive would return it.
  ASSERT_TRUE(client().Put(bg(), "/kv10", "outside"));

  auto got = client().GetPrefix(bg(), p);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_THAT(keysOf(*got), ElementsAre(p + "a", p + "b", p + "c//\xff\xfe/x"));
  EXPECT_EQ(got->Count, 3);
  const KeyValue& a = got->Kvs[0];
  EXPECT_EQ(a.Value, anyBytes + "!");
  EXPECT_EQ(a.Version, 2);
  EXPECT_LT(a.CreateRevision, a.ModRevision);
  // The rewrite passed no lease, so a reads back with lease 0, while b below keeps the one it was
  // put with.
  EXPECT_EQ(a.Lease, 0);
  EXPECT_EQ(got->Kvs[1].Lease, lease->ID);
  EXPECT_EQ(got->Kvs[1].CreateRevision, got->Kvs[1].ModRevision);
  // The header carries the store's revision, not the newest one in the range: the put of /kv10
  // came one revision after the rewrite of a, hence R+4 against R+3.
  EXPECT_EQ(got->Header.Revision, got->Kvs[0].ModRevision + 1);

  // Keys only: the same records without their values; at a revision: as they were then.
  auto keys = client().GetPrefix(bg(), p, {.KeysOnly = true});
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_THAT(keysOf(*keys), ElementsAre(p + "a", p + "b", p + "c//\xff\xfe/x"));
  EXPECT_TRUE(keys->Kvs[0].Value.empty());
  EXPECT_EQ(keys->Kvs[0].ModRevision, a.ModRevision);
  EXPECT_EQ(keys->Kvs[1].Lease, lease->ID);
  // One before the rewrite is R+2, when all three keys exist and a still holds its first value.
  auto before = client().GetPrefix(bg(), p, {.Revision = a.ModRevision - 1});
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(before->Kvs[0].Value, anyBytes);
  // Pages: a limit, then on from a key, at one revision, answered by the member itself.
  auto first = client().GetPrefix(bg(), p, {.Limit = 2});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_THAT(keysOf(*first), ElementsAre(p + "a", p + "b"));
  EXPECT_TRUE(first->More);
  EXPECT_EQ(first->Count, 3);
  // Appending a NUL gives the smallest key greater than p + "b", so the second page begins just
  // after the last key of the first without repeating it. Passing the first page's revision keeps
  // both pages on one snapshot even if writes happen in between.
  auto rest = client().GetPrefix(
      bg(), p, {.Revision = first->Header.Revision, .Limit = 2, .From = p + "b" + '\0', .Serializable = true});
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_THAT(keysOf(*rest), ElementsAre(p + "c//\xff\xfe/x"));
  EXPECT_FALSE(rest->More);
  // "/kv0" lies between "/" and "/kv1/", so a read that took From literally would include it.
  ASSERT_TRUE(client().Put(bg(), "/kv0", "below"));
  auto below = client().GetPrefix(bg(), p, {.From = "/"});  // a start below the prefix reads only its keys
  ASSERT_TRUE(below) << below.error().text();
  EXPECT_THAT(keysOf(*below), ElementsAre(p + "a", p + "b", p + "c//\xff\xfe/x"));
  // A range of the prefix stops before its end key; an end beyond the prefix reads only its keys.
  auto part = client().GetPrefix(bg(), p, {.From = p + "b", .To = p + "c"});
  ASSERT_TRUE(part) << part.error().text();
  EXPECT_THAT(keysOf(*part), ElementsAre(p + "b"));
  // "/kw" sorts after the prefix's keys but before "/l", so it shows up if the To below is not cut
  // back to the end of the prefix. "/kv10" would show up as well.
  ASSERT_TRUE(client().Put(bg(), "/kw", "beyond"));
  auto beyond = client().GetPrefix(bg(), p, {.From = p + "b", .To = "/l"});
  ASSERT_TRUE(beyond) << beyond.error().text();
  EXPECT_THAT(keysOf(*beyond), ElementsAre(p + "b", p + "c//\xff\xfe/x"));
  // Compacting at R+4 discards older history, so the read at R+2, which succeeded earlier, is now
  // refused. This has to follow the historical reads above.
  ASSERT_TRUE(client().Compact(bg(), got->Header.Revision));
  auto compacted = client().GetPrefix(bg(), p, {.Revision = a.ModRevision - 1});
  ASSERT_FALSE(compacted);
  EXPECT_EQ(compacted.error().text(), "etcdserver: mvcc: required revision has been compacted");

  // A prefix ending in 0xff bytes still covers exactly its keys.
  ASSERT_TRUE(client().Put(bg(), "/kv1\xff\xff" "z", "1"));
  // A trailing 0xff cannot be incremented, so the end of the range is found by dropping such bytes
  // and raising the one before: "/kv1\xff\xff" ends at "/kv2". This key sits exactly on that
  // exclusive end and must stay out.
  ASSERT_TRUE(client().Put(bg(), "/kv2", "2"));
  auto high = client().GetPrefix(bg(), "/kv1\xff\xff");
  ASSERT_TRUE(high);
  EXPECT_THAT(keysOf(*high), ElementsAre("/kv1\xff\xff" "z"));

  auto one = client().Get(bg(), p + "b");
  ASSERT_TRUE(one);
  EXPECT_THAT(keysOf(*one), ElementsAre(p + "b"));
  // No match is a successful reply with no records, not an error.
  auto none = client().GetPrefix(bg(), "/kv-nothing/");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Kvs.empty());

  auto deleted = client().DeletePrefix(bg(), p);
  ASSERT_TRUE(deleted);
  // Counts keys, not writes: a was put twice but is one of three. /kv10 lies outside the prefix
  // and is still there for the single delete that follows.
  EXPECT_EQ(deleted->Deleted, 3);
  auto single = client().Delete(bg(), "/kv10");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->Deleted, 1);
}

TEST_F(ClientTest, LeasesOwnTheirKeys) {
  auto lease = client().Grant(bg(), 30);
  ASSERT_TRUE(lease) << lease.error().text();
  EXPECT_EQ(lease->TTL, 30);
  ASSERT_TRUE(client().Put(bg(), "/lease/k", "v", lease->ID));

  // An ID offset from a granted one stands for a lease the server does not know. The refusal must
  // also leave the key unwritten, which the read afterwards confirms.
  auto unknown = client().Put(bg(), "/lease/other", "v", lease->ID + 12345);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "etcdserver: requested lease not found");
  EXPECT_TRUE(client().Get(bg(), "/lease/other")->Kvs.empty());

  // Revoking a lease deletes the keys attached to it, so /lease/k disappears without a delete of
  // its own. The lease is then unknown, and a second revoke is an error, not a no-op.
  ASSERT_TRUE(client().Revoke(bg(), lease->ID));
  EXPECT_TRUE(client().Get(bg(), "/lease/k")->Kvs.empty());
  auto again = client().Revoke(bg(), lease->ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "etcdserver: requested lease not found");
}

// Writers as chains of PutAsync: each put's callback starts the writer's next.
TEST_F(ClientTest, AsyncPutsChainOnTheClientsThreadsAndEndAsPutDoes) {
  constexpr int kWriters = 8;
  constexpr int kPuts = 20;
  std::mutex mu;
  std::condition_variable cv;
  // Counts writers still going, not puts. It is guarded by mu together with failures and threads,
  // since callbacks of different writers may run at the same time.
  int running = kWriters;
  std::vector<std::string> failures;
  std::set<std::thread::id> threads;
  // A std::function, so that the lambda can call itself through the captured reference. Writer and
  // index are captured by value in the callback because put's own parameters are gone by the time
  // it runs.
  std::function<void(int, int)> put = [&](int w, int i) {
    client().PutAsync(bg(), fmt::format("/async/{}/{:02}", w, i), fmt::format("v{}.{}", w, i), 0, [&, w, i](auto r) {
      {
        // The inner scope releases mu before the next put starts. PutAsync can run its callback
        // before it returns, and that callback would lock the same non-recursive mutex on the same
        // thread.
        std::lock_guard l(mu);
        threads.insert(std::this_thread::get_id());
        if (!r) failures.push_back(r.error().text());
        if (r && r->Header.Revision <= 0) failures.push_back("no revision");
      }
      // The chain goes on after a failed put, so a writer reaches its last index and lowers
      // running either way; errors are collected for the test thread to report.
      if (i + 1 < kPuts) return put(w, i + 1);
      std::lock_guard l(mu);
      if (--running == 0) cv.notify_one();
    });
  };
  for (int w = 0; w < kWriters; ++w) put(w, 0);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return running == 0; })) << running << " writers unfinished";
    EXPECT_THAT(failures, testing::IsEmpty());
    // The test's own thread must not appear among the callback threads: with a live context,
    // completions are delivered elsewhere.
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  }
  auto all = client().GetPrefix(bg(), "/async/");
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->Kvs.size(), size_t{kWriters * kPuts});
  EXPECT_EQ(all->Kvs.front().Value, "v0.0");
  // The two-digit padding makes key order match put order: without it "/async/7/9" would sort
  // after "/async/7/19". The last of the 160 records is therefore v7.19.
  EXPECT_EQ(all->Kvs.back().Value, fmt::format("v{}.{}", kWriters - 1, kPuts - 1));

  // etcd's refusal, an ended context: the errors Put gives. The context's error
  // comes before PutAsync returns.
  auto unknownLease = testsupport::StartPut(client(), bg(), "/async/leased", "v", 424242).get();
  ASSERT_FALSE(unknownLease);
  EXPECT_EQ(unknownLease.error().text(), "etcdserver: requested lease not found");
  auto [expired, cancel] = base::WithTimeout(bg(), 0ns);
  auto late = testsupport::StartPut(client(), expired, "/async/late", "v");
  // A zero wait shows the result was already there when the call returned; a callback delivered
  // later from another thread could still be pending here.
  ASSERT_EQ(late.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(late.get().error().text(), "context deadline exceeded");
  cancel();

  // A call that waits, made in a callback, fails instead of never returning.
  std::promise<std::string> inCallback;
  client().PutAsync(bg(), "/async/k", "v", 0, [&](auto) {
    auto got = client().Get(bg(), "/async/k");
    inCallback.set_value(got ? "no error" : got.error().text());
  });
  // Waiting on the promise also keeps it alive until the callback, which holds it by reference,
  // has set it.
  EXPECT_EQ(inCallback.get_future().get(),
            "etcdclient: a call that waits cannot run in an asynchronous call's callback");
}

// A large reply arrives in many pieces and is parsed as they are let go of:
// every record, the ones that straddle two pieces too, must come out whole.
TEST_F(ClientTest, ReadsOfTensOfMegabytesSucceedByteForByte) {
  // The byte depends on both position and record: record 0 starts 0, 31, 62 and record 1 starts 7,
  // 38, 69. The pattern repeats every 251 bytes, so data displaced by a power of two does not
  // match; a shift of 4096 is 80 places off.
  auto valueOf = [](int i, size_t size) {
    std::string v(size, '\0');
    for (size_t j = 0; j < size; ++j) v[j] = static_cast<char>((j * 31 + static_cast<size_t>(i) * 7) % 251);
    return v;
  };
  constexpr int kLarge = 24;  // 24 MB: six times gRPC's default receive limit
  constexpr int kSmall = 3000;
  std::vector<std::string> values;
  for (int i = 0; i < kLarge + kSmall; ++i) {
    // Sizes differ from record to record so that boundaries fall at varied offsets: the first 24
    // are 1 MiB plus their index, the rest run from 700 to 1312 bytes. Record 24, for instance,
    // has 724.
    values.push_back(valueOf(i, i < kLarge ? (1 << 20) + static_cast<size_t>(i) : 700 + static_cast<size_t>(i % 613)));
    ASSERT_TRUE(client().Put(bg(), fmt::format("/big/{:05}", i), values.back()));
  }
  auto got = client().GetPrefix(bg(), "/big/");
  ASSERT_TRUE(got) << got.error().text();
  // Fatal on purpose: the loop indexes Kvs by the positions of values. The five-digit keys make
  // the reply's key order the same as the index order.
  ASSERT_EQ(got->Kvs.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(got->Kvs[i].Key, fmt::format("/big/{:05}", i));
    ASSERT_EQ(got->Kvs[i].Value, values[i]) << "record " << i;
  }
  ASSERT_TRUE(client().DeletePrefix(bg(), "/big/"));
}

TEST_F(ClientTest, ContextDeadlineAndCancellationEndCalls) {
  auto [expired, cancel] = base::WithTimeout(bg(), 0ns);
  auto r = client().Get(expired, "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context deadline exceeded");
  cancel();

  auto [ctx, stop] = base::WithCancel(bg());
  // The watch is bound to ctx, while Next below waits with the background context. The
  // cancellation can therefore reach the waiting Next only through the watch itself.
  auto w = client().Watch(ctx, "/ctx/key");
  ASSERT_TRUE(w);
  std::thread canceller([stop = stop] {
    std::this_thread::sleep_for(100ms);
    stop();
  });
  auto next = (*w)->Next(bg());
  // Joined before the fatal assertions: returning from the test with a joinable std::thread would
  // terminate the process.
  canceller.join();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), "context canceled");
}

TEST_F(ClientTest, WatchTellsCreationRewriteAndDeletionApart) {
  // From the next revision on: a watch is created asynchronously.
  int64_t from = client().Get(bg(), "/task")->Header.Revision + 1;
  // The prefix has no trailing slash, so /taskboard/x matches as well. The prefix is plain bytes,
  // not a path component.
  auto w = client().Watch(bg(), "/task", {.Prefix = true, .StartRevision = from});
  ASSERT_TRUE(w) << w.error().text();
  auto one = client().Watch(bg(), "/task/svc/one", {.Prefix = false, .StartRevision = from});
  ASSERT_TRUE(one);

  ASSERT_TRUE(client().Put(bg(), "/task/svc/one", "[]"));
  ASSERT_TRUE(client().Put(bg(), "/task/svc/one", "[1]"));
  ASSERT_TRUE(client().Put(bg(), "/taskboard/x", "x"));
  ASSERT_TRUE(client().Delete(bg(), "/task/svc/one"));

  std::vector<Event> events;
  auto [ctx, cancel] = base::WithTimeout(bg(), 5s);
  // One response may carry several events, so they are gathered until four have come. The exact
  // count afterwards catches a surplus delivered in the last response.
  while (events.size() < 4) {
    auto r = (*w)->Next(ctx);
    ASSERT_TRUE(r) << r.error().text();
    events.insert(events.end(), r->Events.begin(), r->Events.end());
  }
  cancel();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].IsCreate());
  EXPECT_EQ(events[0].Kv.Value, "[]");
  EXPECT_TRUE(events[1].IsModify());
  EXPECT_EQ(events[1].Kv.Value, "[1]");
  EXPECT_EQ(events[2].Kv.Key, "/taskboard/x");
  EXPECT_EQ(events[3].Type, EventType::Delete);
  EXPECT_EQ(events[3].Kv.Key, "/task/svc/one");
  // Separate writes get separate, rising revisions, and a deletion's event carries the revision of
  // the deletion, so the order is strict across all four.
  for (size_t i = 1; i < events.size(); ++i) EXPECT_LT(events[i - 1].Kv.ModRevision, events[i].Kv.ModRevision);

  // The single-key watch saw its own key only.
  size_t seen = 0;
  auto [ctx2, cancel2] = base::WithTimeout(bg(), 5s);
  // Three events are expected: creation, rewrite and deletion. Of the four writes, only the one to
  // /taskboard/x is missing here.
  while (seen < 3) {
    auto r = (*one)->Next(ctx2);
    ASSERT_TRUE(r) << r.error().text();
    for (const auto& e : r->Events) EXPECT_EQ(e.Kv.Key, "/task/svc/one");
    seen += r->Events.size();
  }
  cancel2();
  EXPECT_EQ(seen, 3u);
}

// Watches added while the shared stream is being opened (the hub's thread is
// held just before it opens the stream) are created once it is open.
TEST_F(ClientTest, WatchesAddedWhileTheStreamOpensAreCreated) {
  auto own = NewConn(ClientConfig(cluster_->Endpoints()));  // a client whose stream is not open yet
  ASSERT_TRUE(own) << own.error().text();
  base::Mutex mu;
  base::CondVar cv;
  bool opening = false, release = false;
  // The hook blocks the thread that runs it until release is set. It refers to locals of this
  // test, so it is taken out again below before they go out of scope.
  internal::WatchHub::SetBeforeOpenForTesting([&] {
    base::MutexLock l(mu);
    opening = true;
    cv.notify_all();
    while (!release) cv.wait(mu);
  });
  int64_t from = client().Get(bg(), "/gap/")->Header.Revision + 1;
  auto first = (*own)->Watch(bg(), "/gap/a", {.StartRevision = from});
  ASSERT_TRUE(first);
  {
    // Waits for the hook to have been entered, so the second watch is certain to be added while
    // the opening is held up and not before it.
    base::MutexLock l(mu);
    while (!opening) cv.wait(mu);
  }
  // Watch has to return while the stream is still held; if it waited for the stream, release would
  // not be set and the test would hang.
  auto second = (*own)->Watch(bg(), "/gap/b", {.StartRevision = from});  // added in the gap
  ASSERT_TRUE(second);
  {
    base::MutexLock l(mu);
    release = true;
    cv.notify_all();
  }
  internal::WatchHub::SetBeforeOpenForTesting(nullptr);

  // Both watches start from a revision taken before these puts, so the events arrive even if the
  // server creates the watches after the writes.
  ASSERT_TRUE(client().Put(bg(), "/gap/a", "1"));
  ASSERT_TRUE(client().Put(bg(), "/gap/b", "2"));
  auto [ctx, cancel] = base::WithTimeout(bg(), 10s);
  for (auto* w : {first->get(), second->get()}) {
    auto r = w->Next(ctx);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Events.size(), 1u);
  }
  cancel();
}

// Many threads create and drop watches at once: their creations and
// cancellations go out on the one stream, queued behind one another, and every
// watch still gets its own event while one kept throughout sees them all.
TEST_F(ClientTest, WatchesMadeAndDroppedFromManyThreadsAtOnceEachGetTheirEvents) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  int64_t from = client().Get(bg(), "/churn/")->Header.Revision + 1;
  auto all = client().Watch(bg(), "/churn/", {.Prefix = true, .StartRevision = from});
  ASSERT_TRUE(all) << all.error().text();
  std::vector<std::thread> threads;
  // One slot per thread, sized before the threads start and not resized later, so each thread
  // writes its own string without a lock. The main thread reads them after the joins.
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds && failures[t].empty(); ++i) {
        const std::string key = fmt::format("/churn/{}/{}", t, i);
        auto since = client().Get(bg(), key);
        // The starting revision is read before the put, so the round's event cannot be missed
        // however late the queued creation goes out.
        auto w = client().Watch(bg(), key, {.StartRevision = since ? since->Header.Revision + 1 : 0});
        if (!w || !client().Put(bg(), key, "v")) {
          failures[t] = "watch or put failed";
          break;
        }
        auto [ctx, cancel] = base::WithTimeout(bg(), 10s);
        auto r = (*w)->Next(ctx);
        cancel();
        if (!r || r->Events.size() != 1 || r->Events[0].Kv.Key != key) {
          failures[t] = fmt::format("{}: {}", key, r ? "wrong events" : r.error().text());
        }
      }  // each watch dropped here: its cancellation goes out while others are created
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  // A set, because events are grouped into responses arbitrarily. Each of the 8 * 5 keys is put
  // once, so 40 distinct keys means that nothing was lost.
  std::set<std::string> seen;
  auto [ctx, cancel] = base::WithTimeout(bg(), 10s);
  while (seen.size() < kThreads * kRounds) {
    auto r = (*all)->Next(ctx);
    ASSERT_TRUE(r) << r.error().text();
    for (const auto& e : r->Events) seen.insert(e.Kv.Key);
  }
  cancel();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRounds));
}

// A deadline or cancellation reads the same whether our timer or gRPC's ended the call.
// Slices that count their own release.
int released = 0;
// The slice wraps the text without copying it, and gRPC calls the function when the last reference
// is dropped. The text must outlive the slice, which string literals do.
grpc::Slice countedSlice(const char* text) {
  return grpc::Slice(const_cast<char*>(text), strlen(text), [](void*) { ++released; });
}

// The slices have 3, 4 and 2 bytes. ByteCount is the net position, so it falls on BackUp, while
// released shows when the stream drops a slice it has moved past.
TEST(SliceReleasingStreamTest, ReadsBacksUpSkipsAndLetsGoOfEachSliceOncePast) {
  released = 0;
  std::vector<grpc::Slice> slices{countedSlice("abc"), countedSlice("defg"), countedSlice("hi")};
  grpc::ByteBuffer reply(slices.data(), slices.size());
  // The vector holds references of its own; without dropping them the release count would stay at
  // 0 however far the stream read.
  slices.clear();
  internal::SliceReleasingStream in(&reply);
  EXPECT_FALSE(reply.Valid());
  auto next = [&] {
    const void* data = nullptr;
    int size = 0;
    return in.Next(&data, &size) ? std::string(static_cast<const char*>(data), static_cast<size_t>(size)) : "<end>";
  };
  EXPECT_EQ(next(), "abc");
  in.BackUp(1);
  EXPECT_EQ(in.ByteCount(), 2);
  EXPECT_EQ(next(), "c");
  // After backing up, "c" still comes from the first slice, so that slice must be kept. It is let
  // go when the next read moves on to "defg".
  EXPECT_EQ(released, 0);
  EXPECT_EQ(next(), "defg");
  EXPECT_EQ(released, 1);
  // Backing up 4 takes the count from 7 to 3, skipping 3 brings it to 6, and reading the remaining
  // "g" makes it 7 again.
  in.BackUp(4);
  EXPECT_TRUE(in.Skip(3));
  EXPECT_EQ(next(), "g");
  EXPECT_EQ(in.ByteCount(), 7);
  // A skip past the end fails but still consumes what is left: the count ends at 3 + 4 + 2 = 9 and
  // all three slices are released.
  EXPECT_FALSE(in.Skip(5));  // only "hi" is left
  EXPECT_EQ(next(), "<end>");
  EXPECT_EQ(released, 3);
  EXPECT_EQ(in.ByteCount(), 9);
}

TEST(StatusErrorTest, GrpcDeadlineAndCancellationReadAsTheContexts) {
  const struct {
    grpc::Status status;
    std::string want;
  } cases[] = {
      {grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"), "context deadline exceeded"},
      {grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"), "context canceled"},
      {grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "etcdserver: revision of auth store is old"),
       "etcdserver: revision of auth store is old"},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, ""), "rpc error: code = 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::StatusError(c.status).text(), c.want);
  // Matching text is not enough: callers may test the kind of error, so the first two rows must
  // also satisfy the predicates. The indexes depend on the order of the table.
  EXPECT_TRUE(base::IsDeadlineExceeded(internal::StatusError(cases[0].status)));
  EXPECT_TRUE(base::IsCanceled(internal::StatusError(cases[1].status)));
}

TEST_F(ClientTest, CompactedStartRevisionEndsTheWatchWithEtcdsError) {
  auto first = client().Put(bg(), "/compact/k", "1");
  ASSERT_TRUE(first);
  auto last = client().Put(bg(), "/compact/k", "2");
  ASSERT_TRUE(last);
  // Compacting at the second put's revision leaves the first one below the limit, so a watch
  // starting there asks for history that is gone.
  ASSERT_TRUE(client().Compact(bg(), last->Header.Revision));

  auto w = client().Watch(bg(), "/compact/k", {.StartRevision = first->Header.Revision});
  // Creation itself succeeds, since the server's refusal comes later over the stream; the error
  // surfaces from Next.
  ASSERT_TRUE(w);
  auto [ctx, cancel] = base::WithTimeout(bg(), 5s);
  for (int i = 0; i < 3; ++i) {  // the end is reported again, at once
    auto r = (*w)->Next(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "etcdserver: mvcc: required revision has been compacted");
  }
  // Shows that the three answers came from the ended watch and not from the five-second deadline.
  EXPECT_FALSE(ctx.Done());
  cancel();
}

TEST_F(ClientTest, KeepAliveRenewsAtAThirdOfTheTtlUntilTheLeaseIsGone) {
  auto lease = client().Grant(bg(), 3);
  ASSERT_TRUE(lease);
  ASSERT_TRUE(client().Put(bg(), "/ka/k", "v", lease->ID));
  auto ka = client().KeepAlive(bg(), lease->ID);
  ASSERT_TRUE(ka);

  // Over 4 s (past the TTL) renewals come about every second.
  auto start = base::Clock::now();
  int renewals = 0;
  auto [ctx, cancel] = base::WithTimeout(bg(), 4s);
  while (true) {
    auto r = (*ka)->Next(ctx);
    // The loop ends on any error; the elapsed-time check below establishes that it lasted the full
    // 4 s and was not cut short by a failing keepalive.
    if (!r) break;
    EXPECT_EQ(r->ID, lease->ID);
    EXPECT_EQ(r->TTL, 3);
    ++renewals;
  }
  cancel();
  EXPECT_GE(base::Clock::now() - start, 4s);
  // With a TTL of 3 s the renewals fall at about 0, 1, 2 and 3 s, perhaps one more near 4 s. The
  // upper bound leaves slack but rules out a tight loop.
  EXPECT_GE(renewals, 4);  // the first at once, then every second
  EXPECT_LE(renewals, 6);
  EXPECT_EQ(client().Get(bg(), "/ka/k")->Kvs.size(), 1u);

  ASSERT_TRUE(client().Revoke(bg(), lease->ID));
  auto [ctx2, cancel2] = base::WithTimeout(bg(), 5s);
  // Renewals received before the revoke may still be queued, so successful results are drained
  // until the error appears.
  base::Result<LeaseKeepAliveResponse> r = (*ka)->Next(ctx2);
  while (r) r = (*ka)->Next(ctx2);
  cancel2();
  EXPECT_EQ(r.error().text(), "etcdserver: requested lease not found");
}

// A guarded write: the put lands only while every compare holds, otherwise the
// failure branch reads the key as it is.
TEST_F(ClientTest, GuardedPutsLandOnlyWhileTheirComparesHold) {
  using Op = Compare::Op;
  const std::string k = "/txn/k";
  // One round of read, interference and guarded write. The guard is built from the record as it
  // was read, before meanwhile ran, and lands says which branch must be taken.
  struct Case {
    const char* name;
    std::function<void(const KeyValue& read)> meanwhile;  // what happens between read and write
    std::function<std::vector<Compare>(const KeyValue& read)> guard;
    bool lands;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const KeyValue&) {},
       [&](const KeyValue& r) { return std::vector{Compare::ModRevision(k, Op::Equal, r.ModRevision)}; }, true},
      {"rewritten since the read", [&](const KeyValue&) { ASSERT_TRUE(client().Put(bg(), k, "other")); },
       [&](const KeyValue& r) { return std::vector{Compare::ModRevision(k, Op::Equal, r.ModRevision)}; }, false},
      {"deleted: its revision guard fails", [&](const KeyValue&) { ASSERT_TRUE(client().Delete(bg(), k)); },
       [&](const KeyValue& r) { return std::vector{Compare::ModRevision(k, Op::Equal, r.ModRevision)}; }, false},
      {"deleted: creation revision 0 holds, nothing else",
       [&](const KeyValue&) { ASSERT_TRUE(client().Delete(bg(), k)); },
       [&](const KeyValue&) { return std::vector{Compare::CreateRevision(k, Op::Equal, 0)}; }, true},
      {"deleted and created again: same value, new creation revision",
       [&](const KeyValue& r) {
         // A new key gets a new creation revision even with the same value, so this guard notices
         // a replacement that comparing values would miss.
         ASSERT_TRUE(client().Delete(bg(), k));
         ASSERT_TRUE(client().Put(bg(), k, r.Value));
       },
       [&](const KeyValue& r) { return std::vector{Compare::CreateRevision(k, Op::Equal, r.CreateRevision)}; },
       false},
      {"every compare must hold", [](const KeyValue&) {},
       [&](const KeyValue& r) {
         // The version compare holds and the value compare does not, so one failing compare is
         // enough to choose the failure branch.
         return std::vector{Compare::Version(k, Op::Equal, r.Version), Compare::Value(k, Op::NotEqual, r.Value)};
       },
       false},
      {"version, value, less and greater", [](const KeyValue&) {},
       [&](const KeyValue& r) {
         // Strict comparisons one step off the real revision: with a ModRevision of 50, Less than
         // 51 holds. Version above 0 means that the key exists.
         return std::vector{Compare::Version(k, Op::Greater, 0), Compare::Value(k, Op::Equal, r.Value),
                            Compare::ModRevision(k, Op::Less, r.ModRevision + 1),
                            Compare::CreateRevision(k, Op::Greater, r.CreateRevision - 1)};
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the key, which the previous round may have left rewritten or deleted.
    ASSERT_TRUE(client().Put(bg(), k, "read"));
    auto read = client().Get(bg(), k);
    ASSERT_TRUE(read);
    // Copied, so that the guard sees the record as read whatever meanwhile does to the key.
    const KeyValue before = read->Kvs.at(0);
    c.meanwhile(before);
    // The state just before the transaction, which is the baseline for proving that a refused one
    // changed nothing.
    auto current = client().Get(bg(), k);
    ASSERT_TRUE(current);

    auto r = client().Txn(bg(), {c.guard(before), {TxnOp::Put(k, "written")}, {TxnOp::Get(k)}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Succeeded, c.lands);
    // Both branches hold a single op, so there is one response either way; its variant type tells
    // which branch ran.
    ASSERT_EQ(r->Responses.size(), 1u);
    auto after = client().Get(bg(), k);
    ASSERT_TRUE(after);
    if (c.lands) {
      EXPECT_TRUE(std::holds_alternative<PutResponse>(r->Responses[0]));
      ASSERT_EQ(after->Kvs.size(), 1u);
      EXPECT_EQ(after->Kvs[0].Value, "written");
      EXPECT_EQ(after->Kvs[0].ModRevision, r->Header.Revision);
    } else {
      // Nothing written; the failure branch saw what is there.
      EXPECT_EQ(after->Header.Revision, current->Header.Revision);
      // The count follows the interference: one record after a rewrite, none after a deletion.
      EXPECT_EQ(std::get<GetResponse>(r->Responses[0]).Kvs.size(), current->Kvs.size());
    }
  }
  ASSERT_TRUE(client().Delete(bg(), k));
}

TEST_F(ClientTest, TxnRunsItsOpsAtOneRevisionOrNotAtAll) {
  auto lease = client().Grant(bg(), 30);
  ASSERT_TRUE(lease);
  ASSERT_TRUE(client().Put(bg(), "/txn2/gone", "x"));
  // With no compares the success branch runs. Its ops take effect in order, so the closing read
  // sees both puts and no longer sees the deleted key.
  auto r = client().Txn(bg(), {{},
                               {TxnOp::Put("/txn2/a", "1", lease->ID), TxnOp::Put("/txn2/b", "2"),
                                TxnOp::Delete("/txn2/gone"), TxnOp::GetPrefix("/txn2/")},
                               {}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Succeeded);
  // Responses line up with ops by position, so index 2 is the delete and index 3 the read. The
  // size is checked first because both are indexed below.
  ASSERT_EQ(r->Responses.size(), 4u);
  EXPECT_EQ(std::get<DeleteResponse>(r->Responses[2]).Deleted, 1);
  const auto& range = std::get<GetResponse>(r->Responses[3]);
  EXPECT_THAT(keysOf(range), ElementsAre("/txn2/a", "/txn2/b"));
  for (const auto& kv : range.Kvs) EXPECT_EQ(kv.ModRevision, r->Header.Revision);
  EXPECT_EQ(range.Kvs[0].Lease, lease->ID);

  // A put on a lease that is gone fails the whole transaction.
  ASSERT_TRUE(client().Revoke(bg(), lease->ID));
  // The first put is valid by itself. That /txn2/b still reads "2" afterwards shows it was not
  // applied ahead of the refused one.
  auto gone = client().Txn(bg(), {{}, {TxnOp::Put("/txn2/b", "3"), TxnOp::Put("/txn2/c", "1", lease->ID)}, {}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "etcdserver: requested lease not found");
  EXPECT_EQ(client().Get(bg(), "/txn2/b")->Kvs.at(0).Value, "2");
  ASSERT_TRUE(client().DeletePrefix(bg(), "/txn2/"));
}

// etcd's limits are why writers split their batches: one op or one byte more
// and the whole transaction is refused.
TEST_F(ClientTest, EtcdRefusesTransactionsBeyondItsLimits) {
  auto puts = [](size_t n, size_t valueBytes) {
    TxnRequest txn;
    for (size_t i = 0; i < n; ++i) txn.Success.push_back(TxnOp::Put(fmt::format("/lim/{:04}", i), std::string(valueBytes, 'v')));
    return txn;
  };
  auto full = client().Txn(bg(), puts(MaxTxnOps, 10));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->Responses.size(), MaxTxnOps);
  auto more = client().Txn(bg(), puts(MaxTxnOps + 1, 10));
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().text(), "etcdserver: too many operations in txn request");
  TxnRequest guarded = puts(1, 10);
  // The bound is inclusive, giving one compare over the limit beside a single put, so compares are
  // limited in their own right. Versions start at 0, so "greater than -1" holds and cannot be the
  // reason for the refusal.
  for (size_t i = 0; i <= MaxTxnOps; ++i) {
    guarded.Compares.push_back(Compare::Version(fmt::format("/lim/{:04}", i), Compare::Op::Greater, -1));
  }
  auto compares = client().Txn(bg(), guarded);
  ASSERT_FALSE(compares);
  EXPECT_EQ(compares.error().text(), "etcdserver: too many operations in txn request");

  // Sizes as EncodedSize counts them: 1 KiB under the limit passes, 1 byte over does not.
  auto encoded = [](const TxnRequest& txn) {
    size_t size = 0;
    for (const auto& op : txn.Success) size += EncodedSize(op);
    return size;
  };
  // Builds a request of exactly the given encoded size by padding the last of four empty values.
  // If the empty request took 100 bytes and the target were 1000, 900 bytes go in; should longer
  // length prefixes make that 1003, three are trimmed. The target must exceed the empty size, or
  // the unsigned subtraction wraps.
  auto sized = [&](size_t bytes) {
    TxnRequest txn = puts(4, 0);
    auto& value = txn.Success.back().Value;
    value.assign(bytes - encoded(txn), 'v');
    value.resize(value.size() - (encoded(txn) - bytes));  // its length prefix grew
    EXPECT_EQ(encoded(txn), bytes);
    return txn;
  };
  // Four ops stay well clear of the op limit, so size alone decides these two cases.
  auto under = client().Txn(bg(), sized(MaxRequestBytes - 1024));
  EXPECT_TRUE(under) << under.error().text();
  auto over = client().Txn(bg(), sized(MaxRequestBytes + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "etcdserver: request is too large");
  ASSERT_TRUE(client().DeletePrefix(bg(), "/lim/"));
}

TEST(ClientCloseTest, CloseEndsStreamsAndLaterCallsAndNewsCleanupLogsAFailure) {
  testsupport::LogFile logs;
  // An empty endpoint list fails before a server exists, and the inner error comes wrapped in
  // New's own message.
  auto empty = New(ClientConfig({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "创建etcd客户端错误:etcdclient: no available endpoints");

  auto etcd = EtcdCluster::Start();
  ASSERT_TRUE(etcd) << etcd.error().text();
  auto built = New(ClientConfig((*etcd)->Endpoints()));
  ASSERT_TRUE(built) << built.error().text();
  // Points into built, which must stay alive: its cleanup is called at the end, after the client
  // has been closed by hand.
  auto* client = &built->value;
  auto w = (*client)->Watch(bg(), "/k");
  ASSERT_TRUE(w);
  auto lease = (*client)->Grant(bg(), 10);
  ASSERT_TRUE(lease);
  auto ka = (*client)->KeepAlive(bg(), lease->ID);
  ASSERT_TRUE(ka);

  // The delay gives the main thread time to block in Next, so that Close has a waiting reader to
  // wake.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE((*client)->Close());
  });
  auto r = (*w)->Next(bg());  // blocks until Close
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "etcdclient: client is closed");
  EXPECT_EQ((*w)->Next(bg()).error().text(), "etcdclient: client is closed");
  auto k = (*ka)->Next(bg());
  while (k) k = (*ka)->Next(bg());  // a renewal may be queued before the end
  EXPECT_EQ(k.error().text(), "etcdclient: client is closed");

  auto afterClose = testsupport::StartPut(**client, bg(), "/k", "v");
  // Ready at once: a put on a closed client reports its error before the call returns.
  ASSERT_EQ(afterClose.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(afterClose.get().error().text(), "etcdclient: client is closed");

  // Closing twice is an error rather than a no-op, and the cleanup check below depends on that.
  auto closed = (*client)->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "etcdclient: client is closed");
  EXPECT_EQ((*client)->Get(bg(), "/k").error().text(), "etcdclient: client is closed");
  EXPECT_EQ((*client)->Watch(bg(), "/k").error().text(), "etcdclient: client is closed");

  // New's cleanup closes the client; closing it a second time fails and is logged.
  EXPECT_EQ(logs.Count("关闭etcd错误"), 0u);
  // The cleanup has no result to return, so the failed second close can be seen only in the log;
  // the count going from 0 to 1 ties the entry to this call.
  built->cleanup();
  EXPECT_EQ(logs.Count("关闭etcd错误"), 1u);
  EXPECT_THAT(logs.Text(), testing::HasSubstr("etcdclient: client is closed"));
}

}  // namespace
}  // namespace kelvra::etcd
