#include "leader/leader.h"

#include <charconv>

#include <fmt/chrono.h>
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
// etcd's refusal of the user's rights on a key: no retry mends it.
constexpr std::string_view kPermissionDenied = "etcdserver: permission denied";

// 1 while this process leads, 0 otherwise.
kelvra::metrics::Gauge& leadingGauge() {
  static kelvra::metrics::Gauge& g =
      kelvra::metrics::Default().NewGauge("korvane_leader", "1 while this process leads its replicas, else 0.");
  return g;
}

bool isPermanent(const kelvra::base::Error& e) { return e.text() == kPermissionDenied; }

// A campaign's value: "<revision> <id>", and "<revision> <id> <since>" once
// its term began; revision 0 when none was handled yet. Replicas before the
// time was added read everything after the revision as the id.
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
  if (space == std::string_view::npos) return out;
  std::string_view rest = value.substr(space + 1);
  out.id = rest.substr(0, rest.find(' '));
  return out;
}

// The time a term began, as its value carries it: UTC, to the second.
std::string termStart() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(
                                                  std::chrono::system_clock::now())));
}

// A call's context: `parent`'s, ending at the latest after `timeout`.
template <typename F>
auto withDeadline(const Context& parent, kelvra::base::Duration timeout, F&& call) {
  auto [ctx, cancel] = kelvra::base::WithTimeout(parent, timeout);
  auto result = call(ctx);
  cancel();
  return result;
}

}  // namespace

// A lease of the campaign's own, renewed until it is lost or let go: its
// context ends then. Leadership::release revokes it, which deletes the leader key.
class Leadership::heldLease {
 public:
  static Result<std::unique_ptr<heldLease>> Grant(const std::shared_ptr<kelvra::etcd::Client>& client,
                                                  const Context& life, const Options& options) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.TTL).count();
    auto lease = withDeadline(life, options.CallTimeout,
                              [&](const Context& c) { return client->Grant(c, std::max<int64_t>(seconds, 1)); });
    if (!lease) return lease.error();
    std::unique_ptr<heldLease> held(new heldLease(lease->ID, kelvra::base::WithCancel(life)));
    auto keepAlive = client->KeepAlive(held->ctx_, lease->ID);
    if (!keepAlive) return keepAlive.error();
    held->keepAlive_ = std::move(*keepAlive);
    held->renewals_ = std::thread([h = held.get()] { h->renew(); });
    return held;
  }
  // Stops renewing; the lease itself is left to its owner.
  ~heldLease() {
    end_();
    if (renewals_.joinable()) renewals_.join();
  }
  heldLease(const heldLease&) = delete;
  heldLease& operator=(const heldLease&) = delete;

  const Context& ctx() const { return ctx_; }
  int64_t id() const { return id_; }

 private:
  heldLease(int64_t id, std::pair<Context, kelvra::base::CancelFunc> ctx)
      : id_(id), ctx_(std::move(ctx.first)), end_(std::move(ctx.second)) {}
  void renew() {
    while (keepAlive_->Next(ctx_)) {
    }
    end_();  // the keep-alive ended: the lease is lost, and any campaign or term on it
  }

  const int64_t id_;
  const Context ctx_;
  const kelvra::base::CancelFunc end_;
  std::unique_ptr<kelvra::etcd::KeepAliveStream> keepAlive_;  // set before the thread starts
  std::thread renewals_;
};

std::string ElectionName(std::string_view serverName) { return fmt::format("/korvane/leader/{}", serverName); }

Result<kelvra::base::Built<std::shared_ptr<Leadership>>> Leadership::Start(
    std::shared_ptr<kelvra::etcd::Client> client, Options options) {
  leadingGauge().Set(0);  // listed on the metrics page from the start
  const auto waitEntry = options.CallTimeout * 2;
  std::shared_ptr<Leadership> l(
      new Leadership(std::move(client), std::move(options), kelvra::base::WithCancel(Context::Background())));
  l->observe_ = std::thread([p = l.get()] { p->observeLoop(); });
  l->campaign_ = std::thread([p = l.get()] { p->campaignLoop(); });
  std::optional<Status> entry;
  {
    kelvra::base::MutexLock lock(l->mu_);
    auto until = kelvra::base::Clock::now() + waitEntry;
    while (!l->firstEntry_ && kelvra::base::Clock::now() < until) l->cv_.wait_until(l->mu_, until);
    entry = l->firstEntry_;
    // Later outcomes are the campaign thread's to log.
    if (!l->firstEntry_) l->firstEntry_ = Status();
  }
  if (entry && !*entry && isPermanent(entry->error())) {
    l->Stop();
    return Fail(kelvra::base::Error::Wrap(fmt::format("选举主节点被拒绝: 选举={}:", l->name_), entry->error()));
  }
  return kelvra::base::Built<std::shared_ptr<Leadership>>{l, [l] { l->Stop(); }};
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

kelvra::base::CancelRegistration Leadership::wakeWhenDone(const Context& ctx) {
  return ctx.OnCancel([this] {
    kelvra::base::MutexLock l(mu_);
    cv_.notify_all();
  });
}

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
  auto wake = wakeWhenDone(ctx);
  kelvra::base::MutexLock l(mu_);
  // A term already lost is not handed out: its thread is about to clear it.
  auto leading = [&]() REQUIRES(mu_) { return current_ && !current_->term.Ctx.Done(); };
  while (!leading() && !ctx.Done() && !life_.Done()) cv_.wait(mu_);
  if (auto e = ctx.Err()) return Fail(*e);
  if (!leading()) return Fail("leadership stopped");
  return current_->term;
}

Status Leadership::Proclaim(int64_t fence, int64_t revision) {
  kelvra::base::MutexLock l(mu_);
  if (!current_ || current_->term.Fence != fence) return Fail("election: not leader");
  if (revision > current_->wanted) {
    current_->wanted = revision;
    cv_.notify_all();
  }
  return {};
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

std::string Leadership::value(std::optional<int64_t> revision, const std::string& since) const {
  if (since.empty()) return fmt::format("{} {}", revision.value_or(0), options_.Id);
  return fmt::format("{} {} {}", revision.value_or(0), options_.Id, since);
}

void Leadership::campaignLoop() {
  while (!life_.Done()) {
    auto st = serveTerm();
    if (life_.Done()) return;
    if (!st) {
      // Start reports a refusal of the first attempt itself.
      if (reportEntry(st) && isPermanent(st.error())) return;
      kelvra::logger::WithError(st.error()).Errorf("选举主节点失败: 选举={}", name_);
      life_.WaitFor(isPermanent(st.error()) ? kRetryPause * 10 : kRetryPause);
    }
  }
}

bool Leadership::reportEntry(const Status& st) {
  kelvra::base::MutexLock l(mu_);
  if (firstEntry_) return false;
  firstEntry_ = st;
  cv_.notify_all();
  return true;
}

void Leadership::release(std::unique_ptr<heldLease> lease) {
  const int64_t id = lease->id();
  lease.reset();  // renewals stop first: a renewal must not race the revocation
  auto revoked = withDeadline(Context::Background(), kShortCall, [&](const Context& c) { return client_->Revoke(c, id); });
  if (!revoked && revoked.error().text() != "etcdserver: requested lease not found") staleLeases_.push_back(id);
}

void Leadership::revokeStale() {
  std::erase_if(staleLeases_, [this](int64_t id) {
    auto revoked = withDeadline(life_, options_.CallTimeout, [&](const Context& c) { return client_->Revoke(c, id); });
    return revoked || revoked.error().text() == "etcdserver: requested lease not found";
  });
}

// One lease: campaigns on it, leads while the term holds, then lets it go.
Status Leadership::serveTerm() {
  // A key of this replica's last lease may still be in line (etcd was away when
  // the term ended): the new campaign would wait behind it for a whole TTL.
  revokeStale();
  auto granted = heldLease::Grant(client_, life_, options_);
  if (!granted) return granted.error();
  std::unique_ptr<heldLease> lease = std::move(*granted);
  const Context leaseCtx = lease->ctx();
  const int64_t id = lease->id();
  std::optional<int64_t> carried;
  {
    kelvra::base::MutexLock l(mu_);
    carried = proclaimed_;
    campaignLease_ = id;
  }
  const std::string campaignValue = value(carried);
  Status st = enterLine(id, campaignValue);
  if (st) {
    reportEntry(st);
    logWaiting(leaseCtx, id);
    auto key = campaign(leaseCtx, id, campaignValue);
    st = key ? lead(leaseCtx, *key, carried) : Status(Fail(key.error()));
  }
  release(std::move(lease));
  // A lease that ended (lost, or Stop) is no failure: the next one campaigns.
  if (!st && leaseCtx.Done() && !isPermanent(st.error())) return {};
  return st;
}

Status Leadership::enterLine(int64_t lease, const std::string& campaignValue) {
  using kelvra::etcd::Compare;
  using kelvra::etcd::TxnOp;
  const std::string key = fmt::format("{}/{:x}", name_, lease);
  kelvra::etcd::TxnRequest txn{{Compare::CreateRevision(key, Compare::Op::Equal, 0)},
                               {TxnOp::Put(key, campaignValue, lease)},
                               {TxnOp::Get(key)}};
  auto put = withDeadline(life_, options_.CallTimeout, [&](const Context& c) { return client_->Txn(c, txn); });
  if (!put) return put.error();
  return {};
}

Result<kelvra::etcd::LeaderKey> Leadership::campaign(const Context& leaseCtx, int64_t lease,
                                                     const std::string& campaignValue) {
  for (;;) {
    // etcd removes the key of a campaign whose call ends unanswered: the next
    // round puts it back (at the end of the line) or takes it up again.
    auto key = withDeadline(leaseCtx, kCampaignRound, [&](const Context& c) {
      return election_.Campaign(c, name_, lease, campaignValue);
    });
    if (key || leaseCtx.Done() || !kelvra::base::IsDeadlineExceeded(key.error())) return key;
  }
}

void Leadership::logWaiting(const Context& ctx, int64_t lease) {
  auto leader = withDeadline(ctx, kShortCall, [&](const Context& c) { return election_.Leader(c, name_); });
  if (!leader || leader->Kv.Lease == lease) return;
  auto v = parseValue(leader->Kv.Value);
  kelvra::logger::Default().Infof("等待成为主节点: 选举={}, 当前主节点={}", name_,
                                  v.id.empty() ? leader->Kv.Key : std::string(v.id));
}

Status Leadership::lead(const Context& leaseCtx, const kelvra::etcd::LeaderKey& key,
                        std::optional<int64_t> campaigned) {
  // A campaign whose lease ended while it waited is reported won: only a key
  // that still exists as created leads.
  auto held = withDeadline(leaseCtx, options_.CallTimeout, [&](const Context& c) { return client_->Get(c, key.Key); });
  if (!held) return leaseCtx.Done() ? Status() : Fail(held.error());
  if (held->Kvs.empty() || held->Kvs[0].CreateRevision != key.Rev) return {};

  auto [termCtx, endTerm] = kelvra::base::WithCancel(leaseCtx);
  kelvra::etcd::WatchOptions from{.StartRevision = held->Header.Revision + 1};
  auto watcher = client_->Watch(termCtx, key.Key, from);
  if (!watcher) return watcher.error();
  auto proclaimed = awaitObserved(termCtx, key.Key);
  // Carry on what the predecessor proclaimed after this campaign began, so the
  // next leader knows it even if this one dies before proclaiming its own, and
  // say since when this replica leads (etcd keeps no time). Written before the
  // term is handed out: the term's proclaimer only ever writes higher
  // revisions after it.
  const std::string since = termStart();
  auto st = withDeadline(termCtx, options_.CallTimeout,
                         [&](const Context& c) { return election_.Proclaim(c, key, value(proclaimed, since)); });
  // A time that did not land only leaves `korvane status` showing the revision.
  if (!st && proclaimed != campaigned) kelvra::logger::WithError(st.error()).Errorf("主节点: 选举={}. 转告前任主节点的进度失败", name_);
  {
    kelvra::base::MutexLock l(mu_);
    current_ = Current{Term{termCtx, key.Rev, key.Key, proclaimed}, key, endTerm, proclaimed.value_or(0)};
    leadingGauge().Set(1);  // before any caller of Await sees the term
    cv_.notify_all();
  }
  std::thread proclaimer([this, ctx = Context(termCtx), key, written = proclaimed.value_or(0), since] {
    proclaimLoop(ctx, key, written, since);
  });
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
  proclaimer.join();
  if (!life_.Done()) {
    kelvra::logger::Default().Warnf("失去主节点身份: 选举={}, key={}", name_, key.Key);
    return {};
  }
  auto resigned = withDeadline(Context::Background(), kShortCall, [&](const Context& c) { return election_.Resign(c, key); });
  if (!resigned) kelvra::logger::WithError(resigned.error()).Errorf("放弃主节点失败: 选举={}", name_);
  return {};
}

void Leadership::proclaimLoop(const Context& termCtx, const kelvra::etcd::LeaderKey& key, int64_t written,
                              const std::string& since) {
  auto wake = wakeWhenDone(termCtx);
  for (;;) {
    int64_t wanted = 0;
    {
      kelvra::base::MutexLock l(mu_);
      auto pending = [&]() REQUIRES(mu_) { return current_ && current_->term.Fence == key.Rev && current_->wanted > written; };
      while (!termCtx.Done() && !pending()) cv_.wait(mu_);
      if (termCtx.Done()) return;
      wanted = current_->wanted;
    }
    auto st = withDeadline(termCtx, options_.CallTimeout,
                           [&](const Context& c) { return election_.Proclaim(c, key, value(wanted, since)); });
    if (st) {
      written = wanted;
    } else if (st.error().text() == "election: not leader") {
      FenceFailed(key.Rev);
      return;
    } else if (!termCtx.Done()) {
      kelvra::logger::WithError(st.error()).Warnf("主节点公布已处理版本={}失败", wanted);
    }
    // Coalesces a burst: whatever is asked meanwhile goes in the next write.
    if (termCtx.WaitFor(kProclaimSpacing)) return;
  }
}

std::optional<int64_t> Leadership::awaitObserved(const Context& ctx, const std::string& key) {
  // Observation is ordered: once this key shows as leader, every value the
  // previous leaders proclaimed before it has been seen.
  auto wake = wakeWhenDone(ctx);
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
  // This replica's own key first shows the value it campaigned with, which may
  // lie below what its predecessor proclaimed since: only a higher one counts.
  const bool own = kv.Lease == campaignLease_;
  if (v.revision > 0 && (!own || v.revision > proclaimed_.value_or(0))) proclaimed_ = v.revision;
  cv_.notify_all();
}

}  // namespace korvane::leader
