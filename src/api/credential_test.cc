/*
 * Checks token decoding and the credentials directly, then the whole path through a built client
 * and the fixture's platform servers. The servers record their calls, so the tests can count token
 * fetches and read the metadata that arrived. Issued tokens carry a running number, such as "t-1"
 * and "t-2", which goes on when the prefix changes and shows which fetch a token came from. A
 * lifetime of zero makes a token expired on arrival, so that the next call must fetch.
 */
#include "api/credential.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/metadata.h"
#include "entity/response_error.h"
#include "tests/support/api_testing_env.h"
#include "api/transport.h"

namespace kelvra::api {
namespace {

using testing::MetadataOf;
using testing::PlatformTest;
using testsupport::PlatformReply;

constexpr char kUserToken[] = "/spm.UserService/GetToken";
constexpr char kAppToken[] = "/core.AppService/GetToken";
constexpr char kQueryAvailable[] = "/spm.ProjectService/QueryAvailable";

TEST(DecodeToken, MatchesNamesWithoutRegardToCase) {
  auto t = DecodeToken(R"({"TOKENTYPE":"Bearer","expiresat":12,"accessToken":"a","other":1})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->TokenType, "Bearer");
  EXPECT_EQ(t->ExpiresAt, 12);
  EXPECT_EQ(t->AccessToken, "a");
  auto null = DecodeToken("null");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->AccessToken, "");
  for (const char* bad : {"", "[1]", R"({"expiresAt":"soon"})", R"({"accessToken":5})", "{"}) {
    EXPECT_FALSE(DecodeToken(bad)) << bad;
  }
}

TEST(GetRequestMetadata, ExemptMethodsAndTheCallersOwnTokenFetchNothing) {
  int fetches = 0;
  AuthClient unusable(Config{});  // Type empty: a fetch would fail
  // Counts how often the provider is asked for, which happens just when a token is wanted.
  CustomCredential cred([&] {
    ++fetches;
    return &unusable;
  });
  auto call = [&](const std::string& method, const std::map<std::string, std::string>& md = {}) {
    auto ctx = NewRequestInfoContext(GetGrpcContext(base::Context::Background(), md), RequestInfo{method});
    return cred.GetRequestMetadata(ctx, {});
  };
  for (const char* method : {kUserToken, kAppToken, "/grpc.health.v1.Health/Watch"}) {
    auto md = call(method);
    ASSERT_TRUE(md) << method;
    EXPECT_TRUE(md->empty()) << method;
  }
  auto own = call(kQueryAvailable, {{"authorization", "mine"}});
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->empty());
  EXPECT_EQ(fetches, 0);

  // An empty value counts as no token, so the provider is asked and its type error comes back.
  auto emptyOwn = call(kQueryAvailable, {{"authorization", ""}});
  ASSERT_FALSE(emptyOwn);
  EXPECT_EQ(emptyOwn.error().text(), "未知ak、sk类型");
  EXPECT_EQ(fetches, 1);

  // Without RequestInfo the method is unknown, so the call fails before the exemptions are looked
  // at.
  auto noInfo = cred.GetRequestMetadata(base::Context::Background(), {});
  ASSERT_FALSE(noInfo);
  EXPECT_EQ(noInfo.error().text(), "客户端上下文错误");
  EXPECT_FALSE(cred.RequireTransportSecurity());
}

class TokenTest : public PlatformTest {};

TEST_F(TokenTest, OneFetchWhileValidAndCallsCarryTheBareToken) {
  spm_->SetToken("tenant", std::chrono::hours(1));
  auto client = build();
  for (int i = 0; i < 3; ++i) {
    std::vector<entity::ProjectSchema> projects;
    ASSERT_TRUE(client->QueryProjectAvailable(base::Context::Background(), &projects));
  }
  EXPECT_EQ(spm_->Count(kUserToken), 1u);
  ::api::TokenRequest sent;
  auto calls = spm_->Calls();
  // The first query needed a token before it could go out, so the token call is the first one
  // recorded.
  ASSERT_EQ(calls[0].method, kUserToken);
  ASSERT_TRUE(sent.ParseFromString(calls[0].request));
  EXPECT_EQ(sent.ak(), "the-ak");
  EXPECT_EQ(sent.sk(), "the-sk");
  EXPECT_EQ(MetadataOf(calls[0], "authorization"), "<absent>");
  for (const auto& c : calls) {
    if (c.method == kQueryAvailable) {
      EXPECT_EQ(MetadataOf(c, "authorization"), "tenant-1");
    }
  }
}

TEST_F(TokenTest, ANewTokenIsFetchedFromTheSecondOfExpiresAt) {
  // The token expires in its second of issue, and a valid token must be strictly before ExpiresAt,
  // so both calls fetch.
  spm_->SetToken("t", std::chrono::seconds(0));
  auto client = build();
  EXPECT_EQ(*client->GetToken(), "t-1");
  EXPECT_EQ(*client->GetToken(), "t-2");

  // "t-2" has already expired, so the next call fetches number 3. That one serves only until the
  // next whole second begins.
  spm_->SetToken("u", std::chrono::seconds(1));
  EXPECT_EQ(*client->GetToken(), "u-3");
  auto fetches = spm_->Count(kUserToken);
  // Polls within the lifetime get the stored token; the first one after it fetches and ends the
  // loop, hence exactly one more call.
  EXPECT_TRUE(testing::Eventually([&] { return *client->GetToken() != "u-3"; }, std::chrono::seconds(3)));
  EXPECT_EQ(spm_->Count(kUserToken), fetches + 1);
}

TEST_F(TokenTest, TwoConcurrentFirstCallsFetchOnce) {
  spm_->SetToken("c", std::chrono::hours(1));
  // Keeps the first fetch under way long enough for the other thread to meet it. A thread that
  // comes later finds the stored token, so the result is the same.
  spm_->SetTokenDelay(std::chrono::milliseconds(300));
  auto client = build();
  std::string a, b;
  std::thread t1([&] { a = client->GetToken().value_or("failed"); });
  std::thread t2([&] { b = client->GetToken().value_or("failed"); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, "c-1");
  EXPECT_EQ(b, "c-1");
  EXPECT_EQ(spm_->Count(kUserToken), 1u);
}

TEST_F(TokenTest, FailedFetchKeepsTheOldTokenAndTheNextCallTriesAgain) {
  spm_->SetToken("t", std::chrono::seconds(0));
  auto client = build();
  ASSERT_EQ(*client->GetToken(), "t-1");
  // The stored token has expired, so the next call meets this reply. Its code 3 does not reach the
  // error, which is built from the info and detail alone.
  spm_->SetTokenReply(PlatformReply{false, 3, "the-info", "the-detail", ""});
  auto failed = client->GetToken();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "响应token不成功, the-info the-detail");
  const entity::ResponseError* r = entity::AsResponseError(failed.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code, 0);
  EXPECT_EQ(r->StatusCode, 0);
  spm_->SetToken("t", std::chrono::hours(1));
  // The number is 2 although this is the third call, because the failed reply issued no token.
  EXPECT_EQ(*client->GetToken(), "t-2");
  EXPECT_EQ(spm_->Count(kUserToken), 3u);
}

TEST_F(TokenTest, FailuresOfTheFetchHaveTheirTexts) {
  struct Case {
    std::string type;
    // Absent where the type is refused before a call is made.
    std::optional<PlatformReply> reply;
    std::string prefix;
  } cases[] = {
      {"Tenant", std::nullopt, "未知ak、sk类型"},
      {"tenant", PlatformReply{true, 0, "", "", ""}, "解析 token 请求结果错误, "},
      {"tenant", PlatformReply{true, 0, "", "", "[]"}, "解析 token 请求结果错误, "},
      {"tenant", PlatformReply{false, 0, "", "", ""}, "响应token不成功,  "},
  };
  for (const auto& c : cases) {
    if (c.reply) spm_->SetTokenReply(*c.reply);
    // A new client for each case starts without a stored token, so an earlier case cannot answer
    // for it.
    Config cfg = settings_;
    cfg.Type = c.type;
    auto failed = build(cfg)->GetToken();
    ASSERT_FALSE(failed) << c.type;
    // Only the start is compared, as the decoder's own text may follow. In the last case the empty
    // info and detail leave two spaces after the comma.
    EXPECT_EQ(failed.error().text().rfind(c.prefix, 0), 0u) << failed.error().text();
  }
}

TEST_F(TokenTest, TokenFailureStopsTheCallAsUnauthenticated) {
  Config cfg = settings_;
  cfg.Type = "Tenant";
  std::vector<entity::ProjectSchema> projects;
  auto st = build(cfg)->QueryProjectAvailable(base::Context::Background(), &projects);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "请求错误, rpc error: code = Unauthenticated desc = transport: per-RPC creds failed due to error: "
            "未知ak、sk类型");
  // The failure comes before sending, so the server sees no query.
  EXPECT_EQ(spm_->Count(kQueryAvailable), 0u);
}

TEST_F(TokenTest, NullTokenIsEmptyAndFetchedOnEveryCall) {
  spm_->SetTokenReply(PlatformReply{true, 0, "", "", "null"});
  auto client = build();
  std::vector<entity::ProjectSchema> projects;
  ASSERT_TRUE(client->QueryProjectAvailable(base::Context::Background(), &projects));
  ASSERT_TRUE(client->QueryProjectAvailable(base::Context::Background(), &projects));
  EXPECT_EQ(spm_->Count(kUserToken), 2u);
  for (const auto& c : spm_->Calls()) {
    if (c.method == kQueryAvailable) {
      // Present but empty, unlike "<absent>": the empty token is still attached.
      EXPECT_EQ(MetadataOf(c, "authorization"), "");
    }
  }
}

TEST_F(TokenTest, ProjectTokensComeFromTheCoreServiceWithTheProjectOnly) {
  core_->SetToken("p", std::chrono::hours(1));
  Config cfg = settings_;
  cfg.Type = "project";
  EXPECT_EQ(*build(cfg)->GetToken(), "p-1");
  auto calls = core_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, kAppToken);
  // This is the ProjectId of the settings; it only happens to read the same as the token.
  EXPECT_EQ(MetadataOf(calls[0], "x-request-project"), "p-1");
  EXPECT_EQ(MetadataOf(calls[0], "authorization"), "<absent>");
  EXPECT_EQ(spm_->Count(kUserToken), 0u);
}

TEST_F(TokenTest, CallersOwnAuthorizationGoesOutUnchanged) {
  auto client = build();
  std::vector<entity::ProjectSchema> projects;
  // The capital letter does not matter: the lookup of "authorization" finds this entry.
  auto ctx = GetGrpcContext(base::Context::Background(), {{"Authorization", "caller-token"}});
  ASSERT_TRUE(client->QueryProjectAvailable(ctx, &projects));
  EXPECT_EQ(spm_->Count(kUserToken), 0u);
  auto calls = spm_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(MetadataOf(calls[0], "authorization"), "caller-token");
}

TEST_F(TokenTest, HttpMiddlewareSetsServiceTypeBearerTokenAndCallerHeaders) {
  auto algorithm = start({.http = true});
  // Registered first, because setting up the client connects the algorithm sub-client.
  ASSERT_TRUE(algorithm->Register(*etcd_, "algorithm", "alg-1"));
  spm_->SetToken("h", std::chrono::hours(1));
  auto client = build();
  auto rest = client->AlgorithmClient->GetRestClient();
  ASSERT_TRUE(rest);

  // The caller's Request-Type "x" must lose to "service", while X-Trace passes through.
  auto ctx = NewClientContext(base::Context::Background(), Transport{{{"X-Trace", "abc"}, {"Request-Type", "x"}}});
  ASSERT_TRUE((*rest)->Do(ctx, HttpRequest{"GET", "/v1/a", {}, ""}));
  // Brings its own Authorization, so it needs no token and the fetch count stays at 1.
  HttpRequest own{"POST", "/v1/b", {{"Authorization", "Bearer mine"}}, "{}"};
  ASSERT_TRUE((*rest)->Do(base::Context::Background(), own));

  auto calls = algorithm->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "GET /v1/a");
  EXPECT_EQ(MetadataOf(calls[0], "Request-Type"), "service");
  EXPECT_EQ(MetadataOf(calls[0], "Authorization"), "Bearer h-1");
  EXPECT_EQ(MetadataOf(calls[0], "X-Trace"), "abc");
  EXPECT_EQ(MetadataOf(calls[1], "Authorization"), "Bearer mine");
  EXPECT_EQ(spm_->Count(kUserToken), 1u);

  // Run outside a REST connection, the middleware finds no HTTP transport in the context and
  // returns before calling the next handler.
  CustomCredential cred([&] { return client->AuthClient.get(); });
  HttpRequest bare;
  auto outside = cred.HttpToken()([](const base::Context&, HttpRequest&) { return base::Result<HttpReply>(HttpReply{}); })(
      base::Context::Background(), bare);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "客户端上下文错误");
}

}  // namespace
}  // namespace kelvra::api
