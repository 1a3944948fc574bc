/*
 * Renders a path, which is linked from the innermost segment outwards, as text that reads from the
 * outermost inwards.
 */
#include "entity/path.h"

#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"

namespace kelvra::entity::internal {

std::string RenderPath(const Path* path) {
  if (path == nullptr) return "value";
  std::vector<const Path*> segments;
  for (const Path* p = path; p != nullptr; p = p->parent) segments.push_back(p);
  std::string out;
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    const Path& segment = **it;
    if (segment.is_index) {
      fmt::format_to(std::back_inserter(out), "[{}]", segment.index);
    } else {
      // No dot at the very start: member a, index 3, member b gives a[3].b.
      if (!out.empty()) out += '.';
      base::AppendValidUtf8(out, segment.key);
    }
  }
  return out;
}

}  // namespace kelvra::entity::internal
