// The task registry: the etcd directory through which every running instance
// of a platform service announces itself (a key /task/<type>/<instance id> on a
// lease it keeps alive) and receives its projects (the key's value).
//
// A Task offers both sides: the instance side (Register, Watch, Deregister) and
// the scheduler side (GetService, GetServiceName, WatchService, Txn). Its
// settings never change after NewTask, so the scheduler side may be used from
// any number of threads without a lock.
//
// This service uses only the scheduler side and never registers itself. The
// instance side is the registry's own definition of how a platform service's
// instance joins (its key, its lease, the first value "[]", which rewrites it
// is told of), which the scheduler's reads and rewrites rely on; it is kept as
// that interface, and the tests run it as the platform's instances do.
//
// Background loops: each Register, Watch and WatchService call starts one
// thread that runs its loop until the Task's context is cancelled (by the
// cleanup of NewTask). A failure is logged at error level, followed by a pause
// of checkInterval (cut short by the cancellation) and a new attempt. Watch
// handlers run on their loop's thread, one event at a time, in stream order;
// they stop being called once the loop has ended. The Task's destructor
// cancels the context and waits for its loops.
//
// The registry watch loses no event across its ends and restarts: it keeps the
// revision of the last event it delivered and opens every new watch after it.
// When etcd has compacted that history, the GapHandler given to WatchService
// catches up from the registry itself, and the watch goes on after the revision
// of that read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cleanup.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "etcd/etcd.h"

namespace kelvra::task {

// Receives one registry event: put (creation or rewrite) or delete, with the
// key's record (no previous value).
using WatchHandler = std::function<void(const etcd::Event&)>;

// Receives registry events in the watch's order: those of one watch response
// and of the responses already received behind it, so that a handler that
// falls behind can take the waiting events together.
using RegistryHandler = std::function<void(std::span<const etcd::Event>)>;

// Called on the registry watch's thread when the history after `after` (the
// revision of the last event the watch delivered) has been compacted: makes up
// for the events missed and returns the revision of the registry read it did
// so from; the watch goes on after that revision. An error leaves the gap
// open: the loop logs it and tries again after checkInterval.
using GapHandler = std::function<base::Result<int64_t>(int64_t after)>;

// Called on the registry watch's thread as each registry watch opens, with the
// revision it watches after: every event after it is delivered, and no event
// up to it that was not delivered already ever will be. `fresh`: the watch
// does not go on from the last event delivered (the first watch, one after an
// unhandled gap, or one on a cluster whose history restarted below it).
using OpenHandler = std::function<void(int64_t after, bool fresh)>;

// Runs on the registry watch's thread before each event is handed on; an error
// ends the watch before that event, as a broken stream would. Tests hold the
// watch back with it.
using EventHook = std::function<base::Status(const etcd::Event&)>;

// Whether `key` belongs to the registry: its first segment is exactly "task".
// The registry watch also reports keys such as /taskboard/x, which are not.
bool IsRegistryKey(std::string_view key);

// The registry key of instance `instance` of service type `serviceType`.
std::string InstanceKey(std::string_view serviceType, std::string_view instance);

// The registry's settings.
struct op {
  std::string serviceName;
  base::Duration timeout = std::chrono::seconds(10);  // own requests; the cap Txn puts on its caller's deadline
  int64_t ttl = 10;                                    // lease time-to-live, seconds
  base::Duration checkInterval = std::chrono::seconds(5);  // pause before a failed loop starts again
  EventHook registryEventHook;                             // tests only
};

// Changes the settings in NewTask, in order.
using Option = std::function<void(op&)>;
Option WithTimeout(base::Duration timeout);
Option WithTTL(int64_t ttlSeconds);
Option WithCheckInterval(base::Duration checkInterval);
Option WithRegistryEventHook(EventHook hook);

class Task {
 public:
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // This instance's key: /task/<service name>/<instance id>.
  const std::string& Key() const { return key_; }

  // Instance side (see above).
  // Starts the registration loop: grant a lease, write "[]" under Key on it,
  // keep the lease alive; start again after a failure. Returns at once.
  Task& Register();
  // Revokes `lease` (deleting its keys) under a fresh deadline of timeout.
  // Fails with "task释放租约错误:" and etcd's error.
  base::Status Deregister(const etcd::LeaseGrantResponse& lease);
  // Starts the loop that watches Key and passes rewrites of it (not its
  // creation or deletion) to `handler`.
  void Watch(WatchHandler handler);
  // Scheduler side.
  // Starts the loop that watches every key beginning with "/task" and passes
  // every event to `handler`, at most kMaxEventsPerCall at a time. A watch
  // opened again starts after the last event delivered; when that history is
  // compacted, `onGap` catches up (without it, the watch goes on from the
  // current revision).
  static constexpr size_t kMaxEventsPerCall = 1000;
  void WatchService(RegistryHandler handler, GapHandler onGap = nullptr, OpenHandler onOpen = nullptr);

  // Every key under "/task/", in key order; etcd's error unchanged.
  base::Result<std::vector<etcd::KeyValue>> GetService(const base::Context& ctx);
  // GetService with the revision the registry was read at (Header.Revision);
  // `options` read a part of it (a page, keys only, an earlier revision).
  base::Result<etcd::GetResponse> ReadService(const base::Context& ctx, const etcd::GetOptions& options = {});
  // Every key under "/task/<serviceType>/", in key order; etcd's error unchanged.
  base::Result<std::vector<etcd::KeyValue>> GetServiceName(const base::Context& ctx, const std::string& serviceType);
  // Runs `txn` within ctx's deadline and at most timeout; etcd's error unchanged.
  base::Result<etcd::TxnResponse> Txn(const base::Context& ctx, const etcd::TxnRequest& txn);

 private:
  friend base::Result<base::Built<std::shared_ptr<Task>>> NewTask(std::shared_ptr<etcd::Client>, std::string,
                                                                  const std::vector<Option>&);
  struct LoopTexts {
    const char* stopped;  // the context was cancelled before an attempt
    const char* ended;    // an attempt ended without error
    const char* failed;   // an attempt failed
  };

  Task(std::shared_ptr<etcd::Client> client, op settings);
  void start(LoopTexts texts, std::function<base::Status()> attempt);
  void loop(LoopTexts texts, const std::function<base::Status()>& attempt);
  // Where the registry watch stands between its attempts (owned by its loop).
  struct registryPosition {
    int64_t delivered = 0;   // revision of the last event handed on; 0: none yet
    bool compacted = false;  // etcd no longer has the history after `delivered`
  };

  base::Status registerOnce();
  // Watches `key` until the Task ends (no error) or the watch does (its
  // error), handing `deliver` the events received, those of the responses
  // already waiting together (up to kMaxEventsPerCall and the response that
  // reaches it); an error of `deliver` ends it too.
  base::Status watchOnce(const std::string& key, etcd::WatchOptions options, const char* cancelledText,
                         const std::function<base::Status(std::span<const etcd::Event>)>& deliver);
  // One attempt of the registry watch: catches up first when a gap is owed,
  // then watches after `at.delivered` (from now when nothing was delivered yet).
  base::Status watchRegistryOnce(registryPosition& at, const RegistryHandler& handler, const GapHandler& onGap,
                                 const OpenHandler& onOpen);
  // etcd's current revision, read under timeout.
  base::Result<int64_t> currentRevision();

  const std::shared_ptr<etcd::Client> client_;
  const op op_;
  const std::string key_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Mutex mu_;
  std::vector<std::thread> loops_ GUARDED_BY(mu_);  // joined by the destructor
};

// Sets the defaults, applies `options` in order, makes the instance's key and
// the Task's context. Sends nothing to etcd and never fails. The cleanup
// cancels the context (ending the loops; it does not wait for them). The Task
// shares `client` and never closes it.
base::Result<base::Built<std::shared_ptr<Task>>> NewTask(std::shared_ptr<etcd::Client> client,
                                                         std::string serviceName,
                                                         const std::vector<Option>& options = {});

}  // namespace kelvra::task
