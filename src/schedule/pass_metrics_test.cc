/*
 * Checks the pass metrics through the text of the metrics page, so series names and labels are
 * covered along with the numbers. Writes reach the counters through a countingWriter over a
 * scripted registry writer, and gauges are set by passes that write nothing. The page shows one
 * registry shared by the whole process, so the write test compares each count with its value
 * before the pass.
 */
#include "schedule/pass_metrics.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "schedule/holdings.h"

namespace korvane::schedule {
namespace {

namespace base = kelvra::base;
using ::testing::HasSubstr;
using ::testing::Not;

// Answers each commit with the next status of its script.
class scriptedWriter : public RegistryWriter {
 public:
  explicit scriptedWriter(std::vector<base::Status> answers) : answers_(std::move(answers)) {}
  // at() throws on a commit past the end of the script, so a pass given an empty script must not
  // write.
  base::Status Commit(const base::Context&, const std::vector<RegistryWrite>&) override { return answers_.at(next_++); }

 private:
  std::vector<base::Status> answers_;
  size_t next_ = 0;
};

std::string page() { return kelvra::metrics::Default().Expose(); }

// Records a full pass that wrote nothing; the one ID repeats because the tests look at the number
// of unheld projects alone.
void pass(std::string_view type, size_t instances, size_t unheld) {
  scriptedWriter none({});
  countingWriter counted(none);
  Holdings after;
  after.unheld.assign(unheld, "p");
  recordPass("full", type, passClock::now(), after, instances, counted);
}

TEST(PassMetricsTest, WritesCountedByResult) {
  registerPassMetrics();
  // Gives -1 for a series the page does not list, which tells a missing series from one standing
  // at 0.
  auto value = [](const char* result) {
    std::string text = page();
    std::string line = fmt::format("korvane_registry_writes_total{{result=\"{}\"}} ", result);
    size_t at = text.find(line);
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + line.size()));
  };
  const double ok = value("ok"), conflict = value("conflict"), fenced = value("fenced"), failed = value("failed");
  ASSERT_GE(conflict, 0);
  // One answer for each of the four keys below, in order: landed, refused by the guard, refused by
  // the fence, failed. The keys differ because a second try of one key would replace its first
  // outcome.
  scriptedWriter inner({base::Status{},
                        base::Fail(guardRefusal(base::Error("服务的值已被修改: key=/task/a/1, 读取版本=6, 当前版本=7"))),
                        base::Fail(base::Error::WithPayload("已不是主节点", FenceRefused{})),
                        base::Fail(base::Error("context deadline exceeded"))});
  countingWriter counted(inner);
  const base::Context ctx = base::Context::Background();
  for (const char* key : {"/task/a/1", "/task/a/2", "/task/a/3", "/task/a/4"}) {
    (void)counted.Commit(ctx, {RegistryWrite{key, "[]", 0, 1}});
  }
  recordPass("full", "a", passClock::now(), Holdings{}, 4, counted);
  EXPECT_EQ(value("ok"), ok + 1);
  EXPECT_EQ(value("conflict"), conflict + 1);
  EXPECT_EQ(value("fenced"), fenced + 1);
  EXPECT_EQ(value("failed"), failed + 1);
}

TEST(PassMetricsTest, TypeGaugesBelongToTheTermAndVanishedTypesGo) {
  {
    termGauges term;
    pass("drv", 3, 0);
    pass("gone", 2, 1);
    fullPassEnded();
    EXPECT_THAT(page(), HasSubstr("korvane_instances{type=\"drv\"} 3\n"));
    EXPECT_THAT(page(), HasSubstr("korvane_projects_unheld{type=\"gone\"} 1\n"));
    EXPECT_THAT(page(), Not(HasSubstr("korvane_last_pass_timestamp_seconds 0\n")));

    // The next whole pass meets only drv (quietly): gone's series go.
    recordQuietPass("drv", passClock::now());
    fullPassEnded();
    EXPECT_THAT(page(), HasSubstr("korvane_instances{type=\"drv\"} 3\n"));
    for (const char* family : {"korvane_instances", "korvane_projects_unheld", "korvane_projects_duplicated"}) {
      EXPECT_THAT(page(), Not(HasSubstr(fmt::format("{}{{type=\"gone\"}}", family))));
    }
  }
  // The term is over: no per-type series, and a late pass sets none.
  EXPECT_THAT(page(), Not(HasSubstr("{type=")));
  pass("drv", 2, 0);
  EXPECT_THAT(page(), Not(HasSubstr("{type=")));
  termGauges next;
  pass("drv", 2, 0);
  EXPECT_THAT(page(), HasSubstr("korvane_instances{type=\"drv\"} 2\n"));
}

}  // namespace
}  // namespace korvane::schedule
