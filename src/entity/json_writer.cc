/*
 * Writes strings and whole JSON values by appending to a caller's buffer. AppendJson walks a value
 * recursively and sends both string values and object keys through AppendString, so both get the
 * same escapes. On the way down it links Path nodes on the stack, which are turned into text only
 * when a value has no JSON form. A byte table lets AppendString copy ordinary text in runs and
 * stop only at bytes that may need an escape.
 */
#include "entity/json_writer.h"

#include <array>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/float_text.h"
#include "base/html_safe.h"
#include "base/utf8.h"
#include "entity/utf8.h"

namespace kelvra::entity::internal {
namespace {

// Bytes that cannot be copied as they are: controls, quote, backslash, the
// three HTML-sensitive characters, and every non-ASCII byte (checked for
// validity and for the line separators the HTML-safe form escapes).
constexpr std::array<bool, 256> kNeedsCare = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) table[c] = true;
  return table;
}();

void appendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  // Text from start up to i is accepted but not yet written. Each branch that writes an escape has
  // to flush first and then move start past the input it replaced, or text would be lost or
  // doubled.
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kNeedsCare[c]) {
      ++i;
      continue;
    }
    // Has to come before the rune check below: U+2028 and U+2029 are valid UTF-8, and that check
    // would leave them unescaped.
    if (const base::HtmlSafeEscape html = base::HtmlSafeEscapeAt(s, i); html.size > 0) {
      flush();
      out += html.text;
      start = i += html.size;
      continue;
    }
    if (c < 0x80) {
      flush();
      appendEscape(out, c);
      start = ++i;
      continue;
    }
    size_t len = base::ValidRuneLength(s.substr(i));
    if (len == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
    } else {
      i += len;
    }
  }
  flush();
  out += '"';
}

// On failure `out` keeps what was appended so far, such as an opening bracket, so the caller must
// not use it as JSON.
base::Status AppendJson(std::string& out, const nlohmann::json& value, const Path* path) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      out += "null";
      return {};
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case Type::string:
      AppendString(out, value.get_ref<const std::string&>());
      return {};
    case Type::number_integer:
      out += fmt::format_int(value.get<int64_t>()).c_str();
      return {};
    // Kept apart from the signed case because values above the int64_t maximum would come out
    // negative there.
    case Type::number_unsigned:
      out += fmt::format_int(value.get<uint64_t>()).c_str();
      return {};
    case Type::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d)) {
        return base::Fail(fmt::format("json: unsupported value: {} at {}",
                                      std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"),
                                      RenderPath(path)));
      }
      base::AppendFloat(out, d, base::kJsonFloat);
      return {};
    }
    case Type::array: {
      out += '[';
      size_t index = 0;
      for (const auto& element : value) {
        if (index > 0) out += ',';
        // Points to the caller's node, which is still on the stack while any nested error is
        // rendered.
        Path here = Path::Index(path, index++);
        if (auto st = AppendJson(out, element, &here); !st) return st;
      }
      out += ']';
      return {};
    }
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, key);
        out += ':';
        Path here = Path::Member(path, key);
        if (auto st = AppendJson(out, member, &here); !st) return st;
      }
      out += '}';
      return {};
    }
    // Leaves the switch for the failure below; neither type has a JSON form.
    case Type::binary:
    case Type::discarded:
      break;
  }
  return base::Fail(fmt::format("json: unsupported value: {} at {}", value.type_name(),
                                RenderPath(path)));
}

}  // namespace kelvra::entity::internal
