/*
 * Replaces protected texts in a configuration tree by their plain values, in place. The walk hands
 * each string to a check for the ENC(...) and AES(...) wrappings: the first is only base64, the
 * second is base64 over AES-CBC blocks with padding that is verified and removed. Other strings
 * stay as they are. The first failure ends the walk and carries DecryptFailure, which start-up
 * turns into its exit status. The key is read once per process, and its absence is an error only
 * when an AES(...) value is met.
 */
#include "config/protect.h"
#include "config/protect_internal.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "entity/response_error.h"

namespace kelvra::config {

namespace {

constexpr size_t kBlockSize = 16;
constexpr std::string_view kEncoded = "ENC(";
constexpr std::string_view kEncrypted = "AES(";

// The text between `prefix` and a closing ")", if `s` is wrapped that way.
std::optional<std::string_view> unwrap(std::string_view s, std::string_view prefix) {
  // The length is tested first, so back() never sees an empty text. "ENC()" passes with an empty
  // content, while "ENC(" is too short and counts as unprotected.
  if (s.size() < prefix.size() + 1 || s.substr(0, prefix.size()) != prefix || s.back() != ')') return std::nullopt;
  // For "ENC(abcd)" this takes 4 characters from position 4. The view points into `s` and is valid
  // only as long as that text.
  return s.substr(prefix.size(), s.size() - prefix.size() - 1);
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Number of valid characters at the start of a 4-character group, or 4;
// padding ("xx==" or "xxx=") is valid only in the last group.
size_t validGroupPrefix(std::string_view group, bool last) {
  size_t i = 0;
  while (i < group.size() && isBase64Char(group[i])) ++i;
  // With `last` set, "ab==" gives 4 and "ab=c" gives 2. Without it "ab==" also gives 2, so padding
  // in the middle is refused. A short final group such as "abc" gives its length, 3, which the
  // caller treats as a fault.
  if (i == group.size() || !last || group.size() != 4) return i;
  if (i == 2 && group[2] == '=' && group[3] == '=') return 4;
  if (i == 3 && group[3] == '=') return 4;
  return i;
}

// Expects text that decodeBase64 has checked: whole groups with padding only at the end. Four
// characters give at most three bytes, and the final resize drops the bytes that padding stands
// for.
std::string decodeGroups(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
  EVP_DecodeInit(ctx.get());
  int written = 0, tail = 0;
  EVP_DecodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                   reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EVP_DecodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &tail);
  out.resize(static_cast<size_t>(written + tail));
  return out;
}

// Standard base64 with line breaks ignored; a fault is an error naming its offset.
base::Result<std::string> decodeBase64(std::string_view input) {
  std::string text;
  std::vector<size_t> offsets;  // offset in `input` of each character of `text`
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' || input[i] == '\n') continue;
    text += input[i];
    offsets.push_back(i);
  }
  for (size_t good = 0; good < text.size(); good += 4) {
    const std::string_view group = std::string_view(text).substr(good, 4);
    const size_t valid = validGroupPrefix(group, good + 4 >= text.size());
    if (valid < 4) {
      // Maps the fault back to the input with its line breaks: in "ab", line feed, "!c" the "!" is
      // character 2 of `text` but offset 3 of the input. If the text ends inside a group, the
      // input's length is reported, so "abcde" gives 5.
      const size_t at = good + valid < text.size() ? offsets[good + valid] : input.size();
      return base::Fail(fmt::format("illegal base64 data at input byte {}", at));
    }
  }
  return decodeGroups(text);
}

const EVP_CIPHER* cipherFor(size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

base::Result<std::string> decryptBlocks(const std::string& ciphertext, std::string_view key) {
  const EVP_CIPHER* cipher = cipherFor(key.size());
  if (cipher == nullptr) {
    return base::Fail(fmt::format("invalid AES key size {}: a key has 16, 24 or 32 bytes", key.size()));
  }
  // An empty ciphertext passes this test, since 0 is a multiple of 16; pkcs7UnPadding refuses the
  // empty plain text.
  if (ciphertext.size() % kBlockSize != 0) {
    return base::Fail(fmt::format("AES ciphertext of {} bytes is not whole blocks of {}", ciphertext.size(), kBlockSize));
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
  // EVP_DecryptUpdate may need room for one block more than its input.
  std::string plain(ciphertext.size() + kBlockSize, '\0');
  int written = 0, tail = 0;
  // The platform stores no initialisation vector: it is the key's first block.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, keyBytes, keyBytes) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        reinterpret_cast<const unsigned char*>(ciphertext.data()),
                        static_cast<int>(ciphertext.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &tail) == 1;
  // The cipher's own padding is switched off above, so the padding bytes are still in `plain` and
  // pkcs7UnPadding can check them and report its own error.
  if (!ok) return base::Fail("AES decryption failed");
  plain.resize(static_cast<size_t>(written + tail));
  return plain;
}

// An empty variable counts as unset, and the key text takes precedence over the key file. The
// variable's text is used unchanged.
base::Result<std::string> readKey() {
  const char* text = std::getenv("KELVRA_CONFIG_KEY");
  if (text != nullptr && *text != '\0') return std::string(text);
  const char* path = std::getenv("KELVRA_CONFIG_KEY_FILE");
  if (path == nullptr || *path == '\0') {
    return base::Fail("no decryption key is configured (set KELVRA_CONFIG_KEY or KELVRA_CONFIG_KEY_FILE)");
  }
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  // Inserting an empty buffer sets the stream's fail bit, so an empty key file is reported as
  // unreadable too.
  if (!file || !(content << file.rdbuf())) {
    return base::Fail(fmt::format("cannot read the decryption key file named by KELVRA_CONFIG_KEY_FILE: {}", path));
  }
  std::string key = content.str();
  // Exactly one line end is removed. Every other byte counts: a 32-byte key followed by a space
  // would have 33 bytes and be refused by cipherFor.
  if (key.ends_with("\r\n")) {
    key.resize(key.size() - 2);
  } else if (key.ends_with('\n')) {
    key.pop_back();
  }
  return key;
}

// The plain value of a protected text; nullopt for a text that is not protected.
std::optional<base::Result<std::string>> plainText(const std::string& text, const base::Result<std::string>& key) {
  if (auto encoded = unwrap(text, kEncoded)) return decodeBase64(*encoded);
  if (auto encrypted = unwrap(text, kEncrypted)) {
    // A key that could not be read becomes an error only here, so configurations without AES(...)
    // values load without one.
    return key ? Decrypt(*encrypted, *key) : base::Result<std::string>(key.error());
  }
  return std::nullopt;
}

base::Status resolveText(Tree& value, const base::Result<std::string>& key) {
  auto plain = plainText(value.get_ref<const std::string&>(), key);
  if (!plain) return {};
  if (!*plain) {
    const base::Error& cause = plain->error();
    return base::Fail(base::Error::WithPayload("解析密码错误," + cause.text(), DecryptFailure{}, cause));
  }
  // Decoding has produced a separate string, so the node whose text was being viewed can now be
  // overwritten.
  value = std::move(**plain);
  return {};
}

}  // namespace

const base::Result<std::string>& GetPKey() {
  // Initialised once, even with concurrent callers. A failure is kept as well, so later changes to
  // the environment have no effect.
  static const base::Result<std::string> key = readKey();
  return key;
}

base::Status DecryptConfig(Tree& cfg) { return decryptConfig(cfg, GetPKey()); }

base::Status decryptConfig(Tree& old, const base::Result<std::string>& key) {
  if (old.is_string()) return resolveText(old, key);
  if (old.is_structured()) {
    // Children are visited by reference, so changes land in the tree itself. After a failure the
    // siblings visited earlier already hold plain values.
    for (auto& child : old) {
      auto status = decryptConfig(child, key);
      if (!status) return status;
    }
  }
  return {};
}

base::Result<std::string> Decrypt(std::string_view data, std::string_view key) {
  auto ciphertext = decodeBase64(data);
  if (!ciphertext) return ciphertext.error();
  auto plain = decryptBlocks(*ciphertext, key);
  if (!plain) return plain;
  return pkcs7UnPadding(std::move(*plain));
}

base::Result<std::string> pkcs7UnPadding(std::string data) {
  // The platform's error record for a bad ciphertext; its text is the message.
  const auto bad = [] {
    return base::Fail(entity::WrapResponseWithField(100050041, "加密字符串错误！", 400, std::nullopt, "", nullptr));
  };
  if (data.empty()) return bad();
  const auto count = static_cast<unsigned char>(data.back());
  // The count must lie in 1-16 and not exceed the data, otherwise the subtraction below would wrap
  // around. A block ending in 03 03 03 keeps 13 bytes; a block of sixteen 10 (hexadecimal) bytes
  // becomes empty.
  if (count < 1 || count > kBlockSize || count > data.size()) return bad();
  for (size_t i = data.size() - count; i < data.size(); ++i) {
    if (static_cast<unsigned char>(data[i]) != count) return bad();
  }
  data.resize(data.size() - count);
  return data;
}

}  // namespace kelvra::config
