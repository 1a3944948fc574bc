#include "schedule/balance.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "entity/codec.h"
#include "entity/project.h"
#include "logger/logger.h"
#include "schedule/even.h"
#include "schedule/pass_metrics.h"
#include "schedule/project_cache.h"

namespace korvane::schedule {

namespace base = kelvra::base;
namespace logger = kelvra::logger;

namespace {

// Open addressing: a pass looks up every ID it holds, and a node per entry
// would cost an allocation and a cache miss each.
using IdSet = absl::flat_hash_set<std::string_view>;

IdSet idSet(const Projects& list) {
  IdSet ids;
  ids.reserve(list.size());
  for (const auto& p : list) ids.insert(p.ID);
  return ids;
}

// Which distinct listed projects the instances of `ss` hold, by position in
// `listed`; the records they hold off the list are added to `offList` when given.
std::vector<bool> heldPositions(const platformIndex& listed, const std::vector<serviceLease>& ss,
                                Projects* offList = nullptr) {
  std::vector<bool> held(listed.size(), false);
  for (const auto& s : ss) {
    for (const auto& p : s.value()) {
      const size_t pos = listed.find(p.ID);
      if (pos != platformIndex::npos) {
        held[pos] = true;
      } else if (offList != nullptr) {
        offList->push_back(p);
      }
    }
  }
  return held;
}

// diff, given the index of `ids`.
Projects diffWith(const Projects& ids, const platformIndex& listed, const std::vector<serviceLease>& ss) {
  Projects offList;
  const std::vector<bool> held = heldPositions(listed, ss, &offList);
  Projects out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!held[listed.positionOf(i)]) out.push_back(ids[i]);
  }
  out.insert(out.end(), std::make_move_iterator(offList.begin()), std::make_move_iterator(offList.end()));
  return out;
}

// The listed records of `ids` that no instance of `ss` holds, each once, in
// their order.
Projects unheldOf(const Projects& ids, const platformIndex& listed, const std::vector<serviceLease>& ss) {
  std::vector<bool> held = heldPositions(listed, ss);
  Projects out;
  for (size_t i = 0; i < ids.size(); ++i) {
    const size_t pos = listed.positionOf(i);
    if (held[pos]) continue;
    held[pos] = true;
    out.push_back(ids[i]);
  }
  return out;
}

logger::Logger plainLogger() { return logger::WithContext(base::Context::Background()); }

// Fills every instance below `perCount` from the front of `projectIds`, in key
// order, then gives whatever is left to the first instance.
void place(std::vector<serviceLease>& ss, const Projects& projectIds, size_t perCount) {
  size_t next = 0;
  for (auto& s : ss) {
    Projects& v = s.value();
    if (v.size() >= perCount) continue;
    size_t take = std::min(perCount - v.size(), projectIds.size() - next);
    v.insert(v.end(), projectIds.begin() + static_cast<std::ptrdiff_t>(next),
             projectIds.begin() + static_cast<std::ptrdiff_t>(next + take));
    next += take;
  }
  if (next < projectIds.size()) {
    Projects& first = ss.front().value();
    first.insert(first.end(), projectIds.begin() + static_cast<std::ptrdiff_t>(next), projectIds.end());
  }
}

// The log texts of one kind of write-back; each takes one key.
struct WriteTexts {
  fmt::format_string<const std::string&> unchanged;
  fmt::format_string<const std::string&> failed;
  fmt::format_string<const std::string&> written;
};

// Writes that land in one transaction or not at all, with the unit they were
// planned as.
struct writeUnit {
  size_t id = 0;
  std::vector<RegistryWrite> writes;
  size_t bytes = 0;  // what its writes add to a transaction (txnBytes)

  void add(RegistryWrite write) {
    bytes += txnBytes(write);
    writes.push_back(std::move(write));
  }
};

// A unit that no transaction can hold: each key's failure entry says why (a
// value too large alone, or the writes of one move together).
void reportTooLarge(const writeUnit& unit, size_t limit, fmt::format_string<const std::string&> failedText) {
  for (const auto& write : unit.writes) {
    const std::string why =
        unit.writes.size() == 1
            ? fmt::format("服务的值超过etcd的请求上限: key={}, 大小={}字节, 上限={}字节", write.key, unit.bytes, limit)
            : fmt::format("一次移动的写入超过etcd的请求上限: key={}, 写入={}个, 大小={}字节, 上限={}字节", write.key,
                          unit.writes.size(), unit.bytes, limit);
    logger::WithError(base::Error(why)).Errorf(failedText, write.key);
  }
  recordOversizeWrite();
}

// Transactions of whole units: at most `maxPuts` puts and txnByteLimit(reserved)
// bytes each, in order. A unit that cannot fit alone is left out and its keys
// reported with `failedText` (with the size and the limit as the cause).
std::vector<std::vector<writeUnit>> chunkUnits(std::vector<writeUnit> units, size_t maxPuts, size_t reserved,
                                               fmt::format_string<const std::string&> failedText) {
  const size_t limit = txnByteLimit(reserved);
  std::vector<std::vector<writeUnit>> out;
  size_t bytes = 0, puts = 0;
  for (auto& unit : units) {
    if (unit.bytes > limit || unit.writes.size() > maxPuts) {
      reportTooLarge(unit, limit, failedText);
      continue;
    }
    if (out.empty() || puts + unit.writes.size() > maxPuts || bytes + unit.bytes > limit) {
      out.emplace_back();
      bytes = puts = 0;
    }
    bytes += unit.bytes;
    puts += unit.writes.size();
    out.back().push_back(std::move(unit));
  }
  return out;
}

std::vector<RegistryWrite> flatten(const std::vector<writeUnit>& txn) {
  std::vector<RegistryWrite> batch;
  for (const auto& unit : txn) batch.insert(batch.end(), unit.writes.begin(), unit.writes.end());
  return batch;
}

// Commits one transaction of a full or leave pass; when it is refused, every
// unit is tried alone, so only the units at fault go unwritten. Logs each
// key's outcome and marks the units that landed; `writtenKey`, when set, is
// the key the success entry names.
void commitEach(const Writes& w, const std::vector<writeUnit>& txn, const WriteTexts& texts,
                const std::string* writtenKey, std::vector<bool>& landed) {
  auto logged = [&](const writeUnit& unit, const base::Status& st) {
    landed[unit.id] = st.has_value();
    for (const auto& write : unit.writes) {
      if (!st) {
        logger::WithError(st.error()).Errorf(texts.failed, write.key);
      } else {
        plainLogger().Debugf(texts.written, writtenKey != nullptr ? *writtenKey : write.key);
      }
    }
  };
  auto st = commit(w, flatten(txn));
  if (st || txn.size() == 1) {
    for (const auto& unit : txn) logged(unit, st);
    return;
  }
  for (const auto& unit : txn) {
    if (w.ctx.Done()) return;
    logged(unit, commit(w, unit.writes));
  }
}

// The writes of a pass, and whether any instance needed one (a value that
// cannot be encoded still needed it).
struct passWrites {
  std::vector<writeUnit> units;
  bool needed = false;
};

// The writes of every instance whose set of IDs differs from what was read,
// grouped by `unitOf` (per instance; none: each instance alone). A unit
// with a value that cannot be encoded is left out whole.
passWrites encodeUnits(const std::vector<serviceLease>& ss, const std::vector<size_t>* unitOf,
                       const WriteTexts& texts) {
  passWrites out;
  std::vector<writeUnit>& units = out.units;
  std::vector<size_t> at(ss.size(), SIZE_MAX);  // unit id -> its place in `units`
  std::vector<bool> broken(ss.size(), false);
  for (size_t i = 0; i < ss.size(); ++i) {
    const serviceLease& s = ss[i];
    if (!s.changed()) {
      plainLogger().Debugf(texts.unchanged, s.key());
      continue;
    }
    out.needed = true;
    const size_t id = unitOf != nullptr ? (*unitOf)[i] : i;
    auto write = encodeWrite(s.key(), s.value(), s.lease(), s.modRevision());
    if (!write) {
      logger::WithError(write.error()).Errorf(texts.failed, s.key());
      broken[id] = true;
      continue;
    }
    if (at[id] == SIZE_MAX) {
      at[id] = units.size();
      units.push_back({id, {}});
    }
    units[at[id]].add(std::move(*write));
  }
  std::erase_if(units, [&](const writeUnit& u) { return broken[u.id]; });
  return out;
}

// Commits `units` in transactions until the scheduler is cancelled; returns
// which unit ids landed.
std::vector<bool> writeUnits(const Writes& w, std::vector<writeUnit> units, size_t instances, const WriteTexts& texts,
                             const std::string* writtenKey = nullptr) {
  std::vector<bool> landed(instances, false);
  for (const auto& txn : chunkUnits(std::move(units), w.maxPuts, w.registry.ReservedBytes(), texts.failed)) {
    if (w.ctx.Done()) break;
    commitEach(w, txn, texts, writtenKey, landed);
  }
  return landed;
}

// Writes every instance whose set of IDs differs from what was read, each on
// its own; returns whether any instance needed a write.
bool writeBack(const Writes& w, const std::vector<serviceLease>& ss, const WriteTexts& texts,
               const std::string* writtenKey = nullptr) {
  passWrites writes = encodeUnits(ss, nullptr, texts);
  writeUnits(w, std::move(writes.units), ss.size(), texts, writtenKey);
  return writes.needed;
}

const WriteTexts kFullTexts{"定时同步数据: 服务={}. 数据无变化", "定时同步数据: 服务={}. 更新服务失败",
                            "定时同步数据: 服务={}. 更新服务成功"};
const WriteTexts kLeaveTexts{"减少服务后: 服务={}. 数据无变化", "减少服务后: 服务={}. 更新服务失败",
                             "减少服务后: 服务={}. 更新服务成功"};
// A join pass's write that did not land (its writes go in chunks of their own).
const fmt::format_string<const std::string&> kJoinFailed{"增加服务后: 服务={}. 更新服务失败"};

// Whether every unit fits in one transaction's bytes.
bool unitsFit(const std::vector<writeUnit>& units, size_t reserved) {
  const size_t limit = txnByteLimit(reserved);
  return std::all_of(units.begin(), units.end(), [&](const writeUnit& u) { return u.bytes <= limit; });
}

// The full pass in "even" mode, after the projects off the list were dropped.
fullPass evenOut(const Writes& w, const Projects& ids, const platformIndex& listed, std::vector<serviceLease>& ss,
                 size_t maxMoves) {
  evenPlan plan = planEven(ss, ids, listed);
  passWrites writes;
  // Units that grew past a transaction's bytes are planned again smaller:
  // down to one giver and one receiver, each of which fits alone.
  for (size_t maxUnit = std::max<size_t>(2, w.maxPuts);; maxUnit = std::max<size_t>(2, maxUnit / 2)) {
    makeMoves(ss, plan, maxMoves, maxUnit);
    writes = encodeUnits(ss, &plan.unit, kFullTexts);
    if (maxUnit == 2 || unitsFit(writes.units, w.registry.ReservedBytes())) break;
    undoMoves(ss, plan);
  }
  fullPass out{!writes.needed, 0, plan.lowerBound};
  if (out.quiet) return out;
  const std::vector<bool> landed = writeUnits(w, std::move(writes.units), ss.size(), kFullTexts);
  out.moved = static_cast<size_t>(std::count_if(plan.moves.begin(), plan.moves.end(),
                                                [&](const auto& move) { return landed[plan.unit[move.first]]; }));
  return out;
}

}  // namespace

serviceLease::serviceLease(std::string key, int64_t lease, int64_t modRevision, Projects read)
    : key_(std::move(key)), lease_(lease), modRevision_(modRevision), value_(std::move(read)) {
  std::erase_if(value_, [](const auto& p) { return p.ID.empty(); });
  oldIds_.reserve(value_.size());
  for (const auto& p : value_) oldIds_.push_back(p.ID);
}

bool serviceLease::changed() const {
  auto sameId = [](const kelvra::entity::ProjectSchema& p, const std::string& id) { return p.ID == id; };
  if (std::equal(value_.begin(), value_.end(), oldIds_.begin(), oldIds_.end(), sameId)) return false;
  const IdSet now = idSet(value_);
  const IdSet read(oldIds_.begin(), oldIds_.end());
  auto in = [](const IdSet& set) { return [&set](std::string_view id) { return set.contains(id); }; };
  return !std::all_of(now.begin(), now.end(), in(read)) || !std::all_of(read.begin(), read.end(), in(now));
}

Projects diff(const Projects& ids, const std::vector<serviceLease>& ss) { return diffWith(ids, indexOf(ids), ss); }

platformIndex indexOf(const Projects& ids) {
  std::vector<std::string_view> views;
  views.reserve(ids.size());
  for (const auto& p : ids) views.push_back(p.ID);
  return platformIndex(views);
}

base::Result<RegistryWrite> encodeWrite(const std::string& key, const Projects& list, int64_t lease,
                                        int64_t modRevision) {
  auto raw = kelvra::entity::EncodeProjects(list);
  if (!raw) return base::Fail(base::Error::Wrap("序列化项目列表错误:", raw.error()));
  return RegistryWrite{key, std::move(*raw), lease, modRevision};
}

base::Status commit(const Writes& w, const std::vector<RegistryWrite>& batch) {
  auto [ctx, cancel] = base::WithTimeout(w.ctx, w.timeout);
  auto st = w.registry.Commit(ctx, batch);
  cancel();
  if (!st) return base::Fail(base::Error::Wrap("更新服务租约错误:", st.error()));
  return {};
}

size_t txnBytes(const RegistryWrite& write) {
  using kelvra::etcd::Compare;
  using kelvra::etcd::TxnOp;
  return kelvra::etcd::EncodedSize(Compare::ModRevision(write.key, Compare::Op::Equal, write.modRevision)) +
         kelvra::etcd::EncodedSize(TxnOp::Put(write.key, write.value, write.lease)) +
         kelvra::etcd::EncodedSize(TxnOp::Get(write.key));
}

size_t txnByteLimit(size_t reserved) {
  const size_t taken = RequestHeaderAllowance + reserved;
  return kelvra::etcd::MaxRequestBytes > taken ? kelvra::etcd::MaxRequestBytes - taken : 0;
}

std::vector<std::vector<RegistryWrite>> chunk(std::vector<RegistryWrite> batch, size_t maxPuts, size_t reserved,
                                              fmt::format_string<const std::string&> failedText) {
  std::vector<writeUnit> units;
  units.reserve(batch.size());
  for (auto& write : batch) {
    units.push_back({units.size(), {}});
    units.back().add(std::move(write));
  }
  std::vector<std::vector<RegistryWrite>> out;
  for (const auto& txn : chunkUnits(std::move(units), maxPuts, reserved, failedText)) out.push_back(flatten(txn));
  return out;
}

fullPass serviceLoad::loadBalance(const Writes& w, const Projects& ids, std::vector<serviceLease>& ss,
                                  const balanceRules& rules) {
  return loadBalance(w, ids, indexOf(ids), ss, rules);
}

fullPass serviceLoad::loadBalance(const Writes& w, const Projects& ids, const platformIndex& listed,
                                  std::vector<serviceLease>& ss, const balanceRules& rules) {
  base::MutexLock l(lock_);
  if (ss.empty()) return {};

  // Removal: every instance keeps only what is still on the platform list.
  for (auto& s : ss) std::erase_if(s.value(), [&](const auto& p) { return !listed.contains(p.ID); });
  if (rules.even) return evenOut(w, ids, listed, ss, rules.maxMoves);

  const Projects projectIds = diffWith(ids, listed, ss);
  if (projectIds.empty()) {
    plainLogger().Debugf("定时同步数据: 项目无变化,如果有删除,更新服务");
    return {!writeBack(w, ss,
                       {"定时同步数据: 服务={}. 无删除,不处理", "定时同步数据: 服务={}. 有删除,更新服务失败",
                        "定时同步数据: 服务={}. 有删除,更新服务成功"})};
  }

  place(ss, projectIds, ids.size() / ss.size());
  writeBack(w, ss, kFullTexts);
  return {false};
}

bool settled(const Holdings& held, const balanceRules& rules) {
  const bool onList = held.unheld.empty() && held.stale.empty();
  return rules.even ? onList && held.duplicated.empty() && held.spread <= 1 : onList;
}

bool serviceLoad::knownQuiet(const passInput& input) const {
  base::MutexLock l(memoLock_);
  return quietInput_.has_value() && *quietInput_ == input;
}

void serviceLoad::rememberQuiet(passInput input) {
  base::MutexLock l(memoLock_);
  quietInput_ = std::move(input);
}

bool passInput::operator==(const passInput& other) const {
  const bool sameIds = ids == other.ids || (ids && other.ids && *ids == *other.ids);
  return sameIds && instances == other.instances;
}

joinInput wholeType(std::vector<serviceLease> ss) {
  joinInput in{std::move(ss), 0, 0, {}};
  in.instances = in.ss.size();
  for (const auto& s : in.ss) in.held += s.value().size();
  return in;
}

base::Status serviceLoad::loadBalanceAdd(const Writes& w, const std::string& eventKey, int64_t eventLease,
                                         int64_t eventRevision, std::vector<serviceLease>& ss) {
  base::MutexLock l(lock_);
  joinInput in = wholeType(std::move(ss));
  auto st = addLocked(w, joiner{eventKey, eventLease, eventRevision}, in);
  ss = std::move(in.ss);
  return st;
}

void logPassWriteFailed(bool join, const std::string& key, const base::Error& why) {
  const base::Error wrapped = base::Error::Wrap("更新服务租约错误:", why);
  logger::WithError(wrapped).Errorf(join ? kJoinFailed : kLeaveTexts.failed, key);
}

namespace {

std::vector<serviceLease>::const_iterator findJoiner(const joiner& j, const std::vector<serviceLease>& ss) {
  return std::find_if(ss.begin(), ss.end(), [&](const serviceLease& s) { return s.key() == j.key; });
}

}  // namespace

joinState rereadJoiner(joiner& j, const std::vector<serviceLease>& ss) {
  auto it = findJoiner(j, ss);
  if (it == ss.end()) return joinState::gone;
  // Rewritten since its creation with projects: a pass (a full one, or a
  // leader's before this one) gave it its share; serving it again would
  // replace that by only what the others give it now.
  if (it->modRevision() != j.revision && !it->value().empty()) return joinState::servedElsewhere;
  j.lease = it->lease();
  j.revision = it->modRevision();
  return joinState::toServe;
}

bool writtenSince(const joiner& j, const std::vector<serviceLease>& ss) {
  auto it = findJoiner(j, ss);
  return it != ss.end() && it->modRevision() > j.revision;
}

bool serviceLoad::join(const Writes& w, joiner j, std::vector<serviceLease>& ss, const rereadInstances& reread,
                       joinRetries retries, const projectCache* unheldFrom) {
  joinInput in = wholeType(std::move(ss));
  const bool done = join(
      w, std::move(j), in,
      [&]() -> base::Result<joinInput> {
        auto again = reread();
        if (!again) return again.error();
        return wholeType(std::move(*again));
      },
      retries, unheldFrom);
  ss = std::move(in.ss);
  return done;
}

bool serviceLoad::join(const Writes& w, joiner j, joinInput& in, const rereadJoinInput& reread, joinRetries retries,
                       const projectCache* unheldFrom) {
  base::MutexLock l(lock_);
  const auto until = base::Clock::now() + w.timeout;
  for (int attempt = 1;; ++attempt) {
    if (addLocked(w, j, in, unheldFrom)) return true;
    if (attempt >= retries.attempts || w.ctx.Done() || base::Clock::now() + retries.pause >= until) return false;
    if (w.ctx.WaitFor(retries.pause)) return false;
    auto again = reread();
    if (!again) continue;  // the reader logged it; the next attempt reads again
    in = std::move(*again);
    switch (rereadJoiner(j, in.ss)) {
      case joinState::gone:
      case joinState::servedElsewhere:
        return true;
      case joinState::toServe:
        break;
    }
  }
}

base::Status serviceLoad::addLocked(const Writes& w, const joiner& j, joinInput& in,
                                   const projectCache* unheldFrom) {
  if (in.instances == 0) return {};
  std::vector<serviceLease>& ss = in.ss;
  const std::string& eventKey = j.key;

  // What no instance holds goes to the joiner first (with `unheldFrom`, the
  // input is the whole type and tells what that is).
  Projects newVal = in.unheld;
  if (unheldFrom != nullptr) {
    if (auto list = unheldFrom->get()) newVal = unheldOf(list->ids, list->listed, ss);
  }
  const size_t perCount = (in.held + newVal.size()) / in.instances;

  // Givers in key order hand over their whole tail beyond the share, until the
  // newcomer has its share.
  std::vector<RegistryWrite> batch;
  auto add = [&](const std::string& key, const Projects& list, int64_t lease, int64_t revision) -> base::Status {
    auto write = encodeWrite(key, list, lease, revision);
    if (!write) return write.error();
    batch.push_back(std::move(*write));
    return {};
  };
  base::Status encoded;
  for (auto& s : ss) {
    if (s.key() == eventKey) continue;
    if (newVal.size() >= perCount || !encoded) break;
    Projects& v = s.value();
    if (v.size() <= perCount) continue;
    std::move(v.begin() + static_cast<std::ptrdiff_t>(perCount), v.end(), std::back_inserter(newVal));
    v.resize(perCount);
    encoded = add(s.key(), v, s.lease(), s.modRevision());
  }
  // The joiner's record holds what it is written with, as each giver's does.
  for (auto& s : ss) {
    if (s.key() == eventKey) s.value() = newVal;
  }
  if (encoded) encoded = add(eventKey, newVal, j.lease, j.revision);
  if (!encoded) {
    // Nothing is written: a project given away must reach the joiner with it.
    // Encoding fails the same way every time, so it is not tried again.
    logger::WithError(encoded.error()).Errorf(kJoinFailed, eventKey);
    return {};
  }

  // More writes than one transaction holds go in several, in order; the first
  // that fails ends the attempt. A write etcd can never take would leave the
  // joiner without what its givers hand over: then nothing is written, and
  // retrying cannot help.
  const size_t writes = batch.size();
  auto txns = chunk(std::move(batch), w.maxPuts, w.registry.ReservedBytes(), kJoinFailed);
  size_t kept = 0;
  for (const auto& txn : txns) kept += txn.size();
  if (kept != writes) return {};
  base::Status st;
  for (const auto& txn : txns) {
    if (w.ctx.Done()) return base::Fail(*w.ctx.Err());
    if (st) st = commit(w, txn);
    for (const auto& write : txn) {
      if (!st) {
        logger::WithError(st.error()).Errorf(kJoinFailed, write.key);
      } else {
        plainLogger().Debugf("增加服务后: 服务={}. 更新服务成功", eventKey);
      }
    }
  }
  return st;
}

void serviceLoad::loadBalanceSub(const Writes& w, const std::string& eventKey, const projectCache& cache,
                                 std::vector<serviceLease>& ss) {
  leaveInput in{std::move(ss), 0, std::nullopt};
  in.instances = in.ss.size();
  leave(w, eventKey, cache.get().get(), in);
  ss = std::move(in.ss);
}

void serviceLoad::leave(const Writes& w, const std::string& eventKey, const platformList* list, leaveInput& in) {
  base::MutexLock l(lock_);
  if (in.instances == 0) return;
  if (list == nullptr) {
    // Against no list every held project would count as unheld and be placed
    // again: duplicates that no later pass removes.
    plainLogger().Debugf("减少服务后: key={}. 尚未读取平台项目,不处理", eventKey);
    return;
  }
  const Projects& ids = list->ids;
  const Projects projectIds = in.orphans ? *in.orphans : diffWith(ids, list->listed, in.ss);
  if (projectIds.empty()) {
    plainLogger().Debugf("减少服务后: key={}. 服务值无变化,不处理", eventKey);
    return;
  }

  place(in.ss, projectIds, ids.size() / in.instances);
  writeBack(w, in.ss, kLeaveTexts, &eventKey);
}

}  // namespace korvane::schedule
