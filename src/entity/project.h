// Project records as the platform's project service describes them, and as
// every instance of a platform service reads them from its registry value.
//
// Only `ID` identifies a project; every other field is carried unchanged in
// meaning from the registry or the project service back to the registry.
// "Optional" fields distinguish absent from empty: an absent field is not
// written, a present empty string or false is.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelvra::entity {

struct ProjectSchema;

// Translated properties: any JSON value under each key. Keys are kept (and
// written) in ascending byte order; nested objects are nlohmann objects,
// which keep their keys in the same order.
using I18nMap = std::map<std::string, nlohmann::json, std::less<>>;

// The user record that owns a project. The scheduler never fills or inspects
// it; `Password`, `Password1` and `SK` are secrets that no printed form shows.
struct SpmUserSchema {
  std::string ID;
  std::string Name;
  std::string Password;
  std::string Password1;
  std::string AK;
  std::string SK;
  std::optional<int64_t> Type;  // the platform's UserType
  std::optional<std::string> Industry;
  std::optional<std::string> Telephone;
  std::optional<std::string> Company;
  std::optional<std::string> Remarks;
  std::string CreateTime;
  std::optional<bool> Status;
  std::vector<int64_t> Privileges;
  std::vector<ProjectSchema> Projects;

  // Every field equal (a record comparison, not project identity).
  bool operator==(const SpmUserSchema& other) const;
};

struct ProjectSchema {
  std::string ID;
  std::string Name;
  // Absent when null. Shared and immutable once built, so that copying a
  // project list (which the scheduler does on every pass) never copies users.
  std::shared_ptr<const SpmUserSchema> User;
  std::optional<std::string> Industry;
  std::optional<bool> Status;
  std::optional<std::string> Remarks;
  std::optional<std::string> BgColor;
  std::optional<std::string> ProjectType;
  std::optional<std::string> PlanId;
  std::string CreateTime;  // carried as text, never parsed
  std::optional<bool> Default;
  std::string Url;
  std::vector<std::string> Collections;
  std::optional<bool> HasSSO;
  I18nMap I18nProp;

  // Every field equal, users compared by content. Project identity is
  // `ID` alone: compare IDs where "the same project" is meant.
  bool operator==(const ProjectSchema& other) const;
};

// Printed forms for logs, in the style of Go's "%+v":
//   {ID:p1 Name:A User:<nil> Industry:<nil> Status:false ... I18nProp:map[]}
// Absent optional fields print as <nil>, a user as &{...}. The user's
// `Password`, `Password1` and `SK`, and any translated property named like
// them, always print as "******".
std::string ToString(const ProjectSchema& project);
std::string ToString(const SpmUserSchema& user);
std::string ToString(const std::vector<ProjectSchema>& projects);
std::string ToString(const std::vector<SpmUserSchema>& users);

}  // namespace kelvra::entity

namespace kelvra::entity::internal {
// Renders any record with a ToString overload, honouring width and fill.
template <typename T>
struct Formatter : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const T& value, FormatContext& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<std::string_view>::format(ToString(value), ctx);
  }
};
}  // namespace kelvra::entity::internal

template <>
struct fmt::formatter<kelvra::entity::ProjectSchema>
    : kelvra::entity::internal::Formatter<kelvra::entity::ProjectSchema> {};
template <>
struct fmt::formatter<kelvra::entity::SpmUserSchema>
    : kelvra::entity::internal::Formatter<kelvra::entity::SpmUserSchema> {};
template <>
struct fmt::formatter<std::vector<kelvra::entity::ProjectSchema>>
    : kelvra::entity::internal::Formatter<std::vector<kelvra::entity::ProjectSchema>> {};
template <>
struct fmt::formatter<std::vector<kelvra::entity::SpmUserSchema>>
    : kelvra::entity::internal::Formatter<std::vector<kelvra::entity::SpmUserSchema>> {};
