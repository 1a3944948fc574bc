// Figures of the scheduler against a local etcd and project service that this
// program starts, each a ratio to raw client work measured in the same run:
// - steady state: one full pass that has nothing to change ÷ one raw range read
//   of "/task/", with 100 service types × 100 instances and 1,000 projects,
//   both for a pass over a read already seen (decoding skipped) and for one
//   that decodes every value; first with values read from etcd, then with the
//   scheduler's registry copy following the registry (keys read, values from
//   the copy), as in the service;
// - memory: the peak growth of the live heap during a decoding pass ÷ the bytes
//   of values read;
// - planning alone (no etcd) of one type at 1×, 10× and 100× the size of a type
//   above, as time per instance-project;
// - join reaction: from an instance key's creation to its new value ÷ (watch
//   delivery + one transaction of the pass's puts, measured raw);
// - even shares: a full pass that evens 100 types × 100 instances whose shares
//   lie 6 apart ÷ a keep pass that writes as many instances (each drops a
//   project no longer listed); and planning one type of 10,000 instances ×
//   100,000 projects in even mode, as time per project placed;
// - failover: two korvane processes on an etcd of their own; from the SIGKILL of
//   the leader to the successor's first pass (its catch-up serving an instance
//   that joined right after the kill) ÷ the leader TTL.
// - scale (`schedule_bench scale`, alone: several minutes), each through a
//   running scheduler on one type whose instances hold 5 projects each (the
//   platform lists 5 × instances projects, unchanged throughout), placed before
//   the scheduler starts so that its first full pass finds nothing to change;
//   every instance and joiner on a lease of its own, as on the platform:
//   - join reaction in a type of 10,000 instances and in one of 100: from a
//     joiner's creation to its new value ÷ raw (watch delivery + one
//     transaction of the pass's values, no range read);
//   - 300 joins put at once from 4 threads into 5,000 instances ÷ the same into
//     100 instances: from the first put to every joiner's first rewrite; also
//     each ÷ its work issued raw (the joiners' puts beside the scheduler's
//     transactions as they landed, sent back to back), since even shares in
//     the larger type move more and larger values;
//   - rolling restart of 1,000 of 10,000 instances (each deleted and put again
//     as "[]", 10 in flight): from the first delete until every listed project
//     is held once and every instance holds some, followed through a watch ÷ the
//     same 2,000 writes raw; also when the projects were all held once again,
//     whether or not every joiner was served; when the restarts' writes all
//     landed, the values (and their bytes) and transactions the scheduler
//     wrote, and the CPU this process and etcd spent in the raw run and in the
//     restart, with the cores they may run on (on few cores the scheduler's
//     work slows the restarts' own writes; `taskset -c 0,1` shows it). Then
//     the floor under any scheduler: the same 2,000 writes raw, beside them
//     the scheduler's transactions as they landed, and one watch receiving it
//     all; the restart ÷ that floor is what the scheduler adds beyond the
//     writes it must make. Bounded at 5 minutes: a run past it says how far
//     the scheduler got and when it would settle at that rate.
//   - the bytes etcd sends for one quiet full pass over 10,000 instances (one
//     that reads keys alone, the type found quiet by the pass before), from
//     etcd's own counters across 10 passes 3 s apart, less what it sends in
//     the pauses between them ÷ a raw keys-only range of the type, and ÷ a raw
//     range with values.
//   The scheduler's conflicts (joiners a leave pass served first) are logged on
//   stderr.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "api/client.h"
#include "api/discovery.h"
#include "app/app.h"
#include "base/cleanup.h"
#include "entity/codec.h"
#include "bench/figures.h"
#include "bench/heap.h"
#include "etcd/etcd.h"
#include "leader/leader.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "schedule/balance.h"
#include "schedule/registry_copy.h"
#include "schedule/schedule.h"
#include "task/task.h"
#include "tests/e2e/process.h"
#include "tests/e2e/replica_config.h"
#include "tests/support/etcd_server.h"
#include "tests/support/platform_server.h"

namespace {

using kelvra::bench::bg;
using kelvra::bench::check;
using kelvra::bench::ms;
using kelvra::bench::report;

namespace base = kelvra::base;
namespace etcd = kelvra::etcd;
namespace schedule = korvane::schedule;
using namespace std::chrono_literals;

constexpr int kTypes = 100;
constexpr int kInstances = 100;
constexpr int kProjects = 1000;
constexpr int kRounds = 9;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double timeMs(F&& f) {
  auto t0 = base::Clock::now();
  f();
  return ms(base::Clock::now() - t0);
}

// A project as the platform describes one: a couple of hundred bytes.
std::string projectJson(int i) {
  return fmt::format(
      R"({{"id":"project-{0}","name":"Project {0}","industry":"energy","status":true,"remarks":"site {0}",)"
      R"("projectType":"standard","createTime":"2026-01-02 03:04:05","url":"https://iot.example/p/{0}",)"
      R"("collections":["devices","alarms"]}})",
      i);
}

std::string projectsJson(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + projectJson(i);
  return out + "]";
}

schedule::Projects projects(int n) {
  auto list = kelvra::entity::DecodeProjects(projectsJson(n));
  check(list.has_value(), "decode projects");
  return *list;
}

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

std::string instanceKey(int type, int instance) { return fmt::format("/task/t{:03}/i{:03}", type, instance); }

struct Env {
  std::unique_ptr<kelvra::testsupport::EtcdCluster> cluster;
  std::shared_ptr<etcd::Client> etcd;
  std::unique_ptr<kelvra::testsupport::PlatformServer> spm;
  std::shared_ptr<kelvra::api::Client> api;
  std::shared_ptr<kelvra::task::Task> task;
  base::CleanupChain cleanups;
  int64_t lease = 0;

  ~Env() { cleanups.Run(); }
};

// An etcd, a project service listing `projects` projects, and the clients of both.
void start(Env& env, int projects = kProjects) {
  auto cluster = kelvra::testsupport::EtcdCluster::Start();
  check(cluster.has_value(), "start etcd");
  env.cluster = std::move(*cluster);
  etcd::Config cfg;
  cfg.Endpoints = env.cluster->Endpoints();
  cfg.DialTimeout = 5;
  auto client = etcd::NewConn(cfg);
  check(client.has_value(), "connect etcd");
  env.etcd = *client;

  auto spm = kelvra::testsupport::PlatformServer::Start();
  check(spm.has_value(), "start project service");
  env.spm = std::move(*spm);
  env.spm->SetProjects(projectsJson(projects));
  env.spm->SetToken("bench", 1h);
  check(env.spm->Register(*env.etcd, "spm", "spm-1").has_value(), "register project service");

  kelvra::api::Config api;
  api.Type = "tenant";
  api.AK = "ak";
  api.SK = "sk";
  api.Timeout = 30;
  auto built = kelvra::api::BuildClient(kelvra::api::NewRegistry(env.etcd), api);
  check(built.has_value(), "api client");
  env.api = built->value;
  env.cleanups.Add(built->cleanup);

  auto task = kelvra::task::NewTask(env.etcd, "korvane", {});
  check(task.has_value(), "task registry");
  env.task = task->value;
  env.cleanups.Add(task->cleanup);

  auto lease = env.etcd->Grant(bg(), 3600);
  check(lease.has_value(), "grant");
  env.lease = lease->ID;
}

// Runs `step(n)` for every n in [0, count) from `threads` threads, each taking
// every threads-th n in turn.
void inThreads(int count, int threads, const std::function<void(int)>& step) {
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      for (int n = w; n < count; n += threads) step(n);
    });
  }
  for (auto& th : workers) th.join();
}

void put(Env& env, const std::string& key, const std::string& value, int64_t lease) {
  check(env.etcd->Put(bg(), key, value, lease).has_value(), "put");
}

void put(Env& env, const std::string& key, const std::string& value) { put(env, key, value, env.lease); }

// `n` leases, one for each instance that registers on it. Instances of the
// scale figures do not share one lease, as none do on the platform: etcd
// walks every key already on a lease at each plain put on that lease (its
// permission check lists them), so one lease shared by a type would make each
// joiner's put cost grow with the type.
std::vector<int64_t> grantLeases(Env& env, int n) {
  std::vector<int64_t> leases(static_cast<size_t>(n));
  inThreads(n, 16, [&](int i) {
    auto lease = env.etcd->Grant(bg(), 3600);
    check(lease.has_value(), "grant");
    leases[static_cast<size_t>(i)] = lease->ID;
  });
  return leases;
}

// Registers every instance with an empty list, from a few threads.
void registerInstances(Env& env) {
  inThreads(kTypes * kInstances, 8, [&](int n) { put(env, instanceKey(n / kInstances, n % kInstances), "[]"); });
}

// The same puts as `values` issued raw, `inFlight` at a time (one thread each),
// under keys of their own.
double rawPuts(Env& env, const std::vector<std::string>& values, int inFlight) {
  return timeMs([&] {
    inThreads(static_cast<int>(values.size()), inFlight,
              [&](int n) { put(env, fmt::format("/bench/raw/{}", n), values[static_cast<size_t>(n)]); });
  });
}

// Times `kRounds` rounds of a raw range of the registry, a pass over an
// unchanged read and a pass that decodes every value, each with the CPU this
// process spent on it (etcd's is its own).
void measurePasses(Env& env, schedule::FullPasses& passes, const std::function<double()>& decodingPass,
                   std::string_view how) {
  std::vector<double> raw, repeated, decoding, rawCpu, repeatedCpu, decodingCpu;
  auto timed = [](std::vector<double>& wall, std::vector<double>& cpu, auto&& run) {
    const double cpu0 = kelvra::bench::processCpuMs();
    wall.push_back(run());
    cpu.push_back(kelvra::bench::processCpuMs() - cpu0);
  };
  for (int r = 0; r < kRounds; ++r) {
    timed(raw, rawCpu, [&] {
      return timeMs([&] { check(env.etcd->GetPrefix(bg(), "/task/").has_value(), "range"); });
    });
    timed(repeated, repeatedCpu, [&] { return timeMs([&] { passes.Run(); }); });
    timed(decoding, decodingCpu, decodingPass);
  }
  const double range = median(raw);
  report("steady state ({}) ÷ raw range of \"/task/\" ({:.1f} ms), medians of {}: a pass over an unchanged read "
         "{:.1f} ms = {:.2f}; a pass that decodes every value {:.1f} ms = {:.2f}\n",
         how, range, kRounds, median(repeated), median(repeated) / range, median(decoding), median(decoding) / range);
  // Each round measures the three back to back, so its own ratios share the
  // machine's load of the moment: their medians vary less from run to run.
  auto roundRatios = [&](const std::vector<double>& pass) {
    std::vector<double> ratios;
    for (size_t r = 0; r < pass.size(); ++r) ratios.push_back(pass[r] / raw[r]);
    return median(ratios);
  };
  report("  medians of each round's own ratios: unchanged pass {:.2f}, decoding pass {:.2f}\n", roundRatios(repeated),
         roundRatios(decoding));
  report("  CPU of this process, medians: raw range {:.1f} ms, unchanged pass {:.1f} ms, decoding pass {:.1f} ms\n",
         median(rawCpu), median(repeatedCpu), median(decodingCpu));
}

void steadyState(Env& env, schedule::FullPasses& passes) {
  check(passes.ReadProjects().has_value(), "project list");
  double first = timeMs([&] { passes.Run(); });
  auto all = env.etcd->GetPrefix(bg(), "/task/");
  check(all.has_value() && all->Kvs.size() == kTypes * kInstances, "range");
  size_t valueBytes = 0;
  std::vector<std::string> values;
  for (const auto& kv : all->Kvs) {
    auto list = kelvra::entity::DecodeProjects(kv.Value);
    check(list.has_value() && list->size() == kProjects / kInstances, "every instance holds its share");
    valueBytes += kv.Value.size();
    values.push_back(kv.Value);
  }
  report("first pass placing {} projects on {} types × {} instances: {:.0f} ms; values read afterwards: {:.1f} MB\n",
         kProjects, kTypes, kInstances, first, static_cast<double>(valueBytes) / 1e6);
  const double raw64 = rawPuts(env, values, 64);
  check(env.etcd->DeletePrefix(bg(), "/bench/raw/").has_value(), "delete");
  report("first pass ÷ the same {} puts raw with 64 in flight ({:.0f} ms) = {:.2f}\n", values.size(), raw64,
         first / raw64);

  // A pass that decodes every value: the platform list comes in another order
  // each time (the same projects, so nothing is written), which no earlier
  // pass has seen.
  const schedule::Projects inOrder = passes.CurrentProjects();
  const schedule::Projects reversed(inOrder.rbegin(), inOrder.rend());
  bool flip = false;
  auto decodingPass = [&] {
    passes.SetProjects((flip = !flip) ? reversed : inOrder);
    return timeMs([&] { passes.Run(); });
  };

  // The passes measured first read values from etcd; once the scheduler's
  // copy of the registry follows the registry, as it does in the service, a
  // pass reads keys and takes the values of unchanged types from the copy.
  measurePasses(env, passes, decodingPass, "values read from etcd");
  check(passes.FollowRegistry().has_value(), "the registry copy read");
  measurePasses(env, passes, decodingPass, "keys read, values from the registry copy");

  const kelvra::bench::HeapMark heap;
  decodingPass();
  const double grown = static_cast<double>(heap.Peak());
  report("memory of a decoding pass: peak heap growth {:.1f} MB ÷ values read {:.1f} MB = {:.2f}; "
         "RSS {:.1f} MiB after it\n",
         grown / 1e6, static_cast<double>(valueBytes) / 1e6, grown / static_cast<double>(valueBytes),
         static_cast<double>(statusKiB("VmRSS:")) / 1024);
}

// Counts the writes a pass makes and drops them.
class countingWriter : public schedule::RegistryWriter {
 public:
  base::Status Commit(const base::Context&, const std::vector<schedule::RegistryWrite>& batch) override {
    writes += static_cast<int>(batch.size());
    return {};
  }
  int writes = 0;
};

// One type of `instances` instances over 10 projects each: balanced already
// (nothing to change) or freshly registered (everything to place and write).
std::vector<schedule::serviceLease> typeRead(const schedule::Projects& all, int instances, bool balanced) {
  std::vector<schedule::serviceLease> ss;
  ss.reserve(static_cast<size_t>(instances));
  const size_t share = all.size() / static_cast<size_t>(instances);
  for (int i = 0; i < instances; ++i) {
    schedule::Projects held;
    if (balanced) held.assign(all.begin() + static_cast<std::ptrdiff_t>(i * share),
                              all.begin() + static_cast<std::ptrdiff_t>((i + 1) * share));
    ss.emplace_back(fmt::format("/task/t/i{:06}", i), 1, 1, held);
  }
  return ss;
}

void planning() {
  for (int scale : {1, 10, 100}) {
    const int instances = kInstances * scale;
    const schedule::Projects all = projects(kProjects * scale);
    const double pairs = static_cast<double>(all.size());
    for (bool balanced : {true, false}) {
      std::vector<double> times;
      countingWriter writer;
      for (int r = 0; r < 5; ++r) {
        auto ss = typeRead(all, instances, balanced);
        schedule::serviceLoad load;
        writer.writes = 0;
        times.push_back(timeMs([&] { load.loadBalance({writer, 10s}, all, ss); }));
      }
      report("planning one type of {} instances × {} projects ({}×), {}: {:.2f} ms, {:.0f} ns per instance-project, "
             "{} writes\n",
             instances, all.size(), scale, balanced ? "nothing to change" : "all to place and encode", median(times),
             median(times) * 1e6 / pairs, writer.writes);
    }
  }
}

// The event on `key` after its creation: its first rewrite.
struct JoinSeen {
  double reactionMs = 0;
  std::vector<std::string> written;  // values of every write of the pass
};

// Registers `key` under the type `prefix` and waits (at most two minutes) for
// its first rewrite.
JoinSeen join(Env& env, const std::string& prefix, const std::string& key) {
  auto now = env.etcd->Get(bg(), prefix);
  check(now.has_value(), "get");
  auto w = env.etcd->Watch(bg(), prefix, {.Prefix = true, .StartRevision = now->Header.Revision + 1});
  check(w.has_value(), "watch");

  const int64_t lease = grantLeases(env, 1).front();
  auto [within, cancel] = base::WithTimeout(bg(), 120s);
  auto t0 = base::Clock::now();
  put(env, key, "[]", lease);
  JoinSeen seen;
  for (bool joinerWritten = false; !joinerWritten;) {
    auto resp = (*w)->Next(within);
    check(resp.has_value(), "the joiner's new value within 120 s");
    for (const auto& ev : resp->Events) {
      if (ev.IsCreate()) continue;
      seen.written.push_back(ev.Kv.Value);
      joinerWritten = joinerWritten || ev.Kv.Key == key;
    }
  }
  seen.reactionMs = ms(base::Clock::now() - t0);
  cancel();
  return seen;
}

JoinSeen join(Env& env, int type) {
  const std::string prefix = fmt::format("/task/t{:03}/", type);
  return join(env, prefix, prefix + "zz-joiner");
}

// The same work done raw: a put seen by a watch and one transaction putting
// the same values (a join reads nothing: its scheduler's copy of the registry
// holds what it needs).
double rawJoin(Env& env, const std::vector<std::string>& values) {
  auto now = env.etcd->Get(bg(), "/bench/");
  check(now.has_value(), "get");
  auto w = env.etcd->Watch(bg(), "/bench/delivery", {.Prefix = false, .StartRevision = now->Header.Revision + 1});
  check(w.has_value(), "watch");
  return timeMs([&] {
    put(env, "/bench/delivery", "[]");
    check((*w)->Next(bg()).has_value(), "delivery");
    etcd::TxnRequest txn;
    for (size_t i = 0; i < values.size(); ++i) {
      txn.Success.push_back(etcd::TxnOp::Put(fmt::format("/bench/copy/{}", i), values[i], env.lease));
    }
    check(env.etcd->Txn(bg(), txn).has_value(), "txn");
  });
}

// The puts of the leader key from revision `after` on, read from its history.
int leaderKeyPutsSince(Env& env, int64_t after) {
  auto w = env.etcd->Watch(bg(), "/korvane/leader/bench/", {.Prefix = true, .StartRevision = after + 1});
  check(w.has_value(), "watch");
  int puts = 0;
  for (;;) {
    auto [quiet, cancel] = base::WithTimeout(bg(), 1s);
    auto resp = (*w)->Next(quiet);
    cancel();
    if (!resp) return puts;  // the history is read
    for (const auto& ev : resp->Events) puts += ev.Type == etcd::EventType::Put;
  }
}

// A burst of 1,000 joins into a type of its own, put one after another as fast
// as one client can: the elected leader's puts of its key per 1,000 joins.
void leaderKeyPuts(Env& env) {
  constexpr int kJoins = 1000;
  auto before = env.etcd->Get(bg(), "/");
  check(before.has_value(), "get");
  const auto began = base::Clock::now();
  for (int i = 0; i < kJoins; ++i) {
    check(env.etcd->Put(bg(), fmt::format("/task/burst/j{:04}", i), "[]", env.lease).has_value(), "join");
  }
  // Served when the last joiner has been written (it holds [] again, at a later revision).
  for (;;) {
    auto last = env.etcd->Get(bg(), fmt::format("/task/burst/j{:04}", kJoins - 1));
    check(last.has_value() && !last->Kvs.empty(), "last joiner");
    if (last->Kvs.front().Version > 1) break;
    std::this_thread::sleep_for(20ms);
  }
  const double seconds = std::chrono::duration<double>(base::Clock::now() - began).count();
  std::this_thread::sleep_for(500ms);  // the proclaimer's last write
  const int puts = leaderKeyPutsSince(env, before->Header.Revision);
  check(env.etcd->DeletePrefix(bg(), "/task/burst/").has_value(), "delete the burst");
  report("leader key puts during a burst of {} joins served in {:.2f} s: {} ({:.1f} per 1,000 joins, {:.1f} per second)\n",
         kJoins, seconds, puts, puts * 1000.0 / kJoins, puts / seconds);
}

// Join reaction of a scheduler alone and of one elected leader (whose
// transactions carry the fence and who proclaims after each event), each on
// types of its own.
void joinReaction(Env& env, bool elected, int rounds = kRounds) {
  std::shared_ptr<korvane::leader::Leadership> leadership;
  base::Cleanup resign = [] {};
  if (elected) {
    auto built = korvane::leader::Leadership::Start(env.etcd, {"bench", "bench", 10s});
    check(built.has_value(), "leadership");
    leadership = built->value;
    resign = built->cleanup;
  }
  auto built = schedule::NewSchedule(env.api, env.task, {30s, 1h, false}, leadership);
  check(built.has_value(), "scheduler");
  // Lets its first full pass (nothing to change) end before the joins.
  std::this_thread::sleep_for(3s);
  std::vector<double> reaction, raw;
  size_t writes = 0;
  const int first = elected ? rounds : 0;  // each round on a type of its own
  for (int r = first; r < first + rounds; ++r) {
    JoinSeen seen = join(env, r);
    reaction.push_back(seen.reactionMs);
    raw.push_back(rawJoin(env, seen.written));
    writes = seen.written.size();
  }
  if (elected) leaderKeyPuts(env);
  built->cleanup();
  resign();
  report("join reaction{}: creation to new value {:.2f} ms ÷ raw (delivery + one transaction of {} puts) "
         "{:.2f} ms = {:.2f} (medians of {})\n",
         elected ? " of an elected leader" : "", median(reaction), writes, median(raw),
         median(reaction) / median(raw), rounds);
}

constexpr std::chrono::seconds kLeaderTtl{10};  // the default
constexpr int kFailovers = 3;

// A korvane replica with its own folder, configuration and log under `dir`.
std::unique_ptr<korvane::e2e::Process> replica(const std::string& dir, int n, const std::string& endpoint) {
  const std::string own = fmt::format("{}/r{}", dir, n);
  std::filesystem::create_directories(own);
  std::ofstream(own + "/config.yaml") << korvane::e2e::ReplicaConfig("failover", endpoint, 1s, kLeaderTtl);
  return std::make_unique<korvane::e2e::Process>(KORVANE_BINARY, std::vector<std::string>{"-c", own + "/config.yaml"},
                                                 own);
}

void failover() {
  auto cluster = kelvra::testsupport::EtcdCluster::Start();
  check(cluster.has_value(), "start etcd");
  etcd::Config cfg;
  cfg.Endpoints = (*cluster)->Endpoints();
  cfg.DialTimeout = 5;
  auto client = etcd::NewConn(cfg);
  check(client.has_value(), "connect etcd");
  auto lease = (*client)->Grant(bg(), 3600);
  check(lease.has_value(), "grant");
  std::string dir = (std::filesystem::temp_directory_path() / "korvane-failover-XXXXXX").string();
  check(mkdtemp(dir.data()) != nullptr, "temporary folder");

  auto leader = replica(dir, 0, (*cluster)->Endpoint());
  check(leader->WaitForOutput("主节点开始调度", 30s), "first leader");
  std::vector<double> took;
  for (int r = 0; r < kFailovers; ++r) {
    auto follower = replica(dir, r + 1, (*cluster)->Endpoint());
    check(follower->WaitForOutput("等待成为主节点", 30s), "follower");
    const std::string key = fmt::format("/task/failover/j{}", r);
    auto now = (*client)->Get(bg(), key);
    check(now.has_value(), "get");
    auto w = (*client)->Watch(bg(), key, {.StartRevision = now->Header.Revision + 1});
    check(w.has_value(), "watch");

    const auto killed = base::Clock::now();
    leader->Signal(SIGKILL);
    check(leader->Wait(5s) == std::nullopt && !leader->Running(), "the leader is gone");
    check((*client)->Put(bg(), key, "[]", lease->ID).has_value(), "join");
    for (bool served = false; !served;) {
      auto resp = (*w)->Next(bg());
      check(resp.has_value(), "watch event");
      for (const auto& ev : resp->Events) served = served || !ev.IsCreate();
    }
    took.push_back(ms(base::Clock::now() - killed));
    leader = std::move(follower);
  }
  leader.reset();
  std::filesystem::remove_all(dir);
  const double ttl = ms(kLeaderTtl);
  report("failover: leader SIGKILL to the successor's first pass (serving a join made after the kill) {:.0f} ms ÷ "
         "TTL {:.0f} ms = {:.2f} (median of {}; each: {:.0f} ms)\n",
         median(took), ttl, median(took) / ttl, kFailovers, fmt::join(took, " ms, "));
}

// Every instance's value from `values(type, instance)`, put from a few threads.
void putValues(Env& env, const std::function<std::string(int, int)>& values) {
  inThreads(kTypes * kInstances, 16, [&](int n) {
    const int type = n / kInstances;
    const int instance = n % kInstances;
    put(env, instanceKey(type, instance), values(type, instance));
  });
}

// The records of projects [from, to) as a value.
std::string valueOf(int from, int to, const std::string& extra = "") {
  std::string out = "[";
  for (int p = from; p < to; ++p) out += (p > from ? "," : "") + projectJson(p);
  return out + extra + "]";
}

// One full pass over the registry as it now stands, timed.
double passMs(Env& env, const schedule::balanceRules& rules) {
  schedule::Settings settings{30s, 1h, false};
  settings.Balance = rules;
  schedule::FullPasses passes(env.api, env.task, settings);
  check(passes.ReadProjects().has_value(), "project list");
  return timeMs([&] { passes.Run(); });
}

void evenShares() {
  Env env;
  start(env);
  constexpr int kShare = kProjects / kInstances;  // 10
  std::vector<double> even, keep, ratios;
  for (int r = 0; r < 3; ++r) {
    // Shares 13 and 7 by turns: 6 apart; an even pass rewrites every instance.
    putValues(env, [](int, int i) {
      const int from = (i / 2) * 2 * kShare;
      return i % 2 == 0 ? valueOf(from, from + kShare + 3) : valueOf(from + kShare + 3, from + 2 * kShare);
    });
    even.push_back(passMs(env, {true, 0}));
    auto after = env.etcd->GetPrefix(bg(), "/task/t000/");
    check(after.has_value() && after->Kvs.size() == kInstances, "range");
    for (const auto& kv : after->Kvs) {
      check(kelvra::entity::DecodeProjectIds(kv.Value)->size() == kShare, "even shares after the pass");
    }
    // Each share plus one project no longer listed: a keep pass rewrites every instance.
    putValues(env, [](int, int i) {
      return valueOf(i * kShare, (i + 1) * kShare, "," + projectJson(kProjects + i));
    });
    keep.push_back(passMs(env, {false, 0}));
    ratios.push_back(even.back() / keep.back());
  }
  report("even pass over {} types × {} instances with shares 6 apart ({} writes): {:.0f} ms ÷ a keep pass writing "
         "as many instances {:.0f} ms = {:.2f} (median of each round's own ratio: {:.2f})\n",
         kTypes, kInstances, kTypes * kInstances, median(even), median(keep), median(even) / median(keep),
         median(ratios));

  // Planning alone: 10,000 instances holding 7 to 13 of 100,000 projects.
  const int instances = 10000;
  const schedule::Projects all = projects(100000);
  std::vector<double> times;
  for (int r = 0; r < 3; ++r) {
    std::vector<schedule::serviceLease> ss;
    size_t next = 0;
    for (int i = 0; i < instances && next < all.size(); ++i) {
      const size_t take = std::min(all.size() - next, static_cast<size_t>(7 + (i * 5) % 7));
      ss.emplace_back(fmt::format("/task/t/i{:06}", i), 1, 1,
                      schedule::Projects(all.begin() + static_cast<std::ptrdiff_t>(next),
                                         all.begin() + static_cast<std::ptrdiff_t>(next + take)));
      next += take;
    }
    countingWriter writer;
    schedule::serviceLoad load;
    times.push_back(timeMs([&] { load.loadBalance({writer, 10s}, all, ss, {true, 0}); }));
  }
  report("planning one type of {} instances × {} projects in even mode: {:.0f} ms, {:.0f} ns per project placed\n",
         instances, all.size(), median(times), median(times) * 1e6 / static_cast<double>(all.size()));
}

// Scale: one service type of many instances served by a running scheduler,
// whose watch reacts to joins and leaves as in the service. Each instance
// holds kScaleShare records (about 1.6 KB), so the platform lists
// kScaleShare × instances projects; the list stays as it is throughout.
constexpr int kScaleShare = 5;
const std::string kScaleType = "/task/scale/";

std::string scaleKey(int instance) { return fmt::format("{}i{:05}", kScaleType, instance); }

// Registers `instances` instances of the scale type, each on a lease of its own
// and holding its share already; returns their leases by instance number.
std::vector<int64_t> putScaleInstances(Env& env, int instances) {
  std::vector<int64_t> leases = grantLeases(env, instances);
  inThreads(instances, 16, [&](int i) {
    put(env, scaleKey(i), valueOf(i * kScaleShare, (i + 1) * kScaleShare), leases[static_cast<size_t>(i)]);
  });
  return leases;
}

// A series of a metrics page in Prometheus' text format, named as the page
// names it (name and labels): 0 while the page lists none.
double seriesIn(std::string_view page, std::string_view series) {
  const std::string text = fmt::format("\n{}", page);
  const std::string at = fmt::format("\n{} ", series);
  const size_t pos = text.find(at);
  return pos == std::string::npos ? 0 : std::stod(text.substr(pos + at.size(), 40));
}

// A series of this process's metrics page.
double metric(std::string_view series) { return seriesIn(kelvra::metrics::Default().Expose(), series); }

constexpr std::string_view kFullPasses = R"(korvane_passes_total{kind="full"})";
constexpr std::string_view kWritesLanded = R"(korvane_registry_writes_total{result="ok"})";

// The passes of `kind` ("join", "leave") run so far and the seconds they took.
struct passCount {
  double passes = 0;
  double seconds = 0;
};

passCount passesOf(std::string_view kind) {
  return {metric(fmt::format(R"(korvane_passes_total{{kind="{}"}})", kind)),
          metric(fmt::format(R"(korvane_pass_seconds_sum{{kind="{}"}})", kind))};
}

// The passes of `kind` since `before`, with their mean time.
std::string passesSince(std::string_view kind, const passCount& before) {
  const passCount now = passesOf(kind);
  const double n = now.passes - before.passes;
  return fmt::format("{:.0f} {} passes, {:.0f} ms each on average", n, kind,
                     n > 0 ? (now.seconds - before.seconds) * 1e3 / n : 0.0);
}

// One type of `instances` instances holding even shares already, and a
// scheduler over it whose first full pass (nothing to change) has ended.
struct ScaleEnv {
  Env env;
  std::vector<int64_t> leases;  // each instance's own, by its number
  std::shared_ptr<schedule::Schedule> scheduler;  // last: stopped before the registry and etcd go
};

// `waitTime`: the scheduler's pause between two full passes.
void startScale(ScaleEnv& s, int instances, base::Duration waitTime = 1h) {
  start(s.env, kScaleShare * instances);
  const double putMs = timeMs([&] { s.leases = putScaleInstances(s.env, instances); });
  const double fullBefore = metric(kFullPasses);
  const double writesBefore = metric(kWritesLanded);
  const auto began = base::Clock::now();
  auto built = schedule::NewSchedule(s.env.api, s.env.task, {30s, waitTime, false});
  check(built.has_value(), "scheduler");
  s.scheduler = built->value;
  while (metric(kFullPasses) == fullBefore) {
    check(base::Clock::now() - began < 120s, "the first full pass within 120 s");
    std::this_thread::sleep_for(20ms);
  }
  check(metric(kWritesLanded) == writesBefore, "the first full pass finds every share placed");
  // Right after it the refresh thread reads the registry copy (one range of
  // the type): the figures measure the scheduler once that read is done.
  std::this_thread::sleep_for(1s);
  report("  set-up: {} instances × {} projects each put, on leases of their own, in {:.1f} s; the scheduler's first "
         "full pass (nothing to change) ended {:.1f} s after its start\n",
         instances, kScaleShare, putMs / 1e3, ms(base::Clock::now() - began) / 1e3);
}

constexpr int kScaleRounds = 21;

// Join reaction in a type of `instances`: medians of the reaction and of its raw
// work (the joiner's put seen by a watch, one transaction of the values the
// pass wrote; no range read).
double scaleJoin(int instances) {
  ScaleEnv s;
  startScale(s, instances);
  std::vector<double> reaction, raw, ratios;
  size_t writes = 0;
  for (int r = 0; r < kScaleRounds; ++r) {
    JoinSeen seen = join(s.env, kScaleType, fmt::format("{}zz-joiner{:02}", kScaleType, r));
    // The pass goes on a little after its write (its metrics): the raw work
    // is measured once it is over.
    std::this_thread::sleep_for(200ms);
    reaction.push_back(seen.reactionMs);
    raw.push_back(rawJoin(s.env, seen.written));
    ratios.push_back(reaction.back() / raw.back());
    writes = seen.written.size();
  }
  report("join reaction in a type of {} instances: creation to new value {:.2f} ms ÷ raw (delivery + one transaction "
         "of {} puts) {:.2f} ms = {:.2f} (medians of {}; median of each round's own ratio {:.2f})\n",
         instances, median(reaction), writes, median(raw), median(reaction) / median(raw), kScaleRounds,
         median(ratios));
  return median(reaction);
}

// The scheduler's writes seen during a burst: the puts of each of its
// transactions (one revision each), in the order they landed.
using seenWrites = std::map<int64_t, std::vector<std::pair<std::string, std::string>>>;

struct burstServed {
  double ms = 0;
  size_t served = 0;
  double putsMs = 0;  // until the joiners' own puts had all landed
  seenWrites writes;
  std::vector<int64_t> leases;  // the joiners' own
};

// Watches every key under `prefix` from after `revision`, handing each
// response to `take` until it says stop or `bound` passes; false when it passed.
bool watchUntil(Env& env, const std::string& prefix, int64_t revision, base::Duration bound,
                const std::function<bool(const etcd::WatchResponse&)>& take,
                const std::function<bool()>& doneWithoutEvent = [] { return false; }) {
  auto w = env.etcd->Watch(bg(), prefix, {.Prefix = true, .StartRevision = revision + 1});
  check(w.has_value(), "watch");
  auto [within, cancel] = base::WithTimeout(bg(), bound);
  bool done = false;
  while (!done && !within.Done()) {
    // In slices, so that a condition met without a further event is seen.
    auto [slice, endSlice] = base::WithTimeout(within, 100ms);
    auto resp = (*w)->Next(slice);
    const bool sliceOver = slice.Done();
    endSlice();
    if (resp) {
      done = take(*resp);
    } else {
      check(sliceOver, "watch");
    }
    done = done || doneWithoutEvent();
  }
  cancel();
  return done;
}

// `joins` instances put at once from `threads` threads into the type: the time
// from the first put to every joiner's first rewrite, within `bound`, and the
// writes the scheduler made meanwhile.
burstServed burst(ScaleEnv& s, int joins, int threads, base::Duration bound) {
  const std::string prefix = kScaleType + "j";
  auto now = s.env.etcd->Get(bg(), prefix);
  check(now.has_value(), "get");
  burstServed b;
  b.leases = grantLeases(s.env, joins);
  std::set<std::string> served;
  const auto t0 = base::Clock::now();
  std::thread joiners([&] {
    inThreads(joins, threads,
              [&](int j) { put(s.env, fmt::format("{}{:03}", prefix, j), "[]", b.leases[static_cast<size_t>(j)]); });
    b.putsMs = ms(base::Clock::now() - t0);
  });
  watchUntil(s.env, kScaleType, now->Header.Revision, bound, [&](const etcd::WatchResponse& resp) {
    for (const auto& ev : resp.Events) {
      if (ev.Type != etcd::EventType::Put || ev.IsCreate()) continue;
      b.writes[ev.Kv.ModRevision].emplace_back(ev.Kv.Key, ev.Kv.Value);
      if (ev.Kv.Key.starts_with(prefix)) served.insert(ev.Kv.Key);
    }
    return served.size() == static_cast<size_t>(joins);
  });
  b.ms = ms(base::Clock::now() - t0);
  joiners.join();
  b.served = served.size();
  return b;
}

// The work of a burst issued raw, under keys of its own: the joiners' puts from
// `threads` threads (on the joiners' leases) and, beside them from one more, the
// scheduler's transactions one after another, each as it landed (its puts
// unguarded).
double rawBurst(Env& env, int threads, const burstServed& b) {
  const int joins = static_cast<int>(b.leases.size());
  const double took = timeMs([&] {
    std::thread joiners([&] {
      inThreads(joins, threads, [&](int j) {
        put(env, fmt::format("/bench/burst/j{:03}", j), "[]", b.leases[static_cast<size_t>(j)]);
      });
    });
    for (const auto& [revision, puts] : b.writes) {
      etcd::TxnRequest txn;
      for (const auto& [key, value] : puts) txn.Success.push_back(etcd::TxnOp::Put("/bench/burst/" + key, value));
      check(env.etcd->Txn(bg(), txn).has_value(), "raw transaction");
    }
    joiners.join();
  });
  check(env.etcd->DeletePrefix(bg(), "/bench/").has_value(), "delete");
  return took;
}

void scaleBurst() {
  constexpr int kJoins = 300;
  constexpr int kThreads = 4;
  constexpr auto kBound = 240s;
  struct measured {
    burstServed b;
    double rawMs = 0;
  };
  auto measure = [&](int instances) {
    ScaleEnv s;
    startScale(s, instances);
    const passCount before = passesOf("join");
    measured m{burst(s, kJoins, kThreads, kBound)};
    std::this_thread::sleep_for(300ms);  // the last pass counts itself after its write
    const std::string ran = passesSince("join", before);
    size_t written = 0;
    for (const auto& [revision, puts] : m.b.writes) written += puts.size();
    m.rawMs = rawBurst(s.env, kThreads, m.b);
    report("  {} joins put at once from {} threads into {} instances: {} of them served in {:.0f} ms, the last put "
           "landed after {:.0f} ms ({}); the scheduler wrote {} values in {} transactions; those writes and the "
           "joiners' puts issued raw: {:.0f} ms (ratio {:.2f})\n",
           kJoins, kThreads, instances, m.b.served, m.b.ms, m.b.putsMs, ran, written, m.b.writes.size(), m.rawMs,
           m.b.ms / m.rawMs);
    return m;
  };
  const measured large = measure(5000);
  const measured small = measure(100);
  if (large.b.served < kJoins || small.b.served < kJoins) {
    report("{} joins at once: not every joiner served within {} s (type of 5000: {}, type of 100: {})\n", kJoins,
           kBound.count(), large.b.served, small.b.served);
    return;
  }
  report("{} joins at once into a type of 5000 instances {:.0f} ms ÷ into a type of 100 {:.0f} ms = {:.2f}; each ÷ "
         "its raw work: {:.2f} and {:.2f}, the larger type's ÷ the smaller's {:.2f}\n",
         kJoins, large.b.ms, small.b.ms, large.b.ms / small.b.ms, large.b.ms / large.rawMs,
         small.b.ms / small.rawMs, (large.b.ms / large.rawMs) / (small.b.ms / small.rawMs));
}

// What one type's instances hold, kept up to date from a read and the watch's
// events, counting what keeps the type from being settled.
class typeHoldings {
 public:
  explicit typeHoldings(int projects) : held_(static_cast<size_t>(projects), 0), notOnce_(projects) {}

  void put(const std::string& key, std::string_view value) {
    erase(key);
    auto ids = kelvra::entity::DecodeProjectIds(value);
    check(ids.has_value(), "decode an instance's value");
    std::vector<int>& mine = instances_[key];
    for (const auto& id : *ids) {
      if (id.empty()) continue;
      mine.push_back(number(id));
      count(mine.back(), 1);
    }
    empty_ += mine.empty();
  }

  void erase(const std::string& key) {
    auto it = instances_.find(key);
    if (it == instances_.end()) return;
    for (int p : it->second) count(p, -1);
    empty_ -= it->second.empty();
    instances_.erase(it);
  }

  // `instances` instances hold every listed project exactly once, and nothing else.
  bool heldOnce(size_t instances) const { return instances_.size() == instances && notOnce_ == 0 && unlisted_ == 0; }
  // And each of them holds some: every joiner has been served.
  bool settled(size_t instances) const { return heldOnce(instances) && empty_ == 0; }

  std::string describe() const {
    return fmt::format("{} instances, {} holding nothing, {} listed projects not held exactly once, {} unlisted held",
                       instances_.size(), empty_, notOnce_, unlisted_);
  }

 private:
  // The number N of a listed project ("project-N"); -1 for any other ID.
  int number(const std::string& id) const {
    constexpr std::string_view kPrefix = "project-";
    if (!id.starts_with(kPrefix)) return -1;
    int n = -1;
    const char* end = id.data() + id.size();
    auto [at, ec] = std::from_chars(id.data() + kPrefix.size(), end, n);
    if (ec != std::errc() || at != end || n < 0 || static_cast<size_t>(n) >= held_.size()) return -1;
    return n;
  }

  void count(int project, int by) {
    if (project < 0) {
      unlisted_ += by;
      return;
    }
    int& n = held_[static_cast<size_t>(project)];
    notOnce_ -= n != 1;
    n += by;
    notOnce_ += n != 1;
  }

  std::map<std::string, std::vector<int>> instances_;  // key -> numbers held (-1: unlisted)
  std::vector<int> held_;                              // project number -> instances holding it
  int notOnce_ = 0;
  int unlisted_ = 0;
  int empty_ = 0;
};

// Deletes and puts again "[]" under each of `keys`, on the lease of the same
// number, `inFlight` at a time.
void restart(Env& env, const std::vector<std::string>& keys, const std::vector<int64_t>& leases, int inFlight) {
  inThreads(static_cast<int>(keys.size()), inFlight, [&](int n) {
    const std::string& key = keys[static_cast<size_t>(n)];
    check(env.etcd->Delete(bg(), key).has_value(), "delete");
    put(env, key, "[]", leases[static_cast<size_t>(n)]);
  });
}

// The floor any scheduler of a rolling restart stands on, issued raw under
// keys of their own: the restarts' deletes and puts (`inFlight` at a time),
// beside them from one more thread the scheduler's transactions as they landed
// (its puts unguarded), and one watch receiving all of it, as the scheduler's
// does. Timed until the watch has received every one of those writes.
double rawRestartFloor(Env& env, const std::vector<std::string>& keys, const std::vector<int64_t>& leases,
                       int inFlight, const seenWrites& writes) {
  inThreads(static_cast<int>(keys.size()), 16,
            [&](int n) { put(env, keys[static_cast<size_t>(n)], "[]", leases[static_cast<size_t>(n)]); });
  auto from = env.etcd->Get(bg(), "/bench/");
  check(from.has_value(), "get");
  size_t expected = 2 * keys.size(), received = 0;
  for (const auto& [revision, puts] : writes) expected += puts.size();
  const auto t0 = base::Clock::now();
  std::thread writers([&] {
    std::thread restarts([&] { restart(env, keys, leases, inFlight); });
    for (const auto& [revision, puts] : writes) {
      etcd::TxnRequest txn;
      for (const auto& [key, value] : puts) txn.Success.push_back(etcd::TxnOp::Put("/bench/scheduled" + key, value));
      check(env.etcd->Txn(bg(), txn).has_value(), "raw transaction");
    }
    restarts.join();
  });
  const bool all = watchUntil(env, "/bench/", from->Header.Revision, 60s, [&](const etcd::WatchResponse& resp) {
    received += resp.Events.size();
    return received >= expected;
  });
  const double took = ms(base::Clock::now() - t0);
  writers.join();
  check(all, "the raw floor's writes received within 60 s");
  check(env.etcd->DeletePrefix(bg(), "/bench/").has_value(), "delete");
  return took;
}

// The CPU time this process (the scheduler, the bench's clients and
// watchers) and etcd have spent since construction.
class cpuSpent {
 public:
  struct spent {
    double self = 0;
    double etcd = 0;
  };
  explicit cpuSpent(const Env& env) : etcdPid_(env.cluster->Pid(0)), at_(now()) {}
  spent since() const {
    const spent n = now();
    return {n.self - at_.self, n.etcd - at_.etcd};
  }

 private:
  spent now() const { return {kelvra::bench::processCpuMs(), 1e3 * kelvra::metrics::ProcessCpuSeconds(etcdPid_)}; }

  pid_t etcdPid_;
  spent at_;
};

void rollingRestart() {
  constexpr int kInstancesNow = 10000;
  constexpr int kRestarts = 1000;
  constexpr int kInFlight = 10;
  constexpr auto kBound = 300s;
  ScaleEnv s;
  startScale(s, kInstancesNow);

  std::vector<std::string> raw(kRestarts), restarted(kRestarts);
  std::vector<int64_t> rawLeases = grantLeases(s.env, kRestarts), restartedLeases(kRestarts);
  for (int n = 0; n < kRestarts; ++n) {
    const int instance = n * (kInstancesNow / kRestarts);  // spread over the type
    raw[static_cast<size_t>(n)] = fmt::format("/bench/roll/{:04}", n);
    restarted[static_cast<size_t>(n)] = scaleKey(instance);
    restartedLeases[static_cast<size_t>(n)] = s.leases[static_cast<size_t>(instance)];
  }
  inThreads(kRestarts, 16,
            [&](int n) { put(s.env, raw[static_cast<size_t>(n)], "[]", rawLeases[static_cast<size_t>(n)]); });
  const cpuSpent rawCpu(s.env);
  const double rawMs = timeMs([&] { restart(s.env, raw, rawLeases, kInFlight); });
  const cpuSpent::spent rawSpent = rawCpu.since();
  check(s.env.etcd->DeletePrefix(bg(), "/bench/").has_value(), "delete");

  auto read = s.env.etcd->GetPrefix(bg(), kScaleType);
  check(read.has_value(), "range");
  typeHoldings holdings(kScaleShare * kInstancesNow);
  for (const auto& kv : read->Kvs) holdings.put(kv.Key, kv.Value);
  check(holdings.settled(kInstancesNow), "settled before the restarts");

  const passCount joinsBefore = passesOf("join");
  const passCount leavesBefore = passesOf("leave");
  const cpuSpent restartCpu(s.env);
  std::atomic<bool> written{false};
  double writtenMs = 0;
  std::optional<double> heldOnceMs;
  seenWrites writes;  // the scheduler's
  const auto t0 = base::Clock::now();
  std::thread restarts([&] {
    restart(s.env, restarted, restartedLeases, kInFlight);
    writtenMs = ms(base::Clock::now() - t0);
    written = true;
  });
  // Once every write is issued: when the projects are all held once again,
  // and when every instance holds some too.
  auto settledNow = [&] {
    if (!written) return false;
    if (!heldOnceMs && holdings.heldOnce(kInstancesNow)) heldOnceMs = ms(base::Clock::now() - t0);
    return holdings.settled(kInstancesNow);
  };
  const bool settled = watchUntil(
      s.env, kScaleType, read->Header.Revision, kBound,
      [&](const etcd::WatchResponse& resp) {
        for (const auto& ev : resp.Events) {
          if (ev.Type == etcd::EventType::Delete) {
            holdings.erase(ev.Kv.Key);
            continue;
          }
          holdings.put(ev.Kv.Key, ev.Kv.Value);
          if (!ev.IsCreate()) writes[ev.Kv.ModRevision].emplace_back(ev.Kv.Key, ev.Kv.Value);
        }
        return settledNow();
      },
      settledNow);
  const double took = ms(base::Clock::now() - t0);
  const cpuSpent::spent restartSpent = restartCpu.since();
  restarts.join();
  std::this_thread::sleep_for(300ms);  // the last pass counts itself after its write
  const passCount leaves = passesOf("leave");
  const passCount joins = passesOf("join");
  const double passes = leaves.passes - leavesBefore.passes + joins.passes - joinsBefore.passes;
  size_t values = 0, bytes = 0;
  for (const auto& [revision, puts] : writes) {
    values += puts.size();
    for (const auto& [key, value] : puts) bytes += value.size();
  }
  const std::string ran =
      fmt::format("{}; {}; the restarts' writes all landed after {:.0f} ms; the scheduler wrote {} values ({:.2f} "
                  "MB) in {} transactions",
                  passesSince("leave", leavesBefore), passesSince("join", joinsBefore), writtenMs, values,
                  bytes / 1e6, writes.size());
  const std::string held =
      heldOnceMs ? fmt::format("{:.0f} ms (ratio {:.2f})", *heldOnceMs, *heldOnceMs / rawMs) : "not within the bound";
  const std::string intro = fmt::format("rolling restart of {} of {} instances ({} in flight)", kRestarts,
                                        kInstancesNow, kInFlight);
  const std::string rawText = fmt::format("raw {} deletes + {} puts {:.0f} ms", kRestarts, kRestarts, rawMs);
  if (!settled) {
    report("{}: not settled within {} s: {}; {} ({} of {} events' passes run: at that rate settled in about {:.0f} s); "
           "{}; ratio > {:.0f}; every project held once again after {}\n",
           intro, kBound.count(), holdings.describe(), ran, passes, 2 * kRestarts,
           passes > 0 ? took / 1e3 * 2 * kRestarts / passes : 0.0, rawText, took / rawMs, held);
    return;
  }
  // The registry as read now agrees with the copy kept from the watch.
  auto after = s.env.etcd->GetPrefix(bg(), kScaleType);
  check(after.has_value(), "range");
  typeHoldings confirm(kScaleShare * kInstancesNow);
  for (const auto& kv : after->Kvs) confirm.put(kv.Key, kv.Value);
  check(confirm.settled(kInstancesNow), "settled as read afterwards");
  report("{}: settled (every project held once, every instance holding some) {:.0f} ms after the first leave ({}) ÷ "
         "{} = {:.2f}; every project held once again after {}\n",
         intro, took, ran, rawText, took / rawMs, held);
  const cpuSpent floorCpu(s.env);
  const double floorMs = rawRestartFloor(s.env, raw, rawLeases, kInFlight, writes);
  const cpuSpent::spent floorSpent = floorCpu.since();
  report("  the same 2,000 writes, the scheduler's {} values in {} transactions and one watch receiving them, issued "
         "raw: {:.0f} ms (÷ raw {:.2f}); the rolling restart ÷ that {:.2f}\n",
         values, writes.size(), floorMs, floorMs / rawMs, took / floorMs);
  report("  CPU spent: raw, this process {:.0f} ms and etcd {:.0f} ms; the rolling restart, this process (scheduler, "
         "restarts, watcher) {:.0f} ms and etcd {:.0f} ms; the raw writes with the scheduler's, this process {:.0f} "
         "ms and etcd {:.0f} ms; on {} cores\n",
         rawSpent.self, rawSpent.etcd, restartSpent.self, restartSpent.etcd, floorSpent.self, floorSpent.etcd,
         kelvra::bench::coresAllowed());
}

// The scheduler's in-memory copy of a registry of 10,000 instances: the heap it
// holds once read, ÷ the bytes of the values it copies.
void copyMemory() {
  constexpr int kInstancesNow = 10000;
  Env env;
  start(env, kScaleShare * kInstancesNow);
  putScaleInstances(env, kInstancesNow);
  auto all = env.etcd->GetPrefix(bg(), "/task/");
  check(all.has_value(), "range");
  size_t valueBytes = 0, keyBytes = 0;
  int64_t valueBlocks = 0;  // what the allocator gives values of those sizes, each in a block of its own
  for (auto& kv : all->Kvs) {
    valueBytes += kv.Value.size();
    keyBytes += kv.Key.size();
    kv.Value.shrink_to_fit();
    valueBlocks += kelvra::bench::AllocatedBytes(kv.Value.data());
  }
  all->Kvs = {};
  schedule::registryCopy copy(
      [&](const etcd::GetOptions& options) {
        auto [ctx, cancel] = base::WithTimeout(bg(), 30s);
        auto got = env.task->ReadService(ctx, options);
        cancel();
        return got;
      },
      2500);
  copy.watchOpens(0, true);
  kelvra::bench::HeapMark mark;
  check(copy.load().has_value(), "copy read");
  const int64_t withCopy = mark.Live();
  const size_t estimate = copy.bytes();
  copy.drop();
  // The heap the copy let go: what the read left besides it (the connection's
  // buffers) is not counted.
  const int64_t live = withCopy - mark.Live();
  report("registry copy of {} instances ({} projects each): {:.1f} MiB live ÷ {:.1f} MiB of values = {:.2f} "
         "(keys {:.1f} MiB; the copy's own estimate {:.1f} MiB; the values alone, each in its own block, take "
         "{:.1f} MiB of the allocator's = {:.3f} of their bytes)\n",
         kInstancesNow, kScaleShare, live / 1048576.0, valueBytes / 1048576.0, double(live) / double(valueBytes),
         keyBytes / 1048576.0, estimate / 1048576.0, valueBlocks / 1048576.0, double(valueBlocks) / double(valueBytes));
}

// The payload bytes of gRPC messages etcd has sent to its clients and received
// from them, from the metrics page on its client URL (plain HTTP: not counted).
struct etcdBytes {
  double sent = 0;
  double received = 0;
};

etcdBytes etcdBytesNow(Env& env) {
  httplib::Client http("http://" + env.cluster->Endpoint());
  http.set_connection_timeout(5s);
  http.set_read_timeout(5s);
  auto page = http.Get("/metrics");
  check(page && page->status == 200, "etcd's metrics page");
  return {seriesIn(page->body, "etcd_network_client_grpc_sent_bytes_total"),
          seriesIn(page->body, "etcd_network_client_grpc_received_bytes_total")};
}

// What etcd sends for one quiet full pass over 10,000 instances: once a pass has
// found the type quiet, the next ones under the same platform list read the
// keys alone. Taken from etcd's counters across kPasses passes, less what
// etcd sends meanwhile besides them (watch and lease traffic), measured in the
// pauses between the passes; beside one raw keys-only range of the type and one
// with its values.
void quietBytes() {
  constexpr int kInstancesNow = 10000;
  constexpr int kPasses = 10;
  constexpr auto kWait = 3s;  // between two full passes
  // A pause's window: from kSettle after a pass to kSettle + kPause, ended a
  // good while before the next pass asks the platform for its list.
  constexpr auto kSettle = 300ms;
  constexpr auto kPause = 2s;
  ScaleEnv s;
  startScale(s, kInstancesNow, kWait);
  auto nextPass = [&] {
    const double before = metric(kFullPasses);
    const auto began = base::Clock::now();
    while (metric(kFullPasses) == before) {
      check(base::Clock::now() - began < kWait + 60s, "the next full pass within a minute of its time");
      std::this_thread::sleep_for(5ms);
    }
  };
  nextPass();  // the first that reads keys alone: from here on every pass does
  const double writesBefore = metric(kWritesLanded);
  const etcdBytes first = etcdBytesNow(s.env);
  const auto began = base::Clock::now();
  double pauseSent = 0, pauseReceived = 0;
  for (int p = 0; p < kPasses; ++p) {
    const double passes = metric(kFullPasses);
    std::this_thread::sleep_for(kSettle);
    const etcdBytes from = etcdBytesNow(s.env);
    std::this_thread::sleep_for(kPause);
    const etcdBytes to = etcdBytesNow(s.env);
    check(metric(kFullPasses) == passes, "no pass within a pause");
    pauseSent += to.sent - from.sent;
    pauseReceived += to.received - from.received;
    nextPass();
  }
  const etcdBytes last = etcdBytesNow(s.env);
  const double seconds = ms(base::Clock::now() - began) / 1e3;
  check(metric(kWritesLanded) == writesBefore, "the passes write nothing");
  const double pauses = kPasses * std::chrono::duration<double>(kPause).count();
  const double sent = (last.sent - first.sent - pauseSent / pauses * seconds) / kPasses;
  const double received = (last.received - first.received - pauseReceived / pauses * seconds) / kPasses;

  // The raw reads, in the pause after a pass.
  std::this_thread::sleep_for(kSettle);
  auto rawRead = [&](bool keysOnly, size_t& got) {
    const etcdBytes before = etcdBytesNow(s.env);
    auto read = s.env.etcd->GetPrefix(bg(), kScaleType, {.KeysOnly = keysOnly});
    const etcdBytes after = etcdBytesNow(s.env);
    check(read.has_value() && read->Kvs.size() == kInstancesNow, "range of the type");
    got = 0;
    for (const auto& kv : read->Kvs) got += kv.Key.size() + kv.Value.size();
    return after.sent - before.sent;
  };
  size_t keyBytes = 0, recordBytes = 0;
  const double keysRange = rawRead(true, keyBytes);
  const double valuesRange = rawRead(false, recordBytes);
  report("quiet full pass over {} instances (keys read alone): etcd sent {:.0f} bytes per pass and received {:.0f} "
         "(means of {} passes in {:.1f} s, less the background of {:.0f} sent and {:.0f} received per second, "
         "measured over {:.0f} s of pauses between them; with it {:.0f} sent per pass)\n",
         kInstancesNow, sent, received, kPasses, seconds, pauseSent / pauses, pauseReceived / pauses, pauses,
         (last.sent - first.sent) / kPasses);
  report("  ÷ raw keys-only range of the type ({:.0f} bytes sent; keys {} bytes as the client got them) = {:.2f}; "
         "÷ raw range with values ({:.0f} bytes sent; keys + values {} bytes) = {:.4f}\n",
         keysRange, keyBytes, sent / keysRange, valuesRange, recordBytes, sent / valuesRange);
}

// The scale figures; `which` ("join", "burst", "restart", "memory", "quiet") measures one alone.
void scale(std::string_view which) {
  const auto began = base::Clock::now();
  if (which.empty() || which == "memory") copyMemory();
  if (which.empty() || which == "join") {
    const double large = scaleJoin(10000);
    const double small = scaleJoin(100);
    report("  join reaction in 10000 instances ÷ in 100: {:.2f}\n", large / small);
  }
  if (which.empty() || which == "burst") scaleBurst();
  if (which.empty() || which == "restart") rollingRestart();
  if (which.empty() || which == "quiet") quietBytes();
  report("  scale figures measured in {:.0f} s\n", ms(base::Clock::now() - began) / 1e3);
}

}  // namespace

// With no argument every figure but the scale ones is measured; "planning",
// "join", "even" or "failover" measures that alone ("join" after the first
// placing pass); "scale" measures the scale figures, "scale join", "scale
// burst", "scale restart", "scale memory" or "scale quiet" one of them.
int main(int argc, char** argv) {
  kelvra::app::DisableLockOrderTracking();  // as the service runs
  const std::string_view only = argc > 1 ? argv[1] : "";
  // The scale figures run thousands of passes, each logged at information level.
  kelvra::logger::InitLogger({.Level = only == "scale" ? 3u : 4u, .Output = "stderr"});
  if (only == "scale") {
    scale(argc > 2 ? argv[2] : "");
    return 0;
  }
  if (only == "failover") {
    failover();
    return 0;
  }
  if (only == "even") {
    evenShares();
    return 0;
  }
  const bool planningOnly = only == "planning";
  if (only == "join") {
    Env env;
    start(env);
    registerInstances(env);
    schedule::FullPasses passes(env.api, env.task, {30s, 1h, false});
    check(passes.ReadProjects().has_value(), "project list");
    passes.Run();  // places every project, as the first pass of the full run does
    // More rounds than the full run: these medians are what the run is for.
    joinReaction(env, false, 3 * kRounds);
    joinReaction(env, true, 3 * kRounds);
    return 0;
  }
  if (!planningOnly) {
    Env env;
    start(env);
    registerInstances(env);
    {
      schedule::FullPasses passes(env.api, env.task, {30s, 1h, false});
      steadyState(env, passes);
    }
    if (only == "steady") return 0;
    joinReaction(env, false);
    joinReaction(env, true);
    failover();
    evenShares();
  }
  planning();
  return 0;
}
