// A RegistryWriter for the passes' table tests: it records what lands instead
// of writing it, and refuses transactions on demand.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "schedule/balance.h"

namespace korvane::schedule {

inline bool operator==(const RegistryWrite& a, const RegistryWrite& b) {
  return a.key == b.key && a.value == b.value && a.lease == b.lease && a.modRevision == b.modRevision;
}

// How a test's failure shows a write.
inline void PrintTo(const RegistryWrite& w, std::ostream* out) {
  *out << fmt::format("{} {} lease={} rev={}", w.key, w.value, w.lease, w.modRevision);
}

// Records every write that landed, in order, and the size of every transaction
// tried; a transaction holding a key in `failing` fails whole, as etcd refuses
// a transaction with one expired lease.
class RecordingWriter : public RegistryWriter {
 public:
  kelvra::base::Status Commit(const kelvra::base::Context& ctx, const std::vector<RegistryWrite>& batch) override {
    EXPECT_TRUE(ctx.Deadline().has_value()) << "every write has a deadline";
    EXPECT_FALSE(ctx.Done()) << "no write after the scheduler was cancelled";
    txns.push_back(batch.size());
    if (refusals > 0) {
      --refusals;
      return kelvra::base::Fail("服务的值已被修改");
    }
    for (const auto& write : batch) {
      if (failing.contains(write.key)) return kelvra::base::Fail("etcdserver: requested lease not found");
    }
    writes.insert(writes.end(), batch.begin(), batch.end());
    if (cancelOnWrite) cancelOnWrite();
    return {};
  }

  size_t ReservedBytes() const override { return reserved; }

  std::set<std::string> failing;
  size_t reserved = 0;  // what the writer says it adds to each transaction
  int refusals = 0;  // transactions refused whole before any lands
  std::vector<RegistryWrite> writes;
  std::vector<size_t> txns;
  kelvra::base::CancelFunc cancelOnWrite;  // the scheduler stops during the first transaction
};

}  // namespace korvane::schedule
