/*
 * Exercises Error and Result together: wrapping and payload lookup along the cause chain, the two
 * states of a Result, and a failure handed through Results of different types. The payload shows
 * that more than the text survives each step.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvra::base {
namespace {

struct Payload {
  int code;
};

TEST(ErrorTest, WrapKeepsCauseAndJoinsTexts) {
  Error cause = Error::WithPayload("lease not found", Payload{7});
  Error wrapped = Error::Wrap("更新服务租约错误:", cause);
  EXPECT_EQ(wrapped.text(), "更新服务租约错误:lease not found");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->text(), "lease not found");
  // payload() looks at the wrapper alone, which has none; As() goes on to the cause and finds it
  // there.
  EXPECT_EQ(wrapped.payload<Payload>(), nullptr);
  ASSERT_NE(wrapped.As<Payload>(), nullptr);
  EXPECT_EQ(wrapped.As<Payload>()->code, 7);
  // A type that no error in the chain carries gives nullptr once the chain ends.
  EXPECT_EQ(wrapped.As<std::string>(), nullptr);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<std::string> ok = std::string("v");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "v");
  EXPECT_EQ(ok->size(), 1u);

  Result<std::string> bad = Fail("broken");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "broken");
  EXPECT_EQ(bad.value_or("fallback"), "fallback");

  // Result<void> stores just the optional error, so a default one means success.
  Status done;
  EXPECT_TRUE(done.has_value());
  Status failed = Fail(Error("x"));
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "x");
}

TEST(ResultTest, AFailurePassedAlongIsTheSameError) {
  auto read = []() -> Result<std::string> { return Error::WithPayload("read failed", Payload{3}); };
  auto parse = [&]() -> Result<int> {
    auto text = read();
    // The Error converts to a failed Result<int>; the copy shares its data, so the payload comes
    // along.
    if (!text) return text.error();
    return static_cast<int>(text->size());
  };
  auto run = [&]() -> Status {
    auto n = parse();
    if (!n) return n.error();
    return {};
  };
  Status st = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "read failed");
  ASSERT_NE(st.error().As<Payload>(), nullptr);
  EXPECT_EQ(st.error().As<Payload>()->code, 3);
}

}  // namespace
}  // namespace kelvra::base
