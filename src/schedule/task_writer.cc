#include "schedule/task_writer.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <variant>

#include "etcd/etcd.h"
#include "schedule/pass_metrics.h"
#include "schedule/registry_copy.h"

namespace korvane::schedule {

namespace base = kelvra::base;
namespace etcd = kelvra::etcd;

namespace {

// Why a guarded transaction was refused, from the keys' records its failure
// branch read: the first key whose revision moved or that is gone.
base::Error guardFailure(const std::vector<RegistryWrite>& batch, const etcd::TxnResponse& resp) {
  for (size_t i = 0; i < batch.size() && i < resp.Responses.size(); ++i) {
    const auto* got = std::get_if<etcd::GetResponse>(&resp.Responses[i]);
    if (got == nullptr) continue;
    if (got->Kvs.empty()) {
      return base::Error(fmt::format("服务已删除: key={}, 读取版本={}", batch[i].key, batch[i].modRevision));
    }
    if (got->Kvs.front().ModRevision != batch[i].modRevision) {
      return base::Error(fmt::format("服务的值已被修改: key={}, 读取版本={}, 当前版本={}", batch[i].key,
                                     batch[i].modRevision, got->Kvs.front().ModRevision));
    }
  }
  return base::Error("事务的比较条件不成立");
}

// Whether the leader key still has the term's creation revision, from the
// record the failure branch read last.
bool fenceHolds(const Fence& fence, const etcd::TxnResponse& resp) {
  if (resp.Responses.empty()) return false;
  const auto* got = std::get_if<etcd::GetResponse>(&resp.Responses.back());
  return got != nullptr && !got->Kvs.empty() && got->Kvs.front().CreateRevision == fence.revision;
}

// What a transaction tells the registry copy: the writes that landed, or the
// records of the keys its failure branch read.
void tell(registryCopy& copy, const std::vector<RegistryWrite>& batch, const etcd::TxnResponse& resp) {
  if (resp.Succeeded) {
    copy.landed(batch, resp.Header.Revision);
    return;
  }
  std::vector<const etcd::GetResponse*> read;
  read.reserve(batch.size());
  for (size_t i = 0; i < batch.size() && i < resp.Responses.size(); ++i) {
    read.push_back(std::get_if<etcd::GetResponse>(&resp.Responses[i]));
  }
  copy.refused(batch, read, resp.Header.Revision);
}

BeforeCommit& beforeCommit() {
  static BeforeCommit* hook = new BeforeCommit();  // set before any pass; never destroyed
  return *hook;
}

}  // namespace

void SetBeforeCommitForTesting(BeforeCommit hook) { beforeCommit() = std::move(hook); }

base::Status taskWriter::Commit(const base::Context& ctx, const std::vector<RegistryWrite>& batch) {
  if (const auto& hook = beforeCommit(); hook && hook(batch)) {
    auto [late, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    auto st = send(late, batch);
    cancel();
    return st;
  }
  return send(ctx, batch);
}

size_t taskWriter::ReservedBytes() const {
  if (!fence_) return 0;
  return etcd::EncodedSize(etcd::Compare::CreateRevision(fence_->key, etcd::Compare::Op::Equal, fence_->revision)) +
         etcd::EncodedSize(etcd::TxnOp::Get(fence_->key));
}

base::Status taskWriter::send(const base::Context& ctx, const std::vector<RegistryWrite>& batch) {
  etcd::TxnRequest txn;
  for (const auto& write : batch) {
    txn.Compares.push_back(etcd::Compare::ModRevision(write.key, etcd::Compare::Op::Equal, write.modRevision));
    txn.Success.push_back(etcd::TxnOp::Put(write.key, write.value, write.lease));
    txn.Failure.push_back(etcd::TxnOp::Get(write.key));
  }
  if (fence_) {
    txn.Compares.push_back(etcd::Compare::CreateRevision(fence_->key, etcd::Compare::Op::Equal, fence_->revision));
    txn.Failure.push_back(etcd::TxnOp::Get(fence_->key));
  }
  auto resp = task_->Txn(ctx, txn);
  if (!resp) return resp.error();
  if (copy_ != nullptr) tell(*copy_, batch, *resp);
  if (resp->Succeeded) {
    landedAt_ = resp->Header.Revision;
    return {};
  }
  if (fence_ && !fenceHolds(*fence_, *resp)) {
    fence_->onBroken();
    return base::Fail(base::Error::WithPayload(
        fmt::format("已不是主节点: 选举键={}, 任期版本={}", fence_->key, fence_->revision), FenceRefused{}));
  }
  return base::Fail(guardRefusal(guardFailure(batch, *resp)));
}

base::Status plannedWriter::Commit(const base::Context& ctx, const std::vector<RegistryWrite>& batch) {
  if (writes_.empty() || fits(batch)) {
    hold(batch);
    return {};
  }
  const auto sent = std::exchange(at_, {});
  ownSend_ = Send(ctx);
  if (!*ownSend_) return *ownSend_;
  // The pass read the values just sent as planned: they are etcd's now, at
  // the revision their transaction landed at, and its writes of those keys
  // are guarded by that revision.
  std::vector<RegistryWrite> after = batch;
  for (auto& write : after) {
    if (sent.contains(write.key)) write.modRevision = out_.landedAt();
  }
  hold(after);
  return {};
}

bool plannedWriter::fits(const std::vector<RegistryWrite>& batch) const {
  size_t keys = writes_.size();
  size_t bytes = bytes_;
  for (const auto& write : batch) {
    auto it = at_.find(write.key);
    if (it == at_.end()) {
      ++keys;
    } else {
      bytes -= txnBytes(writes_[it->second]);
    }
    bytes += txnBytes(write);
  }
  return keys <= maxPuts_ && bytes <= txnByteLimit(ReservedBytes());
}

void plannedWriter::hold(const std::vector<RegistryWrite>& batch) {
  for (const auto& write : batch) {
    auto [it, first] = at_.try_emplace(write.key, writes_.size());
    if (first) {
      writes_.push_back(write);
    } else {
      // The guard stays the first write's: the revision the passes read.
      RegistryWrite& held = writes_[it->second];
      bytes_ -= txnBytes(held);
      held.value = write.value;
      held.lease = write.lease;
    }
    bytes_ += txnBytes(writes_[it->second]);
  }
  copy_.plan(batch);
}

base::Status plannedWriter::Send(const base::Context& ctx) {
  if (writes_.empty()) return {};
  std::vector<RegistryWrite> batch = std::exchange(writes_, {});
  at_.clear();
  bytes_ = 0;
  // The copy goes back to what etcd had; the transaction's outcome then tells it the rest.
  copy_.unplan();
  return out_.Commit(ctx, batch);
}

bool plannedWriter::halfFull() const {
  return 2 * writes_.size() >= maxPuts_ || 2 * bytes_ >= txnByteLimit(ReservedBytes());
}

}  // namespace korvane::schedule
