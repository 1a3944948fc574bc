/*
 * Runs Build with fake providers and checks the order in which components are built and released.
 * The fakes append "build x" to a shared list when called and "clean x" when their cleanup runs,
 * and one step can be told to fail. The tests compare that list with the expected one, for a full
 * build and for a failure at each step.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/service.h"

namespace korvane::service {
namespace {

using ::testing::ElementsAreArray;
using Steps = std::vector<std::string>;

// Providers that record what they build and what their cleanups release, and
// fail at the step named `failAt` ("" for none).
Providers recordingProviders(Steps* events, const std::string& failAt) {
  // A failing step returns before it records anything, so it leaves neither a build nor a clean
  // entry. The lambdas copy the names but keep the bare `events` pointer, so the list must outlive
  // the providers and cleanups.
  auto step = [events, failAt](const std::string& name) -> base::Result<base::Cleanup> {
    if (name == failAt) return base::Fail(name + " failed");
    events->push_back("build " + name);
    return base::Cleanup([events, name] { events->push_back("clean " + name); });
  };
  // The handles passed through here are null shared pointers, since the wiring only hands them on.
  auto built = [step](const std::string& name, auto value) -> base::Result<base::Built<decltype(value)>> {
    auto cleanup = step(name);
    if (!cleanup) return cleanup.error();
    return base::Built<decltype(value)>{value, *cleanup};
  };
  Providers p;
  p.InitEtcd = [built] { return built("etcd", EtcdClient()); };
  p.InitAPIClient = [built](EtcdClient) { return built("api", APIClient()); };
  p.InitTask = [built](EtcdClient) { return built("task", TaskHandle()); };
  p.NewSchedule = [built](EtcdClient, APIClient, TaskHandle) { return built("schedule", ScheduleHandle()); };
  p.InitApp = [step] { return step("app"); };
  return p;
}

TEST(BuildTest, CleanupRunsInReverseOrderOfCreation) {
  Steps events;
  auto cleanup = Build(recordingProviders(&events, ""));
  ASSERT_TRUE(cleanup.has_value());
  EXPECT_THAT(events, ElementsAreArray(Steps{"build etcd", "build api", "build task", "build schedule", "build app"}));
  events.clear();
  (*cleanup)();
  EXPECT_THAT(events, ElementsAreArray(Steps{"clean app", "clean schedule", "clean task", "clean api", "clean etcd"}));
}

TEST(BuildTest, FailureUnwindsExactlyWhatWasBuilt) {
  struct Case {
    std::string failAt;
    Steps released;  // after the failure, in order
  };
  // With "task" failing, the list is build etcd, build api, clean api, clean etcd: four entries,
  // twice the two released.
  const Case cases[] = {
      {"etcd", {}},
      {"api", {"clean etcd"}},
      {"task", {"clean api", "clean etcd"}},
      {"schedule", {"clean task", "clean api", "clean etcd"}},
      {"app", {"clean schedule", "clean task", "clean api", "clean etcd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt);
    Steps events;
    auto cleanup = Build(recordingProviders(&events, c.failAt));
    ASSERT_FALSE(cleanup.has_value());
    EXPECT_EQ(cleanup.error().text(), c.failAt + " failed");  // passed on unchanged
    Steps released;
    for (const auto& e : events) {
      if (e.starts_with("clean ")) released.push_back(e);
    }
    EXPECT_THAT(released, ElementsAreArray(c.released));
    // Nothing after the failing step was built.
    EXPECT_EQ(events.size(), 2 * c.released.size());
  }
}

}  // namespace
}  // namespace korvane::service
