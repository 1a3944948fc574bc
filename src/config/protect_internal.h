// The steps of the protected-value resolver, for its own tests and the fuzz
// target: readers use DecryptConfig in protect.h.
#pragma once

#include <string>

#include "base/error.h"
#include "config/protect.h"
#include "config/tree.h"

namespace kelvra::config {

// DecryptConfig's step on one value of any kind, with the key given.
base::Status decryptConfig(Tree& old, const base::Result<std::string>& key);

// `data` without its PKCS#7 padding. The padding is valid only when its
// count n is 1 to 16 and the last n bytes all equal n; otherwise, as for
// empty input, the error is "加密字符串错误！".
base::Result<std::string> pkcs7UnPadding(std::string data);

}  // namespace kelvra::config
