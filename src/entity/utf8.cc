#include "entity/utf8.h"

namespace kelvra::entity::internal {

int UnicodeEscapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  // Builds the value digit by digit: 0061 goes 0, 0, 6, 97.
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

bool FoldedKey::Fold(std::string_view key) {
  size_ = 0;
  size_t i = 0;
  while (i < key.size()) {
    // Tested before each write, so 16 folded bytes fit and a 17th fails.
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
    // The Kelvin sign takes three bytes in UTF-8, the other letters two; a plain k never gets
    // here.
    i += folded == 'k' ? 3 : 2;
  }
  return true;
}

// Meaningful only after Fold returned true: a failed Fold leaves the part folded so far, so "sk"
// followed by an unknown letter would match SK.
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
