// The scheduler: keeps the platform's project list and the projects of every
// registered instance in line with it.
//
// Two activities run from NewSchedule on:
// - the refresh loop, on a thread of its own: read the project list into the
//   cache, read every instance of every service type and run the full pass of
//   each type; sleep `WaitTime`; repeat;
// - the registry watch handler, on the task registry's watch thread: every
//   event goes into the scheduler's copy of the registry (registry_copy.h);
//   the creation of an instance key then runs the join pass, a deletion the
//   leave pass, both from the copy; rewrites do nothing more.
//   Keys beside the registry (/taskboard/...) are ignored. When the history
//   the watch would resume from was compacted, the catch-up runs the join
//   pass for every instance created in the gap, so no join is lost.
// No failure stops either activity: the next pass starts again from the
// registry and the platform.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "api/client.h"
#include "base/cleanup.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "etcd/etcd.h"
#include "leader/leader.h"
#include "schedule/balance.h"
#include "schedule/project_cache.h"
#include "schedule/task_writer.h"
#include "task/task.h"

namespace korvane::schedule {

struct Settings {
  kelvra::base::Duration Timeout{0};   // deadline of every registry read or write and project query
  kelvra::base::Duration WaitTime{0};  // pause between two refresh passes
  bool SingleProject = false;          // the platform has one built-in project
  int64_t RegistryPageRecords = 2500;  // records per page of a full pass's registry read
  balanceRules Balance{};              // how full passes treat what instances hold
  // A platform list that lost more than this fraction of the last one applied
  // is held back until it came back unchanged `Confirmations` times in a row;
  // 0: every list is applied at once.
  double MaxProjectDrop = 0;
  int64_t Confirmations = 3;
  // How often the registry copy is compared with the registry; 0: never.
  kelvra::base::Duration ResyncInterval = std::chrono::minutes(5);
};

// Splits a registry key into at most four "/"-separated parts; a key is an
// instance key when it gives exactly four: "", root, service type, instance.
struct InstanceKey {
  std::string_view type;
  std::string_view name;
};
std::optional<InstanceKey> splitKey(std::string_view key);

class Schedule {
 public:
  // Cancels the scheduler and waits for the refresh loop to end.
  ~Schedule();
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;

  struct State;

 private:
  friend kelvra::base::Result<kelvra::base::Built<std::shared_ptr<Schedule>>> NewSchedule(
      std::shared_ptr<kelvra::api::Client>, std::shared_ptr<kelvra::task::Task>, Settings,
      std::shared_ptr<leader::Leadership>);
  // Lets watch handlers in while the Schedule lives; close() shuts it and waits
  // for the handlers inside.
  class handlerGate {
   public:
    bool enter() EXCLUDES(mu_);
    void leave() EXCLUDES(mu_);
    void close() EXCLUDES(mu_);

   private:
    kelvra::base::Mutex mu_;
    kelvra::base::CondVar cv_;
    bool closed_ GUARDED_BY(mu_) = false;
    int active_ GUARDED_BY(mu_) = 0;
  };

  friend class FullPasses;  // follows the registry through a gate of its own

  explicit Schedule(std::unique_ptr<State> state);
  kelvra::base::Status start();

  std::unique_ptr<State> state_;
  std::shared_ptr<handlerGate> gate_ = std::make_shared<handlerGate>();
  std::thread refresh_;  // joined by the destructor
};


// Full passes one at a time, outside the scheduler's loops and without an
// election: the seam through which benchmarks drive and time single passes.
class FullPasses {
 public:
  FullPasses(std::shared_ptr<kelvra::api::Client> apiClient, std::shared_ptr<kelvra::task::Task> task,
             Settings settings);
  ~FullPasses();
  FullPasses(const FullPasses&) = delete;
  FullPasses& operator=(const FullPasses&) = delete;

  // Reads the platform's project list, as a refresh does.
  kelvra::base::Status ReadProjects();
  // The list the next pass balances against (empty before any).
  Projects CurrentProjects() const;
  // Replaces that list, as if the platform had returned `list`.
  void SetProjects(Projects list);
  // One full pass over the whole registry.
  void Run();
  // Keeps the registry copy from the registry watch from now on, as a
  // scheduler does (no pass runs for an event), and reads it: the passes that
  // follow take the values of the types it holds as read from it.
  kelvra::base::Status FollowRegistry();

 private:
  std::unique_ptr<Schedule::State> state_;
  std::shared_ptr<Schedule::handlerGate> gate_ = std::make_shared<Schedule::handlerGate>();
};

// Creates the scheduler and starts both activities; the first refresh pass
// starts at once. The cleanup cancels the scheduler's context: the refresh loop
// ends at its next step (its pause is cut short) with "服务停止", a pass stops
// between types and between transactions, and writes in flight end with it, so
// neither the cleanup nor the destructor waits on etcd. The watch ends with
// the registry handle.
//
// With `leadership`, both activities run only while this replica leads: the
// refresh loop waits for each term, a term's passes and writes end with it,
// every write is fenced by the term, and the watch handler leaves events to
// the leader. Without it this process always leads.
kelvra::base::Result<kelvra::base::Built<std::shared_ptr<Schedule>>> NewSchedule(
    std::shared_ptr<kelvra::api::Client> apiClient, std::shared_ptr<kelvra::task::Task> task,
    Settings settings, std::shared_ptr<leader::Leadership> leadership = nullptr);

}  // namespace korvane::schedule
