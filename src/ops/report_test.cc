/*
 * Checks the reports on snapshots written out by hand, with no etcd behind them. Small helpers
 * turn strings of IDs into project records and registry entries; BuildStatus or BuildPlan runs
 * over these, and the tests look at the resulting fields or at the rendered table and JSON. The
 * plan tests also close the loop: they put the planned values back into the snapshot and build
 * again, which must leave nothing to write.
 */
#include "ops/report.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "entity/codec.h"

namespace korvane::ops {
namespace {

using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// "p1 p2" -> records with those IDs.
schedule::Projects projects(const std::string& ids) {
  // Reading by whitespace makes an empty string an empty list, which is how an instance without
  // projects is written here. Repeated IDs stay repeated.
  schedule::Projects out;
  std::istringstream in(ids);
  for (std::string id; in >> id;) {
    kelvra::entity::ProjectSchema p;
    p.ID = id;
    // The name is derived from the ID so that the JSON test can check that it survives the pass
    // and the codec.
    p.Name = "name-" + id;
    out.push_back(p);
  }
  return out;
}

// An instance's entry with a properly encoded value. The three revision and version numbers are
// all 1, and lease 0 means no lease.
kelvra::etcd::KeyValue kv(const std::string& key, const std::string& ids, int64_t lease = 0) {
  auto value = kelvra::entity::EncodeProjects(projects(ids));
  return {key, *value, 1, 1, 1, lease};
}

// Takes the value as is, for entries the codec refuses or whose key is at fault.
kelvra::etcd::KeyValue raw(const std::string& key, const std::string& value) { return {key, value, 1, 1, 1, 0}; }

TEST(StatusTest, FindsUnheldTwiceStaleAndUnreadablePerType) {
  Snapshot s;
  s.platform = projects("p1 p2 p3 p4");
  // A and B overlap on p2 and leave p4 out; C's value does not decode. `/task/odd` has a readable
  // value, so its key alone makes it malformed.
  s.registry = {kv("/task/drv/A", "p1 p2", 7), kv("/task/drv/B", "p2 p3"), raw("/task/drv/C", "{"),
                kv("/task/flow/X", "p1 p2 p3 p4 p9", 8), raw("/task/odd", "[]")};
  // Lease 7 has nine seconds left, lease 8 is gone.
  s.ttl = {{7, 9}, {8, -1}};
  StatusReport r = BuildStatus(s);

  ASSERT_EQ(r.types.size(), 2u);
  const TypeStatus& drv = r.types[0];
  EXPECT_EQ(drv.type, "drv");
  // C counts among the unreadable keys, not the instances.
  ASSERT_EQ(drv.instances.size(), 2u);
  EXPECT_EQ(drv.instances[0].ttl, 9);
  EXPECT_EQ(drv.instances[1].ttl, std::nullopt);  // no lease
  EXPECT_THAT(drv.unheld, ElementsAre("p4"));
  EXPECT_THAT(drv.duplicated, ElementsAre("p2"));
  EXPECT_THAT(drv.stale, IsEmpty());
  EXPECT_THAT(drv.unreadable, ElementsAre("/task/drv/C"));
  EXPECT_EQ(drv.platformProjects, 4u);
  EXPECT_FALSE(drv.whole());

  const TypeStatus& flow = r.types[1];
  EXPECT_THAT(flow.stale, ElementsAre("p9"));
  // The -1 comes through unchanged, which keeps a lost lease apart from no lease.
  EXPECT_EQ(flow.instances[0].ttl, -1);
  EXPECT_TRUE(flow.whole());  // a stale project leaves every platform project held once
  // One type that is not whole is enough, here drv.
  EXPECT_FALSE(r.whole());
  EXPECT_THAT(r.malformedKeys, ElementsAre("/task/odd"));
}

TEST(StatusTest, SpreadAndRepeatsWithinOneInstance) {
  Snapshot s;
  // p1 is listed twice: five records, four distinct projects.
  s.platform = projects("p1 p2 p3 p4 p1");
  s.registry = {kv("/task/drv/A", "p1 p1 p2 p3"), kv("/task/drv/B", "p4")};
  StatusReport r = BuildStatus(s);
  const TypeStatus& drv = r.types.at(0);
  EXPECT_EQ(drv.spread, 2u);  // distinct projects: A holds three, B one
  EXPECT_EQ(drv.platformProjects, 4u);
  EXPECT_THAT(drv.duplicated, IsEmpty());  // one instance holding an ID twice holds it once
  EXPECT_TRUE(r.whole());
}

TEST(StatusTest, AskedTypeWithoutInstancesHoldsNothing) {
  Snapshot s;
  s.platform = projects("p1 p2");
  // The type has no entry in the registry, so it appears just because it was asked for.
  StatusReport r = BuildStatus(s, "drv");
  ASSERT_EQ(r.types.size(), 1u);
  EXPECT_THAT(r.types[0].unheld, ElementsAre("p1", "p2"));
  EXPECT_FALSE(r.whole());
  // With no type asked for there are no types, and whole() is true over an empty list.
  EXPECT_TRUE(BuildStatus(Snapshot{}).whole());  // nothing registered, nothing to hold
}

// Applies a plan's writes to the snapshot, as an operator would by hand.
void apply(Snapshot& s, const PlanReport& plan) {
  for (const auto& t : plan.types) {
    for (const auto& w : t.writes) {
      for (auto& kv : s.registry) {
        if (kv.Key == w.key) {
          EXPECT_EQ(kv.Lease, w.lease) << "written on the instance's own lease";
          // Only the value changes. The revision can stay, because the recording writer does not
          // compare it as a real commit would.
          kv.Value = w.value;
        }
      }
    }
  }
}

TEST(PlanTest, FullPassWritesAndAfterApplyingThemNothingIsLeft) {
  Snapshot s;
  // Ten projects over drv's four instances give a share of 10 / 4 = 2. p11 is off the list and
  // goes; then A, B, C and D take two each in key order, up to p8, and the remaining p9 and p10 go
  // to the first instance, A.
  s.platform = projects("p1 p2 p3 p4 p5 p6 p7 p8 p9 p10");
  s.registry = {kv("/task/drv/A", "", 1), kv("/task/drv/B", "p11", 2), kv("/task/drv/C", "", 3),
                kv("/task/drv/D", "", 4), kv("/task/flow/X", "p1 p2 p3 p4 p5 p6 p7 p8 p9 p10", 5),
                raw("/task/flow/Y", "not json")};
  PlanReport plan = BuildPlan(s);
  ASSERT_EQ(plan.types.size(), 1u);  // flow holds everything; its unreadable value is left alone
  const TypePlan& drv = plan.types[0];
  EXPECT_EQ(drv.type, "drv");
  // All four change: three start empty, and B swaps p11 for its share.
  ASSERT_EQ(drv.writes.size(), 4u);
  EXPECT_EQ(drv.writes[0].key, "/task/drv/A");
  EXPECT_THAT(drv.writes[0].after, ElementsAre("p1", "p2", "p9", "p10"));
  EXPECT_THAT(drv.writes[1].before, ElementsAre("p11"));
  EXPECT_THAT(drv.writes[1].after, ElementsAre("p3", "p4"));
  EXPECT_THAT(drv.writes[1].added, ElementsAre("p3", "p4"));
  EXPECT_THAT(drv.writes[1].removed, ElementsAre("p11"));
  EXPECT_EQ(drv.writes[1].lease, 2);
  EXPECT_FALSE(plan.empty());

  apply(s, plan);
  EXPECT_TRUE(BuildPlan(s).empty());
  // Asks for drv alone, since flow still has its unreadable value and would not be whole.
  EXPECT_TRUE(BuildStatus(s, "drv").whole());
}

// With even shares the plan moves the fewest projects and says so; applied,
// it leaves the shares one apart and nothing more to write.
TEST(PlanTest, EvenPlanShowsItsMovesAgainstTheFewestPossible) {
  Snapshot s;
  s.platform = projects("p1 p2 p3 p4 p5 p6 p7");
  // Seven projects over three instances make even shares of 3, 2 and 2. A holds six and gives
  // three away; B, with one, takes one and C takes two, so three moves are also the fewest and all
  // three instances are written.
  s.registry = {kv("/task/drv/A", "p1 p2 p3 p4 p5 p6", 1), kv("/task/drv/B", "p7", 2), kv("/task/drv/C", "", 3)};
  const schedule::balanceRules even{true, 0};
  PlanReport plan = BuildPlan(s, even);
  ASSERT_EQ(plan.types.size(), 1u);
  // Must stop the test when absent, as the next line dereferences it.
  ASSERT_TRUE(plan.types[0].moves);
  EXPECT_EQ(*plan.types[0].moves, (std::pair<size_t, size_t>{3, 3}));
  EXPECT_THAT(PlanTable(plan), HasSubstr("drv: 3 writes, 3 moves (fewest possible: 3)\n"));
  EXPECT_THAT(PlanJson(plan), HasSubstr("\"fewestMoves\": 3"));
  apply(s, plan);
  EXPECT_TRUE(BuildPlan(s, even).empty());
  // Shares of 3, 2 and 2 are as close as seven projects allow, so the spread is 1 and not 0.
  EXPECT_EQ(BuildStatus(s).types[0].spread, 1u);
  // The default rules run on the evened snapshot: every project is held and none is off the list,
  // so keep mode leaves the shares alone.
  EXPECT_THAT(PlanTable(BuildPlan(s)), Eq("nothing to write\n")) << "keep mode has nothing to move either";
}

// Status names a list the guard would hold: the platform no longer lists
// more of what the instances hold than the guard allows.
TEST(StatusTest, AListTheGuardWouldHoldIsShown) {
  Snapshot s;
  // Four distinct projects are held and the platform lists just p1, so p2, p3 and p4 are lost.
  s.registry = {kv("/task/drv/A", "p1 p2 p3", 1), kv("/task/drv/B", "p4", 2)};
  s.platform = projects("p1");
  EXPECT_FALSE(BuildStatus(s).heldList) << "the guard is off";
  EXPECT_FALSE(BuildStatus(s, std::nullopt, 0.8).heldList) << "3 of 4 lost is within 0.8";
  // The limit is 0.5 * 4 = 2, and three lost projects exceed it.
  auto held = BuildStatus(s, std::nullopt, 0.5).heldList;
  ASSERT_TRUE(held);
  EXPECT_EQ(held->lost, 3u);
  EXPECT_EQ(held->held, 4u);
  EXPECT_THAT(StatusTable(BuildStatus(s, std::nullopt, 0.5)),
              HasSubstr("project list held: the platform lists 1 projects and no longer lists 3 of the 4"));
}

TEST(RenderTest, TableAlignsColumnsAndShortensLongLists) {
  Snapshot s;
  s.platform = projects("p1 p2 p3 p4 p5 p6 p7 p8 p9 p10 p11 p12");
  // The instances keep the snapshot's order, so long-name stays ahead of b in the table. Its lease
  // is given in hex because the table prints it so, as 2a.
  s.registry = {kv("/task/drv/long-name", "p1 p2 p3 p4 p5 p6 p7 p8 p9 p10", 0x2a), kv("/task/drv/b", "p11")};
  s.ttl = {{0x2a, 5}};
  // This value has a revision and an id but no start of term, so the table falls back to the
  // creation revision, 40.
  s.election = {kelvra::etcd::KeyValue{"/korvane/leader/korvane/b1", "12 host-a:77", 40, 40, 1, 0xb1}};
  // Compared as a whole, so widths and gaps count: columns are as wide as their longest cell, a
  // missing lease and ttl print as dashes, and the ten IDs are cut after eight with the other two
  // counted. Shares of ten and one give the spread of 9.
  EXPECT_EQ(StatusTable(BuildStatus(s)),
            "leader: host-a:77 (/korvane/leader/korvane/b1), since revision 40, 0 followers\n"
            "drv: NOT WHOLE, 2 instances, 12 platform projects, spread 9\n"
            "  KEY                  LEASE  TTL  PROJECTS  IDS\n"
            "  /task/drv/long-name  2a     5s   10        p1 p2 p3 p4 p5 p6 p7 p8 ... (+2)\n"
            "  /task/drv/b          -      -    1         p11\n"
            "  unheld (1): p12\n");
  EXPECT_EQ(PlanTable(PlanReport{}), "nothing to write\n");

  s.election[0].Value = "12 host-a:77 2026-12-17T08:00:05Z";
  const std::string table = StatusTable(BuildStatus(s));
  // Cuts out the first line with its line end; the rest of the table was compared above.
  EXPECT_EQ(table.substr(0, table.find('\n') + 1),
            "leader: host-a:77 (/korvane/leader/korvane/b1), since 2026-12-17T08:00:05Z (campaigned at revision 40), "
            "0 followers\n");
  // In JSON `since` is the time from the key's value, not the revision held in the field of that
  // name.
  EXPECT_EQ(nlohmann::json::parse(StatusJson(BuildStatus(s)))["leader"]["since"], "2026-12-17T08:00:05Z");
}

TEST(ReportTest, TheFirstCampaignLeads) {
  using KV = kelvra::etcd::KeyValue;
  struct Case {
    const char* name;
    std::vector<KV> campaigns;
    // Both absent means that no leader is expected.
    std::optional<std::string> id, key;
    size_t followers;
    std::string ledSince = "";
  };
  // The case of three puts the oldest campaign, created at revision 10, in the middle, so neither
  // taking the first entry nor the last would pass. The last case has a start of term in the
  // leader's value and one follower behind it.
  const Case cases[] = {
      {"none", {}, std::nullopt, std::nullopt, 0},
      {"alone, nothing proclaimed yet", {KV{"/l/a", "0 h:1", 5, 5, 1, 1}}, "h:1", "/l/a", 0},
      {"oldest campaign of three, listed in key order",
       {KV{"/l/a", "9 h:3", 30, 30, 1, 1}, KV{"/l/b", "9 h:1", 10, 12, 2, 2}, KV{"/l/c", "h:2", 20, 20, 1, 3}},
       "h:1",
       "/l/b",
       2},
      {"a value without a revision is all id", {KV{"/l/a", "h:9", 3, 3, 1, 1}}, "h:9", "/l/a", 0},
      {"a term that began says when",
       {KV{"/l/a", "7 h:1 2026-12-17T08:00:05Z", 3, 9, 2, 1}, KV{"/l/b", "0 h:2", 4, 4, 1, 2}},
       "h:1",
       "/l/a",
       1,
       "2026-12-17T08:00:05Z"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Snapshot s;
    s.election = tc.campaigns;
    auto leader = BuildStatus(s).leader;
    // Has to hold before the ids are dereferenced; where both are absent the case ends on the next
    // line.
    ASSERT_EQ(leader.has_value(), tc.id.has_value());
    if (!leader) continue;
    EXPECT_EQ(leader->id, *tc.id);
    EXPECT_EQ(leader->key, *tc.key);
    EXPECT_EQ(leader->followers, tc.followers);
    EXPECT_EQ(leader->ledSince, tc.ledSince);
  }
}

TEST(RenderTest, JsonCarriesEveryFieldForScripts) {
  Snapshot s;
  s.platform = projects("p1 p2");
  s.registry = {kv("/task/drv/A", "p1", 9), raw("/task/drv/B", "{")};
  s.ttl = {{9, 4}};
  // parse throws on malformed text, so this also checks that the output is valid JSON.
  auto status = nlohmann::json::parse(StatusJson(BuildStatus(s)));
  EXPECT_EQ(status["whole"], false);
  const auto& drv = status["types"][0];
  EXPECT_EQ(drv["type"], "drv");
  EXPECT_EQ(drv["instances"][0]["ttl"], 4);
  // The lease is a string in JSON, while ttl is a number.
  EXPECT_EQ(drv["instances"][0]["lease"], "9");
  // The snapshot has no campaign keys, and a missing leader is written as null.
  EXPECT_EQ(status["leader"], nullptr);
  EXPECT_EQ(drv["instances"][0]["projects"], nlohmann::json::array({"p1"}));
  EXPECT_EQ(drv["unheld"], nlohmann::json::array({"p2"}));
  EXPECT_EQ(drv["unreadable"], nlohmann::json::array({"/task/drv/B"}));

  // B's value does not decode, so A is the only instance the pass sees. Its share is 2 / 1 = 2 and
  // it takes the unheld p2.
  auto plan = nlohmann::json::parse(PlanJson(BuildPlan(s)));
  EXPECT_EQ(plan["empty"], false);
  const auto& write = plan["types"][0]["writes"][0];
  EXPECT_EQ(write["key"], "/task/drv/A");
  EXPECT_EQ(write["added"], nlohmann::json::array({"p2"}));
  // The exact text that would be stored: p1's record comes from the registry and p2's from the
  // platform list, both with their names.
  EXPECT_EQ(write["value"], R"([{"id":"p1","name":"name-p1"},{"id":"p2","name":"name-p2"}])");
}

}  // namespace
}  // namespace korvane::ops
