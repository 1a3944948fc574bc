// Keys compared without regard to case: JSON members of the platform's
// records, configuration keys, gRPC metadata and HTTP header names. Only the
// ASCII letters fold; every other byte compares as it is.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::base {

// `s` with A-Z lowered.
std::string AsciiLower(std::string_view s);

// Whether `a` and `b` are equal once A-Z are lowered.
bool EqualFold(std::string_view a, std::string_view b);

// The order of `a` and `b` once A-Z are lowered (byte order otherwise).
bool LessFold(std::string_view a, std::string_view b);

// Which member a lookup without regard to case takes when several keys match.
// The platform's decoders differ here, and the lookups follow the one whose
// data they read.
enum class FoldPick {
  kFirst,           // the first key equal without regard to case, in the object's order
  kExactElseFirst,  // the key spelled exactly as asked, else the first equal without regard to case
  kExactElseLast,   // the key spelled exactly as asked, else the last equal without regard to case
};

// The value of the member of `object` that `name` picks as `pick` says, or
// nullptr. `object` iterates like a JSON object: its iterators have key() and
// value().
template <typename Object>
auto FindFold(const Object& object, std::string_view name, FoldPick pick) -> decltype(&object.begin().value()) {
  decltype(&object.begin().value()) found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string_view key = it.key();
    if (pick != FoldPick::kFirst && key == name) return &it.value();
    if (!EqualFold(key, name)) continue;
    if (pick == FoldPick::kFirst) return &it.value();
    if (found == nullptr || pick == FoldPick::kExactElseLast) found = &it.value();
  }
  return found;
}

}  // namespace kelvra::base
