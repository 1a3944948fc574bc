/*
 * Checks the printout on a small record described for this test alone, with fields for the cases
 * the printer treats differently: secrets, texts, durations, numbers, lists and maps.
 */
#include "config/print.h"

#include <gtest/gtest.h>

namespace kelvra::config {

struct Shown {
  std::string Name;
  std::string Password;
  std::string EmptySecret;
  base::Duration Wait{0};
  uint32_t Level = 0;
  bool On = false;
  std::vector<std::string> Unset;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Meta;
};
template <>
struct Describe<Shown> {
  // The order here is the order of printing. Fields without a JSON name of their own print under
  // their first name, as "Password" does.
  static constexpr std::tuple kFields{
      Field("Name", &Shown::Name, "name"),
      Field("Password", &Shown::Password, {}, Secret::kYes),
      Field("EmptySecret", &Shown::EmptySecret, {}, Secret::kYes),
      Field("Wait", &Shown::Wait),
      Field("Level", &Shown::Level),
      Field("On", &Shown::On),
      Field("Unset", &Shown::Unset),
      Field("Tags", &Shown::Tags),
      Field("Meta", &Shown::Meta),
  };
};

namespace {

TEST(PrintTest, PrintsFieldsInOrderWithSecretsMaskedAndHTMLEscaped) {
  // The bytes E2 80 A8 are U+2028, which is printed escaped. The lone FF is invalid UTF-8 and
  // becomes U+FFFD. The map is given as z, a and printed as a, z.
  Shown shown{"a<b>&c\xE2\x80\xA8\xff", "s3cret", "", std::chrono::seconds(30), 5, true, {}, {"x"}, {{"z", "1"}, {"a", "2"}}};
  EXPECT_EQ(PrintedJSON(shown),
            "{\n"
            " \"name\": \"a\\u003cb\\u003e\\u0026c\\u2028\xEF\xBF\xBD\",\n"
            " \"Password\": \"******\",\n"
            " \"EmptySecret\": \"\",\n"
            " \"Wait\": 30000000000,\n"
            " \"Level\": 5,\n"
            " \"On\": true,\n"
            " \"Unset\": null,\n"
            " \"Tags\": [\n"
            "  \"x\"\n"
            " ],\n"
            " \"Meta\": {\n"
            "  \"a\": \"2\",\n"
            "  \"z\": \"1\"\n"
            " }\n"
            "}");
  // The copier's form keeps secrets.
  EXPECT_EQ(ToJSON(shown)["Password"], "s3cret");
}

}  // namespace
}  // namespace kelvra::config
