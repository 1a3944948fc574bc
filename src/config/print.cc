#include "config/print.h"

#include "base/html_safe.h"

namespace kelvra::config::print_internal {

// "<", ">", "&" and the two line separators occur in JSON text only inside
// strings, so replacing them anywhere keeps the text valid.
std::string escapeForPrint(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size();) {
    const base::HtmlSafeEscape escape = base::HtmlSafeEscapeAt(json, i);
    if (escape.size == 0) {
      out += json[i++];
    } else {
      out += escape.text;
      i += escape.size;
    }
  }
  return out;
}

}  // namespace kelvra::config::print_internal
