#include "entity/utf8.h"

namespace kelvra::entity::internal {

size_t ValidRuneLength(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto continuation = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return continuation(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // E0 must not be overlong, ED must not encode a surrogate.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return continuation(1, lo, hi) && continuation(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 must not be overlong, F4 must stay at or below U+10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, lo, hi) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

int UnicodeEscapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    char c = s[k];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      digit = (c | 0x20) - 'a' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

void AppendCodePoint(std::string& out, uint32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool FoldedKey::Fold(std::string_view key) {
  size_ = 0;
  size_t i = 0;
  while (i < key.size()) {
    if (size_ == kCapacity) return false;
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      bytes_[size_++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    std::string_view rest = key.substr(i);
    char folded;
    if (rest.starts_with("\xE2\x84\xAA")) {  // U+212A KELVIN SIGN
      folded = 'k';
    } else if (rest.starts_with("\xC5\xBF")) {  // U+017F LATIN SMALL LETTER LONG S
      folded = 's';
    } else if (rest.starts_with("\xC4\xB0") ||  // U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE
               rest.starts_with("\xC4\xB1")) {  // U+0131 LATIN SMALL LETTER DOTLESS I
      folded = 'i';
    } else {
      return false;
    }
    bytes_[size_++] = folded;
    i += folded == 'k' ? 3 : 2;
  }
  return true;
}

bool FoldedKey::Matches(std::string_view field_key) const {
  if (field_key.size() != size_) return false;
  for (size_t i = 0; i < size_; ++i) {
    char c = field_key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != bytes_[i]) return false;
  }
  return true;
}

}  // namespace kelvra::entity::internal
