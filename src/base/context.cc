#include "base/context.h"

#include <map>
#include <thread>
#include <utility>

#include "base/mutex.h"

namespace kelvra::base {

namespace {
enum class ContextEnd { kCanceled, kDeadlineExceeded };
}  // namespace

const Error& Canceled() {
  // Allocated once and never freed, so the reference stays valid while the process exits.
  static const Error* e = new Error(Error::WithPayload("context canceled", ContextEnd::kCanceled));
  return *e;
}

const Error& DeadlineExceeded() {
  static const Error* e =
      new Error(Error::WithPayload("context deadline exceeded", ContextEnd::kDeadlineExceeded));
  return *e;
}

// Decides by payload, not text: ContextEnd is local to this file, so an unrelated error that reads
// "context canceled" does not match.
bool IsCanceled(const Error& e) {
  return e.Any([](const Error& x) {
    const auto* p = x.payload<ContextEnd>();
    return p != nullptr && *p == ContextEnd::kCanceled;
  });
}

bool IsDeadlineExceeded(const Error& e) {
  return e.Any([](const Error& x) {
    const auto* p = x.payload<ContextEnd>();
    return p != nullptr && *p == ContextEnd::kDeadlineExceeded;
  });
}

namespace internal {

// A deadline's entry in the timer: when, and a number that tells entries of the same time apart.
using TimerKey = std::pair<TimePoint, uint64_t>;

// The cancellation state shared by a cancellable context and the value contexts
// derived from it. `mu_` guards the end error and the callback table.
class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  explicit CancelState(std::optional<TimePoint> deadline) : deadline_(deadline) {}
  ~CancelState();

  std::optional<TimePoint> deadline() const { return deadline_; }

  std::optional<Error> err() {
    MutexLock l(mu_);
    return err_;
  }

  // Ends the state with `e` unless it already ended, then runs the callbacks.
  void cancel(const Error& e);

  // Registers `fn`; returns 0 when the state has already ended (fn not kept).
  uint64_t add(std::function<void()> fn);
  void remove(uint64_t id);

  // Waits until the state ends or `until` passes; true when it ended.
  bool waitUntil(std::optional<TimePoint> until);

  void setParentRegistration(CancelRegistration reg) {
    MutexLock l(mu_);
    parentReg_ = std::move(reg);
  }
  void setTimer(TimerKey key) {
    MutexLock l(mu_);
    timer_ = key;
  }

 private:
  const std::optional<TimePoint> deadline_;
  Mutex mu_;
  CondVar cv_;
  std::optional<Error> err_ GUARDED_BY(mu_);
  std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  uint64_t runningId_ GUARDED_BY(mu_) = 0;
  std::thread::id runningThread_ GUARDED_BY(mu_);
  CancelRegistration parentReg_ GUARDED_BY(mu_);
  std::optional<TimerKey> timer_ GUARDED_BY(mu_);
};

// One process-wide thread that ends contexts at their deadlines. It is never
// destroyed, so it may be used until the process exits.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  TimerKey schedule(TimePoint at, std::weak_ptr<CancelState> state) {
    MutexLock l(mu_);
    const TimerKey key{at, nextId_++};
    entries_.emplace(key, std::move(state));
    // Most deadlines come after one the thread already waits for (a pass's
    // deadline after the previous pass's): it finds them when it wakes, so
    // only an earlier one is worth waking it for.
    if (at < wakesBy_) {
      wakesBy_ = at;
      cv_.notify_one();
    }
    return key;
  }

  void unschedule(const TimerKey& key) {
    MutexLock l(mu_);
    entries_.erase(key);
  }

 private:
  DeadlineTimer() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    MutexLock l(mu_);
    for (;;) {
      if (entries_.empty()) {
        wakesBy_ = TimePoint::max();
        cv_.wait(mu_);
        continue;
      }
      auto first = entries_.begin();
      if (first->first.first > Clock::now()) {
        // A copy: unschedule() may erase the entry while the wait has the lock released.
        const TimePoint until = first->first.first;
        wakesBy_ = until;
        cv_.wait_until(mu_, until);
        continue;
      }
      std::weak_ptr<CancelState> weak = std::move(first->second);
      entries_.erase(first);
      mu_.unlock();
      if (auto state = weak.lock()) state->cancel(DeadlineExceeded());
      mu_.lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::map<TimerKey, std::weak_ptr<CancelState>> entries_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  // The thread looks at `entries_` again by this time at the latest (max: it
  // waits for a notification).
  TimePoint wakesBy_ GUARDED_BY(mu_) = TimePoint::max();
};

CancelState::~CancelState() {
  std::optional<TimerKey> timer;
  {
    MutexLock l(mu_);
    timer = timer_;
  }
  if (timer) DeadlineTimer::Get().unschedule(*timer);
}

void CancelState::cancel(const Error& e) {
  CancelRegistration parent;
  std::optional<TimerKey> timer;
  {
    MutexLock l(mu_);
    if (err_) return;
    err_ = e;
    cv_.notify_all();
    parent = std::move(parentReg_);
    timer = std::exchange(timer_, std::nullopt);
  }
  parent.Release();
  if (timer) DeadlineTimer::Get().unschedule(*timer);

  MutexLock l(mu_);
  while (!callbacks_.empty()) {
    auto it = callbacks_.begin();
    auto fn = std::move(it->second);
    runningId_ = it->first;
    runningThread_ = std::this_thread::get_id();
    callbacks_.erase(it);
    mu_.unlock();
    fn();
    mu_.lock();
    runningId_ = 0;
    cv_.notify_all();
  }
}

uint64_t CancelState::add(std::function<void()> fn) {
  MutexLock l(mu_);
  if (err_) return 0;
  uint64_t id = nextId_++;
  callbacks_.emplace(id, std::move(fn));
  return id;
}

// Once this returns, the callback has finished or will never start. The exception for the running
// thread is needed when a parent's callback ends a child: the child's cancel() then releases the
// very registration being run.
void CancelState::remove(uint64_t id) {
  MutexLock l(mu_);
  if (callbacks_.erase(id) > 0) return;
  // Already taken by cancel(): wait until it has run, unless this is the thread running it.
  while (runningId_ == id && runningThread_ != std::this_thread::get_id()) cv_.wait(mu_);
}

bool CancelState::waitUntil(std::optional<TimePoint> until) {
  MutexLock l(mu_);
  // The loop absorbs spurious wake-ups. At a timeout err_ is read once more, so a state that ended
  // at that moment still counts as ended.
  while (!err_) {
    if (!until) {
      cv_.wait(mu_);
    } else if (cv_.wait_until(mu_, *until) == std::cv_status::timeout) {
      return err_.has_value();
    }
  }
  return true;
}

struct Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> state;  // nearest cancellable ancestor (or self); null: never ends
  const void* key = nullptr;
  std::any value;
};

}  // namespace internal

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    // Drops the registration held so far first, which may wait for its callback.
    Release();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelRegistration::Release() {
  if (state_ && id_ != 0) state_->remove(id_);
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const auto* node = new std::shared_ptr<const internal::Node>(std::make_shared<internal::Node>());
  return Context(*node);
}

const std::shared_ptr<internal::CancelState>& Context::state() const { return node_->state; }

std::optional<Error> Context::Err() const {
  if (!state()) return std::nullopt;
  return state()->err();
}

std::optional<TimePoint> Context::Deadline() const {
  if (!state()) return std::nullopt;
  return state()->deadline();
}

// Walks from the newest node to the root, so an inner value hides an outer one under the same key.
// Nodes made for cancellation have a null key, which no key address equals.
const std::any* Context::lookup(const void* key) const {
  for (const internal::Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

void Context::Wait() const {
  if (!state()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  state()->waitUntil(std::nullopt);
}

bool Context::WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(TimePoint t) const {
  if (!state()) {
    std::this_thread::sleep_until(t);
    return false;
  }
  return state()->waitUntil(t);
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!state()) return {};
  // Passes a copy, because fn is still needed when add() returns 0 for a state that has already
  // ended.
  uint64_t id = state()->add(fn);
  if (id == 0) {
    fn();
    return {};
  }
  return CancelRegistration(state(), id);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, TimePoint::max());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  std::optional<TimePoint> d;
  if (deadline != TimePoint::max()) d = deadline;
  auto inherited = parent.Deadline();
  if (inherited && (!d || *inherited < *d)) d = inherited;
  auto state = std::make_shared<internal::CancelState>(d);
  std::weak_ptr<internal::CancelState> weak = state;
  std::weak_ptr<internal::CancelState> weakParent = parent.state();
  state->setParentRegistration(parent.OnCancel([weak, weakParent] {
    auto s = weak.lock();
    auto p = weakParent.lock();
    if (s && p) s->cancel(p->err().value_or(Canceled()));
  }));
  if (d && !state->err()) {
    if (*d <= Clock::now()) {
      state->cancel(DeadlineExceeded());
    } else if (d != inherited) {
      // An inherited deadline is the parent's timer's to end: its end reaches
      // this context through the registration above.
      state->setTimer(internal::DeadlineTimer::Get().schedule(*d, weak));
    }
  }
  auto node = std::make_shared<internal::Node>();
  node->parent = parent.node_;
  node->state = state;
  return {Context(std::move(node)), [state] { state->cancel(Canceled()); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValueAny(const Context& parent, const void* key, std::any value) {
  auto node = std::make_shared<internal::Node>();
  node->parent = parent.node_;
  // Shares the state, so a value context ends together with its parent and needs no registration.
  node->state = parent.node_->state;
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

}  // namespace kelvra::base
