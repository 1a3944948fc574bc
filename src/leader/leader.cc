#include "leader/leader.h"

#include <charconv>

#include <fmt/format.h>

#include "logger/context_fields.h"
#include "logger/logger.h"
#include "metrics/health.h"
#include "metrics/metrics.h"

namespace korvane::leader {

namespace {

using namespace std::chrono_literals;
using kelvra::base::Context;
using kelvra::base::Fail;
using kelvra::base::Result;
using kelvra::base::Status;

// Bounds the calls made while stepping down and the look-up for the log. Short:
// a process stopping against a frozen etcd gives up resigning and revoking
// within a second, and its lease then lapses by itself.
constexpr kelvra::base::Duration kShortCall = 300ms;
// Between two failed campaigns (etcd unreachable, lease refused).
constexpr kelvra::base::Duration kRetryPause = 1s;

// 1 while this process leads, 0 otherwise.
kelvra::metrics::Gauge& leadingGauge() {
  static kelvra::metrics::Gauge& g =
      kelvra::metrics::Default().NewGauge("korvane_leader", "1 while this process leads its replicas, else 0.");
  return g;
}

kelvra::logger::Logger errorLogger(const kelvra::base::Error& e) {
  return kelvra::logger::WithContext(kelvra::logger::NewErrorContext(Context::Background(), e));
}

// A leader's value: "<revision> <id>"; revision 0 when none was handled yet.
struct LeaderValue {
  int64_t revision = 0;
  std::string_view id;
};

LeaderValue parseValue(std::string_view value) {
  LeaderValue out;
  size_t space = value.find(' ');
  std::string_view number = value.substr(0, space);
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out.revision);
  if (ec != std::errc() || end != number.data() + number.size()) return {0, value};
  out.id = space == std::string_view::npos ? std::string_view() : value.substr(space + 1);
  return out;
}

// A lease of the campaign's own, renewed until it is lost or let go: its
// context ends then. Letting it go revokes it, which deletes the leader key.
class HeldLease {
 public:
  static Result<std::unique_ptr<HeldLease>> Grant(const std::shared_ptr<kelvra::etcd::Client>& client,
                                                  const Context& life, kelvra::base::Duration ttl) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
    auto lease = client->Grant(life, std::max<int64_t>(seconds, 1));
    if (!lease) return lease.error();
    std::unique_ptr<HeldLease> held(new HeldLease(client, lease->ID, kelvra::base::WithCancel(life)));
    auto keepAlive = client->KeepAlive(held->ctx_, lease->ID);
    if (!keepAlive) return keepAlive.error();
    held->keepAlive_ = std::move(*keepAlive);
    held->renewals_ = std::thread([h = held.get()] { h->renew(); });
    return held;
  }
  ~HeldLease() {
    end_();
    if (renewals_.joinable()) renewals_.join();
    keepAlive_.reset();
    auto [ctx, cancel] = kelvra::base::WithTimeout(Context::Background(), kShortCall);
    (void)client_->Revoke(ctx, id_);
    cancel();
  }
  HeldLease(const HeldLease&) = delete;
  HeldLease& operator=(const HeldLease&) = delete;

  const Context& ctx() const { return ctx_; }
  int64_t id() const { return id_; }

 private:
  HeldLease(std::shared_ptr<kelvra::etcd::Client> client, int64_t id, std::pair<Context, kelvra::base::CancelFunc> ctx)
      : client_(std::move(client)), id_(id), ctx_(std::move(ctx.first)), end_(std::move(ctx.second)) {}
  void renew() {
    while (keepAlive_->Next(ctx_)) {
    }
    end_();  // the keep-alive ended: the lease is lost, and any campaign or term on it
  }

  const std::shared_ptr<kelvra::etcd::Client> client_;
  const int64_t id_;
  const Context ctx_;
  const kelvra::base::CancelFunc end_;
  std::unique_ptr<kelvra::etcd::KeepAliveStream> keepAlive_;  // set before the thread starts
  std::thread renewals_;
};

}  // namespace

std::string ElectionName(std::string_view serverName) { return fmt::format("/korvane/leader/{}", serverName); }

kelvra::base::Built<std::shared_ptr<Leadership>> Leadership::Start(std::shared_ptr<kelvra::etcd::Client> client,
                                                                   Options options) {
  leadingGauge().Set(0);  // listed on the metrics page from the start
  std::shared_ptr<Leadership> l(
      new Leadership(std::move(client), std::move(options), kelvra::base::WithCancel(Context::Background())));
  l->observe_ = std::thread([p = l.get()] { p->observeLoop(); });
  l->campaign_ = std::thread([p = l.get()] { p->campaignLoop(); });
  return {l, [l] { l->Stop(); }};
}

Leadership::Leadership(std::shared_ptr<kelvra::etcd::Client> client, Options options,
                       std::pair<Context, kelvra::base::CancelFunc> life)
    : client_(std::move(client)),
      election_(client_),
      options_(std::move(options)),
      name_(ElectionName(options_.ServerName)),
      life_(std::move(life.first)),
      stop_(std::move(life.second)) {}

Leadership::~Leadership() { Stop(); }

void Leadership::Stop() {
  stop_();
  {
    kelvra::base::MutexLock l(mu_);
    cv_.notify_all();
  }
  if (campaign_.joinable()) campaign_.join();
  if (observe_.joinable()) observe_.join();
}

Result<Term> Leadership::Await(const Context& ctx) {
  auto wake = ctx.OnCancel([this] {
    kelvra::base::MutexLock l(mu_);
    cv_.notify_all();
  });
  kelvra::base::MutexLock l(mu_);
  // A term already lost is not handed out: its thread is about to clear it.
  auto leading = [&]() REQUIRES(mu_) { return current_ && !current_->term.Ctx.Done(); };
  while (!leading() && !ctx.Done() && !life_.Done()) cv_.wait(mu_);
  if (auto e = ctx.Err()) return Fail(*e);
  if (!leading()) return Fail("leadership stopped");
  return current_->term;
}

Status Leadership::Proclaim(const Context& ctx, int64_t fence, int64_t revision) {
  kelvra::etcd::LeaderKey key;
  {
    kelvra::base::MutexLock l(mu_);
    if (!current_ || current_->term.Fence != fence) return Fail("election: not leader");
    key = current_->key;
  }
  auto st = election_.Proclaim(ctx, key, value(revision));
  if (!st && st.error().text() == "election: not leader") FenceFailed(fence);
  return st;
}

std::optional<int64_t> Leadership::LastProclaimed() {
  kelvra::base::MutexLock l(mu_);
  return proclaimed_;
}

void Leadership::FenceFailed(int64_t fence) {
  kelvra::base::CancelFunc end;
  {
    kelvra::base::MutexLock l(mu_);
    if (current_ && current_->term.Fence == fence) end = current_->end;
  }
  // Outside the lock: ending the term runs whatever waits on its context.
  if (end) end();
}

std::string Leadership::value(std::optional<int64_t> revision) const {
  return fmt::format("{} {}", revision.value_or(0), options_.Id);
}

void Leadership::campaignLoop() {
  while (!life_.Done()) {
    auto st = serveTerm();
    if (life_.Done()) return;
    if (!st) {
      errorLogger(st.error()).Errorf("选举主节点失败: 选举={}", name_);
      life_.WaitFor(kRetryPause);
    }
  }
}

// One lease: campaigns on it, leads while the term holds, then lets it go.
Status Leadership::serveTerm() {
  auto lease = HeldLease::Grant(client_, life_, options_.TTL);
  if (!lease) return lease.error();
  const Context& leaseCtx = (*lease)->ctx();
  logWaiting(leaseCtx, (*lease)->id());
  std::optional<int64_t> carried;
  {
    kelvra::base::MutexLock l(mu_);
    carried = proclaimed_;
  }
  auto key = election_.Campaign(leaseCtx, name_, (*lease)->id(), value(carried));
  if (!key) return leaseCtx.Done() ? Status() : Fail(key.error());
  return lead(leaseCtx, *key, carried);
}

void Leadership::logWaiting(const Context& ctx, int64_t lease) {
  auto [c, cancel] = kelvra::base::WithTimeout(ctx, kShortCall);
  auto leader = election_.Leader(c, name_);
  cancel();
  if (!leader || leader->Kv.Lease == lease) return;
  auto v = parseValue(leader->Kv.Value);
  kelvra::logger::Default().Infof("等待成为主节点: 选举={}, 当前主节点={}", name_,
                                  v.id.empty() ? leader->Kv.Key : std::string(v.id));
}

Status Leadership::lead(const Context& leaseCtx, const kelvra::etcd::LeaderKey& key,
                        std::optional<int64_t> campaigned) {
  // A campaign whose lease ended while it waited is reported won: only a key
  // that still exists as created leads.
  auto held = client_->Get(leaseCtx, key.Key);
  if (!held) return leaseCtx.Done() ? Status() : Fail(held.error());
  if (held->Kvs.empty() || held->Kvs[0].CreateRevision != key.Rev) return {};

  auto [termCtx, endTerm] = kelvra::base::WithCancel(leaseCtx);
  kelvra::etcd::WatchOptions from{.StartRevision = held->Header.Revision + 1};
  auto watcher = client_->Watch(termCtx, key.Key, from);
  if (!watcher) return watcher.error();
  auto proclaimed = awaitObserved(termCtx, key.Key);
  // Carry on what the predecessor proclaimed after this campaign began, so the
  // next leader knows it even if this one dies before proclaiming its own.
  if (proclaimed != campaigned) {
    if (auto st = election_.Proclaim(termCtx, key, value(proclaimed)); !st) {
      errorLogger(st.error()).Errorf("主节点: 选举={}. 转告前任主节点的进度失败", name_);
    }
  }
  {
    kelvra::base::MutexLock l(mu_);
    current_ = Current{Term{termCtx, key.Rev, key.Key, proclaimed}, key, endTerm};
    leadingGauge().Set(1);  // before any caller of Await sees the term
    cv_.notify_all();
  }
  kelvra::logger::Default().Infof("成为主节点: 选举={}, key={}", name_, key.Key);

  bool deleted = false;
  while (!deleted) {
    auto r = (*watcher)->Next(termCtx);
    if (!r) break;  // the term ended, or the watch did: either way stop leading
    for (const auto& ev : r->Events) deleted = deleted || ev.Type == kelvra::etcd::EventType::Delete;
  }
  {
    kelvra::base::MutexLock l(mu_);
    current_.reset();
    leadingGauge().Set(0);
  }
  endTerm();
  if (!life_.Done()) {
    kelvra::logger::Default().Warnf("失去主节点身份: 选举={}, key={}", name_, key.Key);
    return {};
  }
  auto [ctx, cancel] = kelvra::base::WithTimeout(Context::Background(), kShortCall);
  auto resigned = election_.Resign(ctx, key);
  cancel();
  if (!resigned) errorLogger(resigned.error()).Errorf("放弃主节点失败: 选举={}", name_);
  return {};
}

std::optional<int64_t> Leadership::awaitObserved(const Context& ctx, const std::string& key) {
  // Observation is ordered: once this key shows as leader, every value the
  // previous leaders proclaimed before it has been seen.
  auto wake = ctx.OnCancel([this] {
    kelvra::base::MutexLock l(mu_);
    cv_.notify_all();
  });
  auto until = kelvra::base::Clock::now() + options_.TTL;
  bool seen = false;
  std::optional<int64_t> proclaimed;
  {
    kelvra::base::MutexLock l(mu_);
    while (observedKey_ != key && !ctx.Done() && kelvra::base::Clock::now() < until) cv_.wait_until(mu_, until);
    seen = observedKey_ == key;
    proclaimed = proclaimed_;
  }
  if (!seen && !ctx.Done()) {
    kelvra::logger::Default().Warnf("主节点: 选举={}. 未观察到前任主节点的进度", name_);
  }
  return proclaimed;
}

void Leadership::observeLoop() {
  while (!life_.Done()) {
    auto observer = election_.Observe(life_, name_);
    if (observer) {
      for (auto r = (*observer)->Next(life_); r; r = (*observer)->Next(life_)) observed(r->Kv);
    }
    kelvra::health::LeaderObserved("");
    life_.WaitFor(kRetryPause);
  }
}

void Leadership::observed(const kelvra::etcd::KeyValue& kv) {
  auto v = parseValue(kv.Value);
  kelvra::health::LeaderObserved(kv.Key);
  kelvra::base::MutexLock l(mu_);
  observedKey_ = kv.Key;
  if (v.revision > 0) proclaimed_ = v.revision;
  cv_.notify_all();
}

}  // namespace korvane::leader
