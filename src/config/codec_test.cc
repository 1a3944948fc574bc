/*
 * Feeds small documents to DecodeEntry and compares the resulting trees with JSON literals, or the
 * error texts with their expected beginnings. Most cases go through decode, which makes up the key
 * "config.<format>", so the errors begin with that key and format. The raw-value and
 * unknown-format tests build their entries directly, since the key itself matters there. FormatOf
 * is tested on its own, because DecodeEntry takes the format from the entry and does not derive it
 * from the key.
 */
#include "config/codec.h"

#include <cmath>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace kelvra::config {
namespace {

// Malformed text makes the parser throw, so a typo in an expected value fails the test instead of
// comparing as an empty tree.
Tree json(const char* text) { return Tree::parse(text); }

base::Result<Tree> decode(std::string format, std::string text) {
  return DecodeEntry({"config." + format, std::move(text), format});
}

// The integer forms are tried before the float ones. 0o17 is 1*8+7 = 15, while 017 has no base
// prefix and stays decimal. 18446744073709551615 overflows the signed parse but fits the unsigned
// one; 99999999999999999999 fits neither and becomes the float 1e20. Text that matches no form in
// full, such as 1_000 or 0x, stays a string.
TEST(YAMLCodecTest, ResolvesCoreSchemaScalars) {
  const struct {
    const char* scalar;
    const char* want;  // JSON of the value
  } cases[] = {
      {"true", "true"},       {"True", "true"},        {"FALSE", "false"},
      {"yes", R"("yes")"},    {"on", R"("on")"},       {"0x1F", "31"},
      {"0o17", "15"},         {"017", "17"},           {"-5", "-5"},
      {"+5", "5"},            {"1.5", "1.5"},          {"1e3", "1000.0"},
      {"-.5", "-0.5"},        {"~", "null"},           {"null", "null"},
      {"", "null"},           {R"("true")", R"("true")"}, {"'5'", R"("5")"},
      {"!!str 5", R"("5")"},  {"1_000", R"("1_000")"}, {"0x", R"("0x")"},
      {"0b11", R"("0b11")"},  {"1h30m", R"("1h30m")"}, {"99999999999999999999", "1e20"},
      {"18446744073709551615", "18446744073709551615"},
  };
  for (const auto& c : cases) {
    auto tree = decode("yaml", std::string("v: ") + c.scalar);
    ASSERT_TRUE(tree) << c.scalar << ": " << tree.error().text();
    EXPECT_EQ((*tree)["v"], json(c.want)) << c.scalar;
  }
  // JSON has no literal for infinity or NaN, and NaN is unequal even to itself, so these values
  // are checked outside the table.
  auto inf = decode("yaml", "a: .inf\nb: -.Inf\nc: .nan");
  ASSERT_TRUE(inf);
  EXPECT_TRUE(std::isinf((*inf)["a"].get<double>()));
  EXPECT_LT((*inf)["b"].get<double>(), 0);
  EXPECT_TRUE(std::isnan((*inf)["c"].get<double>()));
}

TEST(YAMLCodecTest, DecodesTablesListsAndAliases) {
  auto tree = decode("yaml", R"(
app:
  serverName: korvane
  etcd: &etcd
    endpoints: [a, "b"]
  copy: *etcd
service: {timeout: 30s}
)");
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_EQ(*tree, json(R"({"app":{"serverName":"korvane","etcd":{"endpoints":["a","b"]},
                                   "copy":{"endpoints":["a","b"]}},"service":{"timeout":"30s"}})"));
  // A document with no content decodes to null, which decodeYAML turns into an empty table, so a
  // blank file is no error.
  auto empty = decode("yaml", "# nothing but a comment\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Tree::object());
}

// Merged tables are set aside until the mapping's own keys are read, so the position of "<<" does
// not matter. They then fill just the keys still absent, in list order, which is why the earlier
// table wins. The fill is shallow: an own log of {level: 4} hides the merged log whole, and its
// format is lost.
TEST(YAMLCodecTest, ExpandsMergeKeys) {
  const std::string anchors = "defaults: &d {serverName: korvane, runMode: release}\n"
                              "other: &o {runMode: debug, printConfig: true}\n";
  const struct {
    const char* name;
    const char* text;  // follows the two anchors above
    const char* want;  // JSON of "app"
  } cases[] = {
      {"one map", "app: {<<: *d}", R"({"serverName":"korvane","runMode":"release"})"},
      {"explicit key after", "app: {<<: *d, runMode: debug}", R"({"serverName":"korvane","runMode":"debug"})"},
      {"explicit key before", "app: {runMode: debug, <<: *d}", R"({"runMode":"debug","serverName":"korvane"})"},
      {"list: earlier wins", "app: {<<: [*d, *o]}",
       R"({"serverName":"korvane","runMode":"release","printConfig":true})"},
      {"list: other order", "app: {<<: [*o, *d]}",
       R"({"serverName":"korvane","runMode":"debug","printConfig":true})"},
      {"block style, literal map", "app:\n  <<:\n    serverName: x\n  runMode: r",
       R"({"serverName":"x","runMode":"r"})"},
      {"merged map merges too", "base: &b {<<: *d, pprof: {port: 1}}\napp: {<<: *b}",
       R"({"serverName":"korvane","runMode":"release","pprof":{"port":1}})"},
      {"no deep merge", "base: &b {log: {level: 5, format: json}}\napp: {<<: *b, log: {level: 4}}",
       R"({"log":{"level":4}})"},
      {"tagged key", "app: {!!merge <<: *d}", R"({"serverName":"korvane","runMode":"release"})"},
      {"quoted key is a key", R"(app: {"<<": *o})", R"({"<<":{"runMode":"debug","printConfig":true}})"},
  };
  for (const auto& c : cases) {
    auto tree = decode("yaml", anchors + c.text);
    ASSERT_TRUE(tree) << c.name << ": " << tree.error().text();
    EXPECT_EQ((*tree)["app"], json(c.want)) << c.name;
  }
  // In turn: a scalar, a list with a scalar in it, a null value, and a second merge key, which
  // counts as a duplicate.
  for (const char* bad : {"app: {<<: 5}", "app: {<<: [*d, 5]}", "app: {<<: }", "app: {<<: *d, <<: *o}"}) {
    auto tree = decode("yaml", anchors + bad);
    ASSERT_FALSE(tree) << bad;
    EXPECT_EQ(tree.error().text().rfind("key: config.yaml format: yaml: yaml: line ", 0), 0u) << tree.error().text();
  }
}

TEST(YAMLCodecTest, RefusesHostileDocuments) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Ten lines, each listing the one before ten times, make j stand for 10^10 scalars. The text is
  // 460 bytes, so the walk may produce 4*460+1000 = 2840 nodes. The root and a, b and c use
  // 1+11+111+1111 = 1234 of them, and the budget runs out inside d.
  for (char level = 'b'; level <= 'j'; ++level) {
    const char prev = static_cast<char>(level - 1);
    bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", level, prev);
  }
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"alias bomb", bomb},
      {"deep flow nesting", "a: " + std::string(5000, '[') + std::string(5000, ']')},
      {"deep block nesting", [] {
         std::string text;
         // One more space per line makes each key the child of the one above, 150 levels against a
         // limit of 100.
         for (int i = 0; i < 150; ++i) text += std::string(static_cast<size_t>(i), ' ') + "k:\n";
         return text;
       }()},
      {"duplicate key", "a: 1\na: 2\n"},
      {"not a mapping", "- a\n- b\n"},
      {"complex key", "? [a]\n: b\n"},
  };
  for (const auto& c : cases) {
    auto tree = decode("yaml", c.text);
    ASSERT_FALSE(tree) << c.name;
    // The compared text stops before "line" because the refusals for alias expansion, depth and a
    // non-mapping document carry no position.
    EXPECT_EQ(tree.error().text().rfind("key: config.yaml format: yaml: yaml: ", 0), 0u) << tree.error().text();
  }
}

TEST(CodecTest, ParseErrorsNameTheEntryButNeverItsContent) {
  const struct {
    const char* format;
    const char* text;
    const char* want;
  } cases[] = {
      {"yaml", "password: [s3cret\n", "key: config.yaml format: yaml: yaml: line "},
      {"json", R"({"password": s3cret})", "key: config.json format: json: json: invalid syntax at byte "},
      {"xml", "<app><password>s3cret</app>", "key: config.xml format: xml: xml: "},
  };
  for (const auto& c : cases) {
    auto tree = decode(c.format, c.text);
    ASSERT_FALSE(tree) << c.format;
    EXPECT_EQ(tree.error().text().rfind(c.want, 0), 0u) << tree.error().text();
    // Each document places the secret at or near its syntax error, where a parser's own message
    // might quote it.
    EXPECT_EQ(tree.error().text().find("s3cret"), std::string::npos) << tree.error().text();
  }
}

TEST(JSONCodecTest, DecodesObjectsOnly) {
  auto tree = decode("json", R"({"App":{"Etcd":{"Endpoints":["a"]},"Log":{"Level":5}}})");
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree, json(R"({"App":{"Etcd":{"Endpoints":["a"]},"Log":{"Level":5}}})"));
  // The first three are valid JSON but not objects; the last fails in the parser itself.
  for (const char* bad : {"[1,2]", "5", "\"text\"",
                          "{\"a\":" /* truncated */}) {
    EXPECT_FALSE(decode("json", bad)) << bad;
  }
  std::string deep = "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}";
  auto refused = decode("json", deep);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("nesting deeper than 100 levels"), std::string::npos);
}

// Attributes are stored before child elements, so the child timeout 30s replaces the attribute 1s.
// The second endpoints element turns the value stored for the first into a list. Values stay text,
// so dialTimeout is "5", and an element with no content gives "" rather than null.
TEST(XMLCodecTest, MapsElementsAttributesAndRepeats) {
  auto tree = decode("xml", R"(<?xml version="1.0"?>
<config>
  <app>
    <serverName>korvane</serverName>
    <etcd dialTimeout="5"><endpoints>a</endpoints><endpoints>b</endpoints></etcd>
    <password><![CDATA[x<y]]></password>
    <empty/>
  </app>
  <service timeout="1s"><timeout>30s</timeout></service>
</config>)");
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_EQ(*tree, json(R"({"app":{"serverName":"korvane","etcd":{"dialTimeout":"5","endpoints":["a","b"]},
                                   "password":"x<y","empty":""},"service":{"timeout":"30s"}})"));
  std::string deep;
  for (int i = 0; i < 150; ++i) deep += "<a>";
  for (int i = 0; i < 150; ++i) deep += "</a>";
  EXPECT_FALSE(decode("xml", deep));
}

// Only the key is split at dots. The value is kept as text, so the level is "5" and not a number.
TEST(RawCodecTest, NestsTheDottedKey) {
  auto tree = DecodeEntry({"app.log.level", "5", ""});
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree, json(R"({"app":{"log":{"level":"5"}}})"));
  auto plain = DecodeEntry({"PATH", "/bin:/usr/bin", ""});
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, json(R"({"PATH":"/bin:/usr/bin"})"));
  // 300 dots split the key into 301 empty parts, and empty parts count towards the depth limit.
  EXPECT_FALSE(DecodeEntry({std::string(300, '.'), "x", ""}));
}

// The format is looked up before the value is read, so valid YAML under "yml" is refused too, and
// the message lacks the prefix that parse failures get.
TEST(CodecTest, RefusesUnknownFormats) {
  for (const char* format : {"yml", "toml", "proto"}) {
    const std::string key = std::string("config.") + format;
    auto tree = DecodeEntry({key, "a: 1", format});
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().text(), "unsupported key: " + key + " format: " + format);
  }
}

// Dots in directory names do not count, with either separator. A trailing dot gives an empty
// format, the same as no extension, which DecodeEntry treats as a raw value.
TEST(FormatOfTest, TakesTheExtensionOfTheLastSegment) {
  const struct {
    const char* key;
    const char* want;
  } cases[] = {
      {"config.yaml", "yaml"}, {"/kelvra/config/pro.json", "json"}, {"a\\b.xml", "xml"},
      {"noext", ""},           {"/dir.d/file", ""},                 {"dir.d\\file", ""},
      {"archive.tar.gz", "gz"}, {"trailing.", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatOf(c.key), c.want) << c.key;
}

}  // namespace
}  // namespace kelvra::config
