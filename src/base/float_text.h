// The layout of a float as text: shortest digits that read back to the same
// value, in plain decimal within a range of decimal exponents and in exponent
// form outside it. The log's text and JSON forms and the stored values all lay
// out numbers this way; only the range and the exponent's width differ.
#pragma once

#include <string>

namespace kelvra::base {

struct FloatLayout {
  // Plain decimal for decimal exponents in [min_exponent, max_exponent).
  int min_exponent;
  int max_exponent;
  // Least number of exponent digits, for positive and negative exponents.
  int exponent_digits;
  int negative_exponent_digits;
};

// The JSON number form: plain decimal for 1e-6 <= |x| < 1e21 (and zero),
// otherwise "1e-7", "1e+21".
inline constexpr FloatLayout kJsonFloat{-6, 21, 2, 1};

// Appends a finite `value` laid out as `layout` says.
void AppendFloat(std::string& out, double value, const FloatLayout& layout);

}  // namespace kelvra::base
