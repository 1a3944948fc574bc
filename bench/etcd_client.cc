// Figures of our etcd client against a local etcd that this program starts:
// request latency and throughput, large ranges, watch delivery latency, batched
// guarded writes against raw puts, and the memory that many watches and
// kept-alive leases take. Prints one line per figure.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/figures.h"
#include "app/app.h"
#include "bench/heap.h"
#include "etcd/etcd.h"
#include "tests/support/etcd_server.h"

namespace {

using kelvra::bench::bg;
using kelvra::bench::check;
using kelvra::bench::ms;
using kelvra::bench::report;

using namespace std::chrono_literals;
using kelvra::base::Clock;
using kelvra::base::Context;
using kelvra::etcd::Client;

// Works on its own copy, so the caller's samples keep their order. The index p * (n - 1) is
// rounded down: for 2,000 samples, 0.99 gives 1979.01 and thus the sample at index 1979. At least
// one sample is needed, since the index is taken from size() - 1.
double percentile(std::vector<Clock::duration> v, double p) {
  std::sort(v.begin(), v.end());
  return ms(v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))]);
}

// The second number in statm is the resident set in pages, taken here as 4 KiB each: 25,600 pages
// give 100 MiB. If the file cannot be read, the result is 0.
double rssMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

double kiB(int64_t bytes) { return static_cast<double>(bytes) / 1024.0; }

// One put in flight at a time, so no put waits behind another of this program. Keys repeat every
// 100 puts: the first 100 create them and the other 1,900 overwrite them, all bound to one lease
// of 600 seconds.
void sequentialPuts(Client& c) {
  constexpr int kPuts = 2000;
  const std::string value(1024, 'v');
  auto lease = c.Grant(bg(), 600);
  check(lease.has_value(), "grant");
  std::vector<Clock::duration> lat;
  for (int i = 0; i < kPuts; ++i) {
    auto t0 = Clock::now();
    check(c.Put(bg(), fmt::format("/seq/{}", i % 100), value, lease->ID).has_value(), "put");
    lat.push_back(Clock::now() - t0);
  }
  report("sequential put 1KB with lease: n={} p50={:.3f} ms p99={:.3f} ms\n", kPuts, percentile(lat, 0.5),
             percentile(lat, 0.99));
}

constexpr int kWriters = 64;
// Both writer figures issue 64 * 150 = 9,600 puts. The report line spells out the 64, so a change
// to kWriters needs a change there too.
constexpr int kPutsPerWriter = 150;

// Takes the end time on entry, so callers call it as soon as their last put is done. Failed puts
// count towards n and the rate. The CPU figure turns milliseconds into microseconds: 960 ms over
// 9,600 puts is 100 us per put.
void reportConcurrent(std::string_view how, Clock::time_point t0, double cpu0, int failures) {
  constexpr int kPuts = kWriters * kPutsPerWriter;
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpuPerPut = (kelvra::bench::processCpuMs() - cpu0) / kPuts * 1e3;
  report("64 concurrent puts 1KB, one client, {}: n={} {:.0f} ops/s failures={}; client CPU {:.0f} us per put\n",
         how, kPuts, kPuts / secs, failures, cpuPerPut);
}

// Each writer a thread of its own that waits for every put.
void threadWriters(Client& c) {
  const std::string value(1024, 'c');
  std::atomic<int> failures{0};
  const double cpu0 = kelvra::bench::processCpuMs();
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPutsPerWriter; ++i) {
        if (!c.Put(bg(), fmt::format("/conc/thread/{}/{}", t, i), value)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  reportConcurrent("a thread per writer (Put)", t0, cpu0, failures.load());
}

// Each writer a chain of PutAsync: a put's callback starts the writer's next
// put, as etcd's Go client runs each writer as a goroutine.
void chainedWriters(Client& c) {
  const std::string value(1024, 'a');
  std::mutex mu;
  std::condition_variable cv;
  int running = kWriters;
  int failures = 0;  // guarded by mu
  // The lambda calls itself through put, captured by reference, so put and the counters must stay
  // alive until the last callback is done; the wait on running at the end ensures that.
  std::function<void(int, int)> put = [&](int w, int i) {
    c.PutAsync(bg(), fmt::format("/conc/chain/{}/{}", w, i), value, 0, [&, w, i](auto r) {
      if (!r) {
        std::lock_guard l(mu);
        ++failures;
      }
      // A failed put is counted but does not stop its chain, so every writer reaches its last put
      // and running gets to 0. The lock taken for the count is released before the next put
      // starts.
      if (i + 1 < kPutsPerWriter) return put(w, i + 1);
      std::lock_guard l(mu);
      // Notified with mu held: the waiter cannot return, and destroy cv, before this callback lets
      // go of the lock.
      if (--running == 0) cv.notify_one();
    });
  };
  const double cpu0 = kelvra::bench::processCpuMs();
  auto t0 = Clock::now();
  for (int w = 0; w < kWriters; ++w) put(w, 0);
  std::unique_lock l(mu);
  cv.wait(l, [&] { return running == 0; });
  reportConcurrent("writers chained on PutAsync", t0, cpu0, failures);
}

void concurrentPuts(Client& c) {
  threadWriters(c);
  // Later figures find etcd holding one figure's keys, as the Go client's run leaves it.
  check(c.DeletePrefix(bg(), "/conc/thread/").has_value(), "delete");
  chainedWriters(c);
}

void largeRange(Client& c) {
  constexpr int kKeys = 10000;
  const std::string value(1024, 'r');
  // Written as the peer benchmark writes them: transactions of 100 puts.
  for (int i = 0; i < kKeys; i += 100) {
    kelvra::etcd::TxnRequest txn;
    for (int j = i; j < i + 100; ++j) {
      txn.Success.push_back(kelvra::etcd::TxnOp::Put(fmt::format("/range/{:05}", j), value));
    }
    check(c.Txn(bg(), txn).has_value(), "txn");
  }
  constexpr int kReads = 5;
  std::vector<Clock::duration> lat;
  size_t bytes = 0;
  int64_t peak = 0;
  for (int i = 0; i < kReads; ++i) {
    kelvra::bench::HeapMark heap;
    auto t0 = Clock::now();
    auto r = c.GetPrefix(bg(), "/range/");
    lat.push_back(Clock::now() - t0);
    peak = std::max(peak, heap.Peak());
    check(r.has_value() && r->Kvs.size() == kKeys, "range");
    // Reset each round, so it ends as the size of one reply: 10,000 keys of 12 bytes with
    // 1,024-byte values make 10.36 MB.
    bytes = 0;
    for (const auto& kv : r->Kvs) bytes += kv.Key.size() + kv.Value.size();
  }
  double best = ms(*std::min_element(lat.begin(), lat.end()));
  report("range of {} keys x 1KB ({:.1f} MB): p50={:.1f} ms best={:.1f} ms => {:.0f} MB/s; "
         "peak heap {:.1f} MB = {:.2f} x the bytes returned\n",
         kKeys, static_cast<double>(bytes) / 1e6, percentile(lat, 0.5), best,
         static_cast<double>(bytes) / 1e6 / (percentile(lat, 0.5) / 1000.0), static_cast<double>(peak) / 1e6,
         static_cast<double>(peak) / static_cast<double>(bytes));
}

// As the peer benchmark does it: one prefix watch, and each round puts a new
// key under the prefix with a one-byte value and waits for its event.
void watchLatency(Client& c) {
  constexpr int kRounds = 500;
  // This read is only for the store's current revision. A watch from the revision after it
  // delivers the first put even if the server has not set the watch up yet when that put lands.
  auto now = c.Get(bg(), "/watch/latency/");
  check(now.has_value(), "get");
  auto w = c.Watch(bg(), "/watch/latency/", {.Prefix = true, .StartRevision = now->Header.Revision + 1});
  check(w.has_value(), "watch");
  std::vector<Clock::duration> lat;
  for (int i = 0; i < kRounds; ++i) {
    // The time covers the put's own round trip as well as the event's delivery. One Next per put
    // keeps the rounds in step, as each put makes a single event.
    auto t0 = Clock::now();
    check(c.Put(bg(), fmt::format("/watch/latency/{}", i), "v").has_value(), "put");
    check((*w)->Next(bg()).has_value(), "next");
    lat.push_back(Clock::now() - t0);
  }
  report("watch delivery (put to event): n={} p50={:.3f} ms p99={:.3f} ms\n", kRounds, percentile(lat, 0.5),
             percentile(lat, 0.99));
}

// Raw puts of `keys` with 64 in flight; the time they took.
Clock::duration rawPuts(Client& c, const std::vector<std::string>& keys, const std::string& value) {
  constexpr size_t kInFlight = 64;
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kInFlight; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes keys t, t + 64, t + 128 and so on, so the threads share no key and need no
      // lock; with fewer than 64 keys the surplus threads do nothing.
      for (size_t i = t; i < keys.size(); i += kInFlight) check(c.Put(bg(), keys[i], value).has_value(), "put");
    });
  }
  for (auto& th : threads) th.join();
  return Clock::now() - t0;
}

// The same keys rewritten in transactions of MaxTxnOps puts, one after the
// other, each put guarded by the modification revision read before.
Clock::duration guardedTxns(Client& c, const std::string& prefix, const std::string& value,
                            std::vector<Clock::duration>* perTxn) {
  using kelvra::etcd::Compare;
  using kelvra::etcd::TxnOp;
  // The range is read before the clock starts, so its cost is not part of the returned time.
  auto read = c.GetPrefix(bg(), prefix);
  check(read.has_value(), "range");
  auto t0 = Clock::now();
  for (size_t from = 0; from < read->Kvs.size(); from += kelvra::etcd::MaxTxnOps) {
    kelvra::etcd::TxnRequest txn;
    for (size_t i = from; i < std::min(read->Kvs.size(), from + kelvra::etcd::MaxTxnOps); ++i) {
      const auto& kv = read->Kvs[i];
      // If a key changed after the read, its compare fails, the whole transaction writes nothing
      // and the check below ends the program. No key is in two batches, so earlier batches cannot
      // invalidate later guards.
      txn.Compares.push_back(Compare::ModRevision(kv.Key, Compare::Op::Equal, kv.ModRevision));
      txn.Success.push_back(TxnOp::Put(kv.Key, value));
    }
    auto t1 = Clock::now();
    auto r = c.Txn(bg(), txn);
    check(r.has_value() && r->Succeeded, "txn");
    perTxn->push_back(Clock::now() - t1);
  }
  return Clock::now() - t0;
}

void batchedWrites(Client& c) {
  constexpr size_t kKeys = 100 * kelvra::etcd::MaxTxnOps;
  const std::string value(256, 'b');
  std::vector<std::string> keys;
  for (size_t i = 0; i < kKeys; ++i) keys.push_back(fmt::format("/batch/{:05}", i));
  rawPuts(c, keys, value);  // creates the keys (and warms the connection)
  // The keys exist by now, so this run and the transactions both measure overwrites of the same
  // keys with the same value.
  auto raw = rawPuts(c, keys, value);
  std::vector<Clock::duration> perTxn;
  auto txns = guardedTxns(c, "/batch/", value, &perTxn);
  report("{} rewrites 256 B: raw puts, 64 in flight {:.4f} ms/key; guarded txns of {} one at a time {:.4f} ms/key "
         "(txn p50 {:.2f} ms); txns / raw = {:.2f}\n",
         kKeys, ms(raw) / kKeys, kelvra::etcd::MaxTxnOps, ms(txns) / kKeys, percentile(perTxn, 0.5),
         ms(txns) / ms(raw));
}

void memory(Client& c) {
  constexpr int kWatches = 10000;
  constexpr int kLeases = 1000;
  const double baseRss = rssMiB();
  // Set before the first watch, so Live counts what the watches hold, the vector of pointers
  // included.
  const kelvra::bench::HeapMark heap;
  std::vector<std::unique_ptr<kelvra::etcd::Watcher>> watches;
  auto t0 = Clock::now();
  auto now = c.Get(bg(), "/mem/");
  check(now.has_value(), "get");
  for (int i = 0; i < kWatches; ++i) {
    auto w = c.Watch(bg(), fmt::format("/mem/watch/{}", i), {.Prefix = false, .StartRevision = now->Header.Revision + 1});
    check(w.has_value(), "watch");
    watches.push_back(std::move(*w));
  }
  // Every creation is answered once a put on the last key is delivered.
  check(c.Put(bg(), fmt::format("/mem/watch/{}", kWatches - 1), "x").has_value(), "put");
  check(watches.back()->Next(bg()).has_value(), "next");
  double created = std::chrono::duration<double>(Clock::now() - t0).count();
  const double withWatches = kiB(heap.Live());
  std::vector<std::unique_ptr<kelvra::etcd::KeepAliveStream>> keepAlives;
  for (int i = 0; i < kLeases; ++i) {
    auto lease = c.Grant(bg(), 30);
    check(lease.has_value(), "grant");
    auto ka = c.KeepAlive(bg(), lease->ID);
    check(ka.has_value(), "keepalive");
    keepAlives.push_back(std::move(*ka));
  }
  for (auto& ka : keepAlives) check(ka->Next(bg()).has_value(), "renewal");
  // The watches are still held, so the difference from withWatches is the leases' share: 22,000
  // KiB against 20,000 is 2 KiB for each of 1,000 leases.
  const double withLeases = kiB(heap.Live());
  report("memory: RSS {:.1f} MiB before; heap held by {} watches (created in {:.2f} s) {:.2f} KiB each; "
         "by {} kept-alive leases {:.2f} KiB each\n",
         baseRss, kWatches, created, withWatches / kWatches, kLeases, (withLeases - withWatches) / kLeases);
}

}  // namespace

// With arguments, runs only the figures named (e.g. "range" to profile one).
int main(int argc, char** argv) {
  // Run in this order, one after another on the same etcd. Each figure writes the keys it needs
  // under a prefix of its own, so one can run without the others.
  const std::vector<std::pair<std::string_view, void (*)(Client&)>> figures = {
      {"sequential", sequentialPuts}, {"concurrent", concurrentPuts}, {"range", largeRange},
      {"watch", watchLatency},        {"batched", batchedWrites},     {"memory", memory}};
  const std::vector<std::string_view> wanted(argv + 1, argv + argc);
  kelvra::app::DisableLockOrderTracking();  // as the service runs
  auto etcd = kelvra::testsupport::EtcdCluster::Start();
  if (!etcd) {
    fmt::print(stderr, "cannot start etcd: {}\n", etcd.error().text());
    return 1;
  }
  kelvra::etcd::Config config;
  config.Endpoints = (*etcd)->Endpoints();
  config.DialTimeout = 5;
  auto client = kelvra::etcd::NewConn(config);
  if (!client) {
    fmt::print(stderr, "cannot connect: {}\n", client.error().text());
    return 1;
  }
  report("etcd client figures (etcd on loopback, data in {})\n", (*etcd)->Dir());
  for (const auto& [name, run] : figures) {
    // With no names given all figures run. A name that matches no entry is passed over in silence.
    if (wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end()) run(**client);
  }
  return 0;
}
