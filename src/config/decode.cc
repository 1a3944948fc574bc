/*
 * Turns the scalar nodes of a configuration tree into C++ values. The templates in decode.h walk
 * records, lists and maps and come here for each text, boolean, number or duration, where the kind
 * of the node picks the conversion. Integers written as text go through parseMagnitude, whose
 * ParseError noteParseError puts into words. A failure is appended to the shared Problems list
 * instead of ending the decode, and collect turns the finished list into one status.
 */
#include "config/decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/core.h>

#include "base/duration.h"

namespace kelvra::config::decode_internal {

namespace {

std::string_view kindOf(const Tree& in) {
  switch (in.type()) {
    case Tree::value_t::object:
      return "table";
    case Tree::value_t::array:
      return "list";
    case Tree::value_t::string:
      return "text";
    case Tree::value_t::boolean:
      return "boolean";
    case Tree::value_t::null:
      return "null";
    default:
      return "number";
  }
}

void cannotParse(std::string_view type, std::string_view reason, const std::string& path, Problems& problems) {
  problems.push_back(fmt::format("cannot parse '{}' as {}: {}", path, type, reason));
}

// The shortest decimal text that reads back as `number`, never with an exponent.
std::string shortestDecimal(double number) {
  char buffer[400];  // the longest fixed form of a double is 1e308 plus a sign
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

enum class ParseError { kNone, kSyntax, kRange };

// Digits after an optional base prefix: "0x" hexadecimal, "0o" or a leading
// "0" octal, "0b" binary, else decimal. Fails above `limit`.
ParseError parseMagnitude(std::string_view s, uint64_t limit, uint64_t& out) {
  int base = 10;
  // A lone "0" is too short for a prefix and stays decimal, while "017" drops its zero and reads
  // as octal 15. "08" is a syntax error, since 8 is no octal digit.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty()) return ParseError::kSyntax;
  uint64_t value = 0;
  bool overflow = false;
  for (char c : s) {
    const int digit = digitValue(c);
    if (digit >= base) return ParseError::kSyntax;
    const auto d = static_cast<uint64_t>(digit);
    // Tests value * base + d > limit without computing the product, which could wrap. With limit
    // 127 and "128", value is 12 at the last digit and (127 - 8) / 10 is 11, so it overflows; for
    // "127" the bound is 12 and the digit fits. The scan goes on after an overflow so that a bad
    // character further on is still reported as a syntax error.
    if (value > (limit - d) / static_cast<uint64_t>(base)) overflow = true;
    if (!overflow) value = value * static_cast<uint64_t>(base) + d;
  }
  if (overflow) return ParseError::kRange;
  out = value;
  return ParseError::kNone;
}

// Shifting a 64-bit value by 64 is undefined, so that width is answered apart; 8 bits give 256 - 1
// = 255.
uint64_t unsignedMax(int bits) { return bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1; }

ParseError parseSigned(std::string_view s, int bits, int64_t& out) {
  if (s.empty()) {
    out = 0;
    return ParseError::kNone;
  }
  const bool negative = s[0] == '-';
  if (s[0] == '-' || s[0] == '+') s.remove_prefix(1);
  // The negative side reaches one further: with 8 bits the limit is 127 for "127" and 128 for
  // "-128".
  const uint64_t positiveLimit = unsignedMax(bits - 1);
  uint64_t magnitude = 0;
  const ParseError error = parseMagnitude(s, negative ? positiveLimit + 1 : positiveLimit, magnitude);
  if (error != ParseError::kNone) return error;
  // Negating while still unsigned covers the lowest value: a magnitude of 2^63 wraps to the bits
  // of INT64_MIN, whereas +2^63 does not exist as an int64_t.
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return ParseError::kNone;
}

// No sign is stripped here, so "+1" and "-1" both fail as syntax errors; an empty text counts as
// 0, as it does for signed integers.
ParseError parseUnsigned(std::string_view s, int bits, uint64_t& out) {
  if (s.empty()) {
    out = 0;
    return ParseError::kNone;
  }
  return parseMagnitude(s, unsignedMax(bits), out);
}

void noteParseError(ParseError error, std::string_view type, const std::string& path, Problems& problems) {
  cannotParse(type, error == ParseError::kRange ? "value out of range" : "invalid syntax", path, problems);
}

// `number` without its fraction, when that lies in [low, high].
bool truncateInto(double number, double low, double high, double& out) {
  // NaN and the infinities have no whole part to convert. The range test comes after the
  // truncation, so -0.5 becomes -0 and still fits an unsigned target.
  if (!std::isfinite(number)) return false;
  out = std::trunc(number);
  return out >= low && out <= high;
}

}  // namespace

void mismatch(const Tree& in, std::string_view type, const std::string& path, Problems& problems) {
  problems.push_back(fmt::format("'{}' expected type '{}', got unconvertible type '{}'", path, type, kindOf(in)));
}

void decodeText(const Tree& in, std::string& out, const std::string& path, Problems& problems) {
  if (in.is_string()) {
    out = in.get<std::string>();
  } else if (in.is_boolean()) {
    out = in.get<bool>() ? "1" : "0";
  } else if (in.is_number_integer()) {  // signed and unsigned
    out = in.is_number_unsigned() ? std::to_string(in.get<uint64_t>()) : std::to_string(in.get<int64_t>());
  } else if (in.is_number_float()) {
    out = shortestDecimal(in.get<double>());
  } else {
    mismatch(in, "string", path, problems);
  }
}

void decodeBool(const Tree& in, bool& out, const std::string& path, Problems& problems) {
  if (in.is_boolean()) {
    out = in.get<bool>();
  } else if (in.is_number()) {
    out = in.get<double>() != 0;
  } else if (in.is_string()) {
    const auto& s = in.get_ref<const std::string&>();
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
      out = true;
    } else if (s.empty() || s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
      out = false;
    } else {
      cannotParse("bool", "invalid syntax", path, problems);
    }
  } else {
    mismatch(in, "bool", path, problems);
  }
}

// `out` can change even when the result is false, because a signed number is stored before its
// range test. decodeValue and decodeDuration therefore pass a local variable and copy it to the
// field only on true.
bool decodeSigned(const Tree& in, int64_t& out, int bits, const std::string& path, Problems& problems) {
  const std::string type = "int" + std::to_string(bits);
  const auto outOfRange = [&] {
    cannotParse(type, "value out of range", path, problems);
    return false;
  };
  const auto high = static_cast<int64_t>(unsignedMax(bits - 1));
  const int64_t low = -high - 1;
  if (in.is_boolean()) {
    out = in.get<bool>() ? 1 : 0;
  } else if (in.is_number_unsigned()) {
    // This branch must precede is_number_integer, which also holds for unsigned numbers. A value
    // above the signed maximum is caught before get<int64_t> could wrap it negative.
    if (in.get<uint64_t>() > static_cast<uint64_t>(high)) return outOfRange();
    out = in.get<int64_t>();
  } else if (in.is_number_integer()) {
    out = in.get<int64_t>();
    if (out < low || out > high) return outOfRange();
  } else if (in.is_number_float()) {
    double whole = 0;
    // 2^(bits-1) itself is out of range; the largest double below it is not.
    if (!truncateInto(in.get<double>(), static_cast<double>(low), std::nextafter(-static_cast<double>(low), 0.0),
                      whole)) {
      return outOfRange();
    }
    out = static_cast<int64_t>(whole);
  } else if (in.is_string()) {
    const ParseError error = parseSigned(in.get_ref<const std::string&>(), bits, out);
    if (error != ParseError::kNone) {
      noteParseError(error, type, path, problems);
      return false;
    }
  } else {
    mismatch(in, type, path, problems);
    return false;
  }
  return true;
}

bool decodeUnsigned(const Tree& in, uint64_t& out, int bits, const std::string& path, Problems& problems) {
  const std::string type = "uint" + std::to_string(bits);
  const auto outOfRange = [&] {
    cannotParse(type, "value out of range", path, problems);
    return false;
  };
  const uint64_t high = unsignedMax(bits);
  if (in.is_boolean()) {
    out = in.get<bool>() ? 1 : 0;
  } else if (in.is_number_unsigned()) {
    out = in.get<uint64_t>();
    if (out > high) return outOfRange();
  } else if (in.is_number_integer()) {
    // The sign is tested first because a negative number read as uint64_t turns into a huge one,
    // which would pass at 64 bits, where `high` is UINT64_MAX.
    if (in.get<int64_t>() < 0 || in.get<uint64_t>() > high) return outOfRange();
    out = in.get<uint64_t>();
  } else if (in.is_number_float()) {
    double whole = 0;
    const double limit = std::ldexp(1.0, bits);  // 2^bits, the first value out of range
    // The bound is the double just below 2^bits rather than `high`, because UINT64_MAX as a double
    // rounds up to 2^64 and would let that value through to the cast. For 8 bits, 255.9 passes and
    // is stored as 255.
    if (!truncateInto(in.get<double>(), 0, std::nextafter(limit, 0.0), whole)) return outOfRange();
    out = static_cast<uint64_t>(whole);
  } else if (in.is_string()) {
    const ParseError error = parseUnsigned(in.get_ref<const std::string&>(), bits, out);
    if (error != ParseError::kNone) {
      noteParseError(error, type, path, problems);
      return false;
    }
  } else {
    mismatch(in, type, path, problems);
    return false;
  }
  return true;
}

void decodeDuration(const Tree& in, base::Duration& out, const std::string& path, Problems& problems) {
  if (in.is_string()) {
    auto parsed = base::ParseDuration(in.get_ref<const std::string&>());
    if (!parsed) return cannotParse("duration", "invalid duration", path, problems);
    out = *parsed;
    return;
  }
  if (in.is_number() || in.is_boolean()) {  // a number counts nanoseconds
    int64_t nanos = 0;
    if (decodeSigned(in, nanos, 64, path, problems)) out = base::Duration(nanos);
    return;
  }
  mismatch(in, "duration", path, problems);
}

void decodeFloat(const Tree& in, double& out, const std::string& path, Problems& problems) {
  if (in.is_number() || in.is_boolean()) {
    out = in.is_boolean() ? (in.get<bool>() ? 1 : 0) : in.get<double>();
    return;
  }
  if (!in.is_string()) return mismatch(in, "float64", path, problems);
  const auto& s = in.get_ref<const std::string&>();
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) return cannotParse("float64", "value out of range", path, problems);
  // from_chars stops at the first character it cannot use, so the end is compared too: "1.5s"
  // yields 1.5 but is refused. Parsing into `value` leaves the field untouched on failure.
  if (ec != std::errc() || end != s.data() + s.size()) return cannotParse("float64", "invalid syntax", path, problems);
  out = value;
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> list;
  if (text.empty()) return list;
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
    list.push_back(text.substr(start, comma - start));
  }
  list.push_back(text.substr(start));
  return list;
}

base::Status collect(Problems problems) {
  if (problems.empty()) return {};
  // Sorting makes the message independent of the order in which fields were visited. Lines from
  // mismatch begin with a quote and so come before those that begin with "cannot parse".
  std::sort(problems.begin(), problems.end());
  std::string text = fmt::format("{} error(s) decoding:\n", problems.size());
  for (const auto& problem : problems) text += "\n* " + problem;
  return base::Fail(std::move(text));
}

}  // namespace kelvra::config::decode_internal
