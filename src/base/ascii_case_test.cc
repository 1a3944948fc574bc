/*
 * Checks the folding helpers on edge cases of plain strings, then FindFold on an object with three
 * spellings of one key.
 */
#include "base/ascii_case.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelvra::base {
namespace {

TEST(AsciiCaseTest, OnlyAsciiLettersFold) {
  EXPECT_EQ(AsciiLower("X-Request-Project ÄÖ 1_Z"), "x-request-project ÄÖ 1_z");
  EXPECT_TRUE(EqualFold("AccessToken", "accesstoken"));
  EXPECT_FALSE(EqualFold("Ä", "ä"));
  EXPECT_FALSE(EqualFold("code", "code "));
  // The explicit length 6 keeps the NUL and the x after it in the view; a comparison that stopped
  // at the NUL would call the two equal.
  EXPECT_FALSE(EqualFold(std::string_view("code\0x", 6), "code"));
  EXPECT_TRUE(LessFold("Accept", "content-type"));
  // Neither spelling is less than the other, so an ordered container using LessFold treats them as
  // one key.
  EXPECT_FALSE(LessFold("Content-Type", "content-type"));
  EXPECT_FALSE(LessFold("content-type", "Content-Type"));
  EXPECT_TRUE(LessFold("x-a", "X-B"));
  EXPECT_TRUE(LessFold("X-", "x-a"));
}

TEST(AsciiCaseTest, EachPickTakesItsMember) {
  // Object order as written: the picks differ only where several keys match.
  const auto object = nlohmann::ordered_json::parse(R"({"CODE":1,"code":2,"Code":3,"other":4})");
  // "code" has an exact match, 2, which kFirst passes over for the earlier "CODE", 1. "cODE" has
  // none, so kExactElseLast falls back to the last match, "Code", 3.
  struct Case {
    std::string name;
    FoldPick pick;
    int want;  // 0: none
  } cases[] = {
      {"code", FoldPick::kFirst, 1},          {"code", FoldPick::kExactElseFirst, 2},
      {"code", FoldPick::kExactElseLast, 2},  {"cODE", FoldPick::kFirst, 1},
      {"cODE", FoldPick::kExactElseFirst, 1}, {"cODE", FoldPick::kExactElseLast, 3},
      {"OTHER", FoldPick::kExactElseLast, 4}, {"missing", FoldPick::kFirst, 0},
      {"cod", FoldPick::kExactElseFirst, 0},
  };
  for (const auto& c : cases) {
    const auto* found = FindFold(object, c.name, c.pick);
    if (c.want == 0) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ(found->get<int>(), c.want) << c.name << " " << static_cast<int>(c.pick);
    }
  }
}

}  // namespace
}  // namespace kelvra::base
