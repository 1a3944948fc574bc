// Context: cancellation, deadline and request-scoped values for one operation.
//
// A Context is an immutable, cheaply copied handle that any thread may use.
// Deriving a context (WithCancel, WithDeadline, WithTimeout, WithValue) never
// changes its parent; cancelling a parent cancels every context derived from it.
// Err() is empty while the context is alive, then "context canceled" or
// "context deadline exceeded" for good.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace kelvra::base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// The wall-clock time as far from now as `t` is: deadlines are kept on the
// steady clock, libraries such as gRPC take them on the system clock.
inline std::chrono::system_clock::time_point ToSystemTime(TimePoint t) {
  using SystemDuration = std::chrono::system_clock::duration;
  return std::chrono::system_clock::now() + std::chrono::duration_cast<SystemDuration>(t - Clock::now());
}

// A key for Context values. The key's address is its identity, so a key defined
// in one component's source file cannot be read or overwritten by another.
template <typename T>
class ContextKey {
 public:
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

// The two errors a context ends with.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"
bool IsCanceled(const Error& e);          // e or a cause is Canceled()
bool IsDeadlineExceeded(const Error& e);  // e or a cause is DeadlineExceeded()

namespace internal {
class CancelState;
struct Node;
}  // namespace internal

// Keeps a cancel callback registered; destroying it (or Release) removes the
// callback, waiting for it to finish if it is running on another thread, so the
// callback never outlives what it captured.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<internal::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  ~CancelRegistration() { Release(); }
  void Release();

 private:
  std::shared_ptr<internal::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  static Context Background();

  // Empty while alive; then Canceled() or DeadlineExceeded().
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  std::optional<TimePoint> Deadline() const;

  // The value most recently stored under `key` here or in an ancestor, or nullptr.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return std::any_cast<T>(lookup(&key));
  }

  // Blocks until the context is done. Never returns for Background().
  void Wait() const;
  // Blocks until the context is done or `d` has passed; true when it is done.
  bool WaitFor(Duration d) const;
  bool WaitUntil(TimePoint t) const;

  // Runs `fn` once when the context ends: at once on this thread when it already
  // has, otherwise on the thread that cancels it (or the deadline timer). `fn`
  // must not block for long. Nothing runs for a context that can never end.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  friend Context WithValueAny(const Context&, const void*, std::any);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, TimePoint);
  explicit Context(std::shared_ptr<const internal::Node> node) : node_(std::move(node)) {}
  const std::any* lookup(const void* key) const;
  const std::shared_ptr<internal::CancelState>& state() const;

  std::shared_ptr<const internal::Node> node_;
};

using CancelFunc = std::function<void()>;

// A child that ends when the returned function is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` (or the parent's, if that is earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

Context WithValueAny(const Context& parent, const void* key, std::any value);
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueAny(parent, &key, std::any(std::move(value)));
}

}  // namespace kelvra::base
