/*
 * Checks, merges and exports configuration trees by recursion over nlohmann values. MergeLowered
 * and lowered call each other: merging hands new values to lowered, which rebuilds a table by
 * merging it into an empty one, so a single rule governs keys at every level. Export fills a new
 * tree in place and stops at the first value JSON cannot hold. The merge and export walks do not
 * limit their own depth, so they rely on nesting bounded beforehand, as CheckDepth does.
 */
#include "config/tree.h"

#include <cmath>
#include <cstdint>

#include "base/ascii_case.h"
#include "base/utf8.h"

namespace kelvra::config {

namespace {

bool depthWithin(const Tree& tree, int remaining) {
  if (!tree.is_structured()) return true;
  // Tested before the children, so an empty list uses a level too: with 1 remaining, [1] passes
  // and [[]] fails.
  if (remaining == 0) return false;
  for (const auto& child : tree) {
    if (!depthWithin(child, remaining - 1)) return false;
  }
  return true;
}

Tree lowered(const Tree& value) {
  if (value.is_object()) {
    Tree table = Tree::object();
    // Merging into an empty table, rather than copying entries, joins keys that differ only in
    // case: {"A":{"x":1},"a":{"y":2}} gives {"a":{"x":1,"y":2}}.
    MergeLowered(table, value);
    return table;
  }
  if (value.is_array()) {
    Tree list = Tree::array();
    for (const auto& element : value) list.push_back(lowered(element));
    return list;
  }
  return value;
}

base::Status exportInto(const Tree& value, Tree& out) {
  switch (value.type()) {
    case Tree::value_t::object:
      out = Tree::object();
      for (const auto& [key, child] : value.items()) {
        // Two keys that become equal once repaired share one entry, and the later one overwrites
        // it.
        auto status = exportInto(child, out[base::ValidUtf8(key)]);
        if (!status) return status;
      }
      return {};
    case Tree::value_t::array:
      out = Tree::array();
      for (const auto& child : value) {
        auto status = exportInto(child, out.emplace_back());
        if (!status) return status;
      }
      return {};
    case Tree::value_t::string:
      out = base::ValidUtf8(value.get_ref<const std::string&>());
      return {};
    case Tree::value_t::number_integer:
    case Tree::value_t::number_unsigned:
    case Tree::value_t::number_float: {
      // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
      const double number = value.get<double>();
      if (std::isnan(number)) return base::Fail("json: unsupported value: NaN");
      if (std::isinf(number)) {
        return base::Fail(number > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      }
      out = number;
      return {};
    }
    case Tree::value_t::binary:
      return base::Fail("json: unsupported type: binary");
    default:  // null, boolean
      out = value;
      return {};
  }
}

}  // namespace

base::Status CheckDepth(const Tree& tree) {
  if (depthWithin(tree, kMaxDepth)) return {};
  return base::Fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
}

void MergeOverride(Tree& dst, const Tree& src) {
  for (const auto& [key, value] : src.items()) {
    auto it = dst.find(key);
    if (it != dst.end() && it->is_object() && value.is_object()) {
      MergeOverride(*it, value);
    } else {
      dst[key] = value;
    }
  }
}

void MergeLowered(Tree& dst, const Tree& src) {
  for (const auto& [rawKey, value] : src.items()) {
    const std::string key = base::AsciiLower(rawKey);
    auto it = dst.find(key);
    if (it == dst.end()) {
      dst[key] = lowered(value);
    } else if (it->is_object()) {
      // A non-table value, null included, is dropped here without an error.
      if (value.is_object()) MergeLowered(*it, value);
    } else {
      *it = lowered(value);
    }
  }
}

base::Result<Tree> Export(const Tree& tree) {
  Tree out;
  auto status = exportInto(tree, out);
  if (!status) return status.error();
  return out;
}

}  // namespace kelvra::config
