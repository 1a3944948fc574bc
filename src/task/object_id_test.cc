/*
 * Checks the byte layout of formatted ids against written-out strings, then two freshly generated
 * ids against each other and the clock.
 */
#include "task/object_id.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace kelvra::task {
namespace {

TEST(ObjectIdTest, LayoutIsTimeProcessBytesAndCounterBigEndian) {
  const uint8_t process[5] = {0x01, 0x02, 0x03, 0xab, 0xff};
  EXPECT_EQ(FormatObjectId(0x5f5e1000, process, 0x0a0b0c), "5f5e1000010203abff0a0b0c");
  // The counter's top byte is dropped: 0xff123456 ends the id as 123456.
  EXPECT_EQ(FormatObjectId(0, process, 0xff123456), "0000000001020" "3abff123456");
}

TEST(ObjectIdTest, NewIdsShareTheProcessPartAndCountUp) {
  std::string a = NewObjectId();
  std::string b = NewObjectId();
  ASSERT_EQ(a.size(), 24u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Digits 8 to 17 are the five process bytes.
  EXPECT_EQ(a.substr(8, 10), b.substr(8, 10));
  uint32_t ca = std::stoul(a.substr(18), nullptr, 16);
  uint32_t cb = std::stoul(b.substr(18), nullptr, 16);
  // The mask covers the wrap: after ffffff comes 000000.
  EXPECT_EQ(cb, (ca + 1) & 0xffffff);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(std::stoul(a.substr(0, 8), nullptr, 16)), static_cast<double>(now), 2.0);
}

}  // namespace
}  // namespace kelvra::task
