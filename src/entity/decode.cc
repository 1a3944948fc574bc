// Reading assignment values. simdjson's DOM parser validates the whole text
// (unknown keys must hold valid JSON too) and the records are built from its
// tape. Text that simdjson rejects but the platform reads (invalid UTF-8,
// unpaired surrogate escapes, integers beyond 64 bits) is rewritten the way
// the platform reads it and parsed again; that path runs only on failure.
#include <array>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <simdjson.h>

#include "base/utf8.h"
#include "entity/codec.h"
#include "entity/fields.h"
#include "entity/path.h"
#include "entity/utf8.h"

namespace kelvra::entity {
namespace {

using internal::Path;
using simdjson::dom::element;
using simdjson::dom::element_type;

// Nesting allowed inside a value. Translated properties are copied, compared,
// written and printed by recursion (nlohmann's too), so the limit keeps every
// thread's stack safe; the platform's reader would allow 10000 levels, but no
// real value comes near either.
constexpr size_t kMaxDepth = 1024;
// A thread keeps its parser (about 14 bytes per input byte) for values up to
// this size, so steady decoding allocates only the records; a larger value
// gets a parser of its own that is freed afterwards.
constexpr size_t kKeptParserCapacity = 512 * 1024;

// Sizes a parser for `capacity` bytes and the nesting limit. A failure is
// not final: parse() sizes the parser again and reports it.
void prepare(simdjson::dom::parser& parser, size_t capacity) {
  [[maybe_unused]] simdjson::error_code ignored = parser.allocate(capacity, kMaxDepth);
}

simdjson::dom::parser& parserFor(size_t size, std::optional<simdjson::dom::parser>& own) {
  thread_local simdjson::dom::parser kept = [] {
    simdjson::dom::parser parser;
    prepare(parser, 64 * 1024);
    return parser;
  }();
  if (size <= kKeptParserCapacity) return kept;
  prepare(own.emplace(), size);
  return *own;
}

// ---- Repair of what the platform reads but simdjson rejects ----

bool integerOutOf64Bits(std::string_view token) {
  if (token.empty()) return false;
  for (size_t i = token.front() == '-' ? 1 : 0; i < token.size(); ++i) {
    if (token[i] < '0' || token[i] > '9') return false;
  }
  if (token.front() == '-') {
    int64_t v;
    return std::from_chars(token.data(), token.data() + token.size(), v).ec ==
           std::errc::result_out_of_range;
  }
  uint64_t v;
  return std::from_chars(token.data(), token.data() + token.size(), v).ec ==
         std::errc::result_out_of_range;
}

// Writes `in` to `out` with every invalid UTF-8 byte replaced by U+FFFD,
// every \u escape of an unpaired surrogate replaced by \ufffd, and ".0"
// appended to integers that fit no 64-bit type (the platform reads those
// as doubles where any number is allowed, and rejects them elsewhere).
// Returns false when nothing was rewritten.
bool repairInput(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() + in.size() / 8 + 16);
  bool changed = false;
  bool in_string = false;
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // A valid sequence holds no ASCII byte, so the run of non-ASCII bytes
      // can be checked on its own.
      size_t end = i + 1;
      while (end < in.size() && static_cast<unsigned char>(in[end]) >= 0x80) ++end;
      changed |= base::AppendValidUtf8(out, in.substr(i, end - i));
      i = end;
      continue;
    }
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        int unit = internal::UnicodeEscapeAt(in, i);
        if (unit >= 0xD800 && unit <= 0xDFFF) {
          int next = internal::UnicodeEscapeAt(in, i + 6);
          if (unit < 0xDC00 && next >= 0xDC00 && next <= 0xDFFF) {
            out.append(in.data() + i, 12);
            i += 12;
          } else {
            out += "\\ufffd";
            changed = true;
            i += 6;
          }
          continue;
        }
        // Copy the escaped character with its backslash, so an escaped
        // quote does not end the string.
        if (i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) < 0x80) {
          out.append(in.data() + i, 2);
          i += 2;
          continue;
        }
      }
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i;
      while (end < in.size() && std::string_view("0123456789+-.eE").find(in[end]) != std::string_view::npos) {
        ++end;
      }
      std::string_view token = in.substr(i, end - i);
      out += token;
      if (integerOutOf64Bits(token)) {
        out += ".0";
        changed = true;
      }
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return changed;
}

// ---- Error texts ----

// Finds where the text stops being JSON, for the error text.
class ErrorLocator : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<size_t> position;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception&) override {
    position = at;
    return false;
  }
};

base::Error syntaxError(std::string_view text, simdjson::error_code error) {
  if (error == simdjson::EMPTY) return base::Error("json: unexpected end of JSON input");
  ErrorLocator locator;
  nlohmann::json::sax_parse(text.begin(), text.end(), &locator);
  if (!locator.position) {
    return base::Error(fmt::format("json: invalid value: {}", simdjson::error_message(error)));
  }
  // nlohmann counts the offending byte itself.
  size_t offset = *locator.position > 0 ? *locator.position - 1 : 0;
  return base::Error(fmt::format("json: invalid value at byte {}: {}", offset,
                                 simdjson::error_message(error)));
}

std::string_view jsonKind(element value) {
  switch (value.type()) {
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::STRING: return "string";
    case element_type::BOOL: return "bool";
    case element_type::NULL_VALUE: return "null";
    default: return "number";
  }
}

base::Status typeError(element value, const Path* path, std::string_view type) {
  return base::Fail(fmt::format("json: cannot unmarshal {} into {} of type {}", jsonKind(value),
                                internal::RenderPath(path), type));
}

// ---- Field decoding ----
// Every decoder takes where its value goes; null checks the value as strictly
// and stores nothing. Null leaves plain fields as they are and clears the rest.

template <typename Record>
base::Status decodeRecord(simdjson::dom::object object, Record* out, const Path* path, std::string* id = nullptr);

base::Status decodeValue(element value, std::string* out, const Path* path) {
  switch (value.type()) {
    case element_type::STRING:
      if (out != nullptr) *out = value.get_string().value_unsafe();
      return {};
    case element_type::NULL_VALUE: return {};
    default: return typeError(value, path, "string");
  }
}

base::Status decodeValue(element value, std::optional<std::string>* out, const Path* path) {
  switch (value.type()) {
    case element_type::STRING:
      if (out != nullptr) out->emplace(value.get_string().value_unsafe());
      return {};
    case element_type::NULL_VALUE:
      if (out != nullptr) out->reset();
      return {};
    default: return typeError(value, path, "string");
  }
}

base::Status decodeValue(element value, std::optional<bool>* out, const Path* path) {
  switch (value.type()) {
    case element_type::BOOL:
      if (out != nullptr) *out = value.get_bool().value_unsafe();
      return {};
    case element_type::NULL_VALUE:
      if (out != nullptr) out->reset();
      return {};
    default: return typeError(value, path, "bool");
  }
}

base::Status decodeInt(element value, int64_t* out, const Path* path) {
  if (value.type() != element_type::INT64) return typeError(value, path, "int64");
  if (out != nullptr) *out = value.get_int64().value_unsafe();
  return {};
}

base::Status decodeValue(element value, std::optional<int64_t>* out, const Path* path) {
  if (value.is_null()) {
    if (out != nullptr) out->reset();
    return {};
  }
  return decodeInt(value, out != nullptr ? &out->emplace() : nullptr, path);
}

// Decodes a JSON array into `out`, element by element, with `decode_element`
// (which also receives null elements, and a null target when `out` is null).
template <typename T, typename DecodeElement>
base::Status decodeList(element value, std::vector<T>* out, const Path* path, std::string_view type,
                        DecodeElement decode_element) {
  if (value.is_null()) {
    if (out != nullptr) out->clear();
    return {};
  }
  if (value.type() != element_type::ARRAY) return typeError(value, path, type);
  simdjson::dom::array array = value.get_array().value_unsafe();
  if (out != nullptr) {
    out->clear();
    out->reserve(array.size());
  }
  size_t index = 0;
  for (element item : array) {
    Path here = Path::Index(path, index++);
    T* target = out != nullptr ? &out->emplace_back() : nullptr;
    if (auto st = decode_element(item, target, &here); !st) return st;
  }
  return {};
}

base::Status decodeValue(element value, std::vector<std::string>* out, const Path* path) {
  return decodeList(value, out, path, "[]string", [](element item, std::string* s, const Path* p) {
    return decodeValue(item, s, p);
  });
}

base::Status decodeValue(element value, std::vector<int64_t>* out, const Path* path) {
  return decodeList(value, out, path, "[]int", [](element item, int64_t* n, const Path* p) {
    return item.is_null() ? base::Status() : decodeInt(item, n, p);
  });
}

// A project record into `out`; with `id` set (and `out` null), only its ID is
// kept, there.
base::Status decodeProject(element value, ProjectSchema* out, const Path* path, std::string* id = nullptr) {
  switch (value.type()) {
    case element_type::OBJECT: return decodeRecord(value.get_object().value_unsafe(), out, path, id);
    case element_type::NULL_VALUE: return {};
    default: return typeError(value, path, "ProjectSchema");
  }
}

base::Status decodeValue(element value, std::vector<ProjectSchema>* out, const Path* path) {
  return decodeList(value, out, path, "[]ProjectSchema",
                    [](element item, ProjectSchema* p, const Path* at) { return decodeProject(item, p, at); });
}

base::Status decodeValue(element value, std::shared_ptr<const SpmUserSchema>* out, const Path* path) {
  switch (value.type()) {
    case element_type::OBJECT: {
      simdjson::dom::object object = value.get_object().value_unsafe();
      if (out == nullptr) return decodeRecord<SpmUserSchema>(object, nullptr, path);
      auto user = std::make_shared<SpmUserSchema>();
      if (auto st = decodeRecord(object, user.get(), path); !st) return st;
      *out = std::move(user);
      return {};
    }
    case element_type::NULL_VALUE:
      if (out != nullptr) out->reset();
      return {};
    default: return typeError(value, path, "SpmUserSchema");
  }
}

// Any JSON value as the platform holds it: every number as a double.
nlohmann::json toJson(element value) {
  switch (value.type()) {
    case element_type::OBJECT: {
      nlohmann::json object(nlohmann::json::value_t::object);
      auto& members = object.get_ref<nlohmann::json::object_t&>();
      simdjson::dom::object source = value.get_object().value_unsafe();
      for (auto [key, member] : source) {
        members.insert_or_assign(std::string(key), toJson(member));
      }
      return object;
    }
    case element_type::ARRAY: {
      nlohmann::json array(nlohmann::json::value_t::array);
      auto& items = array.get_ref<nlohmann::json::array_t&>();
      simdjson::dom::array elements = value.get_array().value_unsafe();
      items.reserve(elements.size());
      for (element item : elements) items.push_back(toJson(item));
      return array;
    }
    case element_type::STRING: return std::string(value.get_string().value_unsafe());
    // simdjson reads "-0" as the integer 0: that one value loses its sign.
    case element_type::INT64: return static_cast<double>(value.get_int64().value_unsafe());
    case element_type::UINT64: return static_cast<double>(value.get_uint64().value_unsafe());
    case element_type::DOUBLE: return value.get_double().value_unsafe();
    case element_type::BOOL: return value.get_bool().value_unsafe();
    case element_type::NULL_VALUE: break;
  }
  return nullptr;
}

base::Status decodeValue(element value, I18nMap* out, const Path* path) {
  switch (value.type()) {
    case element_type::OBJECT: {
      if (out == nullptr) return {};  // any JSON at all, which the parser has checked
      out->clear();
      simdjson::dom::object source = value.get_object().value_unsafe();
      for (auto [key, member] : source) {
        out->insert_or_assign(std::string(key), toJson(member));
      }
      return {};
    }
    case element_type::NULL_VALUE:
      if (out != nullptr) out->clear();
      return {};
    default: return typeError(value, path, "map[string]any");
  }
}

// Where `field`'s value goes: into `out` (null: nowhere), or, when `id` is
// set, a project's ID into `id` and every other field nowhere.
template <typename Record, typename T>
T* destination(const internal::Field<Record, T>& field, Record* out, std::string* id) {
  if constexpr (std::is_same_v<Record, ProjectSchema> && std::is_same_v<T, std::string>) {
    if (id != nullptr) return field.member == &ProjectSchema::ID ? id : nullptr;
  }
  return out != nullptr ? &(out->*(field.member)) : nullptr;
}

template <typename Record>
using fieldDecoder = base::Status (*)(element, Record*, const Path*, std::string*);

// Decodes `value` into the `I`th field of the record.
template <typename Record, size_t I>
base::Status decodeField(element value, Record* out, const Path* path, std::string* id) {
  const auto& field = std::get<I>(internal::FieldsOf<Record>());
  Path here = Path::Member(path, field.key);
  return decodeValue(value, destination(field, out, id), &here);
}

// A record type's fields by key. Every member of every value is looked up, so
// a key is found with one probe of a small table and one comparison, not one
// comparison per field.
template <typename Record>
class fieldTable {
  static constexpr size_t kFields = std::tuple_size_v<std::decay_t<decltype(internal::FieldsOf<Record>())>>;

 public:
  static constexpr size_t npos = kFields;

  static const fieldTable& get() {
    static const fieldTable table{std::make_index_sequence<kFields>()};
    return table;
  }

  // The field whose key equals `key` exactly; npos when none does.
  size_t find(std::string_view key) const {
    if (key.empty()) return npos;
    for (size_t slot = slotOf(key);; slot = (slot + 1) % kSlots) {
      if (slots_[slot] == 0) return npos;
      const size_t field = slots_[slot] - 1;
      if (sameKey(key, keys_[field])) return field;
    }
  }
  // The first field, in field order, whose key `folded` matches.
  size_t find(const internal::FoldedKey& folded) const {
    for (size_t field = 0; field < kFields; ++field) {
      if (folded.Matches(keys_[field])) return field;
    }
    return npos;
  }
  base::Status decode(size_t field, element value, Record* out, const Path* path, std::string* id) const {
    return decoders_[field](value, out, path, id);
  }

 private:
  // Open addressing, well under half full.
  static constexpr size_t kSlots = 64;
  static_assert(kFields < kSlots / 2);

  template <size_t... I>
  explicit fieldTable(std::index_sequence<I...>)
      : keys_{std::get<I>(internal::FieldsOf<Record>()).key...}, decoders_{&decodeField<Record, I>...} {
    for (size_t field = 0; field < kFields; ++field) {
      size_t slot = slotOf(keys_[field]);
      while (slots_[slot] != 0) slot = (slot + 1) % kSlots;
      slots_[slot] = static_cast<uint8_t>(field + 1);
    }
  }

  static size_t slotOf(std::string_view key) {
    const auto first = static_cast<unsigned char>(key.front());
    const auto last = static_cast<unsigned char>(key.back());
    return (key.size() * 37 + first * 5 + last) % kSlots;
  }

  static bool sameKey(std::string_view key, std::string_view name) {
    return key.size() == name.size() && std::memcmp(key.data(), name.data(), key.size()) == 0;
  }

  std::array<std::string_view, kFields> keys_;
  std::array<fieldDecoder<Record>, kFields> decoders_;
  std::array<uint8_t, kSlots> slots_{};  // a field's index + 1; 0: free
};

// Decodes `value` into the field whose key equals `key` exactly, or else
// regardless of letter case. Unknown keys are ignored; of duplicate keys the
// last one wins.
template <typename Record>
base::Status decodeMember(std::string_view key, element value, Record* out, const Path* path, std::string* id) {
  const auto& fields = fieldTable<Record>::get();
  size_t field = fields.find(key);
  if (field == fieldTable<Record>::npos) {
    internal::FoldedKey folded;
    if (!folded.Fold(key)) return {};
    field = fields.find(folded);
    if (field == fieldTable<Record>::npos) return {};
  }
  return fields.decode(field, value, out, path, id);
}

template <typename Record>
base::Status decodeRecord(simdjson::dom::object object, Record* out, const Path* path, std::string* id) {
  for (auto [key, value] : object) {
    if (auto st = decodeMember(key, value, out, path, id); !st) return st;
  }
  return {};
}

base::Result<std::vector<ProjectSchema>> projectsOf(element root) {
  std::vector<ProjectSchema> projects;
  if (root.is_null()) return projects;
  if (auto st = decodeValue(root, &projects, nullptr); !st) return st.error();
  return projects;
}

base::Result<std::vector<std::string>> idsOf(element root) {
  std::vector<std::string> ids;
  if (root.is_null()) return ids;
  auto st = decodeList(root, &ids, nullptr, "[]ProjectSchema", [](element item, std::string* id, const Path* at) {
    return decodeProject(item, nullptr, at, id);
  });
  if (!st) return st.error();
  return ids;
}

// Parses `raw` (repaired first where the platform reads what simdjson
// rejects) and reads its root with `read`.
template <typename Read>
auto decodeText(std::string_view raw, Read read) -> decltype(read(element())) {
  std::optional<simdjson::dom::parser> own;
  element root;
  auto error = parserFor(raw.size(), own).parse(raw.data(), raw.size()).get(root);
  if (!error) return read(root);

  std::string repaired;
  if (!repairInput(raw, repaired)) return base::Fail(syntaxError(raw, error));
  error = parserFor(repaired.size(), own).parse(repaired).get(root);
  if (error) return base::Fail(syntaxError(repaired, error));
  return read(root);
}

}  // namespace

base::Result<std::vector<ProjectSchema>> DecodeProjects(std::string_view raw) { return decodeText(raw, projectsOf); }

base::Result<std::vector<std::string>> DecodeProjectIds(std::string_view raw) { return decodeText(raw, idsOf); }

}  // namespace kelvra::entity
