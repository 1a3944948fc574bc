/*
 * Checks the conversions of Decode by running small documents into Sample, a record with fields of
 * many kinds. Most cases go through decodeField, which builds a one-key document, exports it and
 * hands back either the filled record or the error. Tests that need a field to hold something
 * beforehand fill their own Sample and call Decode on it, since decodeField starts from a fresh
 * one. The last test pins the whole error text, its order and its silence about values.
 */
#include "config/decode.h"

#include <gtest/gtest.h>

namespace kelvra::config {

struct Inner {
  std::string Name;
  std::vector<std::string> Tags;
};

// The defaults are zero or empty, so a test for a false or cleared field must first set it to
// something else. Small is narrower than 64 bits to exercise the range checks: 4294967296 would
// fit Big but not Small.
struct Sample {
  std::string Text;
  bool Flag = false;
  int64_t Signed = 0;
  uint32_t Small = 0;
  uint64_t Big = 0;
  base::Duration Wait{0};
  std::vector<std::string> List;
  std::map<std::string, std::string> Meta;
  std::map<std::string, Inner> Groups;
  Inner Nested;
};

// The quoted name is both the key Decode looks up and the path segment shown in errors, so the
// expected messages below depend on it. The specialization stays outside the unnamed namespace
// because it must be declared in the namespace of Describe itself.
template <>
struct Describe<Inner> {
  static constexpr std::tuple kFields{Field("Name", &Inner::Name), Field("Tags", &Inner::Tags)};
};

template <>
struct Describe<Sample> {
  static constexpr std::tuple kFields{
      Field("Text", &Sample::Text),     Field("Flag", &Sample::Flag),     Field("Signed", &Sample::Signed),
      Field("Small", &Sample::Small),   Field("Big", &Sample::Big),       Field("Wait", &Sample::Wait),
      Field("List", &Sample::List),     Field("Meta", &Sample::Meta),     Field("Groups", &Sample::Groups),
      Field("Nested", &Sample::Nested),
  };
};

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Decodes {"<field>": <value JSON>} as the store would hold it (numbers as doubles).
base::Result<Sample> decodeField(const std::string& field, const std::string& valueJSON) {
  auto tree = Export(Tree::parse("{\"" + field + "\":" + valueJSON + "}"));
  // EXPECT_TRUE, because ASSERT_TRUE returns without a value and does not compile in a function
  // that returns one.
  EXPECT_TRUE(tree);
  Sample sample;
  auto status = Decode(*tree, sample);
  if (!status) return status.error();
  return sample;
}

TEST(DecodeTest, NumbersAndBooleansBecomeText) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"("x")", "x"},   {"5", "5"},         {"1.5", "1.5"},     {"1e21", "1000000000000000000000"},
      {"1e-7", "0.0000001"}, {"0.1", "0.1"}, {"-0.0", "-0"},     {"true", "1"},
      {"false", "0"},
  };
  for (const auto& c : cases) {
    auto sample = decodeField("Text", c.in);
    ASSERT_TRUE(sample) << c.in << ": " << sample.error().text();
    EXPECT_EQ(sample->Text, c.want) << c.in;
  }
}

// Expected values are held as unsigned bits so that one table serves a signed field and Big, whose
// 1e19 lies above INT64_MAX (about 9.2e18) but below 2^64 (about 1.8e19); 2e19 is past both.
TEST(DecodeTest, IntegersFromTextNumbersAndBooleans) {
  const struct {
    const char* field;
    const char* in;
    uint64_t want;  // the field's value, as unsigned bits
    bool ok;
  } cases[] = {
      {"Signed", R"("0x1f")", 31, true},
      {"Signed", R"("0X1F")", 31, true},
      {"Signed", R"("0o17")", 15, true},
      {"Signed", R"("017")", 15, true},
      {"Signed", R"("0b101")", 5, true},
      {"Signed", R"("-12")", static_cast<uint64_t>(-12), true},
      {"Signed", R"("+7")", 7, true},
      {"Signed", R"("")", 0, true},
      {"Signed", "3.9", 3, true},
      {"Signed", "-3.9", static_cast<uint64_t>(-3), true},
      {"Signed", "true", 1, true},
      {"Signed", R"("9223372036854775807")", INT64_MAX, true},
      {"Signed", R"("-9223372036854775808")", static_cast<uint64_t>(INT64_MIN), true},
      {"Small", R"("4294967295")", UINT32_MAX, true},
      {"Big", R"("18446744073709551615")", UINT64_MAX, true},
      {"Big", "1e19", 10000000000000000000u, true},
      {"Signed", R"("abc")", 0, false},
      {"Signed", R"("0x")", 0, false},
      {"Signed", R"("08")", 0, false},
      {"Signed", R"("1.5")", 0, false},
      {"Signed", R"("9223372036854775808")", 0, false},
      {"Signed", "1e300", 0, false},
      {"Signed", "[1]", 0, false},
      {"Small", R"("-1")", 0, false},
      {"Small", R"("+1")", 0, false},
      {"Small", R"("4294967296")", 0, false},
      {"Small", "-1", 0, false},
      {"Small", "4294967296", 0, false},
      {"Big", "2e19", 0, false},
  };
  for (const auto& c : cases) {
    auto sample = decodeField(c.field, c.in);
    const std::string label = std::string(c.field) + " " + c.in;
    ASSERT_EQ(static_cast<bool>(sample), c.ok) << label;
    if (!c.ok) {
      EXPECT_NE(sample.error().text().find("'" + std::string(c.field) + "'"), std::string::npos) << label;
      continue;
    }
    const uint64_t got = std::string(c.field) == "Signed"  ? static_cast<uint64_t>(sample->Signed)
                         : std::string(c.field) == "Small" ? sample->Small
                                                           : sample->Big;
    EXPECT_EQ(got, c.want) << label;
  }
}

TEST(DecodeTest, BooleansFromTheListedTextsAndNumbers) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto sample = decodeField("Flag", std::string("\"") + yes + "\"");
    ASSERT_TRUE(sample) << yes;
    EXPECT_TRUE(sample->Flag) << yes;
  }
  for (const char* no : {"", "0", "f", "F", "FALSE", "false", "False"}) {
    // Flag starts true, so only a decoded value can turn it false; a fresh Sample would already
    // hold false.
    Sample sample;
    sample.Flag = true;
    ASSERT_TRUE(Decode(Tree{{"Flag", no}}, sample)) << no;
    EXPECT_FALSE(sample.Flag) << no;
  }
  EXPECT_TRUE(decodeField("Flag", "2")->Flag);
  EXPECT_FALSE(decodeField("Flag", "0")->Flag);
  // Only the listed spellings count: "tRuE" is refused, although keys are matched without regard
  // to case.
  for (const char* bad : {R"("yes")", R"("tRuE")", "[]", "{}"}) EXPECT_FALSE(decodeField("Flag", bad)) << bad;
}

TEST(DecodeTest, DurationsFromTextOrNanoseconds) {
  const struct {
    const char* in;
    base::Duration want;
  } cases[] = {
      {R"("30s")", seconds(30)}, {"30", nanoseconds(30)}, {R"("1h30m")", hours(1) + minutes(30)},
      {"2.9", nanoseconds(2)},   {R"("-2.5s")", -std::chrono::milliseconds(2500)},
  };
  for (const auto& c : cases) {
    auto sample = decodeField("Wait", c.in);
    ASSERT_TRUE(sample) << c.in;
    EXPECT_EQ(sample->Wait, c.want) << c.in;
  }
  // The number 30 is taken above as nanoseconds, but the text "30" is refused. So is the empty
  // text, which an integer or boolean field would read as zero or false.
  for (const char* bad : {R"("")", R"("30")", R"("abc")", "{}"}) EXPECT_FALSE(decodeField("Wait", bad)) << bad;
}

TEST(DecodeTest, ListsFromListsCommaTextAndSingleValues) {
  const struct {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {R"("a,b,c")", {"a", "b", "c"}}, {R"("")", {}},          {R"("a,,")", {"a", "", ""}},
      {R"(["x",1,true])", {"x", "1", "1"}}, {"5", {"5"}},       {"false", {"0"}},
  };
  for (const auto& c : cases) {
    Sample sample;
    // Three old entries show that a decoded list replaces the field rather than extending it; the
    // empty text must leave none.
    sample.List = {"old", "values", "here"};
    auto tree = Export(Tree::parse(std::string(R"({"list":)") + c.in + "}"));
    ASSERT_TRUE(Decode(*tree, sample)) << c.in;
    EXPECT_EQ(sample.List, c.want) << c.in;
  }
  // A single value is wrapped only for a list target. The element [1] meets a text target instead
  // and fails under its own index, while "ok" raises no problem.
  auto bad = decodeField("List", R"(["ok",[1]])");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("'List[1]' expected type 'string', got unconvertible type 'list'"),
            std::string::npos);
  EXPECT_FALSE(decodeField("List", "{}"));
}

TEST(DecodeTest, RecordsAndMapsMatchKeysWithoutRegardToCase) {
  Sample sample;
  sample.Text = "kept";
  sample.Meta = {{"old", "1"}};
  auto tree = Export(Tree::parse(R"({
    "TEXT": null, "unknown": {"deep": 1},
    "meta": {"zone": "a", "n": 5},
    "groups": {"g1": {"NAME": "one", "tags": "x,y"}},
    "NeStEd": {"name": "n"}
  })"));
  ASSERT_TRUE(Decode(*tree, sample));
  // "TEXT" does match the field, but its null leaves the earlier value in place.
  EXPECT_EQ(sample.Text, "kept");
  // A map is filled key by key over what it held, so "old" stays, unlike the earlier entries of a
  // list.
  EXPECT_EQ(sample.Meta, (std::map<std::string, std::string>{{"old", "1"}, {"zone", "a"}, {"n", "5"}}));
  ASSERT_EQ(sample.Groups.count("g1"), 1u);
  EXPECT_EQ(sample.Groups["g1"].Name, "one");
  EXPECT_EQ(sample.Groups["g1"].Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(sample.Nested.Name, "n");

  // An exact key wins over one that differs in case.
  Sample exact;
  ASSERT_TRUE(Decode(Tree{{"text", "lower"}, {"Text", "exact"}}, exact));
  EXPECT_EQ(exact.Text, "exact");
}

TEST(DecodeTest, NamesEveryFailedPathButNoValue) {
  Sample sample;
  auto status = Decode(Tree::parse(R"({
    "Small": "s3cret", "Wait": "s3cret", "Flag": "yes", "Text": "fine",
    "Meta": {"k": [1]}, "Groups": {"g": "s3cret"}, "Nested": "s3cret"
  })"),
                       sample);
  ASSERT_FALSE(status);
  // Comparing the whole text also proves that "s3cret" and "yes" appear nowhere in it. The lines
  // are sorted, not in field order, and the blank line comes from the heading's newline followed
  // by the one that starts each entry.
  EXPECT_EQ(status.error().text(),
            "6 error(s) decoding:\n\n"
            "* 'Groups[g]' expected type 'struct', got unconvertible type 'text'\n"
            "* 'Meta[k]' expected type 'string', got unconvertible type 'list'\n"
            "* 'Nested' expected type 'struct', got unconvertible type 'text'\n"
            "* cannot parse 'Flag' as bool: invalid syntax\n"
            "* cannot parse 'Small' as uint32: invalid syntax\n"
            "* cannot parse 'Wait' as duration: invalid duration");
  EXPECT_EQ(sample.Text, "fine");
}

}  // namespace
}  // namespace kelvra::config
