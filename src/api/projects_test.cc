/*
 * Drives GetProjects through a client from the fixture's build() while the fixture's spm_ server
 * plays the project service. Each test first sets the server's reply or takes the server out of
 * discovery, then checks the list or the error text. The error cases also call
 * QueryProjectAvailable directly, to compare the inner error with its wrapped form.
 */
#include "api/projects.h"

#include <gtest/gtest.h>

#include "entity/response_error.h"
#include "tests/support/api_testing_env.h"

namespace kelvra::api {
namespace {

using testing::PlatformTest;
using testsupport::PlatformReply;

class ProjectsTest : public PlatformTest {};

TEST_F(ProjectsTest, RepliesThatDecode) {
  auto client = build();
  struct Case {
    std::string result;
    std::vector<std::string> ids;
  } cases[] = {
      {"[]", {}},
      {"null", {}},
      {R"([{"id":"p1","name":"A"},{"id":""},{"ID":"p2"}])", {"p1", "", "p2"}},
  };
  // JSON null counts as an empty list. In the last case "ID" is read like "id", and the entry with
  // an empty id stays in its place, giving p1, "", p2.
  for (const auto& c : cases) {
    spm_->SetProjects(c.result);
    auto projects = GetProjects(base::Context::Background(), *client, false);
    ASSERT_TRUE(projects) << c.result << ": " << projects.error().text();
    std::vector<std::string> ids;
    for (const auto& p : *projects) ids.push_back(p.ID);
    EXPECT_EQ(ids, c.ids) << c.result;
  }
}

TEST_F(ProjectsTest, EachQueryErrorIsWrappedAsText) {
  auto client = build();
  struct Case {
    PlatformReply reply;
    std::string prefix;
    int64_t code;
    int64_t statusCode;
  } cases[] = {
      {{true, 0, "", "", ""}, "解析请求结果错误, ", 0, 0},
      {{true, 0, "", "", R"({"id":"p1"})"}, "解析请求结果错误, ", 0, 0},
      {{false, 12, "info", "the detail", "[]"}, "响应不成功, the detail", 12, 400},
  };
  // An empty string and a lone object both fail to decode as a list, with code and status 0. The
  // third reply holds a valid list but still fails, because its leading flag is false; its code 12
  // arrives with status 400.
  for (const auto& c : cases) {
    spm_->SetQueryReply(c.reply);
    std::vector<entity::ProjectSchema> dst;
    auto st = client->QueryProjectAvailable(base::Context::Background(), &dst);
    ASSERT_FALSE(st);
    const entity::ResponseError* r = entity::AsResponseError(st.error());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(r->StatusCode, c.statusCode);
    EXPECT_EQ(st.error().cause(), nullptr);
    EXPECT_EQ(st.error().text().rfind(c.prefix, 0), 0u) << st.error().text();

    // The server's reply is unchanged, so this call meets the same error. Its text is kept behind
    // the prefix, while the ResponseError is gone.
    auto projects = GetProjects(base::Context::Background(), *client, false);
    ASSERT_FALSE(projects);
    EXPECT_EQ(projects.error().text(), "查询项目错误: " + st.error().text());
    EXPECT_EQ(projects.error().cause(), nullptr);
    EXPECT_EQ(entity::AsResponseError(projects.error()), nullptr);
  }
}

TEST_F(ProjectsTest, FailedCallIsARequestError) {
  // Removing the instance before build() leaves the new client nothing to reach, so the call
  // itself fails.
  ASSERT_TRUE(testsupport::PlatformServer::Deregister(*etcd_, "spm", "spm-1"));
  auto projects = GetProjects(base::Context::Background(), *build(), false);
  ASSERT_FALSE(projects);
  EXPECT_EQ(projects.error().text().rfind("查询项目错误: 请求错误, rpc error: code = Unavailable", 0), 0u)
      << projects.error().text();
}

TEST_F(ProjectsTest, SingleProjectModeMakesNoCall) {
  // A remote project that differs from the built-in one would show up in the result if the mode
  // were ignored.
  spm_->SetProjects(R"([{"id":"p1"}])");
  auto client = build();
  for (int i = 0; i < 2; ++i) {
    auto projects = GetProjects(base::Context::Background(), *client, true);
    ASSERT_TRUE(projects);
    ASSERT_EQ(projects->size(), 1u);
    EXPECT_EQ((*projects)[0].ID, "default");
    EXPECT_EQ((*projects)[0].Name, "默认项目");
    EXPECT_EQ((*projects)[0].Status, std::optional<bool>(true));
  }
  EXPECT_TRUE(spm_->Calls().empty());
}

}  // namespace
}  // namespace kelvra::api
