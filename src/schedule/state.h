// The scheduler's state and its passes, apart from the threads that run them:
// the refresh loop and the watch handler of Schedule call into it, and the
// benchmark drives single passes through it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "etcd/etcd.h"
#include "schedule/balance.h"
#include "schedule/project_cache.h"
#include "schedule/schedule.h"
#include "task/task.h"

namespace korvane::schedule {

// Writes through the task registry, one etcd transaction per batch.
class taskWriter : public RegistryWriter {
 public:
  explicit taskWriter(std::shared_ptr<kelvra::task::Task> task) : task_(std::move(task)) {}
  kelvra::base::Status Commit(const kelvra::base::Context& ctx, const std::vector<RegistryWrite>& batch) override;

 private:
  std::shared_ptr<kelvra::task::Task> task_;
};

struct Schedule::State {
  State(std::shared_ptr<kelvra::api::Client> apiClient, std::shared_ptr<kelvra::task::Task> task,
        Settings settings);
  State(std::shared_ptr<kelvra::api::Client> apiClient, std::shared_ptr<kelvra::task::Task> task,
        Settings settings, std::pair<kelvra::base::Context, kelvra::base::CancelFunc> lifetime);

  // Refreshes and runs full passes until `ctx` is cancelled.
  void refreshLoop();
  // Reads the platform's project list into the cache.
  kelvra::base::Status updateProject();
  // One full pass over every service type in the registry; it stops between
  // types once the scheduler is cancelled.
  void sync();
  // The full pass of one type over the instances sync read (whose values it
  // lets go once decoded); `idsRead` are the IDs of `ids`.
  void syncType(std::string_view type, const std::vector<kelvra::etcd::KeyValue*>& instances, const Projects& ids,
                std::shared_ptr<const std::vector<std::string>> idsRead);
  // The watch handler: a creation runs the join pass, a deletion the leave pass.
  void onEvent(const kelvra::etcd::Event& ev);
  void syncService(const kelvra::etcd::Event& ev, int direction);
  // Makes up for the registry events missed after revision `after`: reads the
  // registry and runs the join pass for every instance key created after it,
  // in key order (what departed instances left, the next full pass places).
  // Returns the revision of that read: every event after it is still to come.
  kelvra::base::Result<int64_t> catchUp(int64_t after);
  serviceLoad& getServiceLoad(std::string_view type) EXCLUDES(lock);
  std::optional<serviceLease> buildServiceLease(const kelvra::etcd::KeyValue& kv);

  const std::shared_ptr<kelvra::api::Client> apiClient;
  const std::shared_ptr<kelvra::task::Task> task;
  const Settings settings;
  const kelvra::base::Context ctx;  // the scheduler's lifetime
  const kelvra::base::CancelFunc cancel;
  taskWriter writer;
  const Writes writes;  // end with `ctx`
  projectCache cache;
  kelvra::base::Mutex lock;
  // One entry per service type ever seen, never removed, so references stay valid.
  std::map<std::string, std::unique_ptr<serviceLoad>, std::less<>> serviceLoads GUARDED_BY(lock);
};

}  // namespace korvane::schedule
