// The paged registry read over a scripted reader: what it asks for, and how it ends.
#include "schedule/registry_pages.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvane::schedule
