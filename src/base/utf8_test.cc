/*
 * Tests the UTF-8 helpers against each other and against fixed bytes: decoding and length on the
 * same text, encoding back to the original, and replacement in whole strings.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace kelvra::base {
namespace {

// The valid rows cover each length from one to four bytes and end at U+10FFFF, the highest code
// point; F4 90 80 80 is the first value past it.
TEST(Utf8Test, DecodesValidSequencesAndTakesOneByteOfAnInvalidOne) {
  struct Case {
    std::string text;
    char32_t value;
    size_t size;
    bool valid;
  } cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9", U'é', 2, true},
      {"\xE4\xB8\xAD", U'中', 3, true},
      {"\xF0\x9F\x98\x80", U'😀', 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xC0\xAF", kRuneError, 1, false},          // overlong
      {"\xE0\x80\xAF", kRuneError, 1, false},      // overlong
      {"\xED\xA0\x80", kRuneError, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1, false},  // above U+10FFFF
      {"\xE4\xB8", kRuneError, 1, false},          // truncated
      {"\x80", kRuneError, 1, false},              // stray continuation
      {"\xFF", kRuneError, 1, false},
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.text, 0);
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.size, c.size) << c.text;
    EXPECT_EQ(r.valid, c.valid) << c.text;
    EXPECT_EQ(ValidRuneLength(c.text), c.valid ? c.size : 0) << c.text;
    // An invalid row cannot make the round trip: its value is U+FFFD, which encodes to EF BF BD
    // and not to the input.
    if (!c.valid) continue;
    std::string again;
    AppendRune(again, r.value);
    EXPECT_EQ(again, c.text);
  }
}

TEST(Utf8Test, AppendsTheReplacementForWhatIsNoCodePoint) {
  // Both ends of the surrogate range and the first value above U+10FFFF.
  for (char32_t cp : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string out;
    AppendRune(out, cp);
    EXPECT_EQ(out, "\xEF\xBF\xBD") << static_cast<uint32_t>(cp);
  }
}

// The number of marks equals the number of bad bytes, so a surrogate's three bytes give three
// marks: after the lead byte is refused, the rest are stray continuations.
TEST(ValidUtf8Test, ReplacesEachInvalidByte) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},              // a valid three-byte sequence
      {"\xe4\xb8", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // truncated: one mark per byte
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.in), c.want);
}

}  // namespace
}  // namespace kelvra::base
