// The process-wide configuration store: one tree with lower-case keys that
// every source is merged into and every record is decoded from.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "config/decode.h"
#include "config/tree.h"

namespace kelvra::config {

// The store's name, put in front of the errors of decoding from it.
inline constexpr std::string_view kStoreName = "store";

// Thread-safe; all operations take the store's one lock.
class Store {
 public:
  // Merges `tree` in, lowering its keys at every level (MergeLowered in
  // tree.h: tables merge, a table is never replaced by a non-table, a list
  // replaces the whole list). Merging never fails.
  void Merge(const Tree& tree) EXCLUDES(mu_);

  // The table under the dotted `path` (each part matched without regard to
  // case; the keys come back in lower case), or nullopt when there is none.
  std::optional<Tree> Sub(std::string_view path) const EXCLUDES(mu_);

  // Decodes the whole store into `out` (decode.h).
  template <Record R>
  base::Status Decode(R& out) const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return config::Decode(tree_, out);
  }

 private:
  mutable base::Mutex mu_;
  Tree tree_ GUARDED_BY(mu_) = Tree::object();
};

// The one store of the process: filled while the configuration loads, then
// by the platform API client's set-up, and not changed afterwards.
Store& DefaultStore();

}  // namespace kelvra::config
