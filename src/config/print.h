// JSON forms of described records (record.h): the copier's form and the
// printout of the effective configuration.
#pragma once

#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/utf8.h"
#include "config/record.h"
#include "config/tree.h"

namespace kelvra::config {

enum class Masking { kNone, kSecrets };

// Mask in place of a non-empty secret in the printout.
inline constexpr std::string_view kMask = "******";

// `value` as JSON: records as objects of their fields in declaration order
// under their JSON names, durations as integers of nanoseconds, empty lists
// and maps as null, map keys in sorted order, texts with invalid UTF-8
// replaced by U+FFFD. With Masking::kSecrets, non-empty secret fields read kMask.
template <typename T>
nlohmann::ordered_json ToJSON(const T& value, Masking masking = Masking::kNone);

// The printout of a record: ToJSON with secrets masked, one space of indent
// per level, "<", ">" and "&" (and U+2028, U+2029) escaped as \u003c and so on.
template <Record R>
std::string PrintedJSON(const R& record);

namespace print_internal {
std::string escapeForPrint(const std::string& json);
}  // namespace print_internal

template <typename T>
nlohmann::ordered_json ToJSON(const T& value, Masking masking) {
  using Json = nlohmann::ordered_json;
  if constexpr (std::is_same_v<T, std::string>) {
    return base::ValidUtf8(value);
  } else if constexpr (std::is_same_v<T, base::Duration>) {
    return value.count();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value;
  } else if constexpr (kIsList<T>) {
    if (value.empty()) return nullptr;
    Json list = Json::array();
    for (const auto& element : value) list.push_back(ToJSON(element, masking));
    return list;
  } else if constexpr (kIsTextMap<T>) {
    if (value.empty()) return nullptr;
    Json table = Json::object();
    for (const auto& [key, element] : value) table[base::ValidUtf8(key)] = ToJSON(element, masking);
    return table;
  } else {
    Json object = Json::object();
    ForEachField<T>([&](const auto& field) {
      const auto& member = value.*field.Member;
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, std::string>) {
        if (field.IsSecret && masking == Masking::kSecrets && !member.empty()) {
          object[std::string(field.JSON)] = kMask;
          return;
        }
      }
      object[std::string(field.JSON)] = ToJSON(member, masking);
    });
    return object;
  }
}

template <Record R>
std::string PrintedJSON(const R& record) {
  return print_internal::escapeForPrint(ToJSON(record, Masking::kSecrets).dump(1));
}

}  // namespace kelvra::config
