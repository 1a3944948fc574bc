/*
 * Pins down the assignment value codec in both directions. The encoding tests build records in
 * memory and compare the exact text written; the decoding tests mostly read text and write the
 * records again, so they lean on the encoder being right. Error cases look for a part of the
 * message, chiefly the JSON kind, the path and the byte offset. Many decoding inputs also go
 * through expectIdsAgree, which holds the reader that keeps only IDs to the same results and
 * failures as the full one. Tables of named cases carry the name into the failure output.
 */
#include "entity/codec.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kelvra::entity {
namespace {

using nlohmann::json;

// Sets only the two plain texts. Optional fields stay absent and the user pointer null, so the
// encoder leaves them out and expected texts stay short.
ProjectSchema project(std::string id, std::string name = "") {
  ProjectSchema p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  return p;
}

std::string encode(const std::vector<ProjectSchema>& projects) {
  auto encoded = EncodeProjects(projects);
  // EXPECT records a failure but lets the test go on, so the return below must not dereference a
  // failed result; it gives an empty text, which then fails the caller's comparison too.
  EXPECT_TRUE(encoded) << encoded.error().text();
  return encoded ? *encoded : "";
}

std::vector<ProjectSchema> decode(std::string_view raw) {
  auto decoded = DecodeProjects(raw);
  EXPECT_TRUE(decoded) << decoded.error().text();
  // A failed read gives an empty list, so callers that index into the result assert its size
  // first.
  return decoded ? *decoded : std::vector<ProjectSchema>{};
}

// DecodeProjectIds reads the IDs of what DecodeProjects reads, and fails where
// it fails, with the same text.
void expectIdsAgree(std::string_view raw, const std::string& name) {
  auto records = DecodeProjects(raw);
  auto ids = DecodeProjectIds(raw);
  // An ASSERT in a helper returns from the helper only, not from the calling test. It is needed
  // here because the lines below dereference both results or read both errors, which makes sense
  // only when the two agree.
  ASSERT_EQ(ids.has_value(), records.has_value()) << name;
  if (!records) {
    EXPECT_EQ(ids.error().text(), records.error().text()) << name;
    return;
  }
  std::vector<std::string> want;
  // Empty IDs are pushed as well: the contract is one entry per record, so [{},{"id":"p1"}] has to
  // give two entries, the first one empty.
  for (const auto& p : *records) want.push_back(p.ID);
  EXPECT_EQ(*ids, want) << name;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---- Encoding ----

ProjectSchema everyOptionalPresentAndEmpty() {
  ProjectSchema p;
  // Assigning an empty text or false makes the optional present. Presence, not the value, decides
  // whether such a field is written, so all of these must appear in the output, while the
  // untouched plain texts must not.
  p.Industry = "";
  p.Status = false;
  p.Remarks = "";
  p.BgColor = "";
  p.ProjectType = "";
  p.PlanId = "";
  p.Default = false;
  p.HasSSO = false;
  return p;
}

ProjectSchema everyFieldSet() {
  auto user = std::make_shared<SpmUserSchema>();
  user->ID = "u1";
  user->Name = "bob";
  user->Password = "pw";
  user->Password1 = "pw1";
  user->AK = "ak";
  user->SK = "sk";
  user->Type = 2;
  user->Industry = "ind";
  user->Telephone = "tel";
  user->Company = "co";
  user->Remarks = "rem";
  user->CreateTime = "t0";
  user->Status = true;
  user->Privileges = {1, -2};
  // A project inside a user inside a project makes both directions recurse through the two record
  // types. The user is filled through a non-const pointer first, since a record holds it as a
  // pointer to const.
  user->Projects = {project("q1")};

  ProjectSchema p = project("p1", "A");
  p.User = user;
  p.Industry = "energy";
  p.Status = true;
  p.Remarks = "r";
  p.BgColor = "#fff";
  p.ProjectType = "t";
  p.PlanId = "plan";
  p.CreateTime = "2023-01-02 03:04:05";
  p.Default = true;
  p.Url = "http://x";
  p.Collections = {"c1", ""};
  p.HasSSO = true;
  p.I18nProp = {{"en", "A"}};
  return p;
}

TEST(EncodeProjects, WritesTheNormalForm) {
  ProjectSchema status_false = project("p1");
  status_false.Status = false;
  ProjectSchema empty_user = project("p1");
  // A pointer to a blank user differs from a null pointer: the first is written as "user":{}, the
  // second is left out.
  empty_user.User = std::make_shared<SpmUserSchema>();
  ProjectSchema empty_lists = project("p1");
  // Unlike the optionals, lists and maps have no separate absent state, so an empty one is left
  // out of the text.
  empty_lists.Collections = {};
  empty_lists.I18nProp = {};

  struct Case {
    std::string name;
    std::vector<ProjectSchema> projects;
    std::string want;
  };
  // Expected texts are compared byte for byte, so they fix the field order as well as the values.
  // In the full record createTime follows planId for a project but remarks for a user: the two
  // types have their own orders.
  const std::vector<Case> cases = {
      {"empty list", {}, "[]"},
      {"id and name", {project("p1", "A")}, R"([{"id":"p1","name":"A"}])"},
      {"present false is written", {status_false}, R"([{"id":"p1","status":false}])"},
      {"absent optional is left out", {project("p1")}, R"([{"id":"p1"}])"},
      {"present empty optionals are written in field order",
       {everyOptionalPresentAndEmpty()},
       R"([{"industry":"","status":false,"remarks":"","bgColor":"","projectType":"",)"
       R"("planId":"","default":false,"hasSSO":false}])"},
      {"empty strings, lists and maps are left out", {empty_lists, ProjectSchema{}},
       R"([{"id":"p1"},{}])"},
      {"a present empty user is written", {empty_user}, R"([{"id":"p1","user":{}}])"},
      {"every field, in field order",
       {everyFieldSet()},
       R"([{"id":"p1","name":"A","user":{"id":"u1","name":"bob","password":"pw",)"
       R"("password1":"pw1","ak":"ak","sk":"sk","type":2,"industry":"ind","telephone":"tel",)"
       R"("company":"co","remarks":"rem","createTime":"t0","status":true,"privileges":[1,-2],)"
       R"("projects":[{"id":"q1"}]},"industry":"energy","status":true,"remarks":"r",)"
       R"("bgColor":"#fff","projectType":"t","planId":"plan","createTime":"2023-01-02 03:04:05",)"
       R"("default":true,"url":"http://x","collections":["c1",""],"hasSSO":true,)"
       R"("i18nProp":{"en":"A"}}])"},
      {"duplicates are kept", {project("p1"), project("p1")}, R"([{"id":"p1"},{"id":"p1"}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.projects), c.want) << c.name;
  }
}

TEST(EncodeProjects, EscapesStringsAsThePlatformDoes) {
  struct Case {
    std::string name;
    std::string value;
    std::string want;  // the written JSON string, quotes included
  };
  const std::vector<Case> cases = {
      {"html characters", "<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls in lower-case hex", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"DEL and slash as they are", "\x7f/", "\"\x7f/\""},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"valid non-ASCII as it is", "项目é😀\uFFFD", "\"项目é😀\uFFFD\""},
      {"stray byte", "a\xff" "b", R"("a\ufffdb")"},
      {"continuation byte", "\x80", R"("\ufffd")"},
      {"truncated sequence: one per byte", "\xe2\x82" "x", R"("\ufffd\ufffdx")"},
      {"truncated four-byte sequence", "\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // The ID is empty and therefore left out, which puts the name first in the record.
    EXPECT_EQ(encode({project("", c.value)}), R"([{"name":)" + c.want + "}]") << c.name;
    // Collections and translated properties (keys too) are written the same way.
    ProjectSchema p;
    p.Collections = {c.value};
    p.I18nProp = {{c.value, c.value}};
    EXPECT_EQ(encode({p}),
              R"([{"collections":[)" + c.want + R"(],"i18nProp":{)" + c.want + ":" + c.want + "}}]")
        << c.name;
  }
}

TEST(EncodeProjects, SortsTranslatedPropertiesAtEveryLevel) {
  // Keys are given out of order on purpose. The expected order is by byte value, not alphabetical:
  // B (0x42) comes before a (0x61), a before its extension aa, and é, whose first byte is 0xC3,
  // after every ASCII key. The object inside the list under b must be sorted as well, while the
  // list elements keep their order.
  ProjectSchema p;
  p.I18nProp = {
      {"b", json::parse(R"({"z":1,"é":2,"Z":3,"aa":[{"y":null,"x":{}}],"a":[]})")},
      {"é", true},
      {"B", "x"},
      {"a", nullptr},
      {"aa", json::object()},
  };
  EXPECT_EQ(encode({p}),
            R"([{"i18nProp":{"B":"x","a":null,"aa":{},"b":{"Z":3,"a":[],"aa":[{"x":{},"y":null}],)"
            R"("z":1,"é":2},"é":true}}])");
}

TEST(EncodeProjects, WritesNumbersInTheShortestPlatformForm) {
  struct Case {
    double value;
    std::string want;
  };
  // The rows sit on both sides of the two switches between notations. Plain digits are used from
  // 1e-6 up to just below 1e21, so 1e-6 gives 0.000001 but 9.99e-7 keeps its exponent, and
  // 999999999999999868928 is written out with 21 digits while 1e21 becomes 1e+21. Exponents carry
  // a plus sign when positive and no padding zero: 1e-7, not 1e-07. The smallest and largest
  // doubles check the extremes.
  const std::vector<Case> cases = {
      {3, "3"},
      {0, "0"},
      {-0.0, "-0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1152921504606846976.0, "1152921504606847000"},  // 2^60: shortest digits, then zeros
      {999999999999999868928.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    ProjectSchema p;
    p.I18nProp = {{"n", c.value}};
    EXPECT_EQ(encode({p}), R"([{"i18nProp":{"n":)" + c.want + "}}]") << c.want;
    // And the written form reads back to the same double. (A bare "-0" reads
    // as an integer, whose sign the parser does not keep.)
    auto back = decode(encode({p}));
    ASSERT_EQ(back.size(), 1u);
    double read = back[0].I18nProp["n"].get<double>();
    // Negative zero passes this comparison even though its sign is lost on reading, because -0.0
    // equals 0.0; the sign is compared separately below for the other values.
    EXPECT_EQ(read, c.value) << c.want;
    if (c.value != 0) {
      EXPECT_EQ(std::signbit(read), std::signbit(c.value)) << c.want;
    }
  }
}

TEST(EncodeProjects, FailsOnNumbersWithoutJsonForm) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    ProjectSchema p = project("p1");
    // The bad number is buried in the second record, in an object, as the second list element, so
    // the path in the error has to combine indexes and keys: [1] for the record, then i18nProp,
    // title, x and [1].
    p.I18nProp = {{"title", json::object({{"x", json::array({1, bad})}})}};
    auto encoded = EncodeProjects({project("p0"), p});
    ASSERT_FALSE(encoded) << bad;
    EXPECT_NE(encoded.error().text().find("json: unsupported value: "), std::string::npos);
    EXPECT_NE(encoded.error().text().find("[1].i18nProp.title.x[1]"), std::string::npos)
        << encoded.error().text();
  }
}

// ---- Decoding ----

TEST(DecodeProjects, ReadsIntoTheNormalForm) {
  struct Case {
    std::string name;
    std::string raw;
    std::string want;  // the records, written again
  };
  // The pairs are input and rewritten text. U+0130, U+212A and U+017F fold onto i, k and s, so
  // both spellings of sk in that row name one field and the later value t wins. In the numbers row
  // 1e-400 underflows to 0, 9007199254740993 (2^53+1) rounds to its even neighbour, and
  // 18446744073709551615 rounds to 2^64, whose shortest digits padded with zeros are
  // 18446744073709552000. Integers outside 64 bits fail simdjson's first parse; the decoder
  // appends .0 to them and parses again, even where the key is unknown and the value is then
  // ignored.
  const std::vector<Case> cases = {
      {"null is an empty list", "null", "[]"},
      {"white space around", " \t\r\n[ ]\n", "[]"},
      {"key case is not significant", R"([{"ID":"p1"}])", R"([{"id":"p1"}])"},
      {"any case, every field",
       R"([{"Id":"p","NAME":"n","inDustry":"i","STATUS":true,"Remarks":"r","BGCOLOR":"b",)"
       R"("projecttype":"t","PLANID":"pl","CreateTIME":"c","DEFAULT":false,"URL":"u",)"
       R"("Collections":["x"],"HASSSO":true,"I18NPROP":{"k":1},"User":{"ID":"u","PASSWORD":"p",)"
       R"("Password1":"q","AK":"a","Sk":"s","TYPE":1,"Telephone":"t","COMPANY":"c",)"
       R"("Privileges":[3],"Projects":[{"iD":"q"}]}}])",
       R"([{"id":"p","name":"n","user":{"id":"u","password":"p","password1":"q","ak":"a",)"
       R"("sk":"s","type":1,"telephone":"t","company":"c","privileges":[3],"projects":[{"id":"q"}]},)"
       R"("industry":"i","status":true,"remarks":"r","bgColor":"b","projectType":"t","planId":"pl",)"
       R"("createTime":"c","default":false,"url":"u","collections":["x"],"hasSSO":true,)"
       R"("i18nProp":{"k":1}}])"},
      {"letters that fold onto ASCII ones",
       "[{\"\\u0130D\":\"p\",\"user\":{\"s\\u212a\":\"s\",\"\\u017fK\":\"t\",\"a\xE2\x84\xAA\":\"a\"}}]",
       R"([{"id":"p","user":{"ak":"a","sk":"t"}}])"},
      {"escaped key", R"([{"\u0069d":"p1"}])", R"([{"id":"p1"}])"},
      {"the last of duplicate keys wins", R"([{"id":"a","ID":"b"},{"ID":"b","id":"a"}])",
       R"([{"id":"b"},{"id":"a"}])"},
      {"a later list replaces an earlier one",
       R"([{"collections":["a","b"],"Collections":["c"],"i18nProp":{"x":1},"i18nprop":{"y":2}}])",
       R"([{"collections":["c"],"i18nProp":{"y":2}}])"},
      {"unknown keys are ignored, whatever they hold",
       R"([{"id":"p1","extra":1,"nested":{"x":[1,2,{"y":null}]},"id2":"q","i d":"r"}])",
       R"([{"id":"p1"}])"},
      {"null element is an empty record", R"([null,{"id":"p1"}])", R"([{},{"id":"p1"}])"},
      {"null fields are empty",
       R"([{"id":"p1","name":null,"status":null,"industry":null,"user":null,)"
       R"("collections":null,"i18nProp":null}])",
       R"([{"id":"p1"}])"},
      {"null leaves a plain field as it is and clears an optional one",
       R"([{"id":"p1","id":null,"status":true,"status":null,"user":{},"user":null}])",
       R"([{"id":"p1"}])"},
      {"null inside lists", R"([{"collections":[null,"a"],"user":{"privileges":[null,2],)"
       R"("projects":[null]}}])",
       R"([{"user":{"privileges":[0,2],"projects":[{}]},"collections":["","a"]}])"},
      {"records with an empty id are kept", R"([{"id":""},{"name":"x"}])", R"([{},{"name":"x"}])"},
      {"present false and empty are kept", R"([{"status":false,"industry":"","hasSSO":false}])",
       R"([{"industry":"","status":false,"hasSSO":false}])"},
      {"string escapes are read", R"([{"name":"\u003cb\u003e \/ \"q\" \n \ud83d\ude00"}])",
       R"([{"name":"\u003cb\u003e / \"q\" \n 😀"}])"},
      {"numbers in translated properties are doubles",
       R"([{"i18nProp":{"a":3.0,"b":1E2,"c":0.0000001,"d":-0.0,"e":1e-400,"f":-12,)"
       R"("g":18446744073709551615,"h":123456789012345678901234567890,)"
       R"("i":-9223372036854775809,"j":9007199254740993}}])",
       R"([{"i18nProp":{"a":3,"b":100,"c":1e-7,"d":-0,"e":0,"f":-12,"g":18446744073709552000,)"
       R"("h":1.2345678901234568e+29,"i":-9223372036854776000,"j":9007199254740992}}])"},
      {"translated properties keep any value, sorted, last duplicate winning",
       R"([{"i18nProp":{"b":{"d":[true,null,"s",{"z":1,"y":2}],"c":1,"c":2},"a":"x","a":"y",)"
       R"("e":{},"f":[]}}])",
       R"([{"i18nProp":{"a":"y","b":{"c":2,"d":[true,null,"s",{"y":2,"z":1}]},"e":{},"f":[]}}])"},
      {"integers beyond 64 bits under unknown keys",
       R"([{"id":"p","x":123456789012345678901234567890,"y":[-99999999999999999999]}])",
       R"([{"id":"p"}])"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeProjects(c.raw);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().text();
    // Comparing rewritten text covers all the fields at once and tells absent from present ones,
    // since only the present ones are written.
    EXPECT_EQ(encode(*decoded), c.want) << c.name;
    expectIdsAgree(c.raw, c.name);
  }
}

TEST(DecodeProjects, KeepsAbsentAndEmptyApart) {
  auto projects = decode(R"([{"id":"p1","industry":"","status":false},{"id":"p2"}])");
  ASSERT_EQ(projects.size(), 2u);
  // Comparing with an engaged optional fails on an absent field as well as on a wrong value, which
  // a check of the text alone would not separate.
  EXPECT_EQ(projects[0].Industry, std::optional<std::string>(""));
  EXPECT_EQ(projects[0].Status, std::optional<bool>(false));
  EXPECT_FALSE(projects[1].Industry.has_value());
  EXPECT_FALSE(projects[1].Status.has_value());
  EXPECT_EQ(projects[1].User, nullptr);
}

TEST(DecodeProjects, ReplacesInvalidUtf8AndUnpairedSurrogates) {
  const std::string fffd = "\uFFFD";
  struct Case {
    std::string name;
    std::string json_string;  // as it appears between the quotes in the value
    std::string want;
  };
  const std::vector<Case> cases = {
      {"stray byte", "a\xff" "b", "a" + fffd + "b"},
      {"truncated sequence: one per byte", "\xe2\x82" "x", repeat(fffd, 2) + "x"},
      {"encoded surrogate", "\xed\xa0\x80", repeat(fffd, 3)},
      {"overlong form", "\xc0\xaf", repeat(fffd, 2)},
      {"lone high surrogate", "\\ud800", fffd},
      {"lone low surrogate", "\\udc00x", fffd + "x"},
      {"high surrogate before a pair", "\\ud800\\ud800\\udc00", fffd + "\U00010000"},
      {"high surrogate before a plain escape", "\\ud800\\u0041", fffd + "A"},
      {"reversed pair", "\\udc00\\ud800", repeat(fffd, 2)},
      {"escaped backslash before u is no escape", "\\\\ud800", "\\ud800"},
  };
  for (const auto& c : cases) {
    // The same text goes in as an ID, a list element, a translated key and its value, because each
    // is read by different code while the repair happens once, on the whole input.
    const std::string raw = R"([{"id":")" + c.json_string + R"(","collections":[")" + c.json_string +
                            R"("],"i18nProp":{")" + c.json_string + R"(":")" + c.json_string + R"("}}])";
    auto projects = decode(raw);
    expectIdsAgree(raw, c.name);
    ASSERT_EQ(projects.size(), 1u) << c.name;
    EXPECT_EQ(projects[0].ID, c.want) << c.name;
    EXPECT_EQ(projects[0].Collections, std::vector<std::string>{c.want}) << c.name;
    // Presence of the repaired key is asserted first, so a lookup of an absent key cannot take
    // part in the comparison below.
    ASSERT_EQ(projects[0].I18nProp.count(c.want), 1u) << c.name;
    EXPECT_EQ(projects[0].I18nProp[c.want], c.want) << c.name;
  }
  // A key with an invalid byte matches no field.
  EXPECT_EQ(encode(decode("[{\"i\xff" "d\":\"x\",\"\xffid\":\"y\",\"id\":\"p\"}]")),
            R"([{"id":"p"}])");
}

TEST(DecodeProjects, RejectsWhatIsNotAnAssignmentValue) {
  struct Case {
    std::string name;
    std::string raw;
    std::string want;  // part of the error text
  };
  // Paths use the field's own spelling, not the input's: a bad "ID" is reported as [0].id. Byte
  // offsets start at 0 and point at the offending byte; in [{"id":"p1"},] the closing bracket
  // after the comma is byte 13. The integer rows fail for one reason: simdjson reports 1.5 and 1e2
  // as doubles, 9223372036854775808 (2^63) as unsigned, and the longer integer becomes a double
  // once .0 is appended, while the decoder accepts only its INT64 type.
  const std::vector<Case> cases = {
      {"empty input", "", "json: unexpected end of JSON input"},
      {"only white space", " \n ", "json: unexpected end of JSON input"},
      {"object at the top", R"({"id":"p1"})",
       "json: cannot unmarshal object into value of type []ProjectSchema"},
      {"number at the top", "1", "cannot unmarshal number into value"},
      {"string at the top", R"("[]")", "cannot unmarshal string into value"},
      {"element not an object", R"([{},1])", "cannot unmarshal number into [1] of type ProjectSchema"},
      {"id not a string", R"([{"ID":1}])", "cannot unmarshal number into [0].id of type string"},
      {"status a string", R"([{"status":"true"}])",
       "cannot unmarshal string into [0].status of type bool"},
      {"optional string a bool", R"([{"planId":false}])", "bool into [0].planId of type string"},
      {"collections a string", R"([{"collections":"a"}])",
       "string into [0].collections of type []string"},
      {"collection element a number", R"([{"collections":["a",1]}])",
       "number into [0].collections[1] of type string"},
      {"i18nProp an array", R"([{"i18nProp":[1]}])",
       "array into [0].i18nProp of type map[string]any"},
      {"user an array", R"([{"user":[]}])", "array into [0].user of type SpmUserSchema"},
      {"deep inside a nested project", R"([{},{"user":{"projects":[{},{"status":1}]}}])",
       "number into [1].user.projects[1].status of type bool"},
      {"user type a fraction", R"([{"user":{"type":1.5}}])", "number into [0].user.type of type int64"},
      {"user type in exponent form", R"([{"user":{"type":1e2}}])", "[0].user.type of type int64"},
      {"user type beyond int64", R"([{"user":{"type":9223372036854775808}}])",
       "[0].user.type of type int64"},
      {"user type beyond 64 bits", R"([{"user":{"type":123456789012345678901234567890}}])",
       "[0].user.type of type int64"},
      {"user type a string", R"([{"user":{"type":"1"}}])", "string into [0].user.type"},
      {"privilege a fraction", R"([{"user":{"privileges":[1,2.5]}}])",
       "number into [0].user.privileges[1] of type int64"},
      {"unclosed array", "[", "json: invalid value"},
      {"trailing comma", R"([{"id":"p1"},])", "json: invalid value at byte 13"},
      {"leading zero", "[01]", "json: invalid value"},
      {"text after the value", "[] x", "json: invalid value at byte 3"},
      {"control character in a string", "[{\"id\":\"a\x01\"}]", "json: invalid value"},
      {"bad escape", R"([{"id":"\x"}])", "json: invalid value"},
      {"bad unicode escape", R"([{"id":"\u12"}])", "json: invalid value"},
      {"bad literal under an unknown key", R"([{"id":"p1","extra":tru}])",
       "json: invalid value at byte 23"},
      {"byte-order mark", "\xEF\xBB\xBF[]", "json: invalid value"},
      {"invalid UTF-8 outside strings", "[\xff]", "json: invalid value"},
      {"syntax error after an invalid byte", "[\"\xff\",]", "json: invalid value"},
      {"number beyond the double range", R"([{"i18nProp":{"x":1e400}}])", "json: invalid value"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeProjects(c.raw);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_NE(decoded.error().text().find(c.want), std::string::npos)
        << c.name << ": " << decoded.error().text();
    // Failures have to agree as well, wording included. A bad value in any known field must
    // therefore stop the ID reader too, although it would not have kept that field.
    expectIdsAgree(c.raw, c.name);
  }
}

TEST(DecodeProjects, ErrorTextsNeverQuoteTheValue) {
  // The inputs alternate between type errors and syntax errors, since their messages are built
  // separately. A type error names only the kind, so the numeric password shows up as "number".
  // For a syntax error the decoder takes just the position from nlohmann, whose own message can
  // include the last token read, and adds simdjson's fixed text for the error code.
  for (std::string raw : {R"([{"user":{"password":123456789}}])",
                          "[{\"user\":{\"sk\":\"s3cret\x01\"}}]",
                          R"([{"user":{"password1":"s3cret"},"status":"s3cret"}])",
                          R"([{"user":{"sk":"s3cret",]}])"}) {
    auto decoded = DecodeProjects(raw);
    ASSERT_FALSE(decoded) << raw;
    EXPECT_EQ(decoded.error().text().find("123456789"), std::string::npos);
    EXPECT_EQ(decoded.error().text().find("s3cret"), std::string::npos) << decoded.error().text();
  }
}

TEST(DecodeProjects, LimitsNesting) {
  // Three levels are used up by the outer array, the record and the i18nProp object, hence the
  // subtraction; depth must be at least 3, and 5 puts [[]] under x. The limit in the calls below
  // is the decoder's kMaxDepth, so the two numbers have to change together.
  auto nested = [](size_t depth) {  // depth counts the outer array and record
    return R"([{"i18nProp":{"x":)" + std::string(depth - 3, '[') + std::string(depth - 3, ']') +
           "}}]";
  };
  auto deepest = DecodeProjects(nested(1024));
  ASSERT_TRUE(deepest) << deepest.error().text();
  // The generated text is already in normal form, so it must come back unchanged; this also runs
  // the recursive writer at the full depth.
  EXPECT_EQ(encode(*deepest), nested(1024));
  expectIdsAgree(nested(1024), "deepest");
  expectIdsAgree(nested(1025), "too deep");
  auto too_deep = DecodeProjects(nested(1025));
  ASSERT_FALSE(too_deep);
  // The text is valid JSON, so the search for a syntax error finds no position and the message
  // rests on simdjson's own description.
  EXPECT_NE(too_deep.error().text().find("too deep"), std::string::npos) << too_deep.error().text();
}

TEST(DecodeProjects, RoundTripsEveryField) {
  std::vector<ProjectSchema> projects = {everyFieldSet(), everyOptionalPresentAndEmpty(),
                                         project("p3")};
  projects[0].I18nProp["nested"] = json::parse(R"({"b":[1.5,null,false],"a":{"c":"d"}})");
  auto back = decode(encode(projects));
  // Decoding creates a new user object, so the records can be equal only if users are compared by
  // their content, not by pointer.
  EXPECT_EQ(back, projects);
  EXPECT_EQ(encode(back), encode(projects));
}

TEST(DecodeProjects, LargeValuesUseTheirOwnParser) {
  // Beyond the size a thread keeps a parser for, decoding still works, and a
  // small value decoded after it still does.
  std::vector<ProjectSchema> projects;
  // The names alone come to 6000 * 200 = 1200000 bytes, which is past the 1048576 asserted below
  // and more than twice the 512 KiB up to which a thread's kept parser is used. If that capacity
  // is raised beyond this size, the count must grow too, or the separate parser is no longer
  // exercised.
  for (int i = 0; i < 6000; ++i) projects.push_back(project(fmt::format("p{}", i), repeat("n", 200)));
  std::string raw = encode(projects);
  ASSERT_GT(raw.size(), 1024u * 1024u);
  EXPECT_EQ(decode(raw), projects);
  // This goes back to the thread's kept parser and shows that the large value left it usable.
  EXPECT_EQ(decode(R"([{"id":"p1"}])"), std::vector<ProjectSchema>{project("p1")});
}

}  // namespace
}  // namespace kelvra::entity
