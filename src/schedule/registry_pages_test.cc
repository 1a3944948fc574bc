// The paged registry read over a scripted reader: what it asks for, and how it ends.
#include "schedule/registry_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace korvane::schedule {
namespace {

namespace base = kelvra::base;
namespace etcd = kelvra::etcd;

etcd::GetResponse page(std::vector<std::string> keys, bool more, int64_t revision = 7) {
  etcd::GetResponse out;
  out.Header.Revision = revision;
  out.More = more;
  for (auto& key : keys) out.Kvs.push_back(etcd::KeyValue{std::move(key), "[]", 1, 1, 1, 0});
  return out;
}

// Answers with `script` in turn and records the options of every read.
struct scriptedReader {
  std::vector<base::Result<etcd::GetResponse>> script;
  std::vector<etcd::GetOptions> asked;
  registryPages::Read read() {
    return [this](const etcd::GetOptions& o) {
      asked.push_back(o);
      return script[asked.size() - 1];
    };
  }
};

TEST(RegistryPagesTest, LaterPagesStartAfterTheLastKeyAtTheFirstPagesRevision) {
  scriptedReader r{{page({"/task/a/1", "/task/a/2"}, true, 7), page({"/task/b/1"}, false, 9)}, {}};
  {
    registryPages pages(r.read(), 2, 1);
    auto first = pages.next();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->More);
    auto second = pages.next();
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->More);
    EXPECT_EQ(second->Kvs.front().Key, "/task/b/1");
  }
  ASSERT_EQ(r.asked.size(), 2u);
  EXPECT_EQ(r.asked[0].Limit, 2);
  EXPECT_EQ(r.asked[0].Revision, 0);
  EXPECT_EQ(r.asked[1].From, std::string("/task/a/2") + '\0');
  EXPECT_EQ(r.asked[1].Revision, 7);
  EXPECT_TRUE(r.asked[1].Serializable);
}

// A failed read, or a page that announces more records but holds none (there
// is no key to go on from), ends the read with an error rather than leaving
// the pass waiting for a page that never comes.
TEST(RegistryPagesTest, AFailureOrAnEmptyPageWithMoreToComeEndsTheRead) {
  struct Case {
    const char* name;
    base::Result<etcd::GetResponse> second;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"failed read", base::Fail("etcdserver: mvcc: required revision has been compacted"), "compacted"},
      {"empty page with more", page({}, true), "more records announced after an empty page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedReader r{{page({"/task/a/1"}, true), c.second}, {}};
    registryPages pages(r.read(), 1, 2);
    ASSERT_TRUE(pages.next());
    auto second = pages.next();
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().text().find(c.error), std::string::npos) << second.error().text();
  }
}

// Answers by the key a read starts from, from several readers at once, and
// records what each read asked for.
struct rangeReader {
  base::Result<etcd::GetResponse> revision = page({}, false, 42);  // the answer to a keys-only read
  std::map<std::string, base::Result<etcd::GetResponse>> byFrom;
  std::mutex mu;
  std::condition_variable answered;
  std::vector<etcd::GetOptions> asked;
  // The first read of this range waits (up to a few seconds) for the read of
  // `before` to be answered, to show that both are read side by side.
  std::string waits, before;
  bool overlapped = false;

  registryPages::Read read() {
    return [this](const etcd::GetOptions& o) {
      std::unique_lock l(mu);
      asked.push_back(o);
      if (o.From == waits) {
        overlapped = answered.wait_for(l, std::chrono::seconds(5), [&] {
          return std::any_of(asked.begin(), asked.end(), [&](const auto& a) { return a.From == before && !a.KeysOnly; });
        });
      }
      answered.notify_all();
      return o.KeysOnly ? revision : byFrom.at(o.From);
    };
  }
};

std::vector<std::string> keysOf(const etcd::GetResponse& page) {
  std::vector<std::string> keys;
  for (const auto& kv : page.Kvs) keys.push_back(kv.Key);
  return keys;
}

TEST(RegistryPagesTest, SplitRangesAreReadSideBySideAtOneRevisionAndTakenInKeyOrder) {
  rangeReader r;
  r.byFrom = {
      {"/task/b/", page({"/task/b/1"}, false, 42)},
      {"", page({"/task/a/1", "/task/a/2"}, true, 42)},
      {std::string("/task/a/2") + '\0', page({"/task/a/3"}, false, 42)},
      {"/task/c/", page({"/task/c/1"}, false, 42)},
  };
  r.waits = "";  // the first range's read is answered only after the second's began
  r.before = "/task/b/";
  std::vector<std::vector<std::string>> taken;
  std::vector<bool> more;
  {
    registryPages pages(r.read(), 2, 1, {"/task/b/", "/task/c/"});
    for (bool last = false; !last;) {
      auto got = pages.next();
      ASSERT_TRUE(got) << got.error().text();
      taken.push_back(keysOf(*got));
      more.push_back(got->More);
      last = !got->More;
    }
  }
  EXPECT_TRUE(r.overlapped);
  using keys = std::vector<std::string>;
  EXPECT_EQ(taken, (std::vector<keys>{{"/task/a/1", "/task/a/2"}, {"/task/a/3"}, {"/task/b/1"}, {"/task/c/1"}}));
  EXPECT_EQ(more, (std::vector<bool>{true, true, true, false}));

  ASSERT_EQ(r.asked.size(), 5u);
  const auto& revision = r.asked.front();  // one key, from the cluster
  EXPECT_EQ(revision.From, "/task/b/");
  EXPECT_EQ(revision.To, std::string("/task/b/") + '\0');
  EXPECT_TRUE(revision.KeysOnly);
  EXPECT_FALSE(revision.Serializable);
  std::map<std::string, std::string> toByFrom;
  for (size_t i = 1; i < r.asked.size(); ++i) {
    const auto& o = r.asked[i];
    EXPECT_EQ(o.Revision, 42) << o.From;
    EXPECT_TRUE(o.Serializable) << o.From;
    EXPECT_EQ(o.Limit, 2) << o.From;
    EXPECT_FALSE(o.KeysOnly) << o.From;
    toByFrom[o.From] = o.To;
  }
  EXPECT_EQ(toByFrom, (std::map<std::string, std::string>{{"", "/task/b/"},
                                                           {std::string("/task/a/2") + '\0', "/task/b/"},
                                                           {"/task/b/", "/task/c/"},
                                                           {"/task/c/", ""}}));
}

// A failed read ends the pass's pages where it stands in key order: the
// revision's read before any page, a range's after the ranges before it.
TEST(RegistryPagesTest, AFailedReadOfSplitRangesComesInKeyOrder) {
  const base::Result<etcd::GetResponse> refused = base::Fail("etcdserver: too many requests");
  struct Case {
    const char* name;
    bool revisionFails;
    size_t pagesBefore;
  };
  for (const auto& c : {Case{"revision", true, 0}, Case{"second range", false, 1}}) {
    SCOPED_TRACE(c.name);
    rangeReader r;
    r.revision = c.revisionFails ? refused : page({}, false, 42);
    r.byFrom = {{"", page({"/task/a/1"}, false, 42)},
                {"/task/b/", c.revisionFails ? page({"/task/b/1"}, false, 42) : refused}};
    registryPages pages(r.read(), 2, 1, {"/task/b/"});
    for (size_t i = 0; i < c.pagesBefore; ++i) {
      auto read = pages.next();
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_TRUE(read->More);
    }
    auto failed = pages.next();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text().find("too many requests"), std::string::npos) << failed.error().text();
  }
}

}  // namespace
}  // namespace korvane::schedule
