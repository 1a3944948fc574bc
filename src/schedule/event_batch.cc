// Registry events received together (the watch had fallen behind them): their
// passes are planned one after another on the registry copy, each seeing the
// writes of those before it, and their writes sent in one transaction instead
// of one each. What each pass decides is what it would decide alone after the
// passes before it; only the sending is shared. A refused transaction sends
// nothing, and its refusal brings the copy what etcd holds of every key it
// wrote: the passes are planned again from there (an instance that changed
// while the watch was behind refuses them once, not for good), and after
// kAttempts refusals run one at a time, as they would have alone.
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "metrics/health.h"
#include "schedule/state.h"

namespace korvane::schedule {

namespace base = kelvra::base;
namespace etcd = kelvra::etcd;
namespace logger = kelvra::logger;

class Schedule::State::eventBatch {
 public:
  explicit eventBatch(State& state) : s_(state) {}
  eventBatch(const eventBatch&) = delete;
  eventBatch& operator=(const eventBatch&) = delete;

  // Applies `ev` to the copy and plans its pass.
  void add(const etcd::Event& ev);
  // Sends what is planned and settles every event.
  void finish() { send(); }

 private:
  // One event of the group being planned.
  struct planned {
    const etcd::Event* ev = nullptr;
    std::optional<direction> dir;  // none: the event runs no pass
    std::string type;
    std::optional<copiedInstance> departed;
    passClock::time_point began;
    std::unique_ptr<countingWriter> counted;
    bool served = true;
    bool again = false;  // part of its writes went in a refused transaction
  };

  // Starts planning in `leading`'s term: a new term sends what the last one planned.
  void enterTerm(const passTerm& leading);
  static constexpr int kAttempts = 3;
  // Sends the writes held and settles the events planned so far.
  void send();
  // Sends what the writer holds, within the term and the pass timeout.
  base::Status sendHeld();
  // Plans every pass of the group again on the copy and sends their writes.
  base::Status replan();
  // Logs why the writes of the first `n` events did not land: each pass's
  // writes as the pass logs a failed write, then what comes next.
  void logFailed(size_t n, const base::Error& why, const char* next);
  // Settles the first `n` events planned: records and hands them on when
  // their writes landed (`sent`), runs their passes again one at a time otherwise.
  void settle(size_t n, const base::Status& sent);

  State& s_;
  std::optional<passTerm> term_;
  std::unique_ptr<taskWriter> out_;
  std::unique_ptr<plannedWriter> writer_;
  std::vector<planned> group_;
};

void Schedule::State::eventBatch::add(const etcd::Event& ev) {
  // A key with a write held changed since its guard: that write goes (and
  // fails) before the event applies.
  if (writer_ && writer_->holdsBefore(ev.Kv.Key, ev.Kv.ModRevision)) send();
  planned p;
  p.ev = &ev;
  p.departed = s_.received(ev);
  auto leading = s_.termFor(ev);
  if (!leading) return;  // the leader handles it
  enterTerm(*leading);
  if (writer_->halfFull()) send();
  p.dir = passOf(ev);
  auto type = p.dir ? s_.passType(ev, *p.dir) : std::nullopt;
  if (!type) p.dir.reset();
  if (p.dir) {
    p.type = std::move(*type);
    p.began = passClock::now();
    p.counted = std::make_unique<countingWriter>(*writer_);
    p.served = s_.runPass(Writes{*p.counted, s_.settings.Timeout, leading->ctx}, ev, *p.dir, p.type, p.departed);
  }
  group_.push_back(std::move(p));
  // A pass too large to share a transaction made the writer send what it held.
  if (auto own = writer_->takeOwnSend()) {
    group_.back().again = !*own;
    settle(group_.size() - 1, *own);
  }
}

void Schedule::State::eventBatch::enterTerm(const passTerm& leading) {
  auto fenceOf = [](const passTerm& t) { return t.fence ? t.fence->revision : 0; };
  if (term_ && fenceOf(*term_) == fenceOf(leading)) return;
  send();
  term_ = leading;
  // A deposed leader writes no more: its writes end with its term.
  out_ = std::make_unique<taskWriter>(s_.task, leading.fence, &s_.copy);
  writer_ = std::make_unique<plannedWriter>(*out_, s_.copy, MaxPutsPerTxn);
}

void Schedule::State::eventBatch::send() {
  if (!writer_) return;
  base::Status sent = sendHeld();
  for (int attempt = 2; !sent && attempt <= kAttempts && !term_->ctx.Done(); ++attempt) {
    logFailed(group_.size(), sent.error(), "重新规划");
    sent = replan();
  }
  settle(group_.size(), sent);
}

base::Status Schedule::State::eventBatch::sendHeld() {
  auto [ctx, cancel] = base::WithTimeout(term_->ctx, s_.settings.Timeout);
  base::Status sent = writer_->Send(ctx);
  cancel();
  return sent;
}

base::Status Schedule::State::eventBatch::replan() {
  for (planned& p : group_) {
    if (!p.dir) continue;
    p.counted = std::make_unique<countingWriter>(*writer_);
    p.served =
        s_.runPass(Writes{*p.counted, s_.settings.Timeout, term_->ctx}, *p.ev, *p.dir, p.type, p.departed);
    if (auto own = writer_->takeOwnSend(); own && !*own) return *own;
  }
  return sendHeld();
}

void Schedule::State::eventBatch::logFailed(size_t n, const base::Error& why, const char* next) {
  if (n == 0) return;
  for (size_t i = 0; i < n; ++i) {
    const planned& p = group_[i];
    if (!p.dir) continue;
    for (std::string_view key : p.counted->keys()) logPassWriteFailed(*p.dir == direction::join, std::string(key), why);
  }
  logger::WithError(why, s_.ctx).Warnf("定时检查更新服务项目: {}个事件的合并写入失败, {}", n, next);
}

void Schedule::State::eventBatch::settle(size_t n, const base::Status& sent) {
  if (!sent) logFailed(n, sent.error(), "逐个重新处理");
  // In the watch's order: the progress proclaimed never passes a join still to serve.
  for (size_t i = 0; i < n; ++i) {
    planned& p = group_[i];
    bool served = p.served;
    if (p.dir && (!sent || p.again)) {
      served = s_.syncService(*p.ev, *p.dir, *term_, p.departed);
    } else if (p.dir) {
      s_.recordEvent(*p.dir, p.type, p.began, *p.counted);
    }
    s_.handled(*p.ev, served);
  }
  group_.erase(group_.begin(), group_.begin() + static_cast<std::ptrdiff_t>(n));
}

void Schedule::State::onEvents(std::span<const etcd::Event> events) {
  kelvra::health::Step busy("watch");
  if (events.size() == 1) {
    onEvent(events.front());
    return;
  }
  eventBatch batch(*this);
  for (const auto& ev : events) batch.add(ev);
  batch.finish();
}

}  // namespace korvane::schedule
