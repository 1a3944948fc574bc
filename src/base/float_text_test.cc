/*
 * Runs AppendFloat over values at and around the edges of two layouts and compares the exact text,
 * including the sign of zero and the extremes of double.
 */
#include "base/float_text.h"

#include <gtest/gtest.h>

namespace kelvra::base {
namespace {

// In kWide, 0.001 sits on the included lower bound and 100000 on the excluded upper one, so the
// first stays plain and the second becomes "1e+005".
TEST(FloatTextTest, LaysOutShortestDigitsInTheLayoutsRange) {
  // A layout unlike any in use, so that each of its four numbers shows.
  constexpr FloatLayout kWide{-3, 5, 3, 2};
  const struct {
    double in;
    const FloatLayout& layout;
    std::string want;
  } cases[] = {
      {0.1 + 0.2, kJsonFloat, "0.30000000000000004"},
      {-0.0, kJsonFloat, "-0"},
      {1e-6, kJsonFloat, "0.000001"},
      {9.5e-7, kJsonFloat, "9.5e-7"},
      {123e18, kJsonFloat, "123000000000000000000"},
      {1e21, kJsonFloat, "1e+21"},
      {-1.7976931348623157e308, kJsonFloat, "-1.7976931348623157e+308"},
      {5e-324, kJsonFloat, "5e-324"},
      {0.001, kWide, "0.001"},
      {0.00025, kWide, "2.5e-04"},
      {99999.5, kWide, "99999.5"},
      {100000, kWide, "1e+005"},
  };
  for (const auto& c : cases) {
    // The starting "x" proves that existing text is kept.
    std::string out = "x";
    AppendFloat(out, c.in, c.layout);
    EXPECT_EQ(out, "x" + c.want) << c.want;
  }
}

}  // namespace
}  // namespace kelvra::base
