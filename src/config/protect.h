// Protected configuration values: "ENC(<base64>)" holds a value in standard
// base64, "AES(<base64>)" an AES-CBC ciphertext (PKCS#7 padding, the first
// 16 key bytes as initialisation vector). Every reader resolves them after
// loading, so the store only ever sees plain values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/tree.h"

namespace kelvra::config {

// Payload of the error that stops start-up when a protected value cannot be
// decoded or decrypted: the process exits with status 2 and that error's own text.
struct DecryptFailure {};

// The decryption key of this deployment, read once per process, from the
// environment variable KELVRA_CONFIG_KEY (the key text) or, when that is not
// set, from the file named by KELVRA_CONFIG_KEY_FILE (one trailing line end
// ignored). The key is never written to a log or an error; an error here
// names only the variables and the file.
const base::Result<std::string>& GetPKey();

// The readers' resolver: replaces every protected value of `cfg`, at any
// depth, by its plain value. Fails on an "ENC(" value whose base64 is
// malformed and on an "AES(" value that cannot be decrypted with GetPKey():
// the error reads "解析密码错误," and the cause, carries DecryptFailure and
// keeps the cause.
base::Status DecryptConfig(Tree& cfg);

// The plain bytes of base64 ciphertext `data` under `key` (16, 24 or 32
// bytes); fails on bad base64, a bad key length, a ciphertext that is not
// whole blocks, or bad padding.
base::Result<std::string> Decrypt(std::string_view data, std::string_view key);

}  // namespace kelvra::config
