// Holds a watch back: an event hook that blocks on the first event for one key
// until released, then ends the watch before that event, as a broken stream
// would. Events that arrive meanwhile are never handed on by that watch.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "etcd/etcd.h"

namespace kelvra::testsupport {

class WatchHold {
 public:
  explicit WatchHold(std::string key) : state_(std::make_shared<State>()) { state_->key = std::move(key); }
  // Lets a watch still held go, so that no thread waits on a finished test.
  ~WatchHold() { Release(); }
  WatchHold(const WatchHold&) = delete;
  WatchHold& operator=(const WatchHold&) = delete;

  // The hook to install on the watch; it holds once, on the first event for the key.
  std::function<base::Status(const etcd::Event&)> Hook() const {
    return [state = state_](const etcd::Event& event) -> base::Status {
      base::MutexLock l(state->mu);
      if (event.Kv.Key != state->key || state->held) return {};
      state->held = true;
      state->cv.notify_all();
      while (!state->released) state->cv.wait(state->mu);
      return base::Fail("watch held back by the test");
    };
  }

  // True once the hook holds the watch; false after `timeout`.
  bool WaitHeld(base::Duration timeout = std::chrono::seconds(15)) const {
    base::MutexLock l(state_->mu);
    auto until = base::Clock::now() + timeout;
    while (!state_->held) {
      if (state_->cv.wait_until(state_->mu, until) == std::cv_status::timeout) return state_->held;
    }
    return true;
  }

  void Release() const {
    base::MutexLock l(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    base::Mutex mu;
    base::CondVar cv;
    std::string key;  // set before the hook is handed out
    bool held GUARDED_BY(mu) = false;
    bool released GUARDED_BY(mu) = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kelvra::testsupport
