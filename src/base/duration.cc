/*
 * Converts between duration text and a signed count of nanoseconds. ParseDuration consumes the
 * text from the front: each pass of its loop reads a whole part, an optional fraction and a unit,
 * with the helpers shortening the same view as they go. The sum is an unsigned magnitude and the
 * sign is put on last, so that the lowest int64_t can be read. FormatDuration works back from the
 * magnitude, with one small unit below a second and hours, minutes and seconds above.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

namespace kelvra::base {

namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

Unexpected invalid(std::string_view text) {
  return Fail("time: invalid duration \"" + std::string(text) + "\"");
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads leading digits into `v`; false on overflow of 2^63.
bool leadingInt(std::string_view& s, uint64_t& v) {
  // 2^63 itself passes because it is the magnitude of the lowest int64_t; ParseDuration refuses it
  // later when the sign is positive.
  constexpr uint64_t limit = uint64_t{1} << 63;
  v = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Checked before multiplying so that the product cannot wrap; the check after it tells
    // 9223372036854775808, accepted, from 9223372036854775809.
    if (v > (limit - 1) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > limit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads leading digits as a fraction: value / scale, digits beyond precision dropped.
void leadingFraction(std::string_view& s, uint64_t& value, double& scale) {
  value = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Dropped digits are still walked over, so that the view ends at the unit and not inside the
    // number.
    if (overflow) continue;
    if (value > (std::numeric_limits<int64_t>::max() - 9) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 + static_cast<uint64_t>(s[i] - '0');
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested once the sign is gone, so "-0" passes too; "00" does not match and fails below for its
  // missing unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid(text);

  constexpr uint64_t limit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid(text);
    uint64_t whole = 0;
    size_t before = s.size();
    if (!leadingInt(s, whole)) return invalid(text);
    bool hadWhole = s.size() != before;

    uint64_t frac = 0;
    double scale = 1;
    bool hadFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t fb = s.size();
      leadingFraction(s, frac, scale);
      hadFrac = s.size() != fb;
    }
    if (!hadWhole && !hadFrac) return invalid(text);

    // The unit runs up to the next digit or point, so a space becomes part of its name.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return Fail("time: missing unit in duration \"" + std::string(text) + "\"");
    std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& candidate : kUnits) {
      if (candidate.name == unitName) unit = &candidate;
    }
    if (unit == nullptr) {
      return Fail("time: unknown unit \"" + std::string(unitName) + "\" in duration \"" +
                  std::string(text) + "\"");
    }
    // Dividing keeps the product from wrapping: for hours the quotient is 2562047, so "3000000h"
    // stops here.
    if (whole > limit / unit->nanos) return invalid(text);
    uint64_t v = whole * unit->nanos;
    if (frac > 0) {
      // "2.5s" adds 5 * (1e9 / 10) = 500000000; the cast cuts off any part below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->nanos) / scale));
      if (v > limit) return invalid(text);
    }
    total += v;
    if (total > limit) return invalid(text);
  }
  // Taking 1 off first lets 2^63 fit: it becomes INT64_MAX, then is negated and stepped down to
  // INT64_MIN. This must come before the next check, which refuses that magnitude.
  if (negative) return Duration(-static_cast<int64_t>(total - 1) - 1);
  if (total > limit - 1) return invalid(text);
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Appends `v` / 10^prec with trailing zeros (and a bare point) dropped.
void appendFraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out += "." + digits;
  out.insert(0, std::to_string(v));
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // Adding 1 before negating keeps INT64_MIN from overflowing.
  uint64_t u = negative ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);

  std::string out;
  if (u < 1'000'000'000) {
    // Below one second: a single unit with a fraction.
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      std::string num;
      appendFraction(num, u, 3);
      out = num + "\xC2\xB5s";
    } else {
      std::string num;
      appendFraction(num, u, 6);
      out = num + "ms";
    }
  } else {
    std::string secs;
    appendFraction(secs, u % 60'000'000'000 + 0, 9);
    uint64_t minutes = u / 60'000'000'000;
    out = secs + "s";
    if (minutes > 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      uint64_t hours = minutes / 60;
      // Minutes are already written by now, even when zero, so one hour prints as "1h0m0s".
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace kelvra::base
