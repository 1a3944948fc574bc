// UTF-8 sequences as the platform reads them: an invalid sequence counts as one
// byte, read as U+FFFD, so that text means the same to the log, the stored
// values and every other platform service.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvra::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// Length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 when
// the first byte starts none (a stray or truncated byte, an overlong form, a
// surrogate or a code point above U+10FFFF). `s` must not be empty.
size_t ValidRuneLength(std::string_view s);

struct Rune {
  char32_t value;  // kRuneError when invalid
  size_t size;     // bytes taken: 1 when invalid
  bool valid;
};

// The code point of the sequence at `s[i]`; `i` must be inside `s`.
Rune DecodeRune(std::string_view s, size_t i);

// U+FFFD as UTF-8: what stands in place of each byte that starts no valid sequence.
inline constexpr std::string_view kRuneErrorUtf8 = "\xEF\xBF\xBD";

// Appends `s` to `out` with each byte that starts no valid sequence replaced
// by U+FFFD (a truncated three-byte sequence becomes two). Returns true when
// anything was replaced.
bool AppendValidUtf8(std::string& out, std::string_view s);

// `s` with each invalid byte replaced as AppendValidUtf8 does.
std::string ValidUtf8(std::string_view s);

// Appends the UTF-8 form of a code point (U+FFFD for a surrogate or a value
// above U+10FFFF).
void AppendRune(std::string& out, char32_t code_point);

}  // namespace kelvra::base
