/*
 * Makes random keys and the base64 ciphertexts that Decrypt accepts: AES-CBC first, then base64
 * over the result. An OpenSSL failure in key making or encryption throws, which fails the calling
 * test.
 */
#include "config/testing/crypto.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kelvra::config::testing {

std::string NewKey(size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string key(size, '\0');
  for (char& c : key) {
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1) throw std::runtime_error("RAND_bytes failed");
    // sizeof counts the literal's closing zero byte, so 1 is taken off to keep it out of keys.
    c = kAlphabet[byte % (sizeof kAlphabet - 1)];
  }
  return key;
}

std::string EncryptForConfig(const std::string& plain, const std::string& key) {
  // The key must have 16, 24 or 32 bytes: other sizes select AES-256, which reads 32.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                                                : EVP_aes_256_cbc();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // Padding adds 1 to 16 bytes, so 16 spare bytes always suffice.
  std::string sealed(plain.size() + 16, '\0');
  int written = 0, tail = 0;
  // `k` is both key and initialisation vector; CBC takes its first 16 bytes as the latter.
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, k, k) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(sealed.data()), &written,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(sealed.data()) + written, &tail) != 1) {
    throw std::runtime_error("AES encryption failed");
  }
  sealed.resize(static_cast<size_t>(written + tail));
  // For 16 bytes, 4 * (18 / 3) is 24 characters; the extra one holds the zero byte EVP_EncodeBlock
  // appends, which the resize drops.
  std::string text(4 * ((sealed.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(sealed.data()),
                                     static_cast<int>(sealed.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

}  // namespace kelvra::config::testing
