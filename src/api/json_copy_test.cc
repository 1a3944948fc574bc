/*
 * Checks that settings survive a trip through JSON text and that a store section fills their gaps.
 * FillSettings encodes the settings, merges the section into that JSON and decodes the result
 * back, so its tests exercise all three steps together. given() builds the partly filled settings
 * that several tests start from.
 */
#include "api/json_copy.h"

#include <gtest/gtest.h>

namespace kelvra::api {
namespace {

using nlohmann::json;

Config given() {
  Config c;
  c.EtcdConfig = "/kelvra/config/pro.json";
  c.Type = "tenant";
  c.AK = "given-ak";
  c.ProjectId = "given-project";
  c.Metadata = {{"zone", "a"}};
  return c;
}

// Sections as the store hands them out: lower-case keys, numbers as doubles.
TEST(FillSettings, TakesStoreValuesOnlyWhereTheSettingsAreEmptyExceptLowerCasedNames) {
  Config c = given();
  json section = {{"ak", "store-ak"},
                  {"sk", "store-sk"},
                  {"projectid", "store-project"},
                  {"etcdconfig", "/store/prefix"},
                  {"type", "project"},
                  {"timeout", 30.0},
                  {"limit", 4.0},
                  {"debug", true},
                  {"metadata", {{"zone", "b"}, {"Rack", "1"}}},
                  {"services", {{"spm", {{"metadata", {{"zone", "c"}}}}}}},
                  {"nosuchfield", "x"}};
  ASSERT_TRUE(FillSettings(c, section));
  EXPECT_EQ(c.AK, "given-ak");
  EXPECT_EQ(c.SK, "store-sk");
  // "projectid" differs from the field's JSON name only in case, so the merge adds it as a second
  // key. Lower-case letters sort after upper-case ones, so it is decoded last and replaces
  // "given-project".
  EXPECT_EQ(c.ProjectId, "store-project");
  EXPECT_EQ(c.EtcdConfig, "/store/prefix");
  EXPECT_EQ(c.Type, "tenant");
  // The unset 0 counts as empty, so 30.0 replaces it; the integer field accepts a double that has
  // no fraction.
  EXPECT_EQ(c.Timeout, 30u);
  EXPECT_EQ(c.Limit, 4);
  EXPECT_TRUE(c.Debug);
  // Both sides hold a table, so the merge goes one level down: "zone" keeps "a" and only "Rack" is
  // added.
  EXPECT_EQ(c.Metadata, (std::map<std::string, std::string>{{"zone", "a"}, {"Rack", "1"}}));
  EXPECT_EQ(c.Services.at("spm").Metadata, (std::map<std::string, std::string>{{"zone", "c"}}));
}

TEST(FillSettings, EmptyGivenFieldsTakeTheSection) {
  Config c;
  ASSERT_TRUE(FillSettings(c, json{{"ak", "store-ak"}, {"timeout", 0.0}, {"projectid", "p"}}));
  EXPECT_EQ(c.AK, "store-ak");
  EXPECT_EQ(c.Timeout, 0u);
  EXPECT_EQ(c.ProjectId, "p");
}

TEST(FillSettings, AbsentOrEmptySectionChangesNothing) {
  for (const json& section : {json(), json::object()}) {
    Config c = given();
    ASSERT_TRUE(FillSettings(c, section));
    EXPECT_EQ(ToJson(c), ToJson(given()));
  }
}

TEST(FillSettings, ValueOfTheWrongTypeFailsNamingTheField) {
  struct Case {
    json section;
    std::string text;
  } cases[] = {
      {{{"timeout", "30"}},
       "复制结构配置错误, unable to unmarshal into dst: json: cannot unmarshal string into field Config.timeout of "
       "type uint64"},
      {{{"timeout", -1.0}},
       "复制结构配置错误, unable to unmarshal into dst: json: cannot unmarshal number -1.0 into field Config.timeout "
       "of type uint64"},
      {{{"debug", "yes"}},
       "复制结构配置错误, unable to unmarshal into dst: json: cannot unmarshal string into field Config.debug of type "
       "bool"},
      {{{"metadata", {{"zone", 1.0}}}},
       "复制结构配置错误, unable to unmarshal into dst: json: cannot unmarshal number 1.0 into field Config.metadata "
       "of type string"},
  };
  for (const auto& c : cases) {
    // Starting from empty settings makes the merge take each bad value, so the failure comes from
    // the copy back into the settings. For metadata the message names the outer field, since map
    // entries are decoded under its name.
    Config cfg;
    auto st = FillSettings(cfg, c.section);
    ASSERT_FALSE(st) << c.section.dump();
    EXPECT_EQ(st.error().text(), c.text);
    ASSERT_NE(st.error().cause(), nullptr);
  }
}

TEST(CopyByJson, RoundTripsTheSettingsAndRefusesAbsentArguments) {
  Config src = given();
  src.SK = "secret";
  src.Timeout = 7;
  src.Services["spm"].Metadata = {{"k", "v"}};
  Config dst;
  ASSERT_TRUE(CopyByJson(&dst, &src));
  EXPECT_EQ(ToJson(dst), ToJson(src));

  json m;
  ASSERT_TRUE(CopyByJson(&m, &src));
  // Unset fields are encoded too, so the count does not depend on what src fills.
  EXPECT_EQ(m.size(), 10u);
  EXPECT_TRUE(ToJson(Config{})["metadata"].is_null());

  // Typed null pointers are needed because the template cannot deduce its types from a bare
  // nullptr.
  Config* noDst = nullptr;
  const Config* noSrc = nullptr;
  EXPECT_EQ(CopyByJson(noDst, &src).error().text(), "dst cannot be nil");
  EXPECT_EQ(CopyByJson(&dst, noSrc).error().text(), "src cannot be nil");
}

}  // namespace
}  // namespace kelvra::api
