#include "entity/codec.h"

#include <gtest/gtest.h>

namespace kelvra::entity {
namespace {
TEST(Scratch, Basic) {
  auto r = DecodeProjects(R"([{"ID":"p1","name":"<b>","status":false,"i18nProp":{"b":1,"a":[1.5,1e-7,1e21,100]}}])");
  ASSERT_TRUE(r) << r.error().text();
  auto e = EncodeProjects(*r);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "");
  EXPECT_EQ(fmt::format("{}", *r), "");
}
}  // namespace
}  // namespace kelvra::entity
