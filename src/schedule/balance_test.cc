/*
 * Runs the full, join and leave passes on instances built in memory and compares, in order, the
 * keys and values that reach a RecordingWriter. Short strings such as "p1 p2" stand for record
 * lists: instances() turns them into the leases a pass works on, written() into the JSON expected
 * back. A pass changes the leases it is given, so each case builds its own writer and leases. The
 * remaining tests cover the pieces the passes rest on: finding unheld projects, detecting a
 * change, cutting writes into transactions, and retrying or cancelling them.
 */
#include "schedule/balance.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "schedule/project_cache.h"
#include "schedule/testing/recording_writer.h"

namespace korvane::schedule {
namespace {

using kelvra::base::Context;
using kelvra::base::Error;
using kelvra::entity::ProjectSchema;

// "p1 p2" -> records with those IDs (and a name, so records are not bare).
Projects projects(const std::string& ids) {
  Projects out;
  // Extraction splits on whitespace, so an empty string gives an empty list, and order and repeats
  // are kept: "p1 p1" yields two records.
  std::istringstream in(ids);
  for (std::string id; in >> id;) {
    ProjectSchema p;
    p.ID = id;
    p.Name = "name-" + id;
    out.push_back(p);
  }
  return out;
}

// "p1 p2" -> the value written for those records.
std::string written(const std::string& ids) {
  std::string out = "[";
  for (const auto& p : projects(ids)) {
    // The opening bracket is already in the string, so a size above 1 means a record precedes this
    // one and needs a comma. With no IDs the result is "[]", the value expected for an emptied
    // instance.
    if (out.size() > 1) out += ",";
    out += R"({"id":")" + p.ID + R"(","name":")" + p.Name + R"("})";
  }
  return out + "]";
}

std::string key(const std::string& name) { return "/task/drv/" + name; }

// Instances in key order: {"A", "p1 p2"}, ...; instance i has lease 100 + i
// and was read at revision 1000 + i.
std::vector<serviceLease> instances(const std::vector<std::pair<std::string, std::string>>& spec) {
  // Nothing is sorted here: the spec must already list its names in key order, because index 0 is
  // the instance the cases expect to receive the remainder.
  std::vector<serviceLease> out;
  int64_t i = 0;
  for (const auto& [name, ids] : spec) {
    out.emplace_back(key(name), 100 + i, 1000 + i, projects(ids));
    ++i;
  }
  return out;
}

using Expected = std::vector<std::pair<std::string, std::string>>;  // instance name, written ids

void expectWrites(const RecordingWriter& w, const Expected& want, const std::string& label) {
  // A failed ASSERT returns from this helper only, which keeps the loop from indexing past the
  // recorded writes; the calling test runs on. Callers that look at single writes afterwards
  // therefore need their own guard against an empty list.
  ASSERT_EQ(w.writes.size(), want.size()) << label;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(w.writes[i].key, key(want[i].first)) << label;
    EXPECT_EQ(w.writes[i].value, written(want[i].second)) << label << " write " << i;
  }
}

// First come the platform's records that no instance holds, in platform order, then held records
// that are off the platform, in instance order. In the first case A holds p2 and p4, so p1 and p3
// are unheld and p4 is the stray. Repeats survive on both sides: B's "p4 p4" comes out twice.
TEST(DiffTest, UnheldPlatformRecordsThenHeldStraysKeepingRepeats) {
  struct Case {
    const char* ids;
    std::vector<std::pair<std::string, std::string>> held;
    const char* want;
  } cases[] = {
      {"p1 p2 p3", {{"A", "p2 p4"}}, "p1 p3 p4"},
      {"p1 p1", {{"A", "p1"}}, ""},
      {"p1 p1 p2", {{"A", "p3"}}, "p1 p1 p2 p3"},
      {"", {}, ""},
      {"p2 p1", {{"A", "p1"}, {"B", "p2"}}, ""},
      {"p1", {{"A", "p5 p1"}, {"B", "p4 p4"}}, "p5 p4 p4"},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const auto& p : diff(projects(c.ids), instances(c.held))) got += (got.empty() ? "" : " ") + p.ID;
    EXPECT_EQ(got, c.want) << c.ids;
  }
}

TEST(ServiceLeaseTest, ChangedComparesTheSetsOfIds) {
  struct Case {
    const char *read, *now;
    bool changed;
  } cases[] = {
      {"p1 p2", "p1 p2", false}, {"p1 p2", "p2 p1", false}, {"p1", "p1 p1", false}, {"", "", false},
      {"p1 p2", "p1", true},     {"p1", "p1 p2", true},     {"p1", "p2", true},     {"", "p1", true},
  };
  for (const auto& c : cases) {
    serviceLease s(key("A"), 1, 1, projects(c.read));
    // value() gives access to the working list, so this replaces what a pass would write while the
    // IDs as read stay behind for changed() to compare with.
    s.value() = projects(c.now);
    EXPECT_EQ(s.changed(), c.changed) << c.read << " -> " << c.now;
  }
}

// The share is the platform's size divided by the number of instances, rounded down. Unheld
// projects fill instances up to it in key order and the rest goes to the first. Ten projects over
// four instances give a share of 2, so p9 and p10 are left for A. In the last case p9 is dropped
// first, leaving A and B with one project each below a share of 2; p3 then goes to A and p4 to B.
// An instance already above the share gives nothing away.
TEST(LoadBalanceTest, WorkedExamplesAndEdgeCases) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> before;
    const char* platform;
    Expected writes;
  } cases[] = {
      {"four empty instances share ten projects, the remainder on the first",
       {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}},
       "p1 p2 p3 p4 p5 p6 p7 p8 p9 p10",
       {{"A", "p1 p2 p9 p10"}, {"B", "p3 p4"}, {"C", "p5 p6"}, {"D", "p7 p8"}}},
      {"an instance above the share keeps everything",
       {{"A", "p1 p2 p3 p4 p5"}, {"B", ""}},
       "p1 p2 p3 p4 p5 p6",
       {{"B", "p6"}}},
      {"removal rewrites exactly the holders",
       {{"A", "p1 p2 p3"}, {"B", "p4 p5"}},
       "p1 p3 p4 p5",
       {{"A", "p1 p3"}}},
      {"an empty platform list empties every instance as []",
       {{"A", "p1 p2"}, {"B", "p3"}},
       "",
       {{"A", ""}, {"B", ""}}},
      {"nothing unheld: nothing moves to a late joiner",
       {{"A", "p1 p2 p3 p4"}, {"B", ""}},
       "p1 p2 p3 p4",
       {}},
      {"no instance: nothing happens", {}, "p1 p2", {}},
      {"one instance receives everything", {{"A", ""}}, "p1 p2 p3", {{"A", "p1 p2 p3"}}},
      {"fewer projects than instances: all on the first",
       {{"A", ""}, {"B", ""}, {"C", ""}},
       "p1 p2",
       {{"A", "p1 p2"}}},
      {"a project held twice stays held by both",
       {{"A", "p1"}, {"B", "p1"}},
       "p1 p2",
       {{"A", "p1 p2"}}},
      {"a project held twice, nothing unheld: no write", {{"A", "p1"}, {"B", "p1 p2"}}, "p1 p2", {}},
      {"reordered records cause no write", {{"A", "p2 p1"}, {"B", "p3"}}, "p1 p2 p3", {}},
      {"duplicates within an instance are carried, not a change",
       {{"A", "p1 p1 p2"}, {"B", "p3"}},
       "p1 p2 p3",
       {}},
      {"removal and placement in one pass",
       {{"A", "p1 p9"}, {"B", "p2"}},
       "p1 p2 p3 p4",
       {{"A", "p1 p3"}, {"B", "p2 p4"}}},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    auto ss = instances(c.before);
    // What the holdings say before the pass, from the IDs alone.
    std::vector<std::vector<std::string_view>> held;
    // These are views into the IDs the leases keep as read, so ss has to outlive them.
    for (const auto& s : ss) held.emplace_back(s.oldIds().begin(), s.oldIds().end());
    const Projects platform = projects(c.platform);
    // Computed before the pass, from IDs only, to show that the comparison predicts whether
    // loadBalance will find anything to write.
    const bool settledBefore = settled(compareHoldings(indexOf(platform), held));

    serviceLoad load;
    const bool quiet = load.loadBalance({w, std::chrono::seconds(5)}, platform, ss).quiet;
    expectWrites(w, c.writes, c.label);
    EXPECT_EQ(quiet, w.writes.empty()) << c.label;
    // A pass over no instance does nothing, though the projects are unheld.
    if (!ss.empty()) {
      EXPECT_EQ(settledBefore, quiet) << c.label;
    }
  }
}

TEST(LoadBalanceTest, KeptRecordsAreWrittenAsReadAndEachKeyOnItsOwnLease) {
  RecordingWriter w;
  Projects read = projects("p1");
  read[0].Name = "old name";
  auto ss = instances({{"A", ""}, {"B", ""}});
  // Lease 7 and revision 70 replace the 100 and 1000 that instances() assigned, so the checks
  // below can tell whose lease and revision each write carries.
  ss[0] = serviceLease(key("A"), 7, 70, read);
  serviceLoad load;
  // Four projects over two instances give a share of 2. A keeps p1 under the name it was read
  // with, although the platform's record has another, and gains p2 with the platform's name; B
  // takes p3 and p4.
  load.loadBalance({w, std::chrono::seconds(5)}, projects("p1 p2 p3 p4"), ss);
  ASSERT_EQ(w.writes.size(), 2u);
  EXPECT_EQ(w.writes[0].value, R"([{"id":"p1","name":"old name"},{"id":"p2","name":"name-p2"}])");
  EXPECT_EQ(w.writes[0].lease, 7);
  EXPECT_EQ(w.writes[1].lease, 101);
  EXPECT_EQ(w.writes[0].modRevision, 70) << "guarded by the revision read";
  EXPECT_EQ(w.writes[1].modRevision, 1001);
}

// A pass decides by IDs whether to write, so a record that differs from the platform's only in its
// name stays as it is until some other change rewrites the instance.
TEST(LoadBalanceTest, RenamedRecordIsNotAChange) {
  RecordingWriter w;
  Projects read = projects("p1");
  read[0].Name = "renamed on the instance";
  std::vector<serviceLease> ss;
  ss.emplace_back(key("A"), 1, 1, read);
  serviceLoad load;
  load.loadBalance({w, std::chrono::seconds(5)}, projects("p1"), ss);
  EXPECT_TRUE(w.writes.empty());
}

TEST(LoadBalanceTest, RecordsWithoutIdAreDroppedOnRead) {
  Projects read = projects("p1");
  read.push_back(ProjectSchema{});
  serviceLease s(key("A"), 1, 1, read);
  // The record is missing from the working list and from the IDs as read alike, so dropping it
  // does not by itself count as a change.
  EXPECT_EQ(s.value().size(), 1u);
  EXPECT_EQ(s.oldIds(), std::vector<std::string>{"p1"});
}

// Full and leave passes write in transactions of at most maxPuts; a refused
// transaction is retried key by key, so only the failing key goes unwritten.
TEST(LoadBalanceTest, TransactionsAndARefusedOneRetriedKeyByKey) {
  struct Case {
    const char* label;
    size_t maxPuts;
    const char* failing;  // nullptr: none
    Expected writes;
    // Sizes of the transactions tried, refused ones included. With A failing, {3, 1, 1, 1} is the
    // whole batch followed by A, B and C alone. With maxPuts 2 and B failing, the 2 is the refused
    // pair, two of the ones are A and B retried, and the third is C in its own transaction.
    std::vector<size_t> txns;
  } cases[] = {
      {"one transaction", 127, nullptr, {{"A", "p1"}, {"B", "p2"}, {"C", "p3"}}, {3}},
      {"split by maxPuts", 2, nullptr, {{"A", "p1"}, {"B", "p2"}, {"C", "p3"}}, {2, 1}},
      {"A refused: B and C retried alone", 127, "A", {{"B", "p2"}, {"C", "p3"}}, {3, 1, 1, 1}},
      {"B refused in the first of two", 2, "B", {{"A", "p1"}, {"C", "p3"}}, {2, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    if (c.failing != nullptr) w.failing.insert(key(c.failing));
    auto ss = instances({{"A", ""}, {"B", ""}, {"C", ""}});
    serviceLoad load;
    Writes writes{w, std::chrono::seconds(5)};
    writes.maxPuts = c.maxPuts;
    load.loadBalance(writes, projects("p1 p2 p3"), ss);
    expectWrites(w, c.writes, c.label);
    EXPECT_EQ(w.txns, c.txns) << c.label;
  }
}

// Transactions hold as many writes as fit in the byte limit beside what the
// writer reserves; a write that never fits is left out, the rest keep their order.
TEST(ChunkTest, FillsEachTransactionToTheByteLimitAndLeavesOutWhatNeverFits) {
  const size_t reserved = 200;
  const size_t limit = txnByteLimit(reserved);
  // A third of the limit less 64 bytes leaves room for the key and the per-write overhead that
  // txnBytes adds, so three of these fit together.
  const RegistryWrite third{"/task/t/i", std::string(limit / 3 - 64, 'x'), 1, 1};
  const RegistryWrite never{"/task/t/big", std::string(limit, 'x'), 1, 1};
  // The sizes expected below hold only if three such writes fit and a fourth does not, so both are
  // checked before chunk() is called.
  ASSERT_LE(3 * txnBytes(third), limit);
  ASSERT_GT(4 * txnBytes(third), limit);
  // The oversized write is skipped without closing the transaction being filled: the five others
  // are packed as 3 and 2, just as if it had not been in the list.
  auto txns = chunk({third, third, never, third, third, third}, 127, reserved, "{}");
  ASSERT_EQ(txns.size(), 2u);
  EXPECT_EQ(txns[0].size(), 3u);
  EXPECT_EQ(txns[1].size(), 2u);
  for (const auto& txn : txns) {
    for (const auto& w : txn) EXPECT_EQ(w.key, "/task/t/i");
  }
  EXPECT_EQ(chunk({third, third}, 1, 0, "{}").size(), 2u) << "at most maxPuts each";
}

TEST(CommitTest, WrapsTheRegistryError) {
  RecordingWriter w;
  w.failing.insert(key("A"));
  auto write = encodeWrite(key("A"), projects("p1"), 1, 5);
  ASSERT_TRUE(write);
  auto st = commit({w, std::chrono::seconds(5)}, {*write});
  ASSERT_FALSE(st);
  // The message is the pass's own prefix followed by the registry's text, and the registry's error
  // stays reachable as the cause.
  EXPECT_EQ(st.error().text(), "更新服务租约错误:etcdserver: requested lease not found");
  ASSERT_NE(st.error().cause(), nullptr);

  // An empty list is a real write with the value "[]", not a deletion. The last two arguments are
  // the lease and the revision that guards the write; a lease of 0 is passed through unchanged.
  auto empty = encodeWrite(key("B"), {}, 0, 6);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(commit({w, std::chrono::seconds(5)}, {*empty}));
  EXPECT_EQ(w.writes.back().value, "[]");
  EXPECT_EQ(w.writes.back().lease, 0);
  EXPECT_EQ(w.writes.back().modRevision, 6);
}

// The share is the number of projects held divided by the instances read, rounded down; givers
// above it hand over their tails in key order until the joiner has that many. Nine projects over
// four instances give 2, so A gives p3, B gives p6 and C is not touched. When the joiner is absent
// from the read, four projects over the two instances that were read still give 2. The joiner is
// written even when it receives nothing.
TEST(LoadBalanceAddTest, WorkedExamplesAndEdgeCases) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> before;  // as read after the event
    const char* joiner;
    Expected writes;  // in order; the joiner last
  } cases[] = {
      {"the first giver covers the share; the next gives nothing",
       {{"A", "p1 p2 p3 p4 p5 p6"}, {"B", "p7 p8 p9"}, {"C", ""}},
       "C",
       {{"A", "p1 p2 p3"}, {"C", "p4 p5 p6"}}},
      {"a giver hands over its whole tail",
       {{"A", "p1 p2 p3 p4"}, {"B", "p5 p6 p7 p8"}, {"C", ""}},
       "C",
       {{"A", "p1 p2"}, {"C", "p3 p4"}}},
      {"share 0: the joiner is written as []",
       {{"A", "p1"}, {"B", "p2"}, {"C", ""}},
       "C",
       {{"C", ""}}},
      {"the joiner absent from the read still receives the surplus",
       {{"A", "p1 p2 p3 p4"}, {"B", ""}},
       "C",
       {{"A", "p1 p2"}, {"C", "p3 p4"}}},
      {"a join into an empty type", {{"C", ""}}, "C", {{"C", ""}}},
      {"nobody left to read: nothing is written", {}, "C", {}},
      {"givers in key order until the share is reached",
       {{"A", "p1 p2 p3"}, {"B", "p4 p5 p6"}, {"C", "p7 p8 p9"}, {"D", ""}},
       "D",
       {{"A", "p1 p2"}, {"B", "p4 p5"}, {"D", "p3 p6"}}},
      {"what the joiner held before is replaced",
       {{"A", "p1 p2 p3 p4"}, {"C", "p9"}},
       "C",
       {{"A", "p1 p2"}, {"C", "p3 p4"}}},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    auto ss = instances(c.before);
    serviceLoad load;
    // Lease 42 and revision 4200 differ from everything instances() assigns, so the checks below
    // prove that the joiner's write uses the event's values and not those of the read.
    EXPECT_TRUE(load.loadBalanceAdd({w, std::chrono::seconds(5)}, key(c.joiner), 42, 4200, ss)) << c.label;
    expectWrites(w, c.writes, c.label);
    if (!w.writes.empty()) {
      EXPECT_EQ(w.writes.back().lease, 42) << c.label << ": the event's lease";
      EXPECT_EQ(w.writes.back().modRevision, 4200) << c.label << ": the creation event's revision";
      // The braces build a list with one element, so this demands a single transaction holding
      // every write.
      EXPECT_EQ(w.txns, std::vector<size_t>{w.writes.size()}) << c.label << ": one transaction";
    }
  }
}

// A join is all or nothing: a refused giver keeps its tail from the joiner too.
TEST(LoadBalanceAddTest, AFailedGiverMovesNothing) {
  RecordingWriter w;
  w.failing.insert(key("A"));
  auto ss = instances({{"A", "p1 p2 p3 p4"}, {"B", ""}});
  serviceLoad load;
  // The share is 2, so A's shortened value and B's "p3 p4" travel in one transaction. Unlike a
  // full pass, the join does not retry key by key after the refusal, since B could then land
  // without A. The false result tells the caller that the joiner is still unserved.
  EXPECT_FALSE(load.loadBalanceAdd({w, std::chrono::seconds(5)}, key("B"), 9, 90, ss));
  expectWrites(w, {}, "giver failed");
  EXPECT_EQ(w.txns, std::vector<size_t>{2});
}

// A refused join reads its type again and is tried until it lands, the joiner
// is gone, another pass gave it projects, or its tries run out (then it is
// still to be served).
TEST(JoinTest, ARefusedJoinIsTriedAgainOnWhatItReadsAgain) {
  struct Case {
    const char* label;
    int refusals;
    // The type as read again after each refusal: C, the joiner, at revision 7.
    std::vector<std::pair<std::string, std::string>> reread;
    bool done;
    Expected landed;
    // Counts refused transactions too. With three tries and every one refused there are 3
    // transactions but only 2 rereads, because nothing is read after the last try.
    size_t txns;
    int rereads;
  } cases[] = {
      {"refused once, then served on what was read again",
       1,
       {{"A", "p1 p2 p3 p4"}, {"C", ""}},
       true,
       {{"A", "p1 p2"}, {"C", "p3 p4"}},
       2,
       1},
      {"the joiner is gone", 1, {{"A", "p1 p2 p3 p4"}}, true, {}, 1, 1},
      {"another pass gave the joiner projects", 1, {{"A", "p1 p2"}, {"C", "p3 p4"}}, true, {}, 1, 1},
      {"refused every time: still to be served", 100, {{"A", "p1 p2 p3 p4"}, {"C", ""}}, false, {}, 3, 2},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    w.refusals = c.refusals;
    auto ss = instances({{"A", "p1 p2 p3 p4"}, {"C", ""}});
    int rereads = 0;
    auto reread = [&]() -> kelvra::base::Result<std::vector<serviceLease>> {
      ++rereads;
      std::vector<serviceLease> out;
      for (const auto& [name, ids] : c.reread) {
        // Within this loop the name hides the type joiner, which the call to join() below uses.
        const bool joiner = name == "C";
        // The joiner comes back on lease 77 at revision 7, unlike the event's 42 and 1001, so a
        // retry that reused the event's values would fail the checks at the end.
        out.emplace_back(key(name), joiner ? 77 : 100, joiner ? 7 : 1000, projects(ids));
      }
      return out;
    };
    const bool done = serviceLoad().join({w, std::chrono::seconds(5)}, joiner{key("C"), 42, 1001}, ss, reread,
                                         joinRetries{3, std::chrono::milliseconds(1)});
    EXPECT_EQ(done, c.done) << c.label;
    expectWrites(w, c.landed, c.label);
    EXPECT_EQ(w.txns.size(), c.txns) << c.label;
    EXPECT_EQ(rereads, c.rereads) << c.label;
    if (!w.writes.empty()) {
      EXPECT_EQ(w.writes.back().modRevision, 7) << c.label << ": guarded by the joiner's value as read again";
      EXPECT_EQ(w.writes.back().lease, 77) << c.label << ": on the lease read again";
    }
  }
}

// A join with a write etcd could never take sends nothing and is not retried:
// no giver loses its tail without the joiner receiving it. Here the giver's
// write fits and the joiner's, under a long key, does not.
TEST(JoinTest, AJoinWithAWriteTooLargeForEtcdWritesNothingAndIsDone) {
  const std::string longName(4000, 'c');
  const size_t giverBytes = txnBytes(encodeWrite(key("A"), projects("p1 p2"), 100, 1000).value());
  RecordingWriter w;
  // Once the header allowance is taken off as well, this leaves room for the giver's write plus
  // 100 bytes. The joiner's key alone is longer than that by thousands of characters, so the giver
  // would fit and the joiner cannot.
  w.reserved = kelvra::etcd::MaxRequestBytes - RequestHeaderAllowance - giverBytes - 100;
  auto ss = instances({{"A", "p1 p2 p3 p4"}, {longName, ""}});
  int rereads = 0;
  auto reread = [&]() -> kelvra::base::Result<std::vector<serviceLease>> {
    ++rereads;
    return instances({{"A", "p1 p2 p3 p4"}, {longName, ""}});
  };
  // True means there is nothing left to try: reading again would not shorten the key, so the
  // reread function must not be called even once.
  EXPECT_TRUE(serviceLoad().join({w, std::chrono::seconds(5)}, joiner{key(longName), 42, 1001}, ss, reread));
  EXPECT_TRUE(w.txns.empty()) << "the giver alone was sent";
  EXPECT_EQ(rereads, 0);
}

// A join whose tries run past the writes' deadline stops early.
TEST(JoinTest, RetriesStayWithinTheTimeout) {
  RecordingWriter w;
  w.refusals = 100;
  auto ss = instances({{"A", "p1 p2"}, {"C", ""}});
  auto reread = [&]() -> kelvra::base::Result<std::vector<serviceLease>> { return instances({{"A", "p1 p2"}, {"C", ""}}); };
  // With 20 ms between tries and a 50 ms deadline, tries fall at about 0, 20 and 40 ms and a
  // fourth would come too late. A slow machine may manage fewer, hence the upper bound instead of
  // an exact count.
  const bool done = serviceLoad().join({w, std::chrono::milliseconds(50)}, joiner{key("C"), 42, 1001}, ss, reread,
                                       joinRetries{100, std::chrono::milliseconds(20)});
  EXPECT_FALSE(done);
  EXPECT_LE(w.txns.size(), 3u);
}

// A leave places what diff() returns, first up to the share and then on the first instance, and
// unlike a full pass it removes nothing. With "p1 p9" and "p2" held and p1 to p3 listed, diff()
// gives p3 and the stray p9; the share is 1 and both instances have reached it, so A ends as "p1
// p9 p3 p9".
TEST(LoadBalanceSubTest, WorkedExamplesAndEdgeCases) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> remaining;
    const char* cached;  // nullptr: the platform was never read
    Expected writes;
  } cases[] = {
      {"the leaver's projects fill the instances below the share",
       {{"A", "p1 p2 p9 p10"}, {"C", "p5 p6"}, {"D", "p7 p8"}},
       "p1 p2 p3 p4 p5 p6 p7 p8 p9 p10",
       {{"C", "p5 p6 p3"}, {"D", "p7 p8 p4"}}},
      {"the only survivor takes everything",
       {{"B", "p3 p4"}},
       "p1 p2 p3 p4",
       {{"B", "p3 p4 p1 p2"}}},
      {"the last instance left: nothing to do", {}, "p1 p2", {}},
      {"nothing unheld: nothing written", {{"A", "p1"}, {"B", "p2"}}, "p1 p2", {}},
      {"the rest beyond the shares goes to the first",
       {{"A", "p1"}, {"B", "p2"}},
       "p1 p2 p3 p4 p5",
       {{"A", "p1 p3 p5"}, {"B", "p2 p4"}}},
      {"before the platform list was first read nothing is placed",
       {{"A", "p1"}, {"B", "p2"}},
       nullptr,
       {}},
      {"an empty platform list: every held project is placed again on the first",
       {{"A", "p1"}, {"B", "p2"}},
       "",
       {{"A", "p1 p1 p2"}}},
      {"a held project that left the platform is placed again",
       {{"A", "p1 p9"}, {"B", "p2"}},
       "p1 p2 p3",
       {{"A", "p1 p9 p3 p9"}}},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    auto ss = instances(c.remaining);
    projectCache cache;
    // A cache that was never set and one set to an empty list behave differently: the first stops
    // the pass from placing anything, the second makes every held project a stray.
    if (c.cached != nullptr) cache.set(projects(c.cached));
    serviceLoad load;
    load.loadBalanceSub({w, std::chrono::seconds(5)}, key("gone"), cache, ss);
    expectWrites(w, c.writes, c.label);
  }
}

// A scheduler cancelled during a pass's first transaction makes no further
// one, whichever pass it is.
TEST(CancelledPassTest, NoWriteFollowsTheCancellation) {
  // The writer cancels the context while it handles a write, and a maxPuts of 1 ensures that each
  // pass below still has transactions to make after that one.
  auto cancelledDuringFirstWrite = [](RecordingWriter& w) {
    auto [ctx, cancel] = kelvra::base::WithCancel(Context::Background());
    w.cancelOnWrite = cancel;
    return Writes{w, std::chrono::seconds(5), ctx, 1};
  };
  {
    RecordingWriter w;
    auto ss = instances({{"A", ""}, {"B", ""}, {"C", ""}});
    serviceLoad().loadBalance(cancelledDuringFirstWrite(w), projects("p1 p2 p3"), ss);
    expectWrites(w, {{"A", "p1"}}, "full pass");
  }
  {
    RecordingWriter w;
    auto ss = instances({{"A", "p1 p2 p3"}, {"B", "p4 p5 p6"}, {"C", ""}});
    // The share is 2, so A, B and C all have a write, and with one write per transaction they
    // cannot go out together. A's lands, the cancellation stops the other two, and the join
    // reports false.
    EXPECT_FALSE(serviceLoad().loadBalanceAdd(cancelledDuringFirstWrite(w), key("C"), 42, 4200, ss));
    expectWrites(w, {{"A", "p1 p2"}}, "join");
  }
  {
    RecordingWriter w;
    auto ss = instances({{"A", ""}, {"B", ""}});
    projectCache cache;
    cache.set(projects("p1 p2"));
    serviceLoad().loadBalanceSub(cancelledDuringFirstWrite(w), key("gone"), cache, ss);
    expectWrites(w, {{"A", "p1"}}, "leave");
  }
}

}  // namespace
}  // namespace korvane::schedule
