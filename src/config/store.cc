/*
 * Keeps one lower-case tree behind a lock, and hands out copies of its tables so that callers hold
 * nothing guarded.
 */
#include "config/store.h"

#include "base/ascii_case.h"

namespace kelvra::config {

void Store::Merge(const Tree& tree) {
  base::MutexLock lock(mu_);
  MergeLowered(tree_, tree);
}

std::optional<Tree> Store::Sub(std::string_view path) const {
  base::MutexLock lock(mu_);
  const Tree* node = &tree_;
  while (true) {
    const size_t dot = path.find('.');
    // Without a dot, substr takes the whole rest. An empty path looks up the key "".
    const auto it = node->find(base::AsciiLower(path.substr(0, dot)));
    if (it == node->end() || !it->is_object()) return std::nullopt;
    node = &*it;
    if (dot == std::string_view::npos) return *node;
    path.remove_prefix(dot + 1);
  }
}

Store& DefaultStore() {
  static Store* store = new Store();  // never destroyed: readers may outlive static destruction
  return *store;
}

}  // namespace kelvra::config
