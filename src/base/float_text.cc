/*
 * Writes a double by producing its shortest digits once and then placing them. The scientific form
 * is split into sign, bare digits and decimal exponent, and the exponent alone decides between
 * exponent form, a leading "0." and a plain number. Text already in `out` is kept.
 */
#include "base/float_text.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace kelvra::base {

void AppendFloat(std::string& out, double value, const FloatLayout& layout) {
  // The shortest round-trip digits come from to_chars' scientific form,
  // "-d.ddde+XX"; the layout is chosen from its exponent.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // The sign is taken from the text, so negative zero keeps its minus.
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  char digits[32];
  size_t n = 0;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits[n++] = c;
  }
  int exponent = 0;
  // from_chars accepts a minus but no plus, so a plus is skipped and a minus is left in.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

  if (exponent < layout.min_exponent || exponent >= layout.max_exponent) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    char exp_buf[8];
    const auto exp_end = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, std::abs(exponent)).ptr;
    const auto width = static_cast<size_t>(exp_end - exp_buf);
    const auto least = static_cast<size_t>(exponent < 0 ? layout.negative_exponent_digits
                                                        : layout.exponent_digits);
    // Parsing dropped the zero padding of to_chars; the layout's own is added here, so 5 with a
    // least width of 3 becomes "005".
    if (width < least) out.append(least - width, '0');
    out.append(exp_buf, exp_end);
    return;
  }
  if (exponent < 0) {
    out += "0.";
    // An exponent of -6 gives five zeros after the point: 1e-6 becomes "0.000001".
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, n);
    return;
  }
  const size_t integer_digits = static_cast<size_t>(exponent) + 1;
  // 1.23e20 has 3 digits and needs 21 before the point, so 18 zeros follow.
  if (n <= integer_digits) {
    out.append(digits, n);
    out.append(integer_digits - n, '0');
  } else {
    out.append(digits, integer_digits);
    out += '.';
    out.append(digits + integer_digits, n - integer_digits);
  }
}

}  // namespace kelvra::base
