// The configuration tree: what every source decodes into, what the readers
// merge and what the process-wide store keeps.
//
// A tree is a JSON value: tables (objects), lists (arrays), texts, numbers,
// booleans and nulls. Trees that enter the store have been exported by a
// reader (Export below), so their numbers are doubles and their texts valid UTF-8.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kelvra::config {

using Tree = nlohmann::json;

// Deepest nesting of tables and lists that any source may give. Every walk of
// a tree recurses, so deeper input is refused where it is decoded.
inline constexpr int kMaxDepth = 100;

// Fails when `tree` nests tables and lists deeper than kMaxDepth. The walk
// itself stops at that depth, so it is safe on trees of any depth.
base::Status CheckDepth(const Tree& tree);

// The readers' merge: `src` overrides `dst` key by key; where both hold a
// table the two tables merge, in every other case src's value replaces dst's.
void MergeOverride(Tree& dst, const Tree& src);

// The store's merge: keys are lowered on the way in, at every level; a key
// absent from dst is inserted; two tables merge; a table in dst is never
// replaced by a non-table from src; otherwise src's value replaces dst's (a
// list replaces the whole list).
void MergeLowered(Tree& dst, const Tree& src);

// A reader's export: the tree as it reads back from its JSON text, so numbers
// become doubles and invalid UTF-8 in texts and keys becomes U+FFFD. Fails
// on numbers that JSON cannot hold (NaN, infinities).
base::Result<Tree> Export(const Tree& tree);

}  // namespace kelvra::config
