#include "entity/mask.h"

#include <cstdint>

#include "base/utf8.h"
#include "entity/fields.h"
#include "entity/utf8.h"

namespace kelvra::entity {
namespace {

constexpr std::string_view kMaskedValue = "\"******\"";
// Longer names cannot be a secret name, even written entirely in escapes.
constexpr size_t kMaxNameBytes = 128;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpaces(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// Decodes the quoted name that opens at `open` into `name`; returns the
// position of its closing quote, or npos when it does not close soon enough.
size_t readName(std::string_view s, size_t open, std::string& name) {
  name.clear();
  size_t i = open + 1;
  while (i < s.size() && i - open <= kMaxNameBytes) {
    char c = s[i];
    if (c == '"') return i;
    if (c != '\\') {
      name += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return std::string_view::npos;
    int unit = internal::UnicodeEscapeAt(s, i);
    if (unit < 0) {
      char escaped = s[i + 1];
      switch (escaped) {
        case 'b': name += '\b'; break;
        case 'f': name += '\f'; break;
        case 'n': name += '\n'; break;
        case 'r': name += '\r'; break;
        case 't': name += '\t'; break;
        default: name += escaped; break;
      }
      i += 2;
      continue;
    }
    int low = internal::UnicodeEscapeAt(s, i + 6);
    if (unit >= 0xD800 && unit < 0xDC00 && low >= 0xDC00 && low <= 0xDFFF) {
      base::AppendRune(name, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 12;
    } else {
      base::AppendRune(name, static_cast<uint32_t>(unit));
      i += 6;
    }
  }
  return std::string_view::npos;
}

// The position just past the string that opens at `open`, or the end.
size_t stringEnd(std::string_view s, size_t open) {
  for (size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The position just past the value that starts at `start` (not a space):
// a string, a bracketed value (brackets of either kind counted together,
// strings skipped), or a bare word up to the next separator. A value that
// does not end runs to the end of the text.
size_t valueEnd(std::string_view s, size_t start) {
  char first = s[start];
  if (first == '"') return stringEnd(s, start);
  if (first == '{' || first == '[') {
    size_t depth = 0;
    for (size_t i = start; i < s.size();) {
      char c = s[i];
      if (c == '"') {
        i = stringEnd(s, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  size_t end = start;
  while (end < s.size() && std::string_view(",}]\r\n").find(s[end]) == std::string_view::npos) {
    ++end;
  }
  while (end > start && isSpace(s[end - 1])) --end;
  return end;
}

}  // namespace

std::string MaskSecrets(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t copied = 0;  // raw[copied, ...) is not written yet
  std::string name;
  // Every quote may open a member name, whether or not it closes a string
  // by JSON's rules: text that is not JSON cannot hide a name this way.
  for (size_t quote = raw.find('"'); quote != std::string_view::npos;
       quote = raw.find('"', quote + 1)) {
    size_t close = readName(raw, quote, name);
    if (close == std::string_view::npos || !internal::IsSecretKey(name)) continue;
    size_t colon = skipSpaces(raw, close + 1);
    if (colon >= raw.size() || raw[colon] != ':') continue;
    size_t value = skipSpaces(raw, colon + 1);
    if (value >= raw.size()) break;
    size_t end = valueEnd(raw, value);
    if (end == value) continue;
    out.append(raw.substr(copied, value - copied));
    out += kMaskedValue;
    copied = end;
    quote = end - 1;
  }
  out.append(raw.substr(copied));
  return out;
}

}  // namespace kelvra::entity
