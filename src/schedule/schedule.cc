#include "schedule/schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "api/projects.h"
#include "entity/codec.h"
#include "entity/mask.h"
#include "logger/logger.h"
#include "metrics/health.h"
#include "schedule/pass_metrics.h"
#include "schedule/registry_pages.h"
#include "schedule/state.h"

namespace korvane::schedule {

namespace base = kelvra::base;
namespace etcd = kelvra::etcd;
namespace logger = kelvra::logger;

namespace {

// A registry record for the log: the value is shown with its secrets masked,
// since it may hold user records.
std::string describe(const etcd::KeyValue& kv) {
  return fmt::format("{{Key:{} CreateRevision:{} ModRevision:{} Version:{} Value:{} Lease:{}}}", kv.Key,
                     kv.CreateRevision, kv.ModRevision, kv.Version, kelvra::entity::MaskSecrets(kv.Value),
                     kv.Lease);
}

std::string describe(const std::vector<etcd::KeyValue>& kvs) {
  std::string out = "[";
  for (const auto& kv : kvs) {
    if (out.size() > 1) out += " ";
    out += describe(kv);
  }
  return out + "]";
}

const char* typeName(etcd::EventType t) { return t == etcd::EventType::Put ? "PUT" : "DELETE"; }

std::string describe(const etcd::Event& ev) {
  return fmt::format("{{Type:{} Kv:{}}}", typeName(ev.Type), describe(ev.Kv));
}

// A key as a bracketed list of decimal byte values, the way raw key bytes print.
std::string bytesList(std::string_view key) {
  std::string out = "[";
  for (unsigned char c : key) {
    if (out.size() > 1) out += " ";
    out += std::to_string(c);
  }
  return out + "]";
}

// A joiner that already holds projects has had its join served (by the leader
// before, whose proclaimed revision lagged behind its writes): serving it again
// would replace what it holds by only what the others give it.
bool holdsProjects(const std::string& value) {
  auto ids = kelvra::entity::DecodeProjectIds(value);
  return ids && std::any_of(ids->begin(), ids->end(), [](const std::string& id) { return !id.empty(); });
}

// Between two tries of a term's first catch-up.
constexpr base::Duration kCatchUpRetryPause = std::chrono::seconds(1);

}  // namespace

std::optional<InstanceKey> splitKey(std::string_view key) {
  std::string_view parts[4];
  size_t n = 0;
  while (n < 3) {
    size_t slash = key.find('/');
    if (slash == std::string_view::npos) break;
    parts[n++] = key.substr(0, slash);
    key.remove_prefix(slash + 1);
  }
  parts[n++] = key;
  if (n != 4) return std::nullopt;
  return InstanceKey{parts[2], parts[3]};
}

void Schedule::State::refreshLoop() {
  if (!leadership) {
    refreshPasses(ctx);
  } else {
    while (!ctx.Done()) {
      auto term = leadership->Await(ctx);
      if (!term) break;
      leadTerm(*term);
    }
  }
  logger::WithContext(ctx).Infof("服务停止");
}

void Schedule::State::refreshPasses(const base::Context& until) {
  while (!until.Done()) {
    auto busy = std::make_optional<kelvra::health::Step>("refresh");
    if (auto leading = currentTerm()) retryPendingJoins(*leading);
    if (auto st = updateProject(); !st) {
      logger::WithError(st.error(), ctx).Errorf("定时检查更新服务项目发生错误");
    } else {
      sync();
    }
    resyncWhenDue();
    readCopyWhenLeading();
    busy.reset();
    until.WaitFor(settings.WaitTime);
  }
}

void Schedule::State::leadTerm(const leader::Term& leading) {
  // The term's passes end with the term or with the scheduler, whichever ends first.
  auto [termCtx, endTerm] = base::WithCancel(leading.Ctx);
  termGauges gauges;
  auto stopWithScheduler = ctx.OnCancel(endTerm);
  std::optional<int64_t> left;
  const passTerm inTerm{termCtx,
                        Fence{leading.Key, leading.Fence, [lead = leadership, f = leading.Fence] { lead->FenceFailed(f); }}};
  {
    base::MutexLock l(termMu);
    term = inTerm;
    handledRevision = 0;
    caughtUp = false;
    pendingJoins.clear();
    left = std::exchange(firstLeft, std::nullopt);
  }
  logger::WithContext(ctx).Infof("主节点开始调度: 选举键={}, 前任主节点处理到版本={}", leading.Key,
                                 leading.Proclaimed ? std::to_string(*leading.Proclaimed) : "无");
  // Events from here on are handled by the watch; the catch-up says where
  // this term starts.
  if (auto from = startTerm(leading, left, inTerm)) {
    {
      base::MutexLock l(termMu);
      caughtUp = true;
      handledRevision = std::max(handledRevision, *from);
    }
    proclaimProgress();
  }
  refreshPasses(termCtx);
  endTerm();
  base::MutexLock l(termMu);
  term.reset();
}

std::optional<int64_t> Schedule::State::startTerm(const leader::Term& leading, std::optional<int64_t> left,
                                                  const passTerm& inTerm) {
  const base::Context& termCtx = inTerm.ctx;
  while (!termCtx.Done()) {
    // After the last leader's progress; with none, after the first event this
    // replica's watch left to a leader; with neither, from now.
    base::Result<int64_t> from = leading.Proclaimed ? catchUp(*leading.Proclaimed, inTerm)
                                 : left           ? catchUp(*left - 1, inTerm)
                                                  : currentRevision(termCtx);
    if (from) return *from;
    termCtx.WaitFor(kCatchUpRetryPause);
  }
  return std::nullopt;
}

std::optional<Schedule::State::passTerm> Schedule::State::currentTerm() {
  if (!leadership) return passTerm{ctx, std::nullopt};
  base::MutexLock l(termMu);
  return term;
}

std::optional<Schedule::State::passTerm> Schedule::State::termFor(const etcd::Event& ev) {
  if (!leadership) return passTerm{ctx, std::nullopt};
  base::MutexLock l(termMu);
  if (!term && ev.IsCreate() && !firstLeft) firstLeft = ev.Kv.ModRevision;
  return term;
}

void Schedule::State::handled(const etcd::Event& ev, bool served) {
  {
    base::MutexLock l(termMu);
    if (leadership && !term) return;
    if (!served) {
      pendingJoins[ev.Kv.Key] = pendingJoin{ev.Kv.ModRevision, ev.Kv.Lease};
    } else if (ev.IsCreate() || ev.Type == etcd::EventType::Delete) {
      pendingJoins.erase(ev.Kv.Key);  // served anew, or gone
    }
    handledRevision = std::max(handledRevision, ev.Kv.ModRevision);
  }
  proclaimProgress();
}

void Schedule::State::proclaimProgress() {
  int64_t fence = 0;
  int64_t revision = 0;
  {
    base::MutexLock l(termMu);
    if (!leadership || !term || !term->fence || !caughtUp) return;
    revision = handledRevision;
    for (const auto& [key, join] : pendingJoins) revision = std::min(revision, join.revision - 1);
    fence = term->fence->revision;
  }
  // Asynchronous, and never below what the term wrote: the order of two
  // threads' calls does not matter.
  (void)leadership->Proclaim(fence, revision);
}

void Schedule::State::retryPendingJoins(const passTerm& leading) {
  std::vector<std::pair<std::string, pendingJoin>> joins;
  {
    base::MutexLock l(termMu);
    joins.assign(pendingJoins.begin(), pendingJoins.end());
  }
  if (joins.empty()) return;
  for (const auto& [key, join] : joins) {
    if (leading.ctx.Done()) return;
    etcd::Event ev{etcd::EventType::Put, etcd::KeyValue{key, "", join.revision, join.revision, 1, join.lease}};
    if (!syncService(ev, direction::join, leading)) continue;
    base::MutexLock l(termMu);
    auto it = pendingJoins.find(key);
    if (it != pendingJoins.end() && it->second.revision == join.revision) pendingJoins.erase(it);
  }
  proclaimProgress();
}


Schedule::State::State(std::shared_ptr<kelvra::api::Client> apiClient, std::shared_ptr<kelvra::task::Task> task,
                       Settings settings, std::shared_ptr<leader::Leadership> leadership)
    : State(std::move(apiClient), std::move(task), settings, std::move(leadership),
            base::WithCancel(base::Context::Background())) {}

Schedule::State::State(std::shared_ptr<kelvra::api::Client> apiClient, std::shared_ptr<kelvra::task::Task> task,
                       Settings settings, std::shared_ptr<leader::Leadership> leadership,
                       std::pair<base::Context, base::CancelFunc> lifetime)
    : apiClient(std::move(apiClient)),
      task(std::move(task)),
      settings(settings),
      ctx(std::move(lifetime.first)),
      cancel(std::move(lifetime.second)),
      leadership(std::move(leadership)),
      guard(settings.MaxProjectDrop, settings.Confirmations),
      copy([this](const etcd::GetOptions& options) { return readRegistryPart(options); },
           settings.RegistryPageRecords),
      nextResync(passClock::now() + settings.ResyncInterval) {}

base::Status Schedule::State::updateProject() {
  auto [qctx, qcancel] = base::WithTimeout(ctx, settings.Timeout);
  auto list = kelvra::api::GetProjects(qctx, *apiClient, settings.SingleProject);
  qcancel();
  recordProjectQuery(list.has_value(), list ? list->size() : 0);
  if (!list) return list.error();

  std::erase_if(*list, [](const auto& p) { return p.ID.empty(); });
  if (!passGuard(*list)) return {};
  cache.set(std::move(*list));
  if (logger::IsLevelEnabled(5)) {
    logger::WithContext(ctx).Debugf("定时检查更新服务项目: 查询项目={}", cache.get()->ids);
  }
  return {};
}

bool Schedule::State::passGuard(const Projects& fresh) {
  if (!guard.on()) return true;  // no copy of the cached list on every refresh
  const auto last = cache.get();
  const listGuard::verdict v = guard.judge(last ? std::make_optional(last->ids) : std::nullopt, fresh);
  recordGuardHeld(!v.apply);
  if (!v.apply) {
    logger::WithContext(ctx).Errorf(
        "定时检查更新服务项目: 平台项目骤减,暂用上次的项目列表: 上次={}个, 本次={}个, 减少={}个, 已连续={}次, 需连续={}次",
        v.applied, v.fresh, v.lost, v.seen, guard.confirmations());
  } else if (v.released) {
    logger::WithContext(ctx).Infof("定时检查更新服务项目: 平台连续{}次返回相同的项目列表,应用: 上次={}个, 本次={}个",
                                   v.seen, v.applied, v.fresh);
  }
  return v.apply;
}

std::optional<serviceLease> Schedule::State::buildServiceLease(const etcd::KeyValue& kv) {
  auto list = kelvra::entity::DecodeProjects(kv.Value);
  if (!list) {
    // The raw text may hold user records that failed to decode: mask their secrets.
    logger::WithError(list.error(), ctx)
        .Errorf("定时检查更新服务项目: key={},value={}. 服务的值解析失败", kv.Key,
                kelvra::entity::MaskSecrets(kv.Value));
    return std::nullopt;
  }
  return serviceLease(kv.Key, kv.Lease, kv.ModRevision, std::move(*list));
}

namespace {

// A full pass reads the registry a couple of pages ahead of the types it balances.
constexpr size_t kRegistryPagesAhead = 2;

// Every record of `pages`.
base::Result<std::vector<etcd::KeyValue>> readRegistry(registryPages& pages) {
  std::vector<etcd::KeyValue> all;
  for (;;) {
    auto page = pages.next();
    if (!page) return page.error();
    all.insert(all.end(), std::make_move_iterator(page->Kvs.begin()), std::make_move_iterator(page->Kvs.end()));
    if (!page->More) return all;
  }
}

// The IDs each instance holds (an empty ID is no project), read without
// building the records: none when a value does not read.
std::optional<std::vector<std::vector<std::string>>> heldIds(const std::vector<etcd::KeyValue>& instances) {
  std::vector<std::vector<std::string>> held;
  held.reserve(instances.size());
  for (const auto& kv : instances) {
    auto ids = kelvra::entity::DecodeProjectIds(kv.Value);
    if (!ids) return std::nullopt;
    std::erase_if(*ids, [](const std::string& id) { return id.empty(); });
    held.push_back(std::move(*ids));
  }
  return held;
}

// Whether the instances hold exactly the listed projects, judged from their
// IDs alone: their holdings when they do.
std::optional<Holdings> settledHoldings(const std::vector<etcd::KeyValue>& instances, const platformIndex& listed,
                                        const balanceRules& rules) {
  auto held = heldIds(instances);
  if (!held) return std::nullopt;
  std::vector<std::vector<std::string_view>> views;
  views.reserve(held->size());
  for (const auto& ids : *held) views.emplace_back(ids.begin(), ids.end());
  Holdings holdings = compareHoldings(listed, views);
  if (!settled(holdings, rules)) return std::nullopt;
  return holdings;
}

passInput passInputOf(const std::vector<etcd::KeyValue>& instances,
                      std::shared_ptr<const std::vector<std::string>> idsRead) {
  passInput input{std::move(idsRead), {}};
  input.instances.reserve(instances.size());
  for (const auto& kv : instances) input.instances.emplace_back(kv.Key, kv.ModRevision);
  return input;
}

}  // namespace

// One full pass over the registry: reads it (in pages, whole, or keys first)
// and balances each type as soon as its records are all in. A type's keys are
// contiguous in key order, so its pass runs once the next type's first key
// shows it complete. Belongs to the refresh thread.
class Schedule::State::registrySweep {
 public:
  registrySweep(State& state, const Writes& writes)
      : s_(state),
        writes_(writes),
        ids_(state.cache.get()->ids),  // set: sync follows a successful refresh
        listed_(indexOf(ids_)),
        idsRead_(idsOf(ids_)),
        // Only keys and revisions are read first when types were quiet under
        // this same platform list (they likely are still), or when the registry
        // copy is read (it has the values of the types it holds as read): the
        // values are then read only of the types that changed since, or that
        // the copy does not hold as read.
        keysFirst_(!debug_ && ((state.quietIds && *state.quietIds == *idsRead_) || state.copy.revision())),
        rangeRecords_(std::max<int64_t>(1, state.settings.RegistryPageRecords / 2)) {}

  // Reads and balances every type; false when a read failed (logged) or the
  // pass was cut short.
  bool run() {
    if (keysFirst_) return readKeysFirst();
    registryPages pages([this](const etcd::GetOptions& o) { return s_.readRegistryPart(o); },
                        s_.settings.RegistryPageRecords, kRegistryPagesAhead, s_.registrySplits);
    return debug_ ? readWhole(pages) : readPaged(pages);
  }
  // The platform IDs to remember as quiet: none when no type was.
  std::shared_ptr<const std::vector<std::string>> quietIds() const { return anyQuiet_ ? idsRead_ : nullptr; }
  // Where the next pass cuts the registry.
  std::vector<std::string> takeSplits() { return std::move(splits_); }

 private:
  static std::shared_ptr<const std::vector<std::string>> idsOf(const Projects& ids) {
    auto out = std::make_shared<std::vector<std::string>>();
    out->reserve(ids.size());
    for (const auto& p : ids) out->push_back(p.ID);
    return out;
  }

  bool failed(const base::Error& err) {
    logger::WithError(err, s_.ctx).Errorf("定时检查更新服务项目: 查询所有服务失败");
    return false;
  }

  bool readKeysFirst() {
    auto keys = s_.readRegistryPart({.KeysOnly = true});
    if (!keys) return failed(keys.error());
    keysRevision_ = keys->Header.Revision;
    return take(keys->Kvs) && endType();
  }

  // With debug on, the registry is logged as read before any pass: it is read whole first.
  bool readWhole(registryPages& pages) {
    auto all = readRegistry(pages);
    if (!all) return failed(all.error());
    logger::WithContext(s_.ctx).Debugf("定时检查更新服务项目: 查询所有服务={}", describe(*all));
    return take(*all) && endType();
  }

  bool readPaged(registryPages& pages) {
    for (bool more = true; more;) {
      auto page = pages.next();
      if (!page) return failed(page.error());
      more = page->More;
      if (!take(page->Kvs)) return false;
    }
    return endType();
  }

  // Adds records in key order, running the pass of each type they complete.
  bool take(std::vector<etcd::KeyValue>& kvs) {
    for (auto& kv : kvs) {
      auto key = splitKey(kv.Key);
      if (!key) {
        logger::WithContext(s_.ctx).Errorf("定时检查更新服务项目: key={}. 服务格式不正确", kv.Key);
        continue;
      }
      if (!typeRecords_.empty() && type_ != key->type && !endType()) return false;
      if (typeRecords_.empty()) startType(key->type, kv.Key);
      ++sinceSplit_;
      typeRecords_.push_back(std::move(kv));
    }
    return true;
  }

  // Where the next pass cuts the registry: at the first key of a type, once
  // half a page of records or more lie since the last cut. Small ranges let
  // the pass start and end sooner (it waits for the first alone, and decodes
  // the last alone); each costs etcd one request more.
  void startType(std::string_view type, const std::string& firstKey) {
    type_ = type;
    if (sinceSplit_ >= rangeRecords_) {
      splits_.push_back(firstKey);
      sinceSplit_ = 0;
    }
  }

  // Runs the pass of the type in hand, unless its read equals the last quiet one.
  bool endType() {
    if (typeRecords_.empty()) return true;
    if (writes_.ctx.Done()) return false;  // shutting down or no longer leading: the rest is the next run's
    const auto began = passClock::now();
    passInput input = passInputOf(typeRecords_, idsRead_);
    serviceLoad& load = s_.getServiceLoad(type_);
    // A skipped pass would not write its debug entries: with debug on, every pass runs.
    if (!debug_ && load.knownQuiet(input)) {
      recordQuietPass(type_, began);
      anyQuiet_ = true;
    } else {
      if (keysFirst_ && !s_.copy.valuesOf(type_, typeRecords_)) {
        if (auto st = s_.readValues(typeRecords_, keysRevision_); !st) return failed(st.error());
      }
      anyQuiet_ = s_.syncType(writes_, type_, load, typeRecords_, ids_, listed_, std::move(input), began) || anyQuiet_;
    }
    typeRecords_.clear();
    return true;
  }

  State& s_;
  const Writes writes_;
  const Projects ids_;
  const platformIndex listed_;
  const std::shared_ptr<const std::vector<std::string>> idsRead_;
  // With debug on every pass runs and the registry is logged whole.
  const bool debug_ = logger::IsLevelEnabled(5);
  const bool keysFirst_;
  const int64_t rangeRecords_;
  int64_t keysRevision_ = 0;
  bool anyQuiet_ = false;
  std::vector<etcd::KeyValue> typeRecords_;  // the records of the type in hand
  std::string type_;                         // the type of typeRecords_
  std::vector<std::string> splits_;
  int64_t sinceSplit_ = 0;
};

void Schedule::State::sync() {
  auto leading = currentTerm();
  if (!leading) return;
  taskWriter writer(task, leading->fence, &copy);
  registrySweep sweep(*this, Writes{writer, settings.Timeout, leading->ctx});
  if (!sweep.run()) return;
  quietIds = sweep.quietIds();
  registrySplits = sweep.takeSplits();
  fullPassEnded();
}

void Schedule::State::resyncWhenDue() {
  if (settings.ResyncInterval <= base::Duration::zero() || passClock::now() < nextResync) return;
  nextResync = passClock::now() + settings.ResyncInterval;
  // Only a leader's passes read the copy; a follower's is not loaded.
  if (!currentTerm() || !copy.revision()) return;
  if (auto differ = copy.resync(); !differ) {
    logger::WithError(differ.error(), ctx).Errorf("定时检查更新服务项目: 核对内存中的注册表失败");
  }
}

void Schedule::State::readCopyWhenLeading() {
  if (!currentTerm() || copy.revision()) return;
  if (auto st = copy.load(); !st) {
    logger::WithError(st.error(), ctx).Warnf("定时检查更新服务项目: 读取内存中的注册表失败");
  }
}

base::Result<etcd::GetResponse> Schedule::State::readRegistryPart(const etcd::GetOptions& options) {
  auto [rctx, rcancel] = base::WithTimeout(ctx, settings.Timeout);
  auto got = task->ReadService(rctx, options);
  rcancel();
  return got;
}

base::Status Schedule::State::readValues(std::vector<etcd::KeyValue>& keys, int64_t revision) {
  // One type's keys are contiguous: its first key and their count bound them.
  auto values = readRegistryPart({.Revision = revision,
                                  .Limit = static_cast<int64_t>(keys.size()),
                                  .From = keys.front().Key,
                                  .Serializable = true});
  if (!values) return values.error();
  keys = std::move(values->Kvs);
  return {};
}

bool Schedule::State::syncType(const Writes& writes, std::string_view type, serviceLoad& load,
                               std::vector<etcd::KeyValue>& instances, const Projects& ids,
                               const platformIndex& listed, passInput input, passClock::time_point began) {
  // Most passes find nothing to change, which the IDs alone show: the records
  // are built only for a pass that will write them (or log them, with debug on).
  if (!logger::IsLevelEnabled(5)) {
    if (auto holdings = settledHoldings(instances, listed, settings.Balance)) {
      load.rememberQuiet(std::move(input));
      recordPass("full", type, began, *holdings, instances.size(), countingWriter(writes.registry));
      return true;
    }
  }
  std::vector<serviceLease> ss;
  ss.reserve(instances.size());
  bool allRead = true;
  for (auto& kv : instances) {
    auto lease = buildServiceLease(kv);
    std::string().swap(kv.Value);  // decoded: the raw text is not needed any more
    allRead = allRead && lease.has_value();
    if (lease) ss.push_back(std::move(*lease));
  }
  // An unreadable value is logged on every pass, so such a pass is never skipped.
  countingWriter counted(writes.registry);
  const fullPass pass = load.loadBalance(Writes{counted, writes.timeout, writes.ctx}, ids, listed, ss, settings.Balance);
  recordMoves(pass.moved);
  const bool quiet = pass.quiet && allRead;
  if (quiet) load.rememberQuiet(std::move(input));
  recordPass("full", type, began, listed, ss, counted);
  return quiet;
}

std::optional<copiedInstance> Schedule::State::received(const etcd::Event& ev) {
  logger::WithContext(base::Context::Background())
      .Debugf("监听收到的事件: 事件类型={},创建={},修改={}", typeName(ev.Type), ev.IsCreate(), ev.IsModify());
  // Every replica keeps its copy in step (a follower's stays unread until it leads).
  return copy.apply(ev);
}

void Schedule::State::onEvent(const etcd::Event& ev) {
  const std::optional<copiedInstance> departed = received(ev);
  auto leading = termFor(ev);
  if (!leading) return;  // the leader handles it
  bool served = true;
  if (auto dir = passOf(ev)) served = syncService(ev, *dir, *leading, departed);
  handled(ev, served);
}

std::optional<Schedule::State::direction> Schedule::State::passOf(const etcd::Event& ev) {
  if (ev.IsCreate()) return direction::join;
  if (ev.Type == etcd::EventType::Delete) return direction::leave;
  return std::nullopt;
}

std::vector<serviceLease> Schedule::State::leasesOf(std::vector<etcd::KeyValue>& kvs) {
  std::vector<serviceLease> ss;
  ss.reserve(kvs.size());
  for (auto& kv : kvs) {
    if (auto lease = buildServiceLease(kv)) ss.push_back(std::move(*lease));
  }
  return ss;
}

base::Result<joinInput> Schedule::State::joinInputOf(const std::string& type, const std::string& joinerKey,
                                                     const platformList* unheldFrom) {
  auto read = copy.forJoin(type, joinerKey, unheldFrom);
  if (!read) {
    logger::WithError(read.error(), ctx).Errorf("定时检查更新服务项目: 服务={}. 查询当前类型所有服务失败", type);
    return read.error();
  }
  // Gone: with no record of the joiner a join finds nothing to serve.
  if (!read->registered) return joinInput{};
  return joinInput{leasesOf(read->kvs), read->instances, read->held, std::move(read->unheld)};
}

bool Schedule::State::joinPass(const Writes& w, const etcd::Event& ev, const std::string& type) {
  // Even shares: the joiner also takes what no instance holds.
  const auto list = settings.Balance.even ? cache.get() : nullptr;
  auto in = joinInputOf(type, ev.Kv.Key, list.get());
  if (!in) return false;  // a join not read is still to be served
  if (in->ss.empty() && in->instances == 0) return true;
  joiner j{ev.Kv.Key, ev.Kv.Lease, ev.Kv.ModRevision};
  // The copy may hold the joiner past its event: this process wrote it since
  // (a leave's orphans, a refusal's replanning) or read it from a refusal. A
  // write guarded by the event would then be refused; the copy's record
  // guards it, as a retry's reread does. A joiner not read (its value does
  // not read) is served as at first.
  if (writtenSince(j, in->ss) && rereadJoiner(j, in->ss) == joinState::servedElsewhere) return true;
  return getServiceLoad(type).join(w, std::move(j), *in, [&] { return joinInputOf(type, ev.Kv.Key, list.get()); });
}

void Schedule::State::leavePass(const Writes& w, const etcd::Event& ev, const std::string& type,
                                const std::optional<copiedInstance>& departed) {
  const auto list = cache.get();
  if (!list) {
    serviceLoad::leaveInput none{{}, 1, std::nullopt};
    getServiceLoad(type).leave(w, ev.Kv.Key, nullptr, none);  // logs that nothing is placed yet
    return;
  }
  auto read = copy.forLeave(type, departed, *list);
  if (!read) {
    logger::WithError(read.error(), ctx).Errorf("定时检查更新服务项目: 服务={}. 查询当前类型所有服务失败", type);
    return;
  }
  serviceLoad::leaveInput in{leasesOf(read->kvs), read->instances, std::move(read->orphans)};
  getServiceLoad(type).leave(w, ev.Kv.Key, list.get(), in);
}

bool Schedule::State::syncService(const etcd::Event& ev, direction dir, const passTerm& leading,
                                  const std::optional<copiedInstance>& departed) {
  const auto began = passClock::now();
  auto type = passType(ev, dir);
  if (!type) return true;
  // A deposed leader writes no more: its writes end with its term.
  taskWriter writer(task, leading.fence, &copy);
  countingWriter counted(writer);
  const bool done = runPass(Writes{counted, settings.Timeout, leading.ctx}, ev, dir, *type, departed);
  recordEvent(dir, *type, began, counted);
  return done;
}

std::optional<std::string> Schedule::State::passType(const etcd::Event& ev, direction dir) {
  const auto background = base::Context::Background();
  if (logger::IsLevelEnabled(5)) {
    // Written at error level on purpose: operators look for events there when debugging.
    logger::WithContext(background).Errorf("定时检查更新服务项目: 服务={},类型={}", describe(ev), static_cast<int>(dir));
  }
  if (!kelvra::task::IsRegistryKey(ev.Kv.Key)) {
    // Another program's key beside the registry (the watch covers "/task*").
    logger::WithContext(background).Debugf("定时检查更新服务项目: key={}. 不是任务注册的key,忽略", ev.Kv.Key);
    return std::nullopt;
  }
  auto eventKey = splitKey(ev.Kv.Key);
  if (!eventKey) {
    logger::WithContext(background).Errorf("定时检查更新服务项目: 服务={}. 服务key格式不正确", bytesList(ev.Kv.Key));
    return std::nullopt;
  }
  return std::string(eventKey->type);
}

bool Schedule::State::runPass(const Writes& w, const etcd::Event& ev, direction dir, const std::string& type,
                              const std::optional<copiedInstance>& departed) {
  if (dir == direction::join) return joinPass(w, ev, type);
  leavePass(w, ev, type, departed);
  return true;
}

void Schedule::State::recordEvent(direction dir, const std::string& type, passClock::time_point began,
                                  const countingWriter& counted) {
  const auto list = cache.get();
  const auto after = copy.summary(type, list.get());
  recordEventPass(dir == direction::join ? "join" : "leave", type, began, after.instances, after.unheld, counted);
}

base::Result<int64_t> Schedule::State::catchUp(int64_t after, const passTerm& leading) {
  auto [rctx, rcancel] = base::WithTimeout(leading.ctx, settings.Timeout);
  auto read = task->ReadService(rctx);
  rcancel();
  if (!read) {
    logger::WithError(read.error(), ctx).Errorf("定时检查更新服务项目: 补齐版本={}之后的服务, 查询所有服务失败", after);
    return read.error();
  }
  std::vector<etcd::Event> joins;
  for (auto& kv : read->Kvs) {
    if (kv.CreateRevision > after && !holdsProjects(kv.Value)) {
      joins.push_back(etcd::Event{etcd::EventType::Put, std::move(kv)});
    }
  }
  // Called for a compacted watch gap and for a new leader's hand-over alike:
  // the text names neither, the entry before it (the watch's error, or the
  // leadership line) says why.
  logger::WithContext(ctx).Warnf("定时检查更新服务项目: 补齐版本={}之后新增的服务={}个, 读取版本={}", after, joins.size(),
                                 read->Header.Revision);
  for (auto& join : joins) {
    if (leading.ctx.Done()) return base::Fail(*leading.ctx.Err());
    // Guarded by the value as read: an instance may have rewritten its "[]".
    const bool served = syncService(join, direction::join, leading);
    base::MutexLock l(termMu);
    if (!served) {
      pendingJoins[join.Kv.Key] = pendingJoin{join.Kv.CreateRevision, join.Kv.Lease};
    } else {
      pendingJoins.erase(join.Kv.Key);
    }
  }
  return read->Header.Revision;
}

base::Result<int64_t> Schedule::State::onGap(int64_t after) {
  copy.drop();  // what the gap held never reached it
  if (auto leading = currentTerm()) {
    auto caught = catchUp(after, *leading);
    if (caught) {
      {
        base::MutexLock l(termMu);
        handledRevision = std::max(handledRevision, *caught);
      }
      proclaimProgress();
    }
    return caught;
  }
  // Following: what the gap held is the leader's; should this replica lead
  // next with no leader before it, it starts from there.
  {
    base::MutexLock l(termMu);
    if (!term && !firstLeft) firstLeft = after + 1;
  }
  return currentRevision(ctx);
}

base::Result<int64_t> Schedule::State::currentRevision(const base::Context& within) {
  auto [rctx, rcancel] = base::WithTimeout(within, settings.Timeout);
  // Only the revision is needed: one key, without its value.
  auto read = task->ReadService(rctx, {.KeysOnly = true, .Limit = 1});
  rcancel();
  if (!read) return read.error();
  return read->Header.Revision;
}

serviceLoad& Schedule::State::getServiceLoad(std::string_view type) {
  base::MutexLock l(lock);
  auto it = serviceLoads.find(type);
  if (it == serviceLoads.end()) it = serviceLoads.emplace(std::string(type), std::make_unique<serviceLoad>()).first;
  return *it->second;
}

base::Status Schedule::start() {
  // The watch may deliver events until the registry handle is cleaned up, which
  // can be after the Schedule is gone: the gate drops those events, and the
  // destructor waits for a handler in progress, so none touches a freed state.
  state_->task->WatchService(
      [gate = gate_, state = state_.get()](std::span<const etcd::Event> events) {
        if (!gate->enter()) return;
        state->onEvents(events);
        gate->leave();
      },
      [gate = gate_, state = state_.get()](int64_t after) -> base::Result<int64_t> {
        if (!gate->enter()) return base::Fail(base::Canceled());
        auto caughtUp = state->onGap(after);
        gate->leave();
        return caughtUp;
      },
      [gate = gate_, state = state_.get()](int64_t after, bool fresh) {
        if (!gate->enter()) return;
        state->copy.watchOpens(after, fresh);
        gate->leave();
      });
  refresh_ = std::thread([state = state_.get()] { state->refreshLoop(); });
  return {};
}

Schedule::Schedule(std::unique_ptr<State> state) : state_(std::move(state)) {}

bool Schedule::handlerGate::enter() {
  base::MutexLock l(mu_);
  if (closed_) return false;
  ++active_;
  return true;
}

void Schedule::handlerGate::leave() {
  base::MutexLock l(mu_);
  --active_;
  cv_.notify_all();
}

void Schedule::handlerGate::close() {
  base::MutexLock l(mu_);
  closed_ = true;
  while (active_ > 0) cv_.wait(mu_);
}

Schedule::~Schedule() {
  state_->cancel();
  gate_->close();
  if (refresh_.joinable()) refresh_.join();
}

FullPasses::FullPasses(std::shared_ptr<kelvra::api::Client> apiClient, std::shared_ptr<kelvra::task::Task> task,
                       Settings settings)
    : state_(std::make_unique<Schedule::State>(std::move(apiClient), std::move(task), settings)) {
  registerPassMetrics();
}

FullPasses::~FullPasses() {
  state_->cancel();
  gate_->close();  // the watch may outlive the passes: its handlers see the gate shut
}

base::Status FullPasses::ReadProjects() { return state_->updateProject(); }

Projects FullPasses::CurrentProjects() const {
  auto list = state_->cache.get();
  return list ? list->ids : Projects{};
}

void FullPasses::SetProjects(Projects list) { state_->cache.set(std::move(list)); }

void FullPasses::Run() { state_->sync(); }

base::Status FullPasses::FollowRegistry() {
  state_->task->WatchService(
      [gate = gate_, copy = &state_->copy](std::span<const etcd::Event> events) {
        if (!gate->enter()) return;
        for (const auto& ev : events) copy->apply(ev);
        gate->leave();
      },
      [gate = gate_, state = state_.get()](int64_t) -> base::Result<int64_t> {
        if (!gate->enter()) return base::Fail(base::Canceled());
        state->copy.drop();
        auto now = state->currentRevision(state->ctx);
        gate->leave();
        return now;
      },
      [gate = gate_, copy = &state_->copy](int64_t after, bool fresh) {
        if (!gate->enter()) return;
        copy->watchOpens(after, fresh);
        gate->leave();
      });
  // The copy is read once the watch has opened.
  for (auto until = base::Clock::now() + state_->settings.Timeout;; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    auto st = state_->copy.load();
    if (st || base::Clock::now() >= until) return st;
  }
}

base::Result<base::Built<std::shared_ptr<Schedule>>> NewSchedule(std::shared_ptr<kelvra::api::Client> apiClient,
                                                                 std::shared_ptr<kelvra::task::Task> task,
                                                                 Settings settings,
                                                                 std::shared_ptr<leader::Leadership> leadership) {
  registerPassMetrics();
  auto state = std::make_unique<Schedule::State>(std::move(apiClient), std::move(task), settings,
                                                 std::move(leadership));
  base::CancelFunc cancel = state->cancel;
  std::shared_ptr<Schedule> schedule(new Schedule(std::move(state)));
  if (auto st = schedule->start(); !st) return st.error();
  return base::Built<std::shared_ptr<Schedule>>{schedule, std::move(cancel)};
}

}  // namespace korvane::schedule
