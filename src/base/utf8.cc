/*
 * Validates, decodes, repairs and encodes UTF-8. ValidRuneLength holds the rules for what is
 * valid, and both DecodeRune and AppendValidUtf8 rely on it, so they agree on where a sequence
 * ends and step over one byte when it is bad. AppendRune goes the other way, from code point to
 * bytes.
 */
#include "base/utf8.h"

namespace kelvra::base {

size_t ValidRuneLength(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto continuation = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    // The size is tested before the byte is read, so a truncated sequence fails without reading
    // past the end.
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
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

Rune DecodeRune(std::string_view s, size_t i) {
  const size_t n = ValidRuneLength(s.substr(i));
  if (n == 0) return {kRuneError, 1, false};
  // The lead byte keeps 7, 5, 4 or 3 bits of the code point, each continuation 6.
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t r = static_cast<unsigned char>(s[i]) & kLeadBits[n];
  // For E4 B8 AD the value goes 0x4, 0x138, 0x4E2D.
  for (size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {r, n, true};
}

bool AppendValidUtf8(std::string& out, std::string_view s) {
  bool replaced = false;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    const size_t length = ValidRuneLength(s.substr(i));
    if (length == 0) {
      out += kRuneErrorUtf8;
      replaced = true;
      // Moving on by one byte gives the next byte its own chance to start a valid sequence.
      ++i;
    } else {
      out.append(s.substr(i, length));
      i += length;
    }
  }
  return replaced;
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  // Just a first guess: a replaced byte grows to three, so the string may still have to grow.
  out.reserve(s.size());
  AppendValidUtf8(out, s);
  return out;
}

void AppendRune(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so the substitute takes the three-byte branch and comes
  // out as EF BF BD.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kRuneError;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 splits into 3 and 0x29, giving C3 A9.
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

}  // namespace kelvra::base
