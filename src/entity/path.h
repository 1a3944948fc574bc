// Where a value sits inside an assignment value, for error texts. Walkers
// build it on the stack as they descend; it is rendered only when an error
// is reported, e.g. "[3].user.projects[0].status".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvra::entity::internal {

struct Path {
  // An element of a list.
  static Path Index(const Path* parent, size_t index) { return Path{parent, {}, index, true}; }
  // A member of an object.
  static Path Member(const Path* parent, std::string_view key) { return Path{parent, key, 0, false}; }

  const Path* parent;
  std::string_view key;
  size_t index;
  bool is_index;
};

// The rendered path, or "value" for the whole value (a null path).
std::string RenderPath(const Path* path);

}  // namespace kelvra::entity::internal
