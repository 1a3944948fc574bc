/*
 * Resolves one tree that holds a case for each placeholder form, then checks every replaced text.
 */
#include "api/placeholders.h"

#include <gtest/gtest.h>

namespace kelvra::api {
namespace {

using nlohmann::json;

TEST(ResolvePlaceholders, ReplacesFromTheMergedTreeElseDefaultElseEmpty) {
  json tree = {
      {"app", {{"name", "korvane"}, {"port", 8080.0}, {"ratio", 0.5}, {"on", true}}},
      {"ref", "${app.name}"},
      {"spaced", "${  app.name  }"},
      {"embedded", "x-${app.port}-${app.ratio}-${app.on}-y"},
      {"defaulted", "${missing.key:fallback}"},
      {"defaultWithColon", "${missing:a:b}"},
      {"empty", "${missing.key}"},
      {"table", "[${app}]"},
      {"chained", "${ref}"},
      {"unclosed", "${app.name"},
      {"list", {"${app.name}", 1, "plain"}},
  };
  ResolvePlaceholders(tree);
  EXPECT_EQ(tree["ref"], "korvane");
  EXPECT_EQ(tree["spaced"], "korvane");
  // The reader's 8080.0 prints without a fraction because it is whole, while 0.5 keeps its digits.
  EXPECT_EQ(tree["embedded"], "x-8080-0.5-true-y");
  EXPECT_EQ(tree["defaulted"], "fallback");
  EXPECT_EQ(tree["defaultWithColon"], "a:b");
  EXPECT_EQ(tree["empty"], "");
  EXPECT_EQ(tree["table"], "[]");
  // Lookups use the copy taken before any replacement, and inserted text is not scanned again, so
  // the inner placeholder stays.
  EXPECT_EQ(tree["chained"], "${app.name}");
  EXPECT_EQ(tree["unclosed"], "${app.name");
  EXPECT_EQ(tree["list"], json({"korvane", 1, "plain"}));
}

}  // namespace
}  // namespace kelvra::api
