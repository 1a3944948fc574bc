/*
 * Checks which text an error shows, and that its record and cause can be read back from it.
 */
#include "entity/response_error.h"

#include <gtest/gtest.h>

namespace kelvra::entity {
namespace {

TEST(ResponseError, TextIsTheCausesTextWhenWrappedElseTheMessage) {
  base::Error plain = NewMsg("客户端是空");
  EXPECT_EQ(plain.text(), "客户端是空");
  ASSERT_NE(AsResponseError(plain), nullptr);
  EXPECT_EQ(AsResponseError(plain)->Message, "客户端是空");

  // Message and cause differ on purpose: the text must be the cause's, while the record still
  // holds "outer" and the cause stays reachable.
  base::Error wrapped = WrapResponseWithField(7, "outer", 400, base::Error("inner"), "f", nlohmann::json{{"a", 1}});
  EXPECT_EQ(wrapped.text(), "inner");
  const ResponseError* r = AsResponseError(wrapped);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code, 7);
  EXPECT_EQ(r->Message, "outer");
  EXPECT_EQ(r->StatusCode, 400);
  EXPECT_EQ(r->Field, "f");
  EXPECT_EQ(r->Data, (nlohmann::json{{"a", 1}}));
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->text(), "inner");
}

}  // namespace
}  // namespace kelvra::entity
