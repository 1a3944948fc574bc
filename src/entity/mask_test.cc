/*
 * Runs MaskSecrets over a table of inputs and compares the whole output, so bytes that must stay
 * are checked as strictly as values that must go. The rows lead from well-formed records to broken
 * text and to inputs with nothing to mask.
 */
#include "entity/mask.h"

#include <gtest/gtest.h>

namespace kelvra::entity {
namespace {

TEST(MaskSecrets, MasksTheValuesOfSecretMembers) {
  struct Case {
    std::string name;
    std::string raw;
    std::string want;
  };
  // The less obvious rows follow from how the text is scanned. In the stray quote row each quote
  // is tried as the start of a name, so the one before sk is still reached. In the unbalanced row
  // the depth goes 1, 2 and back to 1, never 0, so the rest is masked. A brace inside a string is
  // not counted, so the password1 object ends at its real brace.
  const std::vector<Case> cases = {
      {"the three names in a user record",
       R"([{"id":"p","user":{"password":"a","password1":"b","ak":"c","sk":"d"}}])",
       R"([{"id":"p","user":{"password":"******","password1":"******","ak":"c","sk":"******"}}])"},
      {"any letter case", R"({"PassWord":"a","SK":"b","Password1":"c"})",
       R"({"PassWord":"******","SK":"******","Password1":"******"})"},
      {"escaped and folded names", R"({"p\u0061ssword":"a","s\u212a":"b","\u017fk":"c"})",
       R"({"p\u0061ssword":"******","s\u212a":"******","\u017fk":"******"})"},
      {"white space around the colon", "{\"sk\" \n:\t\"a\"}", "{\"sk\" \n:\t\"******\"}"},
      {"escaped quotes in the value", R"({"sk":"a\"b\\","x":1})", R"({"sk":"******","x":1})"},
      {"values of any type", R"({"sk":12,"password":true,"password1":{"a":"}"},"Sk":[1,[2]]})",
       R"({"sk":"******","password":"******","password1":"******","Sk":"******"})"},
      {"anywhere, e.g. in translated properties", R"([{"i18nProp":{"a":{"sk":"x"}}}])",
       R"([{"i18nProp":{"a":{"sk":"******"}}}])"},
      {"other names are kept", R"({"skx":"a","xsk":"b","password2":"c","s k":"d","ak":"e"})",
       R"({"skx":"a","xsk":"b","password2":"c","s k":"d","ak":"e"})"},
      {"a secret name as a value is kept", R"({"a":"sk","b":["password",":"]})",
       R"({"a":"sk","b":["password",":"]})"},
      {"unterminated string to the end", R"([{"user":{"sk":"abc)", R"([{"user":{"sk":"******")"},
      {"unbalanced object to the end", R"({"sk":{"a":[1,2}, "b":"c")", R"({"sk":"******")"},
      {"bare word up to a separator", "{\"sk\": abc def ,\"x\":1}", "{\"sk\": \"******\" ,\"x\":1}"},
      {"after a stray quote", R"({"a": x", "sk":"secret"})", R"({"a": x", "sk":"******"})"},
      {"in text that is no JSON at all", "garbage \"sk\":\"v\" more", "garbage \"sk\":\"******\" more"},
      {"invalid bytes kept", "\xff{\"sk\":\"\xfe\"}\x80", "\xff{\"sk\":\"******\"}\x80"},
      {"nothing after the colon", R"({"sk":)", R"({"sk":)"},
      {"empty value", R"({"sk":,"a":1})", R"({"sk":,"a":1})"},
      {"empty text", "", ""},
      {"only a quote", "\"", "\""},
  };
  for (const auto& c : cases) {
    // The case name is printed on failure, as the loop gives no other hint of the row.
    EXPECT_EQ(MaskSecrets(c.raw), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kelvra::entity
