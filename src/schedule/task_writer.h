// The scheduler's writes as etcd transactions through the task registry: each
// put guarded by the mod revision its pass read and, for a leader, by the
// fence of its term.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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
  // The revision the last transaction that landed landed at (0: none yet).
  int64_t landedAt() const { return landedAt_; }

 private:
  kelvra::base::Status send(const kelvra::base::Context& ctx, const std::vector<RegistryWrite>& batch);

  std::shared_ptr<kelvra::task::Task> task_;
  std::optional<Fence> fence_;
  registryCopy* const copy_;  // may be null
  int64_t landedAt_ = 0;
};

// Holds the writes of passes planned one after another and sends them in one
// transaction: each key's last value, guarded by the revision its first write
// read. The registry copy holds each write as planned, so that a pass sees the
// passes before it. A key written meanwhile by another is refused, as it would
// be one pass at a time. Used by one thread at a time.
class plannedWriter : public RegistryWriter {
 public:
  plannedWriter(taskWriter& out, registryCopy& copy, size_t maxPuts)
      : out_(out), copy_(copy), maxPuts_(maxPuts) {}
  // Holds `batch`, planned on the copy. When it does not fit in one
  // transaction beside what is held, sends what is held first: its failure
  // is returned (nothing held then), its outcome kept for takeOwnSend; once
  // it landed, `batch`'s writes of the keys it wrote are guarded by the
  // revision it landed at (the pass read their planned values).
  kelvra::base::Status Commit(const kelvra::base::Context& ctx, const std::vector<RegistryWrite>& batch) override;
  size_t ReservedBytes() const override { return out_.ReservedBytes(); }

  // Sends what is held (nothing: no transaction) and holds nothing after.
  kelvra::base::Status Send(const kelvra::base::Context& ctx);
  // The outcome of a send that Commit made itself, once.
  std::optional<kelvra::base::Status> takeOwnSend() { return std::exchange(ownSend_, std::nullopt); }
  // Whether a write of `key` is held guarded by a revision before `revision`:
  // a change of the key at `revision` refuses it. (This process's own writes
  // come back on the watch at revisions a held write may already be guarded by.)
  bool holdsBefore(const std::string& key, int64_t revision) const {
    auto it = at_.find(key);
    return it != at_.end() && writes_[it->second].modRevision < revision;
  }
  // Whether what is held takes half a transaction's puts or bytes.
  bool halfFull() const;

 private:
  // Whether `batch` fits in one transaction beside what is held.
  bool fits(const std::vector<RegistryWrite>& batch) const;
  void hold(const std::vector<RegistryWrite>& batch);

  taskWriter& out_;
  registryCopy& copy_;
  const size_t maxPuts_;
  std::vector<RegistryWrite> writes_;      // in the order of each key's first write
  std::map<std::string, size_t, std::less<>> at_;  // key -> its place in writes_
  size_t bytes_ = 0;                        // txnBytes of writes_
  std::optional<kelvra::base::Status> ownSend_;
};

// Test binaries only: runs before each registry transaction of the scheduler;
// when it returns true (it held this process up), the transaction is sent on a
// fresh deadline, as a request held up on its way reaches etcd late. Set it
// before NewSchedule.
using BeforeCommit = std::function<bool(const std::vector<RegistryWrite>& batch)>;
void SetBeforeCommitForTesting(BeforeCommit hook);

}  // namespace korvane::schedule
