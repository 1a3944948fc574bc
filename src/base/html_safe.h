// The HTML-safe form of JSON text that the platform writes: "<", ">" and "&"
// and the two line separators U+2028 and U+2029 are escaped, so that the text
// can stand inside a web page or a script.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvra::base {

struct HtmlSafeEscape {
  std::string_view text;  // the escape, such as \u003c; empty when none applies
  size_t size;            // bytes of the input it stands for (0 when none)
};

// The escape for the character at `s[i]` (`i` inside `s`).
HtmlSafeEscape HtmlSafeEscapeAt(std::string_view s, size_t i);

}  // namespace kelvra::base
