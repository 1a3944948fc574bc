// The scheduler's writes as etcd transactions through the task registry: each
// put guarded by the mod revision its pass read and, for a leader, by the
// fence of its term.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "schedule/balance.h"
#include "task/task.h"

namespace korvane::schedule {

// The fence of a leader's term: its transactions also require the leader key
// to have the term's creation revision, so nothing lands once the term is over.
struct Fence {
  std::string key;
  int64_t revision = 0;
  std::function<void()> onBroken;  // called when a transaction found the fence gone
};

class registryCopy;

// Writes through the task registry, one etcd transaction per batch. With a
// copy of the registry, tells it what landed and what a refusal read.
class taskWriter : public RegistryWriter {
 public:
  explicit taskWriter(std::shared_ptr<kelvra::task::Task> task, std::optional<Fence> fence = std::nullopt,
                      registryCopy* copy = nullptr)
      : task_(std::move(task)), fence_(std::move(fence)), copy_(copy) {}
  // Fails with a FenceRefused payload when the fence no longer holds.
  kelvra::base::Status Commit(const kelvra::base::Context& ctx, const std::vector<RegistryWrite>& batch) override;
  // The fence's compare and the read of the leader key on failure.
  size_t ReservedBytes() const override;

 private:
  kelvra::base::Status send(const kelvra::base::Context& ctx, const std::vector<RegistryWrite>& batch);

  std::shared_ptr<kelvra::task::Task> task_;
  std::optional<Fence> fence_;
  registryCopy* const copy_;  // may be null
};

// Test binaries only: runs before each registry transaction of the scheduler;
// when it returns true (it held this process up), the transaction is sent on a
// fresh deadline, as a request held up on its way reaches etcd late. Set it
// before NewSchedule.
using BeforeCommit = std::function<bool(const std::vector<RegistryWrite>& batch)>;
void SetBeforeCommitForTesting(BeforeCommit hook);

}  // namespace korvane::schedule
