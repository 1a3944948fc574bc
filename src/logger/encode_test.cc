/*
 * Checks the string, float and time encodings against tables of inputs and exact outputs. Strings
 * and floats are appended to a fresh buffer for each row, so rows cannot affect one another, and a
 * time row sets its own zone before formatting. A failing row prints its input or zone to identify
 * it.
 */
#include "logger/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "logger/test_util.h"

namespace kelvra::logger {
namespace {

using namespace std::chrono_literals;

// The wanted text shows both decisions at once: without quotes the input was left bare, with
// quotes it went through AppendQuoted. Broken UTF-8 expects one \x escape per byte, so a
// three-byte sequence cut after e4 b8 yields two escapes.
TEST(EncodeTest, TextValuesAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", "abc"},
      {"/task/drv/1", "/task/drv/1"},
      {"__syslog__", "__syslog__"},
      {"a\\b", "a\\b"},  // a backslash alone needs no quotes
      {"服务退出", "服务退出"},
      {"é😀", "é😀"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"a\"b", R"("a\"b")"},
      {"a\"\\b c", R"("a\"\\b c")"},
      {"l1\nl2", R"("l1\nl2")"},
      {"\a\b\f\r\t\v", R"("\a\b\f\r\t\v")"},
      {"\x01", R"("\x01")"},
      {"\x7f", R"("\x7f")"},
      {"\u0085", R"("\u0085")"},           // a C1 control
      {"a\u00a0b", R"("a\u00a0b")"},       // no-break space
      {"a\u3000b", R"("a\u3000b")"},       // ideographic space
      {"\u200b", R"("\u200b")"},           // zero-width space, a format character
      {"\U000F0000", R"("\U000f0000")"},   // private use
      {"ok\xff", R"("ok\xff")"},           // invalid UTF-8
      {"\xe4\xb8", R"("\xe4\xb8")"},       // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},       // overlong
  };
  for (const Case& c : cases) {
    std::string out;
    AppendTextString(out, c.in);
    EXPECT_EQ(out, c.want) << "input: " << c.in;
  }
}

TEST(EncodeTest, JSONStringsEscapeWhatJSONRequires) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain 文本", R"("plain 文本")"},
      {"<a href=\"x\">&</a>", R"("<a href=\"x\">&</a>")"},
      {"back\\slash", R"("back\\slash")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"bad\xff!", R"("bad\ufffd!")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << "input: " << c.in;
  }
}

TEST(EncodeTest, FloatsInTextAndJSON) {
  struct Case {
    double in;
    std::string text;
    std::string json;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The columns part below 1e-4: 0.00001 is 1e-05 in text but stays in plain digits in JSON. At
  // 1.25e-7 both use an exponent, padded to two digits only in text. Both switch at 1e21 on the
  // large side.
  const Case cases[] = {
      {0, "0", "0"},
      {1.5, "1.5", "1.5"},
      {-2.25, "-2.25", "-2.25"},
      {100000, "100000", "100000"},
      {123456789.125, "123456789.125", "123456789.125"},
      {1e20, "100000000000000000000", "100000000000000000000"},
      {1e21, "1e+21", "1e+21"},
      {1.5e300, "1.5e+300", "1.5e+300"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {0.000001, "1e-06", "0.000001"},
      {1.25e-7, "1.25e-07", "1.25e-7"},
      {std::nan(""), "NaN", R"("NaN")"},
      {inf, "+Inf", R"("+Inf")"},
      {-inf, "-Inf", R"("-Inf")"},
  };
  for (const Case& c : cases) {
    std::string text, json;
    AppendTextFloat(text, c.in);
    AppendJSONFloat(json, c.in);
    EXPECT_EQ(text, c.text) << c.in;
    EXPECT_EQ(json, c.json) << c.in;
  }
}

TEST(EncodeTest, TimeFormsInLocalTime) {
  // sys_days counts in UTC, so this instant does not depend on the machine's zone.
  const SystemTime base = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + 3h + 4min + 5s;
  struct Case {
    const char* tz;
    SystemTime t;
    std::string text;
    std::string json;
    std::string initial;
  };
  // POSIX zone strings count hours west of Greenwich, so UTC-8 is eight hours ahead and prints
  // +08:00. The zone <-0330>3:30 is behind UTC and moves 03:04 back to 23:34 on the previous day.
  const Case cases[] = {
      {"UTC0", base + 678901200ns, "2024-01-02T03:04:05.678Z", "2024-01-02T03:04:05.6789012Z",
       "2024/01/02 03:04:05"},
      {"UTC-8", base + 678901200ns, "2024-01-02T11:04:05.678+08:00",
       "2024-01-02T11:04:05.6789012+08:00", "2024/01/02 11:04:05"},
      {"<-0330>3:30", base + 999999999ns, "2024-01-01T23:34:05.999-03:30",
       "2024-01-01T23:34:05.999999999-03:30", "2024/01/01 23:34:05"},
      {"UTC0", base, "2024-01-02T03:04:05.000Z", "2024-01-02T03:04:05Z", "2024/01/02 03:04:05"},
      {"UTC0", base + 500ms, "2024-01-02T03:04:05.500Z", "2024-01-02T03:04:05.5Z",
       "2024/01/02 03:04:05"},
  };
  for (const Case& c : cases) {
    // The zone must be in place before the three calls, since each converts to local time itself.
    testing::ScopedTimeZone tz(c.tz);
    EXPECT_EQ(FormatTextTime(c.t), c.text) << c.tz;
    EXPECT_EQ(FormatJSONTime(c.t), c.json) << c.tz;
    EXPECT_EQ(FormatInitialTime(c.t), c.initial) << c.tz;
  }
}

}  // namespace
}  // namespace kelvra::logger
