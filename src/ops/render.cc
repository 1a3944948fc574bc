// Tables for people, JSON for scripts.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ops/report.h"

namespace korvane::ops {

namespace {

using json = nlohmann::ordered_json;

// Lists longer than this are cut, with a count of what was left out.
constexpr size_t kShownIds = 8;

// Ten IDs give the first eight and then " ... (+2)". An empty list gives "-", so that its table
// cell is not blank.
std::string shortList(const IdList& ids) {
  if (ids.empty()) return "-";
  std::string out;
  size_t shown = std::min(ids.size(), kShownIds);
  for (size_t i = 0; i < shown; ++i) out += (i ? " " : "") + ids[i];
  if (ids.size() > shown) out += fmt::format(" ... (+{})", ids.size() - shown);
  return out;
}

// Width on a terminal: code points, not bytes (keys and IDs may be any text).
size_t width(const std::string& s) {
  // In UTF-8 every byte of a character after its first has the form 10xxxxxx, which the mask turns
  // into 0x80. Leaving those out counts characters: a two-byte letter counts as 1.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Rows with columns padded to the widest cell; the last column is not padded.
std::string aligned(const std::vector<std::vector<std::string>>& rows, const std::string& indent) {
  // Two passes: the widths of all rows must be known before the first line can be padded.
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // Grows to the longest row so far and never shrinks; new columns start at width 0.
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line = indent;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Two spaces part the columns: a cell of 3 in a column of 6 gets 5. The widest cell is never
      // narrower than this one, so the unsigned subtraction cannot wrap.
      if (i + 1 < row.size()) line += std::string(widths[i] - width(row[i]) + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

// Lease 255 shows as "ff"; 0 stands for no lease.
std::string leaseText(int64_t lease) { return lease == 0 ? "-" : fmt::format("{:x}", lease); }

// No value and a negative value differ: "-" when no time to live is known, "gone" when the lease
// has ended. Zero is still shown as "0s".
std::string ttlText(const InstanceStatus& in) {
  if (!in.ttl) return "-";
  return *in.ttl < 0 ? "gone" : fmt::format("{}s", *in.ttl);
}

// Leases as the tables show them, in hex: as JSON numbers, 64-bit IDs would be
// rounded by most JSON readers. No lease is null.
json leaseJson(int64_t lease) { return lease == 0 ? json(nullptr) : json(leaseText(lease)); }

// Keys and IDs may hold bytes that are not valid UTF-8, on which dump would throw by default;
// `replace` puts the replacement character there instead. Other non-ASCII text is written as it
// is, not escaped.
std::string dump(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n"; }

}  // namespace

namespace {

// The time comes from the leader's clock; a leader that has not written it
// (older, or its term only just began) is known by its campaign's revision.
std::string leaderLine(const std::optional<LeaderStatus>& leader) {
  if (!leader) return "leader: none (no korvane replica holds the election)\n";
  // The revision is printed in both forms, so the campaign can be identified even when the
  // leader's clock is wrong.
  const std::string since = leader->ledSince.empty()
                                ? fmt::format("since revision {}", leader->since)
                                : fmt::format("since {} (campaigned at revision {})", leader->ledSince, leader->since);
  return fmt::format("leader: {} ({}), {}, {} followers\n", leader->id.empty() ? "-" : leader->id, leader->key,
                     since, leader->followers);
}

}  // namespace

// The arguments follow the order of the sentence. With 60 projects on the platform, 40 lost and
// 100 held, it reads "lists 60 projects and no longer lists 40 of the 100".
std::string heldListLine(const HeldList& h) {
  return fmt::format(
      "project list held: the platform lists {} projects and no longer lists {} of the {} the instances hold "
      "(more than service.guard.maxProjectDrop={}); the leader keeps its last list until the platform confirms "
      "the new one\n",
      h.platform, h.lost, h.held, h.maxDrop);
}

// Goes from the whole to the parts: the leader, a held project list, each type with its instances
// and problems, and last the keys that belong to no instance. Parts with nothing to tell are left
// out, except the leader line, which is always there.
std::string StatusTable(const StatusReport& report) {
  std::string out = leaderLine(report.leader);
  if (report.heldList) out += heldListLine(*report.heldList);
  if (report.types.empty()) out += "no service type is registered under /task/\n";
  for (const auto& t : report.types) {
    // A type whose values are all unreadable is still registered, so it goes on to the summary and
    // the problem lines below.
    if (t.instances.empty() && t.unreadable.empty()) {
      out += fmt::format("{}: no instance of this type is registered ({} platform projects)\n", t.type,
                         t.platformProjects);
      continue;
    }
    out += fmt::format("{}: {}, {} instances, {} platform projects, spread {}\n", t.type,
                       t.whole() ? "whole" : "NOT WHOLE", t.instances.size(), t.platformProjects, t.spread);
    // Without this check, a type that has only unreadable entries would get a table of headings
    // alone.
    if (!t.instances.empty()) {
      std::vector<std::vector<std::string>> rows{{"KEY", "LEASE", "TTL", "PROJECTS", "IDS"}};
      for (const auto& in : t.instances) {
        rows.push_back({in.key, leaseText(in.lease), ttlText(in), std::to_string(in.projects.size()),
                        shortList(in.projects)});
      }
      out += aligned(rows, "  ");
    }
    // Pairs each label with a pointer, so the lists are not copied; the order here is the order on
    // the page. The count printed is that of the full list, even where shortList cuts it.
    const std::pair<const char*, const IdList*> problems[] = {
        {"unheld", &t.unheld},
        {"held twice", &t.duplicated},
        {"held, not on the platform", &t.stale},
        {"unreadable", &t.unreadable},
    };
    for (const auto& [name, ids] : problems) {
      if (!ids->empty()) out += fmt::format("  {} ({}): {}\n", name, ids->size(), shortList(*ids));
    }
  }
  if (!report.malformedKeys.empty()) {
    out += fmt::format("keys of no instance ({}): {}\n", report.malformedKeys.size(), shortList(report.malformedKeys));
  }
  return out;
}

// Unlike the table, this holds every list in full. Missing values are written as null rather than
// left out, so a script finds the same keys in every report.
std::string StatusJson(const StatusReport& report) {
  json types = json::array();
  for (const auto& t : report.types) {
    json instances = json::array();
    for (const auto& in : t.instances) {
      // Each inner pair starts with a string, which makes nlohmann/json read the outer braces as
      // an object rather than an array. The ordered type keeps the keys in the order written here.
      instances.push_back({{"key", in.key},
                           {"lease", leaseJson(in.lease)},
                           {"ttl", in.ttl ? json(*in.ttl) : json(nullptr)},
                           {"count", in.projects.size()},
                           {"projects", in.projects}});
    }
    // "registered" is the opposite of the test with which StatusTable picks its "no instance"
    // line; the two should change together.
    types.push_back({{"type", t.type},
                     {"registered", !t.instances.empty() || !t.unreadable.empty()},
                     {"whole", t.whole()},
                     {"platformProjects", t.platformProjects},
                     {"spread", t.spread},
                     {"instances", std::move(instances)},
                     {"unheld", t.unheld},
                     {"duplicated", t.duplicated},
                     {"stale", t.stale},
                     {"unreadable", t.unreadable}});
  }
  // Stays null when no replica leads, which differs from a leader whose "since" is null because it
  // has written no time.
  json leader = nullptr;
  if (report.leader) {
    leader = {{"id", report.leader->id},
              {"key", report.leader->key},
              {"sinceRevision", report.leader->since},
              {"since", report.leader->ledSince.empty() ? json(nullptr) : json(report.leader->ledSince)},
              {"followers", report.leader->followers}};
  }
  json held = nullptr;
  if (report.heldList) {
    held = {{"held", report.heldList->held},
            {"lost", report.heldList->lost},
            {"platform", report.heldList->platform},
            {"maxProjectDrop", report.heldList->maxDrop}};
  }
  return dump({{"whole", report.whole()},
               {"leader", std::move(leader)},
               {"heldList", std::move(held)},
               {"types", std::move(types)},
               {"malformedKeys", report.malformedKeys}});
}

// BEFORE and AFTER are counts, while ADDED and REMOVED name the projects, cut by shortList. A key
// that goes from 5 projects to 6 may still have lost one, so the counts alone do not show the
// change.
std::string PlanTable(const PlanReport& report) {
  if (report.empty()) return "nothing to write\n";
  std::string out;
  for (const auto& t : report.types) {
    out += fmt::format("{}: {} writes", t.type, t.writes.size());
    // `moves` is optional; its first number is what this plan moves and its second the fewest
    // possible.
    if (t.moves) out += fmt::format(", {} moves (fewest possible: {})", t.moves->first, t.moves->second);
    out += "\n";
    std::vector<std::vector<std::string>> rows{{"KEY", "BEFORE", "AFTER", "ADDED", "REMOVED"}};
    for (const auto& w : t.writes) {
      rows.push_back({w.key, std::to_string(w.before.size()), std::to_string(w.after.size()), shortList(w.added),
                      shortList(w.removed)});
    }
    out += aligned(rows, "  ");
  }
  return out;
}

// Here "before" and "after" are the full lists, not the counts of the table, and "value" comes
// with each write. An empty plan still gives a complete object, with "empty" true.
std::string PlanJson(const PlanReport& report) {
  json types = json::array();
  for (const auto& t : report.types) {
    json writes = json::array();
    for (const auto& w : t.writes) {
      writes.push_back({{"key", w.key},
                        {"lease", leaseJson(w.lease)},
                        {"before", w.before},
                        {"after", w.after},
                        {"added", w.added},
                        {"removed", w.removed},
                        {"value", w.value}});
    }
    json type = {{"type", t.type}, {"writes", std::move(writes)}};
    // These two keys are missing, not null, when the type has no move counts, so a reader must
    // test for them.
    if (t.moves) {
      type["moves"] = t.moves->first;
      type["fewestMoves"] = t.moves->second;
    }
    types.push_back(std::move(type));
  }
  return dump({{"empty", report.empty()}, {"types", std::move(types)}});
}

}  // namespace korvane::ops
