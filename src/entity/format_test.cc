/*
 * Checks the text that fmt and ToString give for project and user records. One test compares whole
 * literals, so that field order, absent values and map order are all fixed; the other sends users
 * with known secrets through several print routes and searches the results for them. Both rely on
 * the formatters declared next to the records.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>  // our formatters must win over fmt's range formatting
#include <gtest/gtest.h>

#include "entity/project.h"

namespace kelvra::entity {
namespace {

// Each secret is a different word, so a failure message tells which field leaked. AK is filled as
// well, but it is expected to print.
std::shared_ptr<SpmUserSchema> userWithSecrets() {
  auto user = std::make_shared<SpmUserSchema>();
  user->ID = "u1";
  user->Name = "bob";
  user->Password = "hunter2";
  user->Password1 = "hunter3";
  user->AK = "access";
  user->SK = "s3cret";
  user->Type = 2;
  user->Status = true;
  user->Privileges = {1, 2};
  return user;
}

TEST(PrintedForm, ShowsEveryFieldByName) {
  ProjectSchema p;
  p.ID = "p1";
  p.Name = "A";
  p.Status = false;
  p.Industry = "";
  p.Collections = {"c1", "c2"};
  // Inserted as zh, en but expected as en, zh, because the map sorts its keys; the parsed object
  // likewise prints l before n.
  p.I18nProp = {{"zh", "甲"}, {"en", nlohmann::json::parse(R"({"n":1.5,"l":[null,true]})")}};
  EXPECT_EQ(fmt::format("{}", p),
            "{ID:p1 Name:A User:<nil> Industry: Status:false Remarks:<nil> BgColor:<nil> "
            "ProjectType:<nil> PlanId:<nil> CreateTime: Default:<nil> Url: Collections:[c1 c2] "
            "HasSSO:<nil> I18nProp:map[en:map[l:[<nil> true] n:1.5] zh:甲]}");
  EXPECT_EQ(fmt::format("{}", std::vector<ProjectSchema>{}), "[]");
}

TEST(PrintedForm, NeverShowsSecrets) {
  ProjectSchema p;
  p.ID = "p1";
  p.User = userWithSecrets();
  p.I18nProp = {{"Password", "i18n-pw"}, {"x", nlohmann::json::parse(R"({"SK":"i18n-sk"})")}};
  ProjectSchema nested;
  nested.ID = "p0";
  nested.User = userWithSecrets();
  // Puts a user inside a project inside a user, so that printing q has to mask secrets at two
  // depths.
  auto outer = std::make_shared<SpmUserSchema>(*userWithSecrets());
  outer->Projects = {nested};
  ProjectSchema q;
  q.ID = "p2";
  q.User = outer;

  const std::vector<std::string> printed = {
      fmt::format("{}", p),
      fmt::format("{}", std::vector<ProjectSchema>{p, q}),
      fmt::format("{}", *outer),
      fmt::format("{}", std::vector<SpmUserSchema>{*outer}),
      ToString(q),
  };
  for (const auto& text : printed) {
    for (const char* secret : {"hunter2", "hunter3", "s3cret", "i18n-pw", "i18n-sk"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    // The search above would also pass if the user were left out altogether; this proves that the
    // masked fields were printed.
    EXPECT_NE(text.find("Password:****** Password1:****** AK:access SK:******"), std::string::npos)
        << text;
  }
  EXPECT_EQ(fmt::format("{}", p),
            "{ID:p1 Name: User:&{ID:u1 Name:bob Password:****** Password1:****** AK:access "
            "SK:****** Type:2 Industry:<nil> Telephone:<nil> Company:<nil> Remarks:<nil> "
            "CreateTime: Status:true Privileges:[1 2] Projects:[]} Industry:<nil> Status:<nil> "
            "Remarks:<nil> BgColor:<nil> ProjectType:<nil> PlanId:<nil> CreateTime: Default:<nil> "
            "Url: Collections:[] HasSSO:<nil> I18nProp:map[Password:****** x:map[SK:******]]}");
  // Empty secrets are masked too: the printed form tells nothing about them.
  EXPECT_NE(fmt::format("{}", SpmUserSchema{}).find("Password:******"), std::string::npos);
}

}  // namespace
}  // namespace kelvra::entity
