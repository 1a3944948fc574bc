// Inbox: the queue between a client thread that receives stream messages and
// the caller that takes them with a blocking Next.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace kelvra::etcd::internal {

template <typename T>
class Inbox {
 public:
  // `capacity` 0: unbounded; otherwise the oldest message is dropped when full.
  explicit Inbox(size_t capacity = 0) : capacity_(capacity) {}

  // Queues a message unless the inbox has ended.
  void Push(T message) {
    base::MutexLock l(mu_);
    if (end_) return;
    if (capacity_ > 0 && queue_.size() >= capacity_) queue_.pop_front();
    queue_.push_back(std::move(message));
    cv_.notify_all();
  }

  // Ends the inbox with `why` (the first end wins). Queued messages are still
  // handed out before the end is reported.
  void End(const base::Error& why) {
    base::MutexLock l(mu_);
    if (end_) return;
    end_ = why;
    cv_.notify_all();
  }

  // The next message when one is already queued; none otherwise (the end
  // included: Next reports it).
  std::optional<T> Ready() {
    base::MutexLock l(mu_);
    if (queue_.empty()) return std::nullopt;
    T message = std::move(queue_.front());
    queue_.pop_front();
    return message;
  }

  // The next message; else the end error; else, once `ctx` ends, its error.
  base::Result<T> Next(const base::Context& ctx) {
    // Wakes the wait below when ctx ends; released after the lock (declared first).
    base::CancelRegistration wake = ctx.OnCancel([this] {
      base::MutexLock l(mu_);
      cv_.notify_all();
    });
    base::MutexLock l(mu_);
    while (queue_.empty() && !end_ && !ctx.Done()) cv_.wait(mu_);
    if (!queue_.empty()) {
      T message = std::move(queue_.front());
      queue_.pop_front();
      return message;
    }
    if (end_) return base::Fail(*end_);
    return base::Fail(*ctx.Err());
  }

 private:
  const size_t capacity_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<T> queue_ GUARDED_BY(mu_);
  std::optional<base::Error> end_ GUARDED_BY(mu_);
};

}  // namespace kelvra::etcd::internal
