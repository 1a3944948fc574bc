/*
 * Checks merging, case-blind lookup and decoding on local Store objects, so the process-wide store
 * stays untouched.
 */
#include "config/store.h"

#include <gtest/gtest.h>

namespace kelvra::config {

struct Leaf {
  std::string Level;
};
struct Branch {
  Leaf Log;
  std::string Name;
};
// Specialisations must stand in the primary template's namespace or one enclosing it, so they and
// their records precede the unnamed namespace.
template <>
struct Describe<Leaf> {
  static constexpr std::tuple kFields{Field("Level", &Leaf::Level)};
};
template <>
struct Describe<Branch> {
  static constexpr std::tuple kFields{Field("Log", &Branch::Log), Field("Name", &Branch::Name)};
};

namespace {

TEST(StoreTest, MergesLoweredAndReadsSubTablesByAnyCase) {
  Store store;
  store.Merge(Tree::parse(R"({"App":{"API":{"Type":"tenant","Metadata":{"Zone":"a"}},"Name":"x"}})"));
  store.Merge(Tree::parse(R"({"APP":{"api":{"ak":"k"},"Name":{"not":"replaced by later text"}}})"));
  // A text merged onto the "api" table must leave it as the two earlier merges built it.
  store.Merge(Tree::parse(R"({"app":{"api":"a text never replaces a table"}})"));

  auto api = store.Sub("app.API");
  ASSERT_TRUE(api);
  EXPECT_EQ(*api, Tree::parse(R"({"type":"tenant","metadata":{"zone":"a"},"ak":"k"})"));
  EXPECT_EQ(store.Sub("APP.Api.Metadata"), Tree::parse(R"({"zone":"a"})"));
  EXPECT_FALSE(store.Sub("app.api.type"));  // a text, not a table
  EXPECT_FALSE(store.Sub("app.missing"));
  EXPECT_FALSE(store.Sub(""));
}

TEST(StoreTest, DecodesTheWholeStore) {
  Store store;
  store.Merge(Tree::parse(R"({"LOG":{"LEVEL":5},"name":"first"})"));
  store.Merge(Tree::parse(R"({"Name":"second"})"));
  Branch branch;
  ASSERT_TRUE(store.Decode(branch));
  // Level is a std::string, so the number 5 must arrive as its text.
  EXPECT_EQ(branch.Log.Level, "5");
  EXPECT_EQ(branch.Name, "second");
}

}  // namespace
}  // namespace kelvra::config
