// The registry read of a full pass, page by page, a little ahead of the pass.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "etcd/etcd.h"

namespace korvane::schedule {

// Reads every registry record in pages of at most `pageRecords`, on threads of
// its own and a few pages before the pass takes them: etcd prepares and sends
// the next pages while the pass decodes and balances the types of this one,
// and only a few pages' values are held at a time. All pages are read at one
// revision, so the pass sees one snapshot as a single range would.
//
// Without splits the registry is one range: its first page is read from the
// cluster (its revision is the pass's), each later one starts after the last
// key of the one before. A page's end is known only once it has arrived, so
// such pages are read one after another. Splits (keys in ascending order, such
// as where the last pass found types beginning) cut the registry into ranges
// that need no such wait: after a one-key read from the cluster gives the
// revision, two readers read the ranges side by side, each in pages, and the
// pass takes the pages in key order.
class registryPages {
 public:
  // Reads one page: records from options.From on (the first page: from the
  // start) and before options.To (empty: to the end), at most options.Limit.
  using Read = std::function<kelvra::base::Result<kelvra::etcd::GetResponse>(const kelvra::etcd::GetOptions&)>;

  // At most `ahead` pages wait to be taken in the range the pass is in, and as
  // many in the ranges after it.
  registryPages(Read read, int64_t pageRecords, size_t ahead, std::vector<std::string> splits = {});
  // Waits for the reads in progress, which end with the context `read` uses.
  ~registryPages();
  registryPages(const registryPages&) = delete;
  registryPages& operator=(const registryPages&) = delete;

  // The next page, in key order; More tells whether another follows. Not to
  // be called again after a failure or the last page.
  kelvra::base::Result<kelvra::etcd::GetResponse> next() EXCLUDES(mu_);

 private:
  struct range {
    std::string from, to;  // empty: the registry's start, its end
    std::deque<kelvra::base::Result<kelvra::etcd::GetResponse>> pages;  // read, not yet taken
  };

  enum class revisionState { pending, known, failed };

  // One reader: takes the next range not yet begun until none is left.
  void readRanges(bool first) EXCLUDES(mu_);
  // Reads range `r` page by page; false when a read failed.
  bool readRange(size_t r, kelvra::etcd::GetOptions options) EXCLUDES(mu_);
  // With splits, the first reader reads the revision every range is read at
  // and the other waits for it; false when it is not to be had (the failed
  // read is then the pass's first page).
  bool awaitRevision(bool first) EXCLUDES(mu_);
  // Waits until range `r` may hold one more page; false once stopping.
  bool awaitRoom(size_t r) EXCLUDES(mu_);
  void keep(size_t r, kelvra::base::Result<kelvra::etcd::GetResponse> page) EXCLUDES(mu_);

  const Read read_;
  const int64_t pageRecords_;
  const size_t ahead_;
  kelvra::base::Mutex mu_;
  kelvra::base::CondVar changed_;
  std::vector<range> ranges_ GUARDED_BY(mu_);
  size_t taking_ GUARDED_BY(mu_) = 0;     // the range the pass takes pages from
  size_t nextRange_ GUARDED_BY(mu_) = 0;  // the first range no reader has begun
  size_t waiting_ GUARDED_BY(mu_) = 0;    // pages read in the ranges after taking_
  // Without splits known from the start as 0: the first page sets it.
  int64_t revision_ GUARDED_BY(mu_) = 0;
  revisionState revisionState_ GUARDED_BY(mu_) = revisionState::known;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> readers_;  // last: start once the rest is set up
};

}  // namespace korvane::schedule
