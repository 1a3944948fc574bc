// Decoding a configuration tree into a described record (record.h), with the
// loose conversions that configuration needs: texts become numbers, booleans,
// durations and lists; numbers and booleans become texts; single values
// become one-element lists.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "base/ascii_case.h"
#include "base/context.h"
#include "base/error.h"
#include "config/record.h"
#include "config/tree.h"

namespace kelvra::config {

// Decodes `table` into `out`: each field takes the value of the key equal to
// its name (an exact match first, else one that differs only in letter case);
// fields without a key, or with a null, keep their value; keys without a
// field are ignored. Every field that cannot take its value is named in the
// error by its path ("Log.Level", "API.Metadata[zone]", "Etcd.Endpoints[1]"),
// never with the value itself, which may be a secret. Fields that could be
// decoded are set even when others fail.
template <Record R>
base::Status Decode(const Tree& table, R& out);

namespace decode_internal {

// What went wrong, one line per failed field path.
using Problems = std::vector<std::string>;

void mismatch(const Tree& in, std::string_view type, const std::string& path, Problems& problems);
void decodeText(const Tree& in, std::string& out, const std::string& path, Problems& problems);
void decodeBool(const Tree& in, bool& out, const std::string& path, Problems& problems);
void decodeDuration(const Tree& in, base::Duration& out, const std::string& path, Problems& problems);
void decodeFloat(const Tree& in, double& out, const std::string& path, Problems& problems);
// Integers of `bits` bits; false (with a problem noted) when `in` does not fit.
bool decodeSigned(const Tree& in, int64_t& out, int bits, const std::string& path, Problems& problems);
bool decodeUnsigned(const Tree& in, uint64_t& out, int bits, const std::string& path, Problems& problems);
// A text split at every "," (the empty text gives an empty list).
std::vector<std::string> splitList(const std::string& text);
base::Status collect(Problems problems);

template <typename T>
void decodeValue(const Tree& in, T& out, const std::string& path, Problems& problems);

template <Record R>
void decodeRecord(const Tree& in, R& out, const std::string& path, Problems& problems) {
  if (!in.is_object()) return mismatch(in, "struct", path, problems);
  ForEachField<R>([&](const auto& field) {
    const Tree* value = base::FindFold(in, field.Name, base::FoldPick::kExactElseFirst);
    if (value == nullptr) return;
    const std::string fieldPath = path.empty() ? std::string(field.Name) : path + "." + std::string(field.Name);
    decodeValue(*value, out.*field.Member, fieldPath, problems);
  });
}

template <typename T>
void decodeList(const Tree& in, std::vector<T>& out, const std::string& path, Problems& problems) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (in.is_string()) {
      out = splitList(in.get_ref<const std::string&>());
      return;
    }
  }
  if (in.is_object()) return mismatch(in, "list", path, problems);
  // A single value stands for a list that holds only it.
  const Tree elements = in.is_array() ? in : Tree::array({in});
  std::vector<T> list(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    decodeValue(elements[i], list[i], path + "[" + std::to_string(i) + "]", problems);
  }
  out = std::move(list);
}

template <typename V>
void decodeMap(const Tree& in, std::map<std::string, V>& out, const std::string& path, Problems& problems) {
  if (!in.is_object()) return mismatch(in, "map", path, problems);
  for (const auto& [key, value] : in.items()) {
    V element{};
    decodeValue(value, element, path + "[" + key + "]", problems);
    out[key] = std::move(element);
  }
}

template <typename T>
void decodeValue(const Tree& in, T& out, const std::string& path, Problems& problems) {
  if (in.is_null()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    decodeText(in, out, path, problems);
  } else if constexpr (std::is_same_v<T, bool>) {
    decodeBool(in, out, path, problems);
  } else if constexpr (std::is_same_v<T, base::Duration>) {
    decodeDuration(in, out, path, problems);
  } else if constexpr (std::is_same_v<T, double>) {
    decodeFloat(in, out, path, problems);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t value = 0;
    if (decodeSigned(in, value, std::numeric_limits<T>::digits + 1, path, problems)) out = static_cast<T>(value);
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t value = 0;
    if (decodeUnsigned(in, value, std::numeric_limits<T>::digits, path, problems)) out = static_cast<T>(value);
  } else if constexpr (kIsList<T>) {
    decodeList(in, out, path, problems);
  } else if constexpr (kIsTextMap<T>) {
    decodeMap(in, out, path, problems);
  } else {
    decodeRecord(in, out, path, problems);
  }
}

}  // namespace decode_internal

template <Record R>
base::Status Decode(const Tree& table, R& out) {
  decode_internal::Problems problems;
  decode_internal::decodeRecord(table, out, "", problems);
  return decode_internal::collect(std::move(problems));
}

}  // namespace kelvra::config
