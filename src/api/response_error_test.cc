/*
 * Checks the small value types that API calls carry around: response errors, gRPC metadata and the
 * caller's transport headers. No server is involved; each test builds contexts or errors in memory
 * and reads them back. The context tests derive one context from another, to show what is replaced
 * and what is inherited.
 */
#include "api/response_error.h"

#include <gtest/gtest.h>

#include "api/metadata.h"
#include "api/transport.h"

namespace kelvra::api {
namespace {

TEST(ResponseError, TextIsTheCausesTextWhenWrappedElseTheMessage) {
  base::Error plain = NewMsg("客户端是空");
  EXPECT_EQ(plain.text(), "客户端是空");
  ASSERT_NE(AsResponseError(plain), nullptr);
  EXPECT_EQ(AsResponseError(plain)->Message, "客户端是空");

  // With a cause present, text() gives "inner" and the outer message can be read just through
  // Message; without one, as above, both are the same string.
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

TEST(GrpcContext, ReplacesOutgoingMetadataWithLowerCasedEntries) {
  auto base = GetGrpcContext(base::Context::Background(), {{"authorization", "t"}});
  // Deriving from base does not merge the two sets: ctx loses "authorization", while base itself
  // still has it. A missing key reads as an empty string.
  auto ctx = GetGrpcContext(base, {{"X-Request-Project", "p1"}});
  ASSERT_NE(OutgoingMetadata(ctx), nullptr);
  EXPECT_EQ(*OutgoingMetadata(ctx), (MD{{"x-request-project", {"p1"}}}));
  EXPECT_EQ(OutgoingMetadata(base::Context::Background()), nullptr);
  EXPECT_EQ(FirstOutgoing(ctx, "authorization"), "");
  EXPECT_EQ(FirstOutgoing(base, "authorization"), "t");
}

TEST(GetMetaData, ReadsFirstValuesOrFailsWithoutIncomingMetadata) {
  auto missing = GetMetaData(base::Context::Background());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "无法获取元数据");
  ASSERT_NE(AsResponseError(missing.error()), nullptr);

  // Of the two authorization values the first, "t1", becomes the token.
  auto ctx = NewIncomingContext(base::Context::Background(),
                                MD{{"authorization", {"t1", "t2"}}, {"x-request-project", {"p"}}});
  auto md = GetMetaData(ctx);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->Token, "t1");
  EXPECT_EQ(md->ProjectId, "p");
  // Metadata that is present but empty succeeds with an empty token; the failure above is for a
  // context with no incoming metadata at all.
  auto empty = GetMetaData(NewIncomingContext(base::Context::Background(), MD{}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Token, "");
}

TEST(Transport, CallerCarrierIsFoundInDerivedContexts) {
  EXPECT_EQ(FromClientContext(base::Context::Background()), nullptr);
  auto ctx = NewClientContext(base::Context::Background(), Transport{{{"X-A", "1"}}});
  auto [child, cancel] = base::WithCancel(ctx);
  // The child was made by WithCancel and was never given a Transport, so a hit here shows that the
  // lookup reaches its parent's values.
  ASSERT_NE(FromClientContext(child), nullptr);
  EXPECT_EQ(FromClientContext(child)->ReqHeader.at("X-A"), "1");
  cancel();
}

}  // namespace
}  // namespace kelvra::api
