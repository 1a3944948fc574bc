// Writing assignment values: a hand-written writer into one string, reserved
// up front from the records' sizes.
#include <charconv>
#include <cstdint>

#include "entity/codec.h"
#include "entity/fields.h"
#include "entity/json_writer.h"

namespace kelvra::entity {
namespace {

using internal::AppendJson;
using internal::AppendString;
using internal::Path;

// Turns a list of projects into JSON in two passes over the field tables: one estimates the
// length, the other appends to a string reserved to that size. Both skip members that isEmpty
// reports and pick the sizeHint or writeValue overload by member type; nested records come back
// through recordSizeHint and writeRecord. The isEmpty test must come before writeValue, whose
// optional and pointer overloads dereference unchecked. A failed status ends the walk and is
// handed up to the caller.
bool isEmpty(const std::string& v) { return v.empty(); }
// Presence decides, not the value: an optional holding false, 0 or an empty string is still
// written, while a plain empty string drops its key.
template <typename T>
bool isEmpty(const std::optional<T>& v) { return !v.has_value(); }
template <typename T>
bool isEmpty(const std::vector<T>& v) { return v.empty(); }
bool isEmpty(const std::shared_ptr<const SpmUserSchema>& v) { return v == nullptr; }
bool isEmpty(const I18nMap& v) { return v.empty(); }

// A size estimate that ignores escapes: enough to write most values without
// the string growing.
template <typename Record>
size_t recordSizeHint(const Record& record);

size_t sizeHint(const std::string& v) { return v.size() + 2; }
size_t sizeHint(const std::optional<std::string>& v) { return v ? v->size() + 2 : 0; }
size_t sizeHint(const std::optional<bool>&) { return 5; }
size_t sizeHint(const std::optional<int64_t>&) { return 20; }
size_t sizeHint(const std::vector<std::string>& v) {
  size_t n = 2;
  // Two quotes and a comma per item: ab and c give 2 + 5 + 4 = 11 for the 10 characters of
  // ["ab","c"].
  for (const auto& s : v) n += s.size() + 3;
  return n;
}
size_t sizeHint(const std::vector<int64_t>& v) { return 2 + v.size() * 8; }
size_t sizeHint(const std::vector<ProjectSchema>& v) {
  size_t n = 2;
  for (const auto& p : v) n += recordSizeHint(p) + 1;
  return n;
}
size_t sizeHint(const std::shared_ptr<const SpmUserSchema>& v) { return v ? recordSizeHint(*v) : 0; }
size_t sizeHint(const I18nMap& v) {
  size_t n = 2;
  for (const auto& [key, value] : v) {
    // The 4 covers the key's quotes, colon and comma; a non-string value counts as a flat 16, so a
    // large one can still make the string grow.
    n += key.size() + 4 + (value.is_string() ? value.get_ref<const std::string&>().size() + 2 : 16);
  }
  return n;
}

template <typename Record>
size_t recordSizeHint(const Record& record) {
  size_t n = 2;
  internal::ForEachField(internal::FieldsOf<Record>(), [&](const auto& field) {
    const auto& value = record.*(field.member);
    if (!isEmpty(value)) n += field.key.size() + 4 + sizeHint(value);
  });
  return n;
}

template <typename Record>
base::Status writeRecord(std::string& out, const Record& record, const Path* path);

base::Status writeValue(std::string& out, const std::string& v, const Path*) {
  AppendString(out, v);
  return {};
}
base::Status writeValue(std::string& out, const std::optional<std::string>& v, const Path*) {
  AppendString(out, *v);
  return {};
}
base::Status writeValue(std::string& out, const std::optional<bool>& v, const Path*) {
  out += *v ? "true" : "false";
  return {};
}
void appendInt(std::string& out, int64_t v) {
  char buf[24];
  // An int64_t takes at most 20 characters, so to_chars cannot run out of room, and ptr marks the
  // end without a terminator.
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}
base::Status writeValue(std::string& out, const std::optional<int64_t>& v, const Path*) {
  appendInt(out, *v);
  return {};
}
base::Status writeValue(std::string& out, const std::vector<std::string>& v, const Path*) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    AppendString(out, v[i]);
  }
  out += ']';
  return {};
}
base::Status writeValue(std::string& out, const std::vector<int64_t>& v, const Path*) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    appendInt(out, v[i]);
  }
  out += ']';
  return {};
}
base::Status writeValue(std::string& out, const std::vector<ProjectSchema>& v, const Path* path) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    Path here = Path::Index(path, i);
    if (auto st = writeRecord(out, v[i], &here); !st) return st;
  }
  out += ']';
  return {};
}
base::Status writeValue(std::string& out, const std::shared_ptr<const SpmUserSchema>& v,
                        const Path* path) {
  return writeRecord(out, *v, path);
}
base::Status writeValue(std::string& out, const I18nMap& v, const Path* path) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : v) {
    if (!first) out += ',';
    first = false;
    AppendString(out, key);
    out += ':';
    Path here = Path::Member(path, key);
    if (auto st = AppendJson(out, value, &here); !st) return st;
  }
  out += '}';
  return {};
}

template <typename Record>
base::Status writeRecord(std::string& out, const Record& record, const Path* path) {
  out += '{';
  bool first = true;
  base::Status status;
  // AnyField stops on true, so an empty member returns false to move on and a failed write returns
  // true, leaving its error in status.
  internal::AnyField(internal::FieldsOf<Record>(), [&](const auto& field) {
    const auto& value = record.*(field.member);
    if (isEmpty(value)) return false;
    // Commas follow the members written, not the table position: with ID empty and only Name set,
    // to x, the result is {"name":"x"}.
    if (!first) out += ',';
    first = false;
    out += '"';
    // Table keys are appended unescaped, so they must stay free of quotes, backslashes and control
    // characters.
    out += field.key;
    out += "\":";
    Path here = Path::Member(path, field.key);
    status = writeValue(out, value, &here);
    return !status;
  });
  // Also runs after a failure; EncodeProjects then returns the error and drops the partial text.
  out += '}';
  return status;
}

}  // namespace

base::Result<std::string> EncodeProjects(const std::vector<ProjectSchema>& projects) {
  std::string out;
  out.reserve(sizeHint(projects));
  if (auto st = writeValue(out, projects, nullptr); !st) return st.error();
  return out;
}

}  // namespace kelvra::entity
