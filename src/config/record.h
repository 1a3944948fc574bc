// Records described once: every record that the configuration decodes,
// prints or copies lists its fields in one table, and the decoder, the
// printer and the JSON copier all walk that table.
//
// A record R is described by a specialisation
//
//   template <> struct Describe<R> {
//     static constexpr std::tuple kFields{Field("Name", &R::Name), ...};
//   };
//
// in declaration order. Field names are the configuration keys (matched
// without regard to case) and the printed names unless a JSON name is given.
//
// The platform records in entity/fields.h have tables of their own: two fixed
// record types, every JSON key named apart from the printed name, and keys
// matched by the platform JSON library's folding; here any record type is
// described through Describe<R>, the JSON name defaults to the field name and
// keys match in ASCII lower case.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace kelvra::config {

enum class Secret { kNo, kYes };

template <typename R, typename T>
struct Field {
  constexpr Field(std::string_view name, T R::*member, std::string_view json = {}, Secret secret = Secret::kNo)
      : Name(name), Member(member), JSON(json.empty() ? name : json), IsSecret(secret == Secret::kYes) {}

  std::string_view Name;
  T R::*Member;
  std::string_view JSON;  // the key in JSON forms: Name unless the record says otherwise
  bool IsSecret;          // masked in the printout
};

template <typename R>
struct Describe;

template <typename R>
concept Record = requires { Describe<R>::kFields; };

// Calls fn(field) for each field of R in declaration order.
template <Record R, typename Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, Describe<R>::kFields);
}

template <typename T>
inline constexpr bool kIsTextMap = false;
template <typename V>
inline constexpr bool kIsTextMap<std::map<std::string, V>> = true;

template <typename T>
inline constexpr bool kIsList = false;
template <typename V>
inline constexpr bool kIsList<std::vector<V>> = true;

}  // namespace kelvra::config
