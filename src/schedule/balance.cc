#include "schedule/balance.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "entity/codec.h"
#include "entity/project.h"
#include "logger/logger.h"
#include "schedule/project_cache.h"

namespace korvane::schedule {

namespace base = kelvra::base;
namespace logger = kelvra::logger;

namespace {

using IdSet = std::unordered_set<std::string_view>;

IdSet idSet(const Projects& list) {
  IdSet ids;
  ids.reserve(list.size());
  for (const auto& p : list) ids.insert(p.ID);
  return ids;
}

void appendMissing(Projects& out, const Projects& from, const IdSet& other) {
  for (const auto& p : from) {
    if (!other.contains(p.ID)) out.push_back(p);
  }
}

void append(Projects& out, const Projects& from) { out.insert(out.end(), from.begin(), from.end()); }

logger::Logger errorLogger(const base::Error& err) {
  return logger::WithContext(logger::NewErrorContext(base::Context::Background(), err));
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

// Writes every instance whose set of IDs differs from what was read.
// `writtenKey`, when set, is the key the success entry names instead of the
// instance's own (a leave names the instance that left).
void writeBack(const Writes& w, const std::vector<serviceLease>& ss, const WriteTexts& texts,
               const std::string* writtenKey = nullptr) {
  for (const auto& s : ss) {
    if (diff(s.value(), s.oldValue()).empty()) {
      plainLogger().Debugf(texts.unchanged, s.key());
      continue;
    }
    auto st = update(w, s.key(), s.value(), s.lease());
    if (!st) {
      errorLogger(st.error()).Errorf(texts.failed, s.key());
    } else {
      plainLogger().Debugf(texts.written, writtenKey != nullptr ? *writtenKey : s.key());
    }
  }
}

}  // namespace

void serviceLease::setValue(const Projects& list) {
  value_.clear();
  value_.reserve(list.size());
  for (const auto& p : list) {
    if (!p.ID.empty()) value_.push_back(p);
  }
}

Projects diff(const Projects& first, const Projects& second) {
  Projects out;
  appendMissing(out, first, idSet(second));
  appendMissing(out, second, idSet(first));
  return out;
}

base::Status update(const Writes& w, const std::string& key, const Projects& list, int64_t lease) {
  auto raw = kelvra::entity::EncodeProjects(list);
  if (!raw) return base::Fail(base::Error::Wrap("序列化项目列表错误:", raw.error()));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), w.timeout);
  auto st = w.registry.UpdateKV(ctx, key, *raw, lease);
  cancel();
  if (!st) return base::Fail(base::Error::Wrap("更新服务租约错误:", st.error()));
  return {};
}

void serviceLoad::loadBalance(const Writes& w, const Projects& ids, std::vector<serviceLease>& ss) {
  base::MutexLock l(lock_);
  if (ss.empty()) return;

  // Removal: every instance keeps only what is still on the platform list.
  IdSet platform = idSet(ids);
  Projects oldProjectIds;
  for (auto& s : ss) {
    Projects& v = s.value();
    v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& p) { return !platform.contains(p.ID); }),
            v.end());
    append(oldProjectIds, v);
  }

  Projects projectIds = diff(ids, oldProjectIds);
  if (projectIds.empty()) {
    plainLogger().Debugf("定时同步数据: 项目无变化,如果有删除,更新服务");
    writeBack(w, ss,
              {"定时同步数据: 服务={}. 无删除,不处理", "定时同步数据: 服务={}. 有删除,更新服务失败",
               "定时同步数据: 服务={}. 有删除,更新服务成功"});
    return;
  }

  place(ss, projectIds, ids.size() / ss.size());
  writeBack(w, ss,
            {"定时同步数据: 服务={}. 数据无变化", "定时同步数据: 服务={}. 更新服务失败",
             "定时同步数据: 服务={}. 更新服务成功"});
}

void serviceLoad::loadBalanceAdd(const Writes& w, const std::string& eventKey, int64_t eventLease,
                                 std::vector<serviceLease>& ss) {
  base::MutexLock l(lock_);
  if (ss.empty()) return;

  size_t total = 0;
  for (const auto& s : ss) total += s.value().size();
  const size_t perCount = total / ss.size();

  // Givers in key order hand over their whole tail beyond the share, until the
  // newcomer has its share; each giver is written at once.
  Projects newVal;
  for (auto& s : ss) {
    if (s.key() == eventKey) continue;
    if (newVal.size() >= perCount) break;
    Projects& v = s.value();
    if (v.size() <= perCount) continue;
    std::move(v.begin() + static_cast<std::ptrdiff_t>(perCount), v.end(), std::back_inserter(newVal));
    v.resize(perCount);
    auto st = update(w, s.key(), v, s.lease());
    if (!st) {
      errorLogger(st.error()).Errorf("增加服务后: 服务={}. 更新服务失败", s.key());
    } else {
      plainLogger().Debugf("增加服务后: 服务={}. 更新服务成功", eventKey);
    }
  }

  auto st = update(w, eventKey, newVal, eventLease);
  if (!st) {
    errorLogger(st.error()).Errorf("增加服务后: 服务={}. 更新服务失败", eventKey);
  } else {
    plainLogger().Debugf("增加服务后: 服务={}. 更新服务成功", eventKey);
  }
}

void serviceLoad::loadBalanceSub(const Writes& w, const std::string& eventKey, const projectCache& cache,
                                 std::vector<serviceLease>& ss) {
  base::MutexLock l(lock_);
  if (ss.empty()) return;

  const Projects ids = cache.get();
  Projects oldProjectIds;
  for (const auto& s : ss) append(oldProjectIds, s.value());
  Projects projectIds = diff(ids, oldProjectIds);
  if (projectIds.empty()) {
    plainLogger().Debugf("减少服务后: key={}. 服务值无变化,不处理", eventKey);
    return;
  }

  place(ss, projectIds, ids.size() / ss.size());
  writeBack(w, ss,
            {"减少服务后: 服务={}. 数据无变化", "减少服务后: 服务={}. 更新服务失败",
             "减少服务后: 服务={}. 更新服务成功"},
            &eventKey);
}

}  // namespace korvane::schedule
