/*
 * Keeps the registry's instance records in memory, grouped by type, so that join and leave passes
 * can be given just the records they need without reading etcd. A load reads etcd page by page
 * while watch events are buffered, then replays them; afterwards events, landed writes and refused
 * writes each move single records, with revisions deciding which is newer. The watch must have
 * opened before a load can succeed. mu_ guards the copy and is not held during etcd reads; loadMu_
 * lets one load or resync run at a time and is taken before mu_.
 */
#include "schedule/registry_copy.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include <absl/hash/hash.h>

#include "entity/codec.h"
#include "logger/logger.h"
#include "schedule/pass_metrics.h"
#include "schedule/schedule.h"
#include "task/task.h"

namespace korvane::schedule {

namespace base = kelvra::base;
namespace etcd = kelvra::etcd;
namespace logger = kelvra::logger;

namespace {

bool isCompacted(const base::Error& err) {
  return err.text() == "etcdserver: mvcc: required revision has been compacted";
}

// The differences a check found, at warning level, keys listed.
void reportDifferences(const std::vector<std::string>& keys, int64_t revision, const char* found) {
  if (keys.empty()) return;
  recordCopyDifferences(keys.size());
  logger::WithContext(base::Context::Background())
      .Warnf("定时检查更新服务项目: 内存中的注册表与etcd不一致: 发现于={}, 版本={}, 不一致={}个, key={}", found,
             revision, keys.size(), fmt::join(keys, ","));
}

// Holders and listed projects are matched by this hash rather than by text. Abseil may seed it
// anew in each process, so it must stay in memory and not be stored or compared between replicas.
uint64_t hashOf(std::string_view id) { return absl::Hash<std::string_view>{}(id); }

// The IDs of a value's records, those without an ID left out; none when the
// value does not read.
std::optional<std::vector<std::string>> idsOf(std::string_view value) {
  auto ids = kelvra::entity::DecodeProjectIds(value);
  if (!ids) return std::nullopt;
  std::erase_if(*ids, [](const std::string& id) { return id.empty(); });
  return std::move(*ids);
}

// The key's type and instance name, when it is an instance key of the registry.
std::optional<InstanceKey> instanceKeyOf(std::string_view key) {
  if (!kelvra::task::IsRegistryKey(key)) return std::nullopt;
  return splitKey(key);
}

// The instance key of `name` in `type` (the copy holds names: the type's
// prefix is the same for all of its keys).
std::string keyOf(std::string_view type, std::string_view name) { return kelvra::task::InstanceKey(type, name); }

// The listed projects no instance of `in` holds, each once, in list order
// (`in` reckoned against `list`).
Projects unheldIn(const copiedType& in, const platformList& list) {
  Projects out;
  std::vector<bool> taken(list.listed.size(), false);
  // Relies on in.unheld being reckoned against this same list: the walk stops as soon as that many
  // projects are found, which spares most of a long list when the unheld ones stand early.
  for (size_t i = 0; i < list.ids.size() && out.size() < in.unheld; ++i) {
    const size_t p = list.listed.positionOf(i);
    if (taken[p] || in.holders.contains(hashOf(list.listed[p]))) continue;
    taken[p] = true;
    out.push_back(list.ids[i]);
  }
  return out;
}

// A leave's orphans against a list of no repeats: the listed projects no
// instance of `in` holds, in list order; those of `departedIds` when they are
// all of them, else found over the whole list (the orphans of several leaves
// planned again together, or projects listed since).
Projects orphansOf(const copiedType& in, const platformList& list, const std::vector<std::string>& departedIds) {
  std::vector<size_t> positions;
  for (const auto& id : departedIds) {
    const size_t p = list.listed.find(id);
    if (p != platformIndex::npos && !in.holders.contains(hashOf(id))) positions.push_back(p);
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  // The positions found are distinct unheld projects, so if there are as many as in.unheld they
  // are the whole set. With 2 found and 5 unheld, three came from elsewhere and the full walk is
  // needed.
  if (positions.size() != in.unheld) return unheldIn(in, list);
  Projects out;
  for (size_t p : positions) out.push_back(list.ids[p]);
  return out;
}

// The record of `name` in `type` as a read would give it.
etcd::KeyValue kvOf(std::string_view type, std::string_view name, const copiedInstance& r) {
  return etcd::KeyValue{keyOf(type, name), r.value, r.createRevision, r.modRevision, 0, r.lease};
}

}  // namespace

// The page size is at least 1 because etcd takes a limit of 0 as no limit at all.
registryCopy::registryCopy(Read read, int64_t pageRecords)
    : read_(std::move(read)), pageRecords_(std::max<int64_t>(1, pageRecords)) {}

// Leaves `projects` at 0 and `readable` false: put() fills both from the value when it stores the
// record. Spare capacity is given back because the copy keeps the value for long.
copiedInstance registryCopy::instanceOf(etcd::KeyValue kv) {
  copiedInstance out{std::move(kv.Value), kv.Lease, kv.CreateRevision, kv.ModRevision, 0, false};
  out.value.shrink_to_fit();
  return out;
}

// Adds, replaces or, with no record, removes one key, and keeps the type's totals in step by
// taking the old record out of them before counting the new one. Keys that are not instance keys
// are ignored. `key` must outlive the call's use of `at`, which views into it.
void registryCopy::put(types& into, std::string_view key, std::optional<copiedInstance> record,
                       const listing* against) {
  auto at = instanceKeyOf(key);
  if (!at) return;
  auto t = into.find(at->type);
  if (t == into.end()) {
    if (!record) return;
    t = into.emplace(std::string(at->type), copiedType{}).first;
  }
  copiedType& in = t->second;
  // `unheld` and `offList` move along only when the type was last reckoned against this very list;
  // version 0 stands for not reckoned. Otherwise they are left for reckon() to compute.
  const bool reckoned = against != nullptr && in.listVersion != 0 && in.listVersion == against->version;
  auto listed = [&](uint64_t h) { return against->ids.contains(h); };
  // Example with a and b listed and held by nobody else: a value going from [a] to [a,b] first
  // raises `unheld` by 1 as a is taken out, then lowers it by 2, so it ends one lower.
  auto count = [&](const copiedInstance& r, bool add, const std::vector<std::string>& ids) {
    if (!r.readable) return;
    in.readable = add ? in.readable + 1 : in.readable - 1;
    in.held = add ? in.held + r.projects : in.held - r.projects;
    if (add) {
      ++in.byProjects[r.projects];
    } else if (auto n = in.byProjects.find(r.projects); n != in.byProjects.end() && --n->second == 0) {
      in.byProjects.erase(n);
    }
    for (const auto& id : ids) {
      const uint64_t h = hashOf(id);
      // Counted per record, not per distinct ID, as reckon() does: an unlisted project held by two
      // instances makes 2.
      if (reckoned && !listed(h)) in.offList = add ? in.offList + 1 : in.offList - 1;
      if (add) {
        if (in.holders.add(h) && reckoned && listed(h)) --in.unheld;
      } else if (in.holders.remove(h) && reckoned && listed(h)) {
        ++in.unheld;
      }
    }
  };
  auto it = in.instances.find(at->name);
  const std::vector<std::string> none;
  if (it != in.instances.end()) {
    // The record keeps no decoded IDs, so the old value is decoded again to undo exactly what it
    // added.
    count(it->second, false, idsOf(it->second.value).value_or(none));
    if (it->second.readable && it->second.projects > in.giversAbove) in.givers.erase(at->name);
  }
  if (!record) {
    if (it != in.instances.end()) in.instances.erase(it);
    // A type goes with its last instance, so a type found in the map has at least one. `in` and
    // `t` are dangling from here on.
    if (in.instances.empty()) into.erase(t);
    return;
  }
  const auto ids = idsOf(record->value);
  // A value that does not decode is still stored, so its key and revisions can be compared, but it
  // stays out of the totals and the givers.
  record->readable = ids.has_value();
  record->projects = ids ? static_cast<uint32_t>(ids->size()) : 0;
  count(*record, true, ids ? *ids : none);
  if (record->readable && record->projects > in.giversAbove) in.givers.emplace(at->name);
  if (it != in.instances.end()) {
    it->second = std::move(*record);
  } else {
    in.instances.emplace(std::string(at->name), std::move(*record));
  }
}

// Lists the readable instances holding more than `share`, and remembers that bound so put() can
// keep the list current. The hint at the end fits because instances are walked in name order.
void copiedType::indexGivers(size_t share) {
  givers.clear();
  giversAbove = static_cast<uint32_t>(std::min<size_t>(share, UINT32_MAX));
  for (const auto& [name, record] : instances) {
    if (record.readable && record.projects > giversAbove) givers.emplace_hint(givers.end(), name);
  }
}

// Brings `unheld` and `offList` of a type up to date with a list. The hashes of the listed IDs are
// shared by the types and rebuilt only for another list version. Example: a, b, c listed, one
// instance holding a and x, another x: `unheld` is 2 and `offList` is 2.
void registryCopy::reckon(copiedType& t, const platformList& list) {
  if (listing_.version != list.version) {
    listing_.version = list.version;
    listing_.ids.clear();
    listing_.ids.reserve(list.listed.size());
    for (size_t p = 0; p < list.listed.size(); ++p) listing_.ids.insert(hashOf(list.listed[p]));
  }
  // Nothing to recount: put() has moved both counts with each record since.
  if (t.listVersion == list.version) return;
  t.listVersion = list.version;
  t.unheld = 0;
  for (size_t p = 0; p < list.listed.size(); ++p) t.unheld += !t.holders.contains(hashOf(list.listed[p]));
  t.offList = 0;
  const auto& listed = listing_.ids;
  t.holders.forEach([&](uint64_t h, uint32_t records) {
    if (!listed.contains(h)) t.offList += records;
  });
}

// The result points into the copy: use it under mu_ and not past the next change to the copy.
const copiedInstance* registryCopy::findLocked(std::string_view key) const {
  auto at = instanceKeyOf(key);
  if (!at) return nullptr;
  auto t = types_.find(at->type);
  if (t == types_.end()) return nullptr;
  auto it = t->second.instances.find(at->name);
  return it == t->second.instances.end() ? nullptr : &it->second;
}

// touched_ is set only while a resync reads etcd. Keys noted here may differ from that read for
// good reason, so mendLocked() leaves them alone.
void registryCopy::touch(std::string_view key) {
  if (touched_) touched_->insert(std::string(key));
}

// The record as last known from etcd: for a key with a write planned that is the one kept aside in
// planned_, not the planned value the copy shows.
const copiedInstance* registryCopy::readLocked(std::string_view key) const {
  if (planned_.empty()) return findLocked(key);
  auto it = planned_.find(std::string(key));
  return it != planned_.end() ? &it->second : findLocked(key);
}

// Shows the batch in the copy before it is committed, so that a pass planned meanwhile builds on
// it. The planned record keeps the revisions of the one it replaces; keys the copy does not hold
// are passed over.
void registryCopy::plan(const std::vector<RegistryWrite>& batch) {
  base::MutexLock l(mu_);
  if (!loaded_) return;
  for (const auto& write : batch) {
    const copiedInstance* held = findLocked(write.key);
    if (held == nullptr) continue;
    // try_emplace keeps the first record set aside when a key is planned twice, so unplan()
    // returns to etcd's value and not to an earlier plan.
    planned_.try_emplace(write.key, *held);
    putLocked(write.key, instanceOf(etcd::KeyValue{write.key, write.value, held->createRevision, held->modRevision, 0,
                                                   write.lease}));
    touch(write.key);
  }
}

// Takes back the plans still open. Keys whose write landed, or for which something newer arrived,
// have left planned_ already; the revision check guards against putting an old record over a newer
// one.
void registryCopy::unplan() {
  base::MutexLock l(mu_);
  for (auto& [key, read] : planned_) {
    const copiedInstance* held = findLocked(key);
    if (held != nullptr && held->modRevision == read.modRevision) putLocked(key, std::move(read));
  }
  planned_.clear();
}

std::optional<copiedInstance> registryCopy::apply(const etcd::Event& ev) {
  base::MutexLock l(mu_);
  std::optional<copiedInstance> departed;
  applyLocked(ev, &departed);
  return departed;
}

void registryCopy::applyLocked(const etcd::Event& ev, std::optional<copiedInstance>* departed) {
  if (!instanceKeyOf(ev.Kv.Key)) return;
  if (!loaded_) {
    // With neither a copy nor a load under way the event can go: a later load reads a state that
    // includes it.
    if (buffering_) buffered_.push_back(ev);
    return;
  }
  const int64_t at = ev.Kv.ModRevision;
  if (at <= loadRevision_) return;  // the read the copy started from holds it
  // One revision may bring several events (a transaction, a lease's keys
  // going): they arrive one by one, and until the next revision begins the
  // copy cannot tell whether it holds them all.
  if (at > revision_) {
    revision_ = at;
    lastRevisionKeys_.clear();
  }
  lastRevisionKeys_.insert(ev.Kv.Key);
  const copiedInstance* held = readLocked(ev.Kv.Key);
  if (ev.Type == etcd::EventType::Put) {
    auto gone = gone_.find(ev.Kv.Key);
    // Example: a write landed at revision 12 and was put in by landed(); the watch's events of 11
    // and 12 for that key then change nothing. A key seen missing at revision 20 is likewise not
    // brought back by a put of 18 that arrives late.
    const bool older = (held != nullptr && held->modRevision >= at) || (gone != gone_.end() && gone->second >= at);
    if (!older) {
      planned_.erase(ev.Kv.Key);  // newer than the plan's record: the plan is void
      putLocked(ev.Kv.Key, instanceOf(ev.Kv));
    }
  } else if (held != nullptr && held->modRevision <= at) {
    // Copied out first, since `held` may point into planned_ or into the copy and both entries go
    // next. The caller thus gets etcd's record, not the plan.
    if (departed != nullptr) *departed = *held;
    planned_.erase(ev.Kv.Key);
    putLocked(ev.Kv.Key, std::nullopt);
  }
  touch(ev.Kv.Key);
  // Once the watch has reached the revision at which a key was seen missing, no older put can
  // follow and the mark has done its work.
  if (!gone_.empty()) absl::erase_if(gone_, [upTo = revision_](const auto& g) { return g.second <= upTo; });
}

void registryCopy::drop() {
  base::MutexLock l(mu_);
  dropLocked();
}

void registryCopy::watchOpens(int64_t after, bool fresh) {
  base::MutexLock l(mu_);
  watchFrom_ = after;
  // Events up to `after` will not come from this watch. With the copy at 40 and the watch opening
  // after 45, those of 41 to 45 would be missed, so the copy goes; opening after 38 merely repeats
  // events that the revision checks ignore.
  if (loaded_ && (fresh || after > revision_)) dropLocked();
}

void registryCopy::dropLocked() {
  types_.clear();
  planned_.clear();
  gone_.clear();
  loaded_ = false;
  revision_ = loadRevision_ = 0;
  lastRevisionKeys_.clear();
  // Tells a load or resync now reading etcd that its result no longer fits the watch. watchFrom_
  // stays, so the next load can start at once.
  ++generation_;
}

// Puts committed writes into the copy without waiting for the watch, stamped with the
// transaction's revision so that their own events are recognised as already applied.
void registryCopy::landed(const std::vector<RegistryWrite>& batch, int64_t revision) {
  base::MutexLock l(mu_);
  if (!loaded_) return;
  for (const auto& write : batch) {
    const copiedInstance* held = findLocked(write.key);
    // Not known yet: the watch brings its creation, then this write.
    if (held == nullptr || held->modRevision >= revision) continue;
    planned_.erase(write.key);
    putLocked(write.key, instanceOf(etcd::KeyValue{write.key, write.value, held->createRevision, revision, 0, write.lease}));
    touch(write.key);
  }
}

// Corrects the copy from the records read back with a refused transaction, where read[i] answers
// batch[i] and null means no answer for that key. Returns the keys on which the copy was wrong and
// not merely behind the watch.
std::vector<std::string> registryCopy::refused(const std::vector<RegistryWrite>& batch,
                                               const std::vector<const etcd::GetResponse*>& read, int64_t revision) {
  std::vector<std::string> faults;
  int64_t at = 0;
  {
    base::MutexLock l(mu_);
    if (!loaded_) return {};
    at = completeLocked();
    for (size_t i = 0; i < batch.size() && i < read.size(); ++i) {
      if (read[i] == nullptr) continue;
      const std::string& key = batch[i].key;
      const copiedInstance* held = readLocked(key);
      touch(key);
      if (read[i]->Kvs.empty()) {
        // When it went is unknown: a copy still holding it may just be behind.
        planned_.erase(key);
        putLocked(key, std::nullopt);
        // The larger revision is kept, so a refusal handled late cannot shorten the time in which
        // older puts are ignored.
        gone_[key] = std::max(gone_[key], revision);
        continue;
      }
      copiedInstance now = instanceOf(read[i]->Kvs.front());
      // With the copy complete up to 30, a record read at revision 28 should already be here, so
      // any difference is a fault. One read at 33 only means the watch has not caught up: it is
      // taken over without being reported.
      const bool fault = now.modRevision <= at && (held == nullptr || !(*held == now));
      if (fault) faults.push_back(key);
      if (fault || held == nullptr || held->modRevision < now.modRevision) {
        planned_.erase(key);
        putLocked(key, std::move(now));
      }
    }
  }
  reportDifferences(faults, at, "写入被拒绝");
  return faults;
}

// Reads the registry in pages, all at one revision, so the result is a single state even if keys
// change between pages. `at` 0 asks for the newest state, and the first page's header then fixes
// the revision for the rest.
base::Result<std::pair<registryCopy::types, int64_t>> registryCopy::readAll(int64_t at) const {
  types out;
  int64_t revision = at;
  etcd::GetOptions options{.Revision = at, .Limit = pageRecords_};
  for (;;) {
    auto page = read_(options);
    if (!page) return page.error();
    if (revision == 0) revision = page->Header.Revision;
    if (page->Kvs.empty()) break;
    // The last key with a zero byte added is the smallest key after it, so the next page neither
    // repeats nor skips a key.
    std::string next = page->Kvs.back().Key + std::string(1, '\0');  // the records are moved from below
    for (auto& kv : page->Kvs) {
      // Copied because put() uses views into the key after kv has been moved from.
      std::string key = kv.Key;
      // No list is given, so the counts against a list wait for reckon().
      put(out, key, instanceOf(std::move(kv)), nullptr);
    }
    if (!page->More) break;
    options = {.Revision = revision, .Limit = pageRecords_, .From = std::move(next)};
  }
  return std::make_pair(std::move(out), revision);
}

base::Status registryCopy::load() {
  base::MutexLock serial(loadMu_);
  return loadLocked();
}

base::Status registryCopy::loadLocked() {
  for (int attempt = 1;; ++attempt) {
    uint64_t generation = 0;
    {
      base::MutexLock l(mu_);
      if (loaded_) return {};
      if (!watchFrom_) return base::Fail(base::Error("注册表的监听尚未开始"));
      // Buffering starts before the read, or events arriving during it would be in neither the
      // read nor the copy.
      buffering_ = true;
      buffered_.clear();
      generation = generation_;
    }
    auto read = readAll(0);
    base::MutexLock l(mu_);
    buffering_ = false;
    std::vector<etcd::Event> meanwhile = std::exchange(buffered_, {});
    if (!read) return read.error();
    // Example: a read at revision 50 under a watch that opened after 53 leaves 51 to 53 unknown.
    // Three attempts are made; a failed read is returned at once instead.
    if (generation != generation_ || read->second < *watchFrom_) {
      // The watch lost events, or opened anew after what was read: read it again.
      if (attempt < 3) continue;
      return base::Fail(base::Error("注册表读取期间监听中断"));
    }
    types_ = std::move(read->first);
    revision_ = loadRevision_ = read->second;
    lastRevisionKeys_.clear();
    loaded_ = true;
    // Replayed under the same hold of mu_ that publishes the copy, so no newer event gets in
    // between. Those the read already contains are dropped by their revision.
    for (const auto& ev : meanwhile) applyLocked(ev, nullptr);
    return {};
  }
}

// Compares the copy with a read at revision `at` and puts the read's record wherever they differ.
// Returns the mended keys sorted; records are moved out of `read`.
std::vector<std::string> registryCopy::mendLocked(types& read, int64_t at) {
  std::vector<std::string> differ;
  const absl::flat_hash_set<std::string>* touched = touched_ ? &*touched_ : nullptr;
  // A key with a write planned holds the plan, not etcd's record.
  const auto* planned = &planned_;
  auto untouched = [&](const std::string& key) {
    return (touched == nullptr || !touched->contains(key)) && !planned->contains(key);
  };
  // What the copy holds that the read does not, or holds otherwise.
  std::vector<std::pair<std::string, std::optional<copiedInstance>>> mends;
  for (const auto& [type, copied] : types_) {
    auto r = read.find(type);
    for (const auto& [name, record] : copied.instances) {
      if (record.modRevision > at) continue;  // later than the read
      std::string key = keyOf(type, name);
      if (!untouched(key)) continue;
      const copiedInstance* truth = nullptr;
      if (r != read.end()) {
        auto it = r->second.instances.find(name);
        if (it != r->second.instances.end()) truth = &it->second;
      }
      if (truth == nullptr) {
        mends.emplace_back(std::move(key), std::nullopt);
      } else if (!(*truth == record)) {
        mends.emplace_back(std::move(key), *truth);
      }
    }
  }
  for (auto& [type, typeRead] : read) {
    auto c = types_.find(type);
    for (auto& [name, record] : typeRead.instances) {
      if (c != types_.end() && c->second.instances.contains(name)) continue;
      std::string key = keyOf(type, name);
      if (untouched(key)) mends.emplace_back(std::move(key), std::move(record));
    }
  }
  // Applied only after both walks, because putLocked() changes the maps they go through.
  for (auto& [key, record] : mends) {
    differ.push_back(key);
    putLocked(key, std::move(record));
  }
  std::sort(differ.begin(), differ.end());
  return differ;
}

// Checks the copy against etcd at the last revision it is sure to hold in full, mends it and
// returns the keys that differed. A copy not loaded is loaded instead, with no differences to
// report.
base::Result<std::vector<std::string>> registryCopy::resync() {
  base::MutexLock serial(loadMu_);
  int64_t at = 0;
  uint64_t generation = 0;
  {
    base::MutexLock l(mu_);
    if (loaded_) {
      at = completeLocked();
      generation = generation_;
      // Keys of a revision after `at` already applied: the read at `at` does not know them.
      touched_.emplace(lastRevisionKeys_.begin(), lastRevisionKeys_.end());
    }
  }
  if (at == 0) {
    if (auto st = loadLocked(); !st) return st.error();
    return std::vector<std::string>{};
  }
  auto read = readAll(at);
  std::vector<std::string> differ;
  {
    base::MutexLock l(mu_);
    // If the copy was dropped meanwhile, the read has nothing left to be compared with.
    if (read && generation == generation_) differ = mendLocked(read->first, at);
    touched_.reset();
  }
  if (!read) {
    if (!isCompacted(read.error())) return read.error();
    // Nothing to compare with any more: the copy is read again whole.
    drop();
    if (auto st = loadLocked(); !st) return st.error();
    return differ;
  }
  reportDifferences(differ, at, "定期核对");
  return differ;
}

// Gives a join pass the joiner's record and those of the instances that will give projects to it,
// in key order. `registered` stays false when the joiner's key is not in the copy, as when it has
// left again.
base::Result<joinRead> registryCopy::forJoin(std::string_view type, const std::string& joinerKey,
                                             const platformList* list) {
  if (auto st = load(); !st) return st.error();
  base::MutexLock l(mu_);
  joinRead out;
  auto t = types_.find(type);
  if (t == types_.end()) return out;
  copiedType& in = t->second;
  auto joiner = instanceKeyOf(joinerKey);
  if (!joiner || joiner->type != type) return out;
  auto joining = in.instances.find(joiner->name);
  if (joining == in.instances.end()) return out;
  out.registered = true;
  out.instances = in.readable;
  out.held = in.held;
  if (list != nullptr) {
    reckon(in, *list);
    if (in.unheld > 0) out.unheld = unheldIn(in, *list);
  }
  // As the pass takes them: in key order, the tail beyond the share of each
  // instance above it, until the joiner has its share.
  const size_t perCount = out.instances == 0 ? 0 : (out.held + out.unheld.size()) / out.instances;
  size_t given = out.unheld.size();
  // A list built for a higher bound would miss givers, so it is rebuilt; one built for a lower
  // bound only has extra names, skipped below, and is kept until they are too many.
  if (perCount < in.giversAbove || in.givers.size() > 2 * in.above(perCount) + 64) in.indexGivers(perCount);
  for (auto it = in.givers.begin(); it != in.givers.end() && given < perCount; ++it) {
    const std::string& name = *it;
    // find() is not checked because put() takes a name out of the givers before its instance goes.
    const copiedInstance& record = in.instances.find(name)->second;
    if (name == joiner->name || record.projects <= perCount) continue;
    out.kvs.push_back(kvOf(type, name, record));
    given += record.projects - perCount;
  }
  if (joining->second.readable) {
    auto at = std::lower_bound(out.kvs.begin(), out.kvs.end(), joinerKey,
                               [](const etcd::KeyValue& kv, const std::string& key) { return kv.Key < key; });
    out.kvs.insert(at, kvOf(type, joiner->name, joining->second));
  }
  return out;
}

// Gives a leave pass the orphaned projects and only the instances that will take them. When the
// orphans cannot be told from the counts, `orphans` stays unset and every readable record is
// returned instead.
base::Result<leaveRead> registryCopy::forLeave(std::string_view type, const std::optional<copiedInstance>& departed,
                                               const platformList& list) {
  if (auto st = load(); !st) return st.error();
  const std::vector<std::string> departedIds =
      departed ? idsOf(departed->value).value_or(std::vector<std::string>{}) : std::vector<std::string>{};
  base::MutexLock l(mu_);
  leaveRead out;
  auto t = types_.find(type);
  if (t == types_.end()) return out;
  copiedType& in = t->second;
  out.instances = in.readable;
  reckon(in, list);
  // With nothing held off the list (of no repeats: a position is then its
  // place in the list), the orphans are the listed projects no instance holds.
  if (in.offList == 0 && list.ids.size() == list.listed.size()) out.orphans = orphansOf(in, list, departedIds);
  if (!out.orphans) {
    for (const auto& [name, record] : in.instances) {
      if (record.readable) out.kvs.push_back(kvOf(type, name, record));
    }
    return out;
  }
  if (out.orphans->empty() || out.instances == 0) return out;
  // As the pass places them: each instance below the share filled up to it in
  // key order, what is left to the first.
  const size_t perCount = list.ids.size() / out.instances;
  size_t left = out.orphans->size();
  // Lets the walk end once nobody further on is below the share, even with orphans left. Example:
  // 13 listed, three instances holding 4, 2 and 3: the share is 4, the second takes 2, the third
  // 1, and the last orphan falls to the first.
  size_t takers = in.below(perCount);
  bool first = true;
  for (const auto& [name, record] : in.instances) {
    if (!record.readable) continue;
    const bool takes = left > 0 && record.projects < perCount;
    if (takes) {
      left -= std::min<size_t>(perCount - record.projects, left);
      --takers;
    }
    if (first || takes) out.kvs.push_back(kvOf(type, name, record));
    first = false;
    if (left == 0 || takers == 0) break;
  }
  return out;
}

// Fills in the values of `kvs` from the copy, if their keys, revisions and leases match the type's
// records one for one in key order. On any mismatch it returns false with `kvs` unchanged.
bool registryCopy::valuesOf(std::string_view type, std::vector<etcd::KeyValue>& kvs) const {
  base::MutexLock l(mu_);
  if (!loaded_) return false;
  auto t = types_.find(type);
  if (t == types_.end() || t->second.instances.size() != kvs.size()) return false;
  const std::string prefix = keyOf(type, "");
  std::vector<const copiedInstance*> records;
  records.reserve(kvs.size());
  auto kv = kvs.begin();
  for (const auto& [name, held] : t->second.instances) {
    if (kv->Key.size() != prefix.size() + name.size() || !kv->Key.starts_with(prefix) ||
        kv->Key.compare(prefix.size(), name.size(), name) != 0) {
      return false;
    }
    // With a plan open the copy shows a value etcd does not hold yet, so the record set aside is
    // used.
    const copiedInstance* r = planned_.empty() ? &held : readLocked(kv->Key);
    if (kv->ModRevision != r->modRevision || kv->CreateRevision != r->createRevision || kv->Lease != r->lease) {
      return false;
    }
    records.push_back(r);
    ++kv;
  }
  for (size_t i = 0; i < kvs.size(); ++i) kvs[i].Value = records[i]->value;
  return true;
}

// Does not load: a type the copy lacks, or a dropped copy, gives zeros. Without a list the unheld
// count is 0.
registryCopy::typeSummary registryCopy::summary(std::string_view type, const platformList* list) {
  base::MutexLock l(mu_);
  auto t = types_.find(type);
  if (t == types_.end()) return {};
  if (list == nullptr) return {t->second.readable, 0};
  reckon(t->second, *list);
  return {t->second.readable, t->second.unheld};
}

// The last revision whose events are surely all here. Loaded at 50 it is 50; after an event of 54
// it is 53, as more of 54 may follow. Not loaded it is 0, which resync() takes as the sign to
// load.
int64_t registryCopy::completeLocked() const {
  return revision_ == loadRevision_ ? revision_ : revision_ - 1;
}

std::optional<int64_t> registryCopy::revision() const {
  base::MutexLock l(mu_);
  if (!loaded_) return std::nullopt;
  return revision_;
}

size_t registryCopy::bytes() const {
  base::MutexLock l(mu_);
  // A capacity up to 15 is taken as stored inside the string object, as libstdc++ does; beyond it
  // the heap block has one more byte for the terminator.
  auto heap = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  size_t total = 0;
  for (const auto& [type, copied] : types_) {
    total += sizeof(copiedType) + heap(type) + copied.holders.bytes() +
             copied.byProjects.size() * sizeof(std::pair<uint32_t, uint32_t>) +
             copied.givers.size() * sizeof(std::string);
    for (const auto& [name, record] : copied.instances) {
      // A node holds its entries; its share per entry is about the entry's size.
      total += sizeof(std::string) + sizeof(copiedInstance) + heap(name) + heap(record.value);
    }
  }
  return total;
}

// Returns a copy, good after the lock is released. While a write is planned this is the planned
// record, unlike what readLocked() gives.
std::optional<copiedInstance> registryCopy::find(std::string_view key) const {
  base::MutexLock l(mu_);
  const copiedInstance* held = findLocked(key);
  if (held == nullptr) return std::nullopt;
  return *held;
}

}  // namespace korvane::schedule
