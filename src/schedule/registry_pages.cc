#include "schedule/registry_pages.h"

#include <string>
#include <utility>

namespace korvane::schedule {

namespace base = kelvra::base;
namespace etcd = kelvra::etcd;

registryPages::registryPages(Read read, int64_t pageRecords, size_t ahead)
    : read_(std::move(read)), pageRecords_(pageRecords), ahead_(ahead), reader_([this] { run(); }) {}

registryPages::~registryPages() {
  {
    base::MutexLock l(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  reader_.join();
}

bool registryPages::awaitRoom() {
  base::MutexLock l(mu_);
  while (!stopping_ && pages_.size() >= ahead_) changed_.wait(mu_);
  return !stopping_;
}

void registryPages::run() {
  etcd::GetOptions options{.Limit = pageRecords_};
  for (bool more = true; more && awaitRoom();) {
    auto page = read_(options);
    if (page && page->More && page->Kvs.empty()) {
      // Nothing to go on from: the pass would wait for a page never read.
      page = base::Fail("registry page: more records announced after an empty page");
    }
    more = page && page->More;
    if (more) {
      // The rest as at the first page's revision, which the member in use has
      // seen already: it answers from what it holds.
      if (options.Revision == 0) options.Revision = page->Header.Revision;
      options.Serializable = true;
      options.From = page->Kvs.back().Key + '\0';
    }
    base::MutexLock l(mu_);
    pages_.push_back(std::move(page));
    changed_.notify_all();
  }
}

base::Result<etcd::GetResponse> registryPages::next() {
  base::MutexLock l(mu_);
  while (pages_.empty()) changed_.wait(mu_);
  auto page = std::move(pages_.front());
  pages_.pop_front();
  changed_.notify_all();
  return page;
}

}  // namespace korvane::schedule
