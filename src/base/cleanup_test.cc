/*
 * Checks that a chain runs its steps backwards at scope exit, and that Release moves this work to
 * the returned function.
 */
#include "base/cleanup.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvra::base {
namespace {

TEST(CleanupChainTest, RunsInReverseOnScopeExitUnlessReleased) {
  std::string order;
  {
    CleanupChain chain;
    chain.Add([&] { order += "1"; });
    // An empty function is dropped by Add; calling it later would throw std::bad_function_call.
    chain.Add(nullptr);
    chain.Add([&] { order += "2"; });
  }
  EXPECT_EQ(order, "21");

  order.clear();
  Cleanup released;
  {
    CleanupChain chain;
    chain.Add([&] { order += "a"; });
    chain.Add([&] { order += "b"; });
    released = chain.Release();
  }
  EXPECT_EQ(order, "");
  released();
  EXPECT_EQ(order, "ba");
}

}  // namespace
}  // namespace kelvra::base
