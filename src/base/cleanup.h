// Cleanup functions and the chain that runs them in reverse order of creation.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace kelvra::base {

// Releases what one component holds. Never fails toward its caller.
using Cleanup = std::function<void()>;

// A component together with the cleanup that releases it.
template <typename T>
struct Built {
  T value;
  Cleanup cleanup;
};

// Collects cleanups as components are built. Unless Release() hands them on,
// the chain runs them in reverse order when it goes out of scope, so a failure
// part-way through a start-up sequence undoes exactly what was built.
class CleanupChain {
 public:
  CleanupChain() = default;
  CleanupChain(const CleanupChain&) = delete;
  CleanupChain& operator=(const CleanupChain&) = delete;
  ~CleanupChain() { Run(); }

  void Add(Cleanup c) {
    if (c) steps_.push_back(std::move(c));
  }

  // Runs the collected cleanups now, last added first.
  void Run() {
    auto steps = std::exchange(steps_, {});
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
  }

  // Hands the collected cleanups on as one function (last added first).
  Cleanup Release() {
    return [steps = std::exchange(steps_, {})] {
      for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
    };
  }

 private:
  std::vector<Cleanup> steps_;
};

}  // namespace kelvra::base
