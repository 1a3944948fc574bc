/*
 * Checks duration parsing and printing with tables of cases: accepted text against its count,
 * rejected text against the exact error message, and printed forms against the expected string.
 * The printing table is then fed back through the parser, which ties the two directions together.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace kelvra::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The last two rows are the ends of the int64_t range. The others cover both signs, both spellings
// of the micro sign, and numbers with digits on only one side of the point.
TEST(DurationTest, ParsesTheConfigurationSyntax) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"1h30m", hours(1) + minutes(30)},
      {"2.5s", milliseconds(2500)},
      {"-3ms", milliseconds(-3)},
      {"+5s", seconds(5)},
      {"300\xC2\xB5s", microseconds(300)},
      {"300\xCE\xBCs", microseconds(300)},
      {"7us", microseconds(7)},
      {"15ns", nanoseconds(15)},
      {".5m", seconds(30)},
      {"1.s", seconds(1)},
      {"1h1m1s1ms1us1ns", hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) +
                              nanoseconds(1)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // ASSERT leaves the test on failure, so the value below is not read from a failed Result.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// The messages show which step gave up: "s" fails at its first character, ".s" for having no
// digits, "10" at the unit. 9223372036854775808ns is read as a magnitude and refused only because
// it is positive.
TEST(DurationTest, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1h 2m", "time: unknown unit \"h \" in duration \"1h 2m\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().text(), c.err);
  }
}

// Zero units inside a longer form are kept, as in "1h0m0s", while trailing zeros of a fraction are
// not.
TEST(DurationTest, PrintsLikeThePlatform) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {microseconds(1) + nanoseconds(500), "1.5\xC2\xB5s"},
      {milliseconds(300), "300ms"},
      {seconds(1) + milliseconds(500), "1.5s"},
      {minutes(1) + seconds(30), "1m30s"},
      {hours(1), "1h0m0s"},
      {hours(2) + minutes(45) + milliseconds(500), "2h45m0.5s"},
      {milliseconds(-3), "-3ms"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
  // Printing and parsing agree.
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(FormatDuration(c.d))->count(), c.d.count());
}

}  // namespace
}  // namespace kelvra::base
