/*
 * Keeps an instance key registered in etcd under a lease, and watches and reads the keys under the
 * registry root. Register, Watch and WatchService each start a thread that repeats one attempt
 * until it succeeds or the task is cancelled; an attempt reports success when it ends through
 * cancellation. The threads share the context `ctx_`, which the cleanup from NewTask or the
 * destructor cancels. Reads and transactions run on the caller's thread instead.
 */
#include "task/task.h"

#include <fmt/format.h>

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "task/object_id.h"

namespace kelvra::task {

namespace {

metrics::Counter& registryWatchRestarts() {
  static metrics::Counter& restarts = metrics::Default().NewCounter(
      "korvane_watch_restarts_total", "Restarts of the registry watch after a failure.");
  return restarts;
}

using base::Fail;

constexpr const char* kRoot = "/task";

// etcd's answer to a watch whose start revision is older than its history.
bool isCompacted(const base::Error& err) {
  // The text is compared whole, so watchOnce has to pass the watcher's error on unwrapped for the
  // catch-up to start.
  return err.text() == "etcdserver: mvcc: required revision has been compacted";
}

}  // namespace

// The slash must follow the root: "/task/a" passes, while "/task" and "/taskboard/x" do not.
bool IsRegistryKey(std::string_view key) {
  const std::string_view root = kRoot;
  return key.size() > root.size() && key.starts_with(root) && key[root.size()] == '/';
}

std::string InstanceKey(std::string_view serviceType, std::string_view instance) {
  return fmt::format("{}/{}/{}", kRoot, serviceType, instance);
}

Option WithTimeout(base::Duration timeout) {
  return [timeout](op& o) { o.timeout = timeout; };
}

Option WithTTL(int64_t ttlSeconds) {
  return [ttlSeconds](op& o) { o.ttl = ttlSeconds; };
}

Option WithCheckInterval(base::Duration checkInterval) {
  return [checkInterval](op& o) { o.checkInterval = checkInterval; };
}

Option WithRegistryEventHook(EventHook hook) {
  return [hook = std::move(hook)](op& o) { o.registryEventHook = hook; };
}

// The cleanup holds only a copy of the cancel function, so it neither keeps the Task alive nor
// waits for its threads. Waiting happens in the destructor, when the last handle goes.
base::Result<base::Built<std::shared_ptr<Task>>> NewTask(std::shared_ptr<etcd::Client> client,
                                                         std::string serviceName,
                                                         const std::vector<Option>& options) {
  op settings;
  settings.serviceName = std::move(serviceName);
  for (const auto& option : options) option(settings);
  std::shared_ptr<Task> task(new Task(std::move(client), std::move(settings)));
  base::Cleanup cleanup = [cancel = task->cancel_] { cancel(); };
  return base::Built<std::shared_ptr<Task>>{std::move(task), std::move(cleanup)};
}

Task::Task(std::shared_ptr<etcd::Client> client, op settings)
    : client_(std::move(client)),
      op_(std::move(settings)),
      key_(InstanceKey(op_.serviceName, NewObjectId())),
      ctx_(base::Context::Background()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

// The threads use `this`, so they are joined before the members go. The join happens outside the
// lock, because a handler still running may call a method that takes `mu_` in start. The last
// handle must not be dropped on one of these threads, which cannot join itself.
Task::~Task() {
  cancel_();
  std::vector<std::thread> loops;
  {
    base::MutexLock l(mu_);
    loops.swap(loops_);
  }
  for (auto& t : loops) t.join();
}

// Returns before the key is in etcd, since the grant and the put happen on the new thread.
Task& Task::Register() {
  start({"task停止: 退出注册", "task注册停止", "task注册错误"}, [this] { return registerOnce(); });
  return *this;
}

void Task::Watch(WatchHandler handler) {
  start({"task停止: Watch停止", "task Watch停止", "task Watch错误"}, [this, handler = std::move(handler)] {
    return watchOnce(key_, {}, "task退出服务Watch", [&handler](std::span<const etcd::Event> events) {
      for (const auto& event : events) {
        if (event.IsModify()) handler(event);
      }
      return base::Status();
    });
  });
}

// The position `at` lives in the closure and so outlasts a failed attempt: the next one resumes
// after the last delivered revision instead of starting from the present.
void Task::WatchService(RegistryHandler handler, GapHandler onGap, OpenHandler onOpen) {
  registryWatchRestarts();  // listed at 0 from the start
  start({"task停止: WatchService停止", "task WatchService停止", "task WatchService错误"},
        [this, handler = std::move(handler), onGap = std::move(onGap), onOpen = std::move(onOpen),
         at = registryPosition{}]() mutable {
          auto st = watchRegistryOnce(at, handler, onGap, onOpen);
          // A failed watch is followed by a new one after the pause.
          if (!st) registryWatchRestarts().Inc();
          return st;
        });
}

void Task::start(LoopTexts texts, std::function<base::Status()> attempt) {
  base::MutexLock l(mu_);
  loops_.emplace_back([this, texts, attempt = std::move(attempt)] { loop(texts, attempt); });
}

// Success ends the loop for good; only a failure leads to another attempt. Cancellation is checked
// before each attempt, so one that arrives during the pause starts nothing new.
void Task::loop(LoopTexts texts, const std::function<base::Status()>& attempt) {
  for (;;) {
    if (ctx_.Done()) {
      logger::WithContext(ctx_).Debugf("{}", texts.stopped);
      return;
    }
    auto st = attempt();
    if (st) {
      logger::WithContext(ctx_).Debugf("{}", texts.ended);
      return;
    }
    logger::WithError(st.error(), ctx_).Errorf("{}", texts.failed);
    ctx_.WaitFor(op_.checkInterval);
  }
}

base::Status Task::registerOnce() {
  // The keep-alive runs under `registration` for as long as this attempt
  // lasts; the grant and the first put are bounded by timeout as well.
  auto [registration, cancelRegistration] = base::WithCancel(base::Context::Background());
  // A child of `registration`: its timeout ends only the grant and the put, while the keep-alive
  // continues under the parent.
  auto [request, cancelRequest] = base::WithTimeout(registration, op_.timeout);
  base::CancelFunc cancelBoth = [cancelRegistration = cancelRegistration, cancelRequest = cancelRequest] {
    cancelRequest();
    cancelRegistration();
  };
  // Every way out revokes the lease (once granted), then cancels both contexts.
  base::CleanupChain onReturn;
  onReturn.Add(cancelBoth);

  auto lease = client_->Grant(request, op_.ttl);
  if (!lease) return Fail(base::Error::Wrap("获取服务租约错误:", lease.error()));
  logger::WithContext(ctx_).Debugf("task注册服务: lease={}", lease->ID);
  // Added only once a lease exists, so a failed grant revokes nothing. It covers a failed put or
  // keep-alive too, and revoking the lease also removes the key attached to it.
  onReturn.Add([this, granted = *lease] {
    if (auto st = Deregister(granted); !st) logger::WithContext(ctx_).Errorln(st.error().text());
  });

  auto put = client_->Put(request, key_, "[]", lease->ID);
  if (!put) return Fail(base::Error::Wrap("注册服务错误:", put.error()));
  logger::WithContext(ctx_).Debugf("task注册服务: put value={}", *put);

  auto keepAlive = client_->KeepAlive(registration, lease->ID);
  if (!keepAlive) return Fail(base::Error::Wrap("续租服务错误:", keepAlive.error()));
  for (;;) {
    auto renewal = (*keepAlive)->Next(ctx_);
    // Checked before the result, because cancellation may also make Next fail, and that must count
    // as a clean end rather than an error to retry.
    if (ctx_.Done()) {
      logger::WithContext(ctx_).Debugf("task退出服务续租");
      return {};
    }
    // The error makes the loop register again, with a new lease but the same `key_`.
    if (!renewal) return base::Error("服务续租为空", renewal.error());
    if (logger::IsLevelEnabled(5)) logger::WithContext(ctx_).Debugf("task服务续租: 值={}", *renewal);
  }
}

// Uses a context of its own because `ctx_` is already cancelled when the task shuts down, and the
// revoke still has to go out.
base::Status Task::Deregister(const etcd::LeaseGrantResponse& lease) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), op_.timeout);
  auto revoked = client_->Revoke(ctx, lease.ID);
  cancel();
  if (!revoked) return Fail(base::Error::Wrap("task释放租约错误:", revoked.error()));
  return {};
}

base::Status Task::watchOnce(const std::string& key, etcd::WatchOptions options, const char* cancelledText,
                             const std::function<base::Status(std::span<const etcd::Event>)>& deliver) {
  auto [watchCtx, cancelWatch] = base::WithCancel(base::Context::Background());
  base::CleanupChain onReturn;
  onReturn.Add(cancelWatch);
  auto watcher = client_->Watch(watchCtx, key, options);
  if (!watcher) return watcher.error();
  for (;;) {
    auto resp = (*watcher)->Next(ctx_);
    if (ctx_.Done()) {
      logger::WithContext(ctx_).Debugf("{}", cancelledText);
      return {};
    }
    if (!resp) return resp.error();
    std::vector<etcd::Event> events = std::move(resp->Events);
    // Gathers responses already waiting, so that a burst reaches `deliver` in fewer calls. The
    // limit is checked before a whole response is appended, so a batch can exceed it.
    while (events.size() < kMaxEventsPerCall) {
      auto waiting = (*watcher)->Ready();
      if (!waiting) break;
      std::move(waiting->Events.begin(), waiting->Events.end(), std::back_inserter(events));
    }
    if (auto st = deliver(events); !st) return st;
  }
}

// Works out where to resume, then watches from the next revision. If 120 was delivered and then
// compacted, and `onGap` returns 150, the watch starts at 151, provided the cluster's revision is
// at least 150.
base::Status Task::watchRegistryOnce(registryPosition& at, const RegistryHandler& handler, const GapHandler& onGap,
                                     const OpenHandler& onOpen) {
  for (;;) {
    if (at.compacted) {
      if (onGap) {
        auto caughtUp = onGap(at.delivered);
        // `compacted` stays set on failure, so the next attempt tries the catch-up again before it
        // opens a watch.
        if (!caughtUp) return caughtUp.error();
        at.delivered = *caughtUp;
      } else {
        at.delivered = 0;  // nobody makes up for the gap: go on from now
      }
      at.compacted = false;
    }
    auto now = currentRevision();
    if (!now) {
      if (!ctx_.Done()) return now.error();
      logger::WithContext(ctx_).Debugf("task退出服务WatchService");
      return {};
    }
    if (*now < at.delivered) {
      // The cluster's history restarted below what was delivered (its data was
      // replaced): a watch after `delivered` would wait for revisions that mean
      // nothing here.
      logger::WithContext(ctx_).Warnf("task WatchService: 当前版本={}低于已投递版本={}, 从当前版本继续", *now,
                                       at.delivered);
      at.delivered = 0;
    }
    const bool fresh = at.delivered == 0;
    // With no position yet, delivery starts after the present: at revision 40 the watch begins at
    // 41, and earlier changes are not reported.
    if (fresh) at.delivered = *now;
    // Runs before the watch opens. A change made in between is not lost, because the watch starts
    // from a fixed revision and etcd replays what came after it.
    if (onOpen) onOpen(at.delivered, fresh);

    bool deliveredAny = false;
    // "/task" without the slash: keys such as /taskboard/x are reported too.
    auto st = watchOnce(kRoot, {.Prefix = true, .StartRevision = at.delivered + 1}, "task退出服务WatchService",
                        [&](std::span<const etcd::Event> events) {
                          auto hand = [&](std::span<const etcd::Event> some) {
                            handler(some);
                            // Moved only after the handler has returned, so the position covers
                            // handled events alone.
                            at.delivered = some.back().Kv.ModRevision;
                            deliveredAny = true;
                          };
                          if (!op_.registryEventHook) {
                            hand(events);
                            return base::Status();
                          }
                          // A hook holds the watch back before one event: the
                          // events before it are handled by then.
                          for (size_t n = 0; n < events.size(); ++n) {
                            if (auto held = op_.registryEventHook(events[n]); !held) return held;
                            hand(events.subspan(n, 1));
                          }
                          return base::Status();
                        });
    if (st || !isCompacted(st.error())) return st;
    at.compacted = true;
    // A watch that fell behind while running ends here: the loop logs it and
    // catches up after its pause. A watch compacted as it opened comes after a
    // pause already taken, so the catch-up follows at once.
    if (deliveredAny) return st;
  }
}

// Reads the bare root key only for the response header, which carries the store's current revision
// whether or not the key exists.
base::Result<int64_t> Task::currentRevision() {
  auto [ctx, cancel] = base::WithTimeout(ctx_, op_.timeout);
  auto got = client_->Get(ctx, kRoot);
  cancel();
  if (!got) return got.error();
  return got->Header.Revision;
}

base::Result<std::vector<etcd::KeyValue>> Task::GetService(const base::Context& ctx) {
  auto resp = ReadService(ctx);
  if (!resp) return resp.error();
  return std::move(resp->Kvs);
}

// The trailing slash leaves out keys such as /taskboard/x, which the watch does report. The whole
// response is returned, so a caller can relate the records to the header's revision. No timeout is
// added here: the caller's `ctx` has to bound the read.
base::Result<etcd::GetResponse> Task::ReadService(const base::Context& ctx, const etcd::GetOptions& options) {
  return client_->GetPrefix(ctx, fmt::format("{}/", kRoot), options);
}

base::Result<std::vector<etcd::KeyValue>> Task::GetServiceName(const base::Context& ctx,
                                                               const std::string& serviceType) {
  // The closing slash keeps type "a" from matching the keys of type "ab".
  auto resp = client_->GetPrefix(ctx, fmt::format("{}/{}/", kRoot, serviceType));
  if (!resp) return resp.error();
  return std::move(resp->Kvs);
}

// Refused compares are not an error here: the response comes back with Succeeded false and the
// results of the failure branch, which the caller must check.
base::Result<etcd::TxnResponse> Task::Txn(const base::Context& ctx, const etcd::TxnRequest& txn) {
  auto [bounded, cancel] = base::WithTimeout(ctx, op_.timeout);
  auto resp = client_->Txn(bounded, txn);
  cancel();
  return resp;
}

}  // namespace kelvra::task
