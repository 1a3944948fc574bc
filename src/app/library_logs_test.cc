#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "tests/support/log_file.h"

namespace kelvra::app {
namespace {

TEST(RouteLibraryLogsTest, LibraryLogLinesBecomeInformationEntries) {
  testsupport::LogFile log(4);
  RouteLibraryLogs();
  gpr_log_verbosity_init();  // as grpc_init does: errors and above pass gRPC's own filter
  gpr_log_message(GPR_ERROR, "library said hi\n");
  gpr_log(GPR_ERROR, "code %d", 14);
  EXPECT_EQ(log.Count(R"(level=INFO msg="library said hi")"), 1u) << log.Text();
  EXPECT_EQ(log.Count(R"(level=INFO msg="code 14")"), 1u) << log.Text();
}

}  // namespace
}  // namespace kelvra::app
