/*
 * Tests the resolver from the inside out: the padding check, then Decrypt on single ciphertexts,
 * then the walk over a whole tree, and last the key lookup. Ciphertexts are made on the spot by
 * EncryptForConfig under random keys, so no expected value rests on a stored ciphertext.
 * decryptConfig takes its key as an argument, which keeps the tree tests independent of the
 * environment. GetPKey remembers its first answer for the life of the process, so its cases each
 * run in a child process.
 */
#include "config/protect.h"
#include "config/protect_internal.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "config/testing/crypto.h"
#include "entity/response_error.h"

namespace kelvra::config {
namespace {

using testing::EncryptForConfig;
using testing::NewKey;

// Valid input loses exactly the counted bytes: "abc" and three 0x03 give "abc", and sixteen 0x10
// give an empty text, the full block that PKCS#7 adds to an empty plaintext. Seventeen 0x11 agree
// with their count and their length, so only the upper bound of 16 refuses them.
TEST(Pkcs7UnPaddingTest, AcceptsOnlyWellFormedPadding) {
  const struct {
    // A std::string with an explicit length, so that a case can end in a zero byte. Built from a
    // plain literal, "abc\0" would shrink to "abc" and fail for a count of 99 ('c') instead of 0.
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"abc\x03\x03\x03", true, "abc"},
      {std::string(16, '\x10'), true, ""},
      {"abcdefghijklmno\x01", true, "abcdefghijklmno"},
      {"", false, ""},
      {std::string("abc\0", 4), false, ""},      // a count of 0
      {std::string(17, '\x11'), false, ""},       // a count above the block size
      {"\x05\x05", false, ""},                    // a count above the length
      {"ab\x01\x02", false, ""},                  // padding bytes that differ from the count
  };
  for (const auto& c : cases) {
    auto out = pkcs7UnPadding(c.in);
    // Must stop the test on a mismatch: the branches below read the value or the error according
    // to c.ok, not to what `out` holds.
    ASSERT_EQ(static_cast<bool>(out), c.ok) << ::testing::PrintToString(c.in);
    if (c.ok) {
      EXPECT_EQ(*out, c.want);
    } else {
      EXPECT_EQ(out.error().text(), "加密字符串错误！");
      // The padding error carries a structured record beside its text, with a code and a status
      // that callers can read.
      const entity::ResponseError* record = entity::AsResponseError(out.error());
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->Code, 100050041);
      EXPECT_EQ(record->StatusCode, 400);
    }
  }
}

TEST(DecryptTest, RoundTripsEveryKeySizeAndRefusesBadInput) {
  for (size_t size : {16u, 24u, 32u}) {
    const std::string key = NewKey(size);
    // The lengths cover the padding cases: 0 bytes become one block of padding, 1 byte is padded
    // by 15, 16 bytes grow to 32, and 103 bytes (100 and one three-byte UTF-8 character) grow to
    // 112.
    for (const std::string& plain : std::vector<std::string>{"", "p", "exactly16bytes!!", std::string(100, 'x') + "\xe4\xb8\xad"}) {
      auto out = Decrypt(EncryptForConfig(plain, key), key);
      ASSERT_TRUE(out) << size << ": " << out.error().text();
      EXPECT_EQ(*out, plain);
    }
  }
  const std::string key = NewKey(32);
  // Each row gets past the checks that other rows fail. Empty input counts as whole blocks, so it
  // is refused only for its padding; "QUJD" is good base64 but decodes to 3 bytes. Error offsets
  // count from 0, hence 4 for the "!".
  const struct {
    const char* name;
    std::string data;
    std::string key;
    std::string want;
  } failures[] = {
      {"empty ciphertext", "", key, "加密字符串错误！"},
      {"bad base64", "QUJD!UJD", key, "illegal base64 data at input byte 4"},
      {"short key", EncryptForConfig("v", key), "short", "invalid AES key size 5: a key has 16, 24 or 32 bytes"},
      {"partial block", "QUJD", key, "AES ciphertext of 3 bytes is not whole blocks of 16"},
  };
  for (const auto& f : failures) {
    auto out = Decrypt(f.data, f.key);
    ASSERT_FALSE(out) << f.name;
    EXPECT_EQ(out.error().text(), f.want) << f.name;
  }
}

TEST(DecryptTest, AnotherKeyNeverYieldsTheValue) {
  const std::string key = NewKey(32);
  const std::string other = NewKey(32);
  for (int i = 0; i < 20; ++i) {
    auto out = Decrypt(EncryptForConfig("secret value", key), other);
    // Success is allowed here: bytes decrypted under a wrong key can end in valid padding by
    // chance, for instance in a single 0x01. The test can therefore only demand that the value
    // differs.
    if (out) {
      EXPECT_NE(*out, "secret value");
    }
  }
}

TEST(DecryptConfigTest, ResolvesProtectedTextsAtEveryDepth) {
  const std::string key = NewKey(32);
  Tree tree = {
      {"app",
       {{"etcd", {{"password", "AES(" + EncryptForConfig("pw", key) + ")"}}},
        {"list", {"ENC(QUJD)", 5, true, nullptr, "AES(" + EncryptForConfig("x", key) + ")", {{"k", "ENC(eA==)"}}}}}},
      {"enc", "ENC(QUJD)"},
  };
  ASSERT_TRUE(decryptConfig(tree, key));
  // Comparing whole trees also shows that 5, true and null come through unchanged.
  EXPECT_EQ(tree, Tree::parse(R"({"app":{"etcd":{"password":"pw"},"list":["ABC",5,true,null,"x",{"k":"x"}]},
                                  "enc":"ABC"})"));
}

TEST(DecryptConfigTest, WellFormedEncodedValuesDecode) {
  const struct {
    const char* in;
    std::string want;
  } cases[] = {
      {"ENC()", ""},
      {"ENC(", "ENC("},                    // no closing parenthesis
      {"AES(abc", "AES(abc"},
      {"enc(QUJD)", "enc(QUJD)"},          // prefixes are compared byte for byte
      {"Aes(QUJD)", "Aes(QUJD)"},
      {"ENC(QUJ\nD\r\nREVG)", "ABCDEF"},   // line breaks are ignored
      {"ENC(RU5DKFFVSkQp)", "ENC(QUJD)"},  // one pass only
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    // The text is itself the root, so the step must replace the value it is given and not only
    // children of a table or list.
    Tree tree = c.in;
    // The key is a failed Result, so these cases also show that ENC values and plain texts resolve
    // when no key is available.
    ASSERT_TRUE(decryptConfig(tree, base::Fail("no key"))) << c.in;
    EXPECT_EQ(tree, c.want) << c.in;
  }
}

TEST(DecryptConfigTest, MalformedOrUndecryptableValuesStopWithTheCause) {
  const std::string key = NewKey(32);
  const struct {
    std::string value;
    base::Result<std::string> key;
    std::string want;
  } cases[] = {
      {"AES()", key, "解析密码错误,加密字符串错误！"},
      {"AES(@@@@)", key, "解析密码错误,illegal base64 data at input byte 0"},
      {"ENC(QUJD!UJD)", key, "解析密码错误,illegal base64 data at input byte 4"},
      {"ENC(!UJD)", base::Fail("no key"), "解析密码错误,illegal base64 data at input byte 0"},
      {"ENC(QUJDRA)", key, "解析密码错误,illegal base64 data at input byte 6"},  // an unpadded last group
      {"AES(" + EncryptForConfig("v", key) + ")", base::Fail("no decryption key is configured"),
       "解析密码错误,no decryption key is configured"},
      {"AES(" + EncryptForConfig("v", key) + ")", key.substr(0, 20),
       "解析密码错误,invalid AES key size 20: a key has 16, 24 or 32 bytes"},
  };
  for (const auto& c : cases) {
    // The value lies below the root, so its failure has to travel back up through the walk.
    Tree tree = {{"a", {c.value}}};
    auto status = decryptConfig(tree, c.key);
    ASSERT_FALSE(status) << c.value;
    EXPECT_EQ(status.error().text(), c.want);
    // Start-up recognises this failure by its payload, not by its text, so the payload must
    // survive the wrapping.
    EXPECT_NE(status.error().As<DecryptFailure>(), nullptr);
    ASSERT_NE(status.error().cause(), nullptr);
    EXPECT_EQ(status.error().text().find(key), std::string::npos);
  }
}

TEST(GetPKeyTest, ReadsTheEnvironmentOnce) {
  // In this style the child starts the test binary anew and runs this test from its beginning, so
  // the key file is written again there with the same content.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = ::testing::TempDir() + "/config_key";
  std::ofstream(path) << "0123456789abcdef\n";
  // The file supplies the key without its line end. Setting KELVRA_CONFIG_KEY afterwards would
  // take precedence in a fresh lookup, so the unchanged second answer proves that the first one
  // was kept.
  EXPECT_EXIT(
      {
        unsetenv("KELVRA_CONFIG_KEY");
        setenv("KELVRA_CONFIG_KEY_FILE", path.c_str(), 1);
        const bool fromFile = GetPKey() && *GetPKey() == "0123456789abcdef";
        setenv("KELVRA_CONFIG_KEY", "changed", 1);
        std::exit(fromFile && *GetPKey() == "0123456789abcdef" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // With both variables set, the key text wins over the file.
  EXPECT_EXIT(
      {
        setenv("KELVRA_CONFIG_KEY", "fedcba9876543210", 1);
        setenv("KELVRA_CONFIG_KEY_FILE", path.c_str(), 1);
        std::exit(GetPKey() && *GetPKey() == "fedcba9876543210" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // An unreadable file is an error in the Result, not a crash: the child exits with 0 only when
  // GetPKey() fails.
  EXPECT_EXIT(
      {
        unsetenv("KELVRA_CONFIG_KEY");
        setenv("KELVRA_CONFIG_KEY_FILE", "/nonexistent/key", 1);
        std::exit(GetPKey() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvra::config
