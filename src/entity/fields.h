// The one description of the records' fields: their printed names, their
// JSON keys in output order, and which of them are secrets. The decoder, the
// encoder, the printer, the equality and the secret masking all walk it.
//
// The configuration describes its records the same way (config/record.h) but
// apart: there the JSON name defaults to the field name, any number of record
// types are found through a `Describe<R>` trait, and keys match in ASCII lower
// case; here every field has its own JSON key, the two record types are picked
// by FieldsOf, and keys fold by the platform JSON library's rules (utf8.h).
// Sharing one Field type would rename the members every walker of both uses,
// for no rule the two share.
#pragma once

#include <string_view>
#include <tuple>
#include <type_traits>

#include "entity/project.h"

namespace kelvra::entity::internal {

template <typename Owner, typename T>
struct Field {
  constexpr Field(std::string_view name, std::string_view key, T Owner::*member,
                  bool secret = false)
      : name(name), key(key), member(member), secret(secret) {}

  std::string_view name;  // as printed in logs
  std::string_view key;   // as written in JSON
  T Owner::*member;
  bool secret;
};

inline constexpr std::tuple kProjectFields{
    Field{"ID", "id", &ProjectSchema::ID},
    Field{"Name", "name", &ProjectSchema::Name},
    Field{"User", "user", &ProjectSchema::User},
    Field{"Industry", "industry", &ProjectSchema::Industry},
    Field{"Status", "status", &ProjectSchema::Status},
    Field{"Remarks", "remarks", &ProjectSchema::Remarks},
    Field{"BgColor", "bgColor", &ProjectSchema::BgColor},
    Field{"ProjectType", "projectType", &ProjectSchema::ProjectType},
    Field{"PlanId", "planId", &ProjectSchema::PlanId},
    Field{"CreateTime", "createTime", &ProjectSchema::CreateTime},
    Field{"Default", "default", &ProjectSchema::Default},
    Field{"Url", "url", &ProjectSchema::Url},
    Field{"Collections", "collections", &ProjectSchema::Collections},
    Field{"HasSSO", "hasSSO", &ProjectSchema::HasSSO},
    Field{"I18nProp", "i18nProp", &ProjectSchema::I18nProp},
};

inline constexpr std::tuple kUserFields{
    Field{"ID", "id", &SpmUserSchema::ID},
    Field{"Name", "name", &SpmUserSchema::Name},
    Field{"Password", "password", &SpmUserSchema::Password, true},
    Field{"Password1", "password1", &SpmUserSchema::Password1, true},
    Field{"AK", "ak", &SpmUserSchema::AK},
    Field{"SK", "sk", &SpmUserSchema::SK, true},
    Field{"Type", "type", &SpmUserSchema::Type},
    Field{"Industry", "industry", &SpmUserSchema::Industry},
    Field{"Telephone", "telephone", &SpmUserSchema::Telephone},
    Field{"Company", "company", &SpmUserSchema::Company},
    Field{"Remarks", "remarks", &SpmUserSchema::Remarks},
    Field{"CreateTime", "createTime", &SpmUserSchema::CreateTime},
    Field{"Status", "status", &SpmUserSchema::Status},
    Field{"Privileges", "privileges", &SpmUserSchema::Privileges},
    Field{"Projects", "projects", &SpmUserSchema::Projects},
};

// The fields of a record type, for code that is generic over both records.
template <typename Owner>
constexpr const auto& FieldsOf() {
  if constexpr (std::is_same_v<Owner, ProjectSchema>) {
    return kProjectFields;
  } else {
    return kUserFields;
  }
}

// Calls fn(field) for every field of `fields`, in order.
template <typename Fields, typename Fn>
constexpr void ForEachField(const Fields& fields, Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, fields);
}

// Calls fn(field) for the fields in order until it returns true; tells
// whether it did.
template <typename Fields, typename Fn>
constexpr bool AnyField(const Fields& fields, Fn&& fn) {
  return std::apply([&](const auto&... field) { return (fn(field) || ...); }, fields);
}

// True when `key` names a secret member ("password", "password1" or "sk"),
// regardless of letter case.
bool IsSecretKey(std::string_view key);

}  // namespace kelvra::entity::internal
