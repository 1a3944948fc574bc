// Printed forms of the records for logs.
#include <cmath>

#include <fmt/format.h>

#include "base/float_text.h"
#include "entity/fields.h"
#include "entity/json_writer.h"
#include "entity/project.h"

namespace kelvra::entity {
namespace {

// Builds the log text of records by recursion: ToString enters printRecord or the vector printer,
// and each member goes to the printValue overload for its type, which comes back to printRecord
// for nested records. Unlike the encoder, it leaves no member out. Secrets are masked in two
// places, by the field's flag in records and by key name in JSON maps. Strings are not escaped, so
// the text cannot be parsed back reliably.
constexpr std::string_view kMasked = "******";

template <typename Record>
void printRecord(std::string& out, const Record& record);

void printValue(std::string& out, const std::string& v) { out += v; }
// A string literal passed to printValue would land here, since pointer to bool beats the
// conversion to std::string.
void printValue(std::string& out, bool v) { out += v ? "true" : "false"; }
void printValue(std::string& out, int64_t v) { out += fmt::format_int(v).c_str(); }

template <typename T>
void printValue(std::string& out, const std::optional<T>& v) {
  if (v) {
    printValue(out, *v);
  } else {
    out += "<nil>";
  }
}

// These two must stay above the vector template: argument-dependent lookup does not search an
// unnamed namespace, so the template finds only overloads declared before it.
void printValue(std::string& out, const ProjectSchema& v) { printRecord(out, v); }
void printValue(std::string& out, const SpmUserSchema& v) { printRecord(out, v); }

template <typename T>
void printValue(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    printValue(out, v[i]);
  }
  out += ']';
}

void printValue(std::string& out, const std::shared_ptr<const SpmUserSchema>& v) {
  if (v == nullptr) {
    out += "<nil>";
    return;
  }
  out += '&';
  printRecord(out, *v);
}

// Any JSON value, printed as the platform prints a decoded one: strings bare,
// objects as map[key:value ...]; members named like secrets are masked.
void printJson(std::string& out, const nlohmann::json& value);

// A map of any JSON values in key order, as map[k:v ...]; members named like a
// secret are masked.
template <typename Map>
void printMap(std::string& out, const Map& map) {
  out += "map[";
  bool first = true;
  for (const auto& [key, member] : map) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    // The key is tested before the value is visited, so a whole object under a secret key becomes
    // one mask. Nested objects return here: {"a":{"SK":1}} prints as map[a:map[SK:******]].
    if (internal::IsSecretKey(key)) {
      out += kMasked;
    } else {
      printJson(out, member);
    }
  }
  out += ']';
}

void printJson(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object: printMap(out, value.get_ref<const nlohmann::json::object_t&>()); return;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ' ';
        first = false;
        printJson(out, item);
      }
      out += ']';
      return;
    }
    case Type::string: out += value.get_ref<const std::string&>(); return;
    case Type::null: out += "<nil>"; return;
    case Type::number_float: {
      double d = value.get<double>();
      if (std::isfinite(d)) {
        base::AppendFloat(out, d, base::kJsonFloat);
      } else {
        out += std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
      }
      return;
    }
    // Booleans and integers end up here, where dump gives their plain text; strings are handled
    // above because dump would quote and escape them.
    default: out += value.dump(); return;
  }
}

void printValue(std::string& out, const I18nMap& v) { printMap(out, v); }

template <typename Record>
void printRecord(std::string& out, const Record& record) {
  out += '{';
  bool first = true;
  internal::ForEachField(internal::FieldsOf<Record>(), [&](const auto& field) {
    if (!first) out += ' ';
    first = false;
    out += field.name;
    out += ':';
    // Masks without looking at the value, so an unset secret prints the same as a set one.
    if (field.secret) {
      out += kMasked;
    } else {
      printValue(out, record.*(field.member));
    }
  });
  out += '}';
}

template <typename Record>
std::string printList(const std::vector<Record>& records) {
  std::string out;
  printValue(out, records);
  return out;
}

}  // namespace

std::string ToString(const ProjectSchema& project) {
  std::string out;
  printRecord(out, project);
  return out;
}

std::string ToString(const SpmUserSchema& user) {
  std::string out;
  printRecord(out, user);
  return out;
}

std::string ToString(const std::vector<ProjectSchema>& projects) { return printList(projects); }

std::string ToString(const std::vector<SpmUserSchema>& users) { return printList(users); }

}  // namespace kelvra::entity
