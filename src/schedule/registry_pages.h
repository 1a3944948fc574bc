// The registry read of a full pass, page by page, a little ahead of the pass.
#pragma once

#include <deque>
#include <functional>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "etcd/etcd.h"

namespace korvane::schedule {

// Reads every registry record in pages, on a thread of its own and at most
// `ahead` pages before the pass takes them: etcd prepares and sends the next
// page while the pass decodes and balances the types of this one, and only a
// few pages' values are held at a time. The first page is read from the
// cluster (its revision is the pass's); the others as at that revision.
class registryPages {
 public:
  // Reads one page: records from options.From on (the first page: from the
  // start), at most options.Limit of them.
  using Read = std::function<kelvra::base::Result<kelvra::etcd::GetResponse>(const kelvra::etcd::GetOptions&)>;

  registryPages(Read read, int64_t pageRecords, size_t ahead);
  // Waits for a read in progress, which ends with the context `read` uses.
  ~registryPages();
  registryPages(const registryPages&) = delete;
  registryPages& operator=(const registryPages&) = delete;

  // The next page, in key order. Not to be called again after a failure or
  // the last page (More is false).
  kelvra::base::Result<kelvra::etcd::GetResponse> next() EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  // Waits for room among the pages read ahead; false once stopping.
  bool awaitRoom() EXCLUDES(mu_);

  const Read read_;
  const int64_t pageRecords_;
  const size_t ahead_;
  kelvra::base::Mutex mu_;
  kelvra::base::CondVar changed_;
  std::deque<kelvra::base::Result<kelvra::etcd::GetResponse>> pages_ GUARDED_BY(mu_);  // read, not yet taken
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread reader_;  // last: starts once the rest is set up
};

}  // namespace korvane::schedule
