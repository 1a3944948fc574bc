// The \u escape and key-folding rules shared by the decoder, the encoder and
// the secret masking. They follow the platform's own JSON library, so that a
// value means the same to this service as to every other platform service.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvra::entity::internal {

// The UTF-16 code unit of the \uXXXX escape at `s[i]`, or -1 when there is none.
int UnicodeEscapeAt(std::string_view s, size_t i);

// A key folded for matching against the (ASCII) field keys regardless of
// letter case: ASCII letters become lower case, and the four non-ASCII
// letters that fold onto ASCII ones (KELVIN SIGN, LONG S, dotted capital I,
// dotless small i) become those.
class FoldedKey {
 public:
  // False when `key` cannot equal any field key: it holds another non-ASCII
  // character or folds to more bytes than any field key has.
  bool Fold(std::string_view key);
  std::string_view view() const { return {bytes_.data(), size_}; }
  // True when the folded key equals `field_key` with its letters lowered.
  bool Matches(std::string_view field_key) const;

 private:
  static constexpr size_t kCapacity = 16;
  std::array<char, kCapacity> bytes_{};
  size_t size_ = 0;
};

}  // namespace kelvra::entity::internal
