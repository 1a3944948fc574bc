/*
 * Looks up the escape for one position without writing anything: single-byte characters by a
 * switch, the two separators by comparing three bytes. A size of 0 means no escape applies.
 */
#include "base/html_safe.h"

namespace kelvra::base {

HtmlSafeEscape HtmlSafeEscapeAt(std::string_view s, size_t i) {
  switch (s[i]) {
    case '<': return {"\\u003c", 1};
    case '>': return {"\\u003e", 1};
    case '&': return {"\\u0026", 1};
    default: break;
  }
  const std::string_view rest = s.substr(i);
  if (rest.starts_with("\xE2\x80\xA8")) return {"\\u2028", 3};
  if (rest.starts_with("\xE2\x80\xA9")) return {"\\u2029", 3};
  return {{}, 0};
}

}  // namespace kelvra::base
