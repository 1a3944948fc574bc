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

}  // namespace

Option WithTimeout(base::Duration timeout) {
  return [timeout](op& o) { o.timeout = timeout; };
}

Option WithTTL(int64_t ttlSeconds) {
  return [ttlSeconds](op& o) { o.ttl = ttlSeconds; };
}

Option WithCheckInterval(base::Duration checkInterval) {
  return [checkInterval](op& o) { o.checkInterval = checkInterval; };
}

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
      key_(fmt::format("{}/{}/{}", kRoot, op_.serviceName, NewObjectId())),
      ctx_(base::Context::Background()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

Task::~Task() {
  cancel_();
  std::vector<std::thread> loops;
  {
    base::MutexLock l(mu_);
    loops.swap(loops_);
  }
  for (auto& t : loops) t.join();
}

Task& Task::Register() {
  start({"task停止: 退出注册", "task注册停止", "task注册错误"}, [this] { return registerOnce(); });
  return *this;
}

void Task::Watch(WatchHandler handler) {
  start({"task停止: Watch停止", "task Watch停止", "task Watch错误"}, [this, handler = std::move(handler)] {
    return watchOnce(key_, false, true, "task退出服务Watch", handler);
  });
}

void Task::WatchService(WatchHandler handler) {
  registryWatchRestarts();  // listed at 0 from the start
  start({"task停止: WatchService停止", "task WatchService停止", "task WatchService错误"},
        [this, handler = std::move(handler)] {
          // "/task" without the slash: keys such as /taskboard/x are reported too.
          auto st = watchOnce(kRoot, true, false, "task退出服务WatchService", handler);
          // A failed watch is followed by a new one after the pause.
          if (!st) registryWatchRestarts().Inc();
          return st;
        });
}

void Task::start(LoopTexts texts, std::function<base::Status()> attempt) {
  base::MutexLock l(mu_);
  loops_.emplace_back([this, texts, attempt = std::move(attempt)] { loop(texts, attempt); });
}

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
    logger::WithContext(logger::NewErrorContext(ctx_, st.error())).Errorf("{}", texts.failed);
    ctx_.WaitFor(op_.checkInterval);
  }
}

base::Status Task::registerOnce() {
  auto [a, cancelA] = base::WithCancel(base::Context::Background());
  auto [b, cancelB] = base::WithTimeout(a, op_.timeout);
  base::CancelFunc cancelBoth = [cancelA = cancelA, cancelB = cancelB] {
    cancelB();
    cancelA();
  };
  // Every way out revokes the lease (once granted), then cancels B and A.
  base::CleanupChain onReturn;
  onReturn.Add(cancelBoth);

  auto lease = client_->Grant(b, op_.ttl);
  if (!lease) return Fail(base::Error::Wrap("获取服务租约错误:", lease.error()));
  logger::WithContext(ctx_).Debugf("task注册服务: lease={}", lease->ID);
  onReturn.Add([this, granted = *lease] {
    if (auto st = Deregister(granted); !st) logger::WithContext(ctx_).Errorln(st.error().text());
  });

  auto put = client_->Put(b, key_, "[]", lease->ID);
  if (!put) return Fail(base::Error::Wrap("注册服务错误:", put.error()));
  logger::WithContext(ctx_).Debugf("task注册服务: put value={}", *put);

  auto keepAlive = client_->KeepAlive(a, lease->ID);
  if (!keepAlive) return Fail(base::Error::Wrap("续租服务错误:", keepAlive.error()));
  for (;;) {
    auto renewal = (*keepAlive)->Next(ctx_);
    if (ctx_.Done()) {
      logger::WithContext(ctx_).Debugf("task退出服务续租");
      return {};
    }
    if (!renewal) return Fail("服务续租为空");
    if (logger::IsLevelEnabled(5)) logger::WithContext(ctx_).Debugf("task服务续租: 值={}", *renewal);
  }
}

base::Status Task::Deregister(const etcd::LeaseGrantResponse& lease) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), op_.timeout);
  auto revoked = client_->Revoke(ctx, lease.ID);
  cancel();
  if (!revoked) return Fail(base::Error::Wrap("task释放租约错误:", revoked.error()));
  return {};
}

base::Status Task::watchOnce(const std::string& key, bool prefix, bool rewritesOnly, const char* cancelledText,
                             const WatchHandler& handler) {
  auto [w, cancelW] = base::WithCancel(base::Context::Background());
  base::CleanupChain onReturn;
  onReturn.Add(cancelW);
  auto watcher = client_->Watch(w, key, {.Prefix = prefix, .StartRevision = 0});
  if (!watcher) return Fail(watcher.error());
  for (;;) {
    auto resp = (*watcher)->Next(ctx_);
    if (ctx_.Done()) {
      logger::WithContext(ctx_).Debugf("{}", cancelledText);
      return {};
    }
    if (!resp) return Fail(resp.error());
    for (const auto& event : resp->Events) {
      if (!rewritesOnly || event.IsModify()) handler(event);
    }
  }
}

base::Result<std::vector<etcd::KeyValue>> Task::GetService(const base::Context& ctx) {
  auto resp = client_->GetPrefix(ctx, fmt::format("{}/", kRoot));
  if (!resp) return Fail(resp.error());
  return std::move(resp->Kvs);
}

base::Result<std::vector<etcd::KeyValue>> Task::GetServiceName(const base::Context& ctx,
                                                               const std::string& serviceType) {
  auto resp = client_->GetPrefix(ctx, fmt::format("{}/{}/", kRoot, serviceType));
  if (!resp) return Fail(resp.error());
  return std::move(resp->Kvs);
}

base::Result<etcd::PutResponse> Task::UpdateKV(const base::Context& ctx, const std::string& key,
                                               const std::string& value, int64_t lease) {
  auto [bounded, cancel] = base::WithTimeout(ctx, op_.timeout);
  auto put = client_->Put(bounded, key, value, lease);
  cancel();
  return put;
}

}  // namespace kelvra::task
