/*
 * Checks how values travel with a context: outgoing metadata is replaced as a whole, incoming
 * metadata is reduced to first values, and a caller's transport headers stay visible in derived
 * contexts.
 */
#include "api/metadata.h"

#include <gtest/gtest.h>

#include "api/transport.h"
#include "entity/response_error.h"

namespace kelvra::api {
namespace {

TEST(GrpcContext, ReplacesOutgoingMetadataWithLowerCasedEntries) {
  auto base = GetGrpcContext(base::Context::Background(), {{"authorization", "t"}});
  auto ctx = GetGrpcContext(base, {{"X-Request-Project", "p1"}});
  ASSERT_NE(OutgoingMetadata(ctx), nullptr);
  EXPECT_EQ(*OutgoingMetadata(ctx), (MD{{"x-request-project", {"p1"}}}));
  EXPECT_EQ(OutgoingMetadata(base::Context::Background()), nullptr);
  // The second call starts from an empty map, so "authorization" is gone from ctx, while base
  // still holds it.
  EXPECT_EQ(FirstOutgoing(ctx, "authorization"), "");
  EXPECT_EQ(FirstOutgoing(base, "authorization"), "t");
}

TEST(GetMetaData, ReadsFirstValuesOrFailsWithoutIncomingMetadata) {
  auto missing = GetMetaData(base::Context::Background());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "无法获取元数据");
  ASSERT_NE(entity::AsResponseError(missing.error()), nullptr);

  auto ctx = NewIncomingContext(base::Context::Background(),
                                MD{{"authorization", {"t1", "t2"}}, {"x-request-project", {"p"}}});
  auto md = GetMetaData(ctx);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->Token, "t1");
  EXPECT_EQ(md->ProjectId, "p");
  // Metadata that is present but empty succeeds with empty fields, unlike the missing metadata
  // above.
  auto empty = GetMetaData(NewIncomingContext(base::Context::Background(), MD{}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Token, "");
}

TEST(Transport, CallerCarrierIsFoundInDerivedContexts) {
  EXPECT_EQ(FromClientContext(base::Context::Background()), nullptr);
  auto ctx = NewClientContext(base::Context::Background(), Transport{{{"X-A", "1"}}});
  // The child adds only cancellation, so the lookup has to reach the value set on its parent.
  auto [child, cancel] = base::WithCancel(ctx);
  ASSERT_NE(FromClientContext(child), nullptr);
  EXPECT_EQ(FromClientContext(child)->ReqHeader.at("X-A"), "1");
  cancel();
}

}  // namespace
}  // namespace kelvra::api
