// Masking of secrets in raw registry text, for logging a value that could
// not be decoded.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::entity {

// Returns `raw` with the value of every member named "password", "password1"
// or "sk" (regardless of letter case, escapes in the name decoded) replaced by
// "******". Works on any bytes, JSON or not: every quote may open a member
// name, and a value that does not end (an unterminated string, an unbalanced
// object or array) is masked to the end of the text. All other bytes are kept.
std::string MaskSecrets(std::string_view raw);

}  // namespace kelvra::entity
