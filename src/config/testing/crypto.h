// Test helpers that protect values the way the platform's tools do.
#pragma once

#include <string>

namespace kelvra::config::testing {

// A random key of `size` letters and digits, as deployments use.
std::string NewKey(size_t size);

// base64 of `plain` encrypted with AES-CBC under `key` (the key's first 16
// bytes as initialisation vector, PKCS#7 padding): the text inside "AES(...)".
std::string EncryptForConfig(const std::string& plain, const std::string& key);

}  // namespace kelvra::config::testing
