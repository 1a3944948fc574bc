#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kelvra::base {
namespace {

using namespace std::chrono_literals;

ContextKey<std::string> kName;
ContextKey<int> kCount;

// Setting kName again in b hides the value of a without changing it, and the cancellable child c
// finds b's value through its parent.
TEST(ContextTest, ValuesAreScopedToDerivedContexts) {
  Context root = Context::Background();
  Context a = WithValue(root, kName, std::string("a"));
  Context b = WithValue(a, kName, std::string("b"));
  auto [c, cancel] = WithCancel(b);
  EXPECT_EQ(root.Value(kName), nullptr);
  EXPECT_EQ(*a.Value(kName), "a");
  EXPECT_EQ(*b.Value(kName), "b");
  EXPECT_EQ(*c.Value(kName), "b");
  EXPECT_EQ(c.Value(kCount), nullptr);
  cancel();
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  // The value node in between has no state of its own, so this child registers directly with the
  // parent's state.
  auto [child, cancelChild] = WithCancel(WithValue(parent, kCount, 1));
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);
  auto [sibling, cancelSibling] = WithCancel(parent);

  // Ending one child must leave its parent and the other branch alive.
  cancelSibling();
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(grandchild.Done());

  cancelParent();
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_EQ(grandchild.Err()->text(), "context canceled");
  EXPECT_TRUE(IsCanceled(*child.Err()));
  EXPECT_FALSE(Context::Background().Done());
  cancelChild();
  cancelGrandchild();
}

TEST(ContextTest, DeadlineEndsContextAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // The 10 s are only an upper limit; the timer thread ends the context after about 50 ms and
  // wakes this wait.
  EXPECT_TRUE(ctx.WaitFor(10s));
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->text(), "context deadline exceeded");
  EXPECT_TRUE(IsDeadlineExceeded(*ctx.Err()));
  cancel();  // no effect after the end
  EXPECT_EQ(ctx.Err()->text(), "context deadline exceeded");

  // A child never outlives its parent's deadline.
  auto [past, cancelPast] = WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(past.Done());
  // The parent is over already, so the child ends during construction with the parent's error,
  // despite its own hour.
  auto [longer, cancelLonger] = WithTimeout(past, 1h);
  EXPECT_EQ(longer.Err()->text(), "context deadline exceeded");
  cancelPast();
  cancelLonger();
}

// The timer is woken only for a deadline earlier than the one it waits for:
// an earlier one set after later ones, a later one set after the earlier ended
// or was let go, and a child that keeps its parent's deadline all end on time.
TEST(ContextTest, DeadlinesEndOnTimeWhateverTheOrderTheyWereSetIn) {
  auto [late, cancelLate] = WithTimeout(Context::Background(), 1h);
  auto [gone, cancelGone] = WithTimeout(Context::Background(), 30ms);
  cancelGone();  // the timer may still wait for this one
  auto [early, cancelEarly] = WithTimeout(Context::Background(), 60ms);
  auto [child, cancelChild] = WithCancel(WithValue(early, kCount, 1));
  auto [same, cancelSame] = WithTimeout(early, 1h);
  EXPECT_EQ(same.Deadline(), early.Deadline());
  const auto began = Clock::now();
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_TRUE(same.WaitFor(10s));
  EXPECT_LT(Clock::now() - began, 5s);
  EXPECT_EQ(child.Err()->text(), "context deadline exceeded");
  EXPECT_EQ(same.Err()->text(), "context deadline exceeded");
  EXPECT_FALSE(late.Done());

  auto [next, cancelNext] = WithTimeout(Context::Background(), 40ms);
  EXPECT_TRUE(next.WaitFor(10s));
  EXPECT_TRUE(IsDeadlineExceeded(*next.Err()));
  EXPECT_FALSE(late.Done());
  for (const auto& cancel : {cancelLate, cancelEarly, cancelChild, cancelSame, cancelNext}) cancel();

  // Once the last deadline has ended and none is left to wait for, the next
  // one wakes the timer too.
  auto [last, cancelLast] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(last.WaitFor(10s));
  cancelLast();
  auto [alone, cancelAlone] = WithTimeout(Context::Background(), 40ms);
  EXPECT_TRUE(alone.WaitFor(10s));
  cancelAlone();
}

TEST(ContextTest, WaitForTimesOutWhileAlive) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(20ms));
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
  cancel();
  // Returns at once, as the state is checked before any waiting.
  EXPECT_TRUE(ctx.WaitFor(1h));
}

// Three threads race to cancel. The one that sets the error runs the callbacks and the others
// return early, so the 8 callbacks count 8 and not 24. The 4 waiters sit on child contexts, which
// end through callbacks of the same parent.
TEST(ContextTest, ConcurrentCancelWakesEveryWaiterOnce) {
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> woke{0};
    std::atomic<int> callbacks{0};
    std::vector<CancelRegistration> regs;
    for (int i = 0; i < 8; ++i) regs.push_back(ctx.OnCancel([&] { callbacks++; }));
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
      auto [child, cancelChild] = WithCancel(ctx);
      // The thread gets its own copies, since the bindings of this iteration are gone before it
      // ends.
      waiters.emplace_back([&woke, child = child, cancelChild = cancelChild] {
        child.Wait();
        woke++;
        cancelChild();
      });
    }
    std::vector<std::thread> cancellers;
    for (int i = 0; i < 3; ++i) cancellers.emplace_back([c = cancel] { c(); });
    for (auto& t : cancellers) t.join();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woke.load(), 4);
    EXPECT_EQ(callbacks.load(), 8);
  }
}

TEST(ContextTest, CallbacksRunOnceAndNotAfterRelease) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int kept = 0;
  int released = 0;
  auto keep = ctx.OnCancel([&] { kept++; });
  {
    // Leaves scope before the cancel, so its destructor removes the callback and released stays 0.
    auto drop = ctx.OnCancel([&] { released++; });
  }
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(released, 0);

  int late = 0;
  auto already = ctx.OnCancel([&] { late++; });
  EXPECT_EQ(late, 1);  // runs at once on an ended context
}

// Release is called while another thread is inside the callback, so it must block for the rest of
// the 50 ms sleep; finished is true only if it did.
TEST(ContextTest, ReleaseWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto reg = ctx.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  // Called only after started is set: an earlier Release could remove the callback before it ran,
  // and finished would stay false.
  reg.Release();
  EXPECT_TRUE(finished.load());
  canceller.join();
}

}  // namespace
}  // namespace kelvra::base
