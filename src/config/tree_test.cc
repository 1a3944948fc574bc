/*
 * Checks merging, export and the depth limit on small trees written as JSON text. Expected values
 * are parsed from text too and compared as whole trees, so an extra or absent key fails as well as
 * a wrong value. nlohmann compares integers and doubles by value, so the change of number type
 * needs its own assertions in the export test.
 */
#include "config/tree.h"

#include <cmath>

#include <gtest/gtest.h>

namespace kelvra::config {
namespace {

Tree json(const char* text) { return Tree::parse(text); }

TEST(MergeLoweredTest, FollowsTheStoreRule) {
  struct Case {
    const char* name;
    const char* store;
    const char* incoming;
    const char* want;
  };
  // In the last row APP comes first in nlohmann's key order and inserts the table; app then merges
  // into it instead of replacing it.
  const Case cases[] = {
      {"absent keys are inserted lowered at every level", R"({})",
       R"({"App":{"Log":{"Level":5}},"L":[{"K":1}]})", R"({"app":{"log":{"level":5}},"l":[{"k":1}]})"},
      {"tables merge key by key", R"({"a":{"x":1,"y":2}})", R"({"A":{"Y":3,"z":4}})",
       R"({"a":{"x":1,"y":3,"z":4}})"},
      {"a table is not replaced by a text", R"({"a":{"x":1}})", R"({"a":"t"})", R"({"a":{"x":1}})"},
      {"a table is not replaced by a null", R"({"a":{"x":1}})", R"({"a":null})", R"({"a":{"x":1}})"},
      {"a table is not replaced by a list", R"({"a":{"x":1}})", R"({"a":[1]})", R"({"a":{"x":1}})"},
      {"a list replaces the whole list", R"({"l":[1,2,3]})", R"({"l":[4]})", R"({"l":[4]})"},
      {"a scalar is replaced by a table", R"({"a":"x"})", R"({"a":{"B":1}})", R"({"a":{"b":1}})"},
      {"a null replaces a scalar", R"({"a":"x"})", R"({"a":null})", R"({"a":null})"},
      {"keys that differ in case merge", R"({})", R"({"APP":{"x":1},"app":{"y":2}})",
       R"({"app":{"x":1,"y":2}})"},
  };
  for (const auto& c : cases) {
    Tree store = json(c.store);
    MergeLowered(store, json(c.incoming));
    EXPECT_EQ(store, json(c.want)) << c.name;
  }
}

TEST(MergeOverrideTest, LaterValuesWinAndTablesMerge) {
  Tree dst = json(R"({"a":{"x":1,"y":2},"b":{"x":1},"Keep":1})");
  // Here b goes from table to text, which the store's merge would refuse, and Keep shows that this
  // merge does not lower keys.
  MergeOverride(dst, json(R"({"a":{"y":3},"b":"text"})"));
  EXPECT_EQ(dst, json(R"({"a":{"x":1,"y":3},"b":"text","Keep":1})"));
}

TEST(ExportTest, ReadsBackAsJSONWould) {
  Tree tree = json(R"({"n":5,"u":18446744073709551615,"f":1.5,"b":true,"z":null,"l":[1,"x"]})");
  // 0xC3 opens a two-byte sequence that the parenthesis cannot continue, so that one byte is
  // replaced and the parenthesis stays.
  tree["bad\xff"] = "a\xc3(b";
  auto out = Export(tree);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE((*out)["n"].is_number_float());
  EXPECT_TRUE((*out)["l"][0].is_number_float());
  EXPECT_EQ((*out)["u"].get<double>(), 18446744073709551615.0);
  EXPECT_EQ((*out)["bad\xEF\xBF\xBD"], "a\xEF\xBF\xBD(b");
  EXPECT_EQ(*out, json(R"({"n":5.0,"u":18446744073709551615.0,"f":1.5,"b":true,"z":null,"l":[1.0,"x"],
                           "bad\ufffd":"a\ufffd(b"})"));
}

TEST(ExportTest, RefusesNumbersJSONCannotHold) {
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    Tree tree = {{"a", {{"b", bad}}}};
    auto out = Export(tree);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text().rfind("json: unsupported value: ", 0), 0u);
  }
}

TEST(CheckDepthTest, AllowsTheLimitAndRefusesOneMore) {
  const auto nested = [](int levels) {
    Tree tree = 1;
    // Each pass wraps the tree in one more list, so 2 levels give [[1]]; the number inside uses no
    // level.
    for (int i = 0; i < levels; ++i) tree = Tree::array({tree});
    return tree;
  };
  EXPECT_TRUE(CheckDepth(nested(kMaxDepth)));
  EXPECT_FALSE(CheckDepth(nested(kMaxDepth + 1)));
}

}  // namespace
}  // namespace kelvra::config
