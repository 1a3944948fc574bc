#include "schedule/registry_pages.h"

#include <string>
#include <utility>

namespace korvane::schedule {

namespace base = kelvra::base;
namespace etcd = kelvra::etcd;

registryPages::registryPages(Read read, int64_t pageRecords, size_t ahead, std::vector<std::string> splits)
    : read_(std::move(read)), pageRecords_(pageRecords), ahead_(ahead) {
  size_t readers = 1;
  {
    base::MutexLock l(mu_);
    std::string from;
    for (auto& split : splits) {
      if (split <= from) continue;  // not ascending: no range between
      ranges_.push_back({from, split, {}});
      from = std::move(split);
    }
    ranges_.push_back({from, "", {}});
    if (ranges_.size() > 1) {
      revisionState_ = revisionState::pending;
      readers = 2;
    }
  }
  for (size_t i = 0; i < readers; ++i) readers_.emplace_back([this, i] { readRanges(i == 0); });
}

registryPages::~registryPages() {
  {
    base::MutexLock l(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& reader : readers_) reader.join();
}

bool registryPages::awaitRevision(bool first) {
  std::string key;
  {
    base::MutexLock l(mu_);
    if (!first) {
      while (!stopping_ && revisionState_ == revisionState::pending) changed_.wait(mu_);
      return !stopping_ && revisionState_ == revisionState::known;
    }
    if (revisionState_ == revisionState::known) return true;
    key = ranges_[1].from;
  }
  // One key, so that etcd looks at no other: only the header is wanted.
  auto got = read_({.KeysOnly = true, .From = key, .To = key + '\0'});
  base::MutexLock l(mu_);
  if (got) {
    revision_ = got->Header.Revision;
    revisionState_ = revisionState::known;
  } else {
    ranges_[0].pages.push_back(got.error());
    revisionState_ = revisionState::failed;
  }
  changed_.notify_all();
  return got.has_value();
}

void registryPages::readRanges(bool first) {
  if (!awaitRevision(first)) return;
  for (;;) {
    size_t r = 0;
    etcd::GetOptions options;
    {
      base::MutexLock l(mu_);
      if (stopping_ || nextRange_ == ranges_.size()) return;
      r = nextRange_++;
      // Without a revision the first page comes from the cluster; the rest
      // are read as at a revision the member in use has seen already, so it
      // answers from what it holds.
      options = {.Revision = revision_,
                 .Limit = pageRecords_,
                 .From = ranges_[r].from,
                 .To = ranges_[r].to,
                 .Serializable = revision_ != 0};
    }
    if (!readRange(r, std::move(options))) return;
  }
}

bool registryPages::readRange(size_t r, etcd::GetOptions options) {
  for (bool more = true; more;) {
    if (!awaitRoom(r)) return false;
    auto page = read_(options);
    if (page && page->More && page->Kvs.empty()) {
      // Nothing to go on from: the pass would wait for a page never read.
      page = base::Fail("registry page: more records announced after an empty page");
    }
    const bool read = page.has_value();
    more = read && page->More;
    if (more) {
      if (options.Revision == 0) options.Revision = page->Header.Revision;
      options.Serializable = true;
      options.From = page->Kvs.back().Key + '\0';
    }
    keep(r, std::move(page));
    if (!read) return false;
  }
  return true;
}

bool registryPages::awaitRoom(size_t r) {
  base::MutexLock l(mu_);
  auto full = [&]() REQUIRES(mu_) { return r == taking_ ? ranges_[r].pages.size() >= ahead_ : waiting_ >= ahead_; };
  while (!stopping_ && full()) changed_.wait(mu_);
  return !stopping_;
}

void registryPages::keep(size_t r, base::Result<etcd::GetResponse> page) {
  base::MutexLock l(mu_);
  ranges_[r].pages.push_back(std::move(page));
  if (r != taking_) ++waiting_;
  changed_.notify_all();
}

base::Result<etcd::GetResponse> registryPages::next() {
  base::MutexLock l(mu_);
  while (ranges_[taking_].pages.empty()) changed_.wait(mu_);
  auto page = std::move(ranges_[taking_].pages.front());
  ranges_[taking_].pages.pop_front();
  if (page && !page->More && taking_ + 1 < ranges_.size()) {
    // The range is done; the next one's pages are the pass's to take now.
    page->More = true;
    ++taking_;
    waiting_ -= ranges_[taking_].pages.size();
  }
  changed_.notify_all();
  return page;
}

}  // namespace korvane::schedule
