/*
 * Checks the escape and the input size reported for each special character, and that near misses
 * report neither.
 */
#include "base/html_safe.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvra::base {
namespace {

// "<b" and "\xE2\x80\xA8x" carry a trailing character to show that only the one at the index
// counts. The ampersand of "&amp;" is escaped although it already begins an entity.
TEST(HtmlSafeTest, EscapesTheHtmlCharactersAndLineSeparatorsOnly) {
  const struct {
    std::string in;
    std::string_view text;
    size_t size;
  } cases[] = {
      {"<b", "\\u003c", 1},
      {">", "\\u003e", 1},
      {"&amp;", "\\u0026", 1},
      {"\xE2\x80\xA8x", "\\u2028", 3},
      {"\xE2\x80\xA9", "\\u2029", 3},
      {"\xE2\x80\xAA", "", 0},  // U+202A, a neighbour that stays
      {"\xE2\x80", "", 0},      // cut short: no separator
      {"'", "", 0},
      {"\"", "", 0},
  };
  for (const auto& c : cases) {
    const HtmlSafeEscape got = HtmlSafeEscapeAt(c.in, 0);
    EXPECT_EQ(got.text, c.text) << c.in;
    EXPECT_EQ(got.size, c.size) << c.in;
  }
}

}  // namespace
}  // namespace kelvra::base
