/*
 * Turns strings, floats and times into the text that log lines are made of. Strings are walked one
 * UTF-8 sequence at a time, and invalid bytes are escaped without ending the scan. In the text
 * form, NeedsQuoting decides whether a value can stand bare and AppendQuoted escapes it if not;
 * both rely on isPrint, so they agree on what is printable. The time forms share one conversion to
 * local time and differ in separators, fraction and zone.
 */
#include "logger/encode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <utility>

#include "base/float_text.h"
#include "base/utf8.h"

namespace kelvra::logger {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
// Printable: letters, marks, numbers, punctuation, symbols and the ASCII blank.
// Not printable: controls, every other space, format characters, private use,
// surrogates and noncharacters. Unassigned code points are taken as printable,
// which keeps the table small at the cost of leaving them unescaped.
bool isPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0x7F) return true;
  // The last two code points of a plane are noncharacters. The mask ignores the plane and the
  // lowest bit, so 0xFFFF and 0x1FFFE both give 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  // Inclusive ranges. They must stay sorted and must not overlap, because the search below
  // examines a single range.
  static constexpr std::pair<char32_t, char32_t> kNotPrint[] = {
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // Finds the first range starting after r, so only the one before it can hold r. For 0x200B that
  // is 0x2000-0x200F, which contains it; for 0x4E2D it is 0x3000-0x3000, which ends earlier, so r
  // is printable.
  const auto* it = std::upper_bound(std::begin(kNotPrint), std::end(kNotPrint), r,
                                    [](char32_t v, const auto& range) { return v < range.first; });
  return it == std::begin(kNotPrint) || r > std::prev(it)->second;
}

// Writes exactly `digits` hex digits, highest first and zero-padded: 0x85 with four digits gives
// 0085. Higher bits are dropped, so the caller must choose a sufficient width.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r) {
  // Both characters are printable, so they must be caught before the isPrint test would copy them
  // bare.
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrint(r)) return base::AppendRune(out, r);
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

// The log's text form of a float: exponent form below 1e-4, at least two
// exponent digits ("1e-05").
constexpr base::FloatLayout kTextFloat{-4, 21, 2, 2};

const char* nonFiniteWord(double v) {
  // NaN has to be tested first: its comparison with 0 is false and would yield "-Inf".
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

struct LocalTime {
  std::tm tm;
  int64_t nanos;
};

LocalTime toLocal(SystemTime t) {
  // Rounding towards the past keeps the remainder non-negative before 1970 too: a quarter second
  // before the epoch is second -1 plus 750000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  LocalTime lt{};
  lt.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t tt = secs.time_since_epoch().count();
  localtime_r(&tt, &lt.tm);
  return lt;
}

void appendDateTime(std::string& out, const std::tm& tm) {
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void appendZone(std::string& out, long offsetSeconds) {
  if (offsetSeconds == 0) {
    out += 'Z';
    return;
  }
  // The sign is printed separately, so the division works on the magnitude: -12600 s is 210
  // minutes, hence -03:30.
  const long minutes = std::labs(offsetSeconds) / 60;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offsetSeconds < 0 ? '-' : '+',
                 minutes / 60, minutes % 60);
}

}  // namespace

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    const base::Rune r = base::DecodeRune(s, i);
    if (!r.valid || !isPrint(r.value)) return true;
    i += r.size;
  }
  return false;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out += s;
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const base::Rune r = base::DecodeRune(s, i);
    if (!r.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      appendEscapedRune(out, r.value);
    }
    // An invalid sequence must have size 1 here, since only the byte at i was written.
    i += r.size;
  }
  out += '"';
}

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  // First byte not yet copied. Plain bytes are skipped and copied later as one run, so an escape
  // must flush [start, i) and then move start past itself. For a"b the run "a" is flushed at i =
  // 1, start becomes 2, and the last append adds "b".
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\') {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          appendHex(out, b, 2);
      }
      start = ++i;
      continue;
    }
    const base::Rune r = base::DecodeRune(s, i);
    if (!r.valid || r.value == 0x2028 || r.value == 0x2029) {
      out.append(s, start, i - start);
      out += "\\u";
      appendHex(out, r.valid ? r.value : base::kRuneError, 4);
      start = i + r.size;
    }
    i += r.size;
  }
  out.append(s, start);
  out += '"';
}

void AppendTextFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += nonFiniteWord(v);
    return;
  }
  base::AppendFloat(out, v, kTextFloat);
}

void AppendJSONFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    AppendJSONString(out, nonFiniteWord(v));
    return;
  }
  base::AppendFloat(out, v, base::kJsonFloat);
}

std::string FormatTextTime(SystemTime t) {
  const LocalTime lt = toLocal(t);
  std::string out;
  appendDateTime(out, lt.tm);
  // Cut, not rounded: 999999999 ns prints .999, so nothing can carry into the seconds already
  // written.
  fmt::format_to(std::back_inserter(out), ".{:03}", lt.nanos / 1000000);
  appendZone(out, lt.tm.tm_gmtoff);
  return out;
}

std::string FormatJSONTime(SystemTime t) {
  const LocalTime lt = toLocal(t);
  std::string out;
  appendDateTime(out, lt.tm);
  if (lt.nanos != 0) {
    // Padding keeps leading zeros: 5000000 ns becomes 005000000, then 005. As nanos is not zero,
    // some digit survives the trimming.
    std::string fraction = fmt::format("{:09}", lt.nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  appendZone(out, lt.tm.tm_gmtoff);
  return out;
}

std::string FormatInitialTime(SystemTime t) {
  const std::tm tm = toLocal(t).tm;
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace kelvra::logger
