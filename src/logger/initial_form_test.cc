// The process-wide logger before InitLogger. A binary of its own, so that no
// other test has replaced the logger first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "logger/logger.h"
#include "logger/test_util.h"

namespace kelvra::logger {
namespace {

using testing::FdCapture;

// Needs the logger that the process starts with, so it has to run before the InitLogger test
// below.
TEST(InitialFormTest, WritesInformationAndAboveToStandardError) {
  const Logger l = Default();
  FdCapture err(STDERR_FILENO);
  FdCapture out(STDOUT_FILENO);
  l.SetLevel(5);  // the initial handler does not follow the level variable
  l.Debugf("hidden");
  Debugf("hidden too");
  // The field value "v w" gains quotes, while the message keeps its bare "a=b".
  l.WithField("k", "v w", "n", 1).Infof("启动 {}", "a=b");
  Errorln("a", 1);
  l.Warnf("careful");
  WithContext(NewProjectContext(NewTagContext(base::Context::Background(), "t"), "p")).Infof("ctx");
  const bool debugEnabled = IsLevelEnabled(5);
  const bool infoEnabled = IsLevelEnabled(4);
  // Both captures end before the first expectation, so failure reports reach the real standard
  // output.
  const std::string errText = err.Stop();
  const std::string outText = out.Stop();

  EXPECT_FALSE(debugEnabled);
  EXPECT_TRUE(infoEnabled);
  EXPECT_EQ(outText, "");
  // The match must cover the entire text, so these four lines also prove that the two debug calls
  // wrote nothing. Times are checked by shape only, as they come from the running clock.
  const std::regex want(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO 启动 a=b k="v w" n=1
\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR a 1
\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARN careful
\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO ctx tag=t projectId=p
)");
  EXPECT_TRUE(std::regex_match(errText, want)) << errText;
  EXPECT_EQ(FromServiceContext(base::Context::Background()), "");
  EXPECT_EQ(FromProjectContext(base::Context::Background()), "");
}

TEST(InitialFormTest, InitLoggerTakesOver) {
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  // Format and Output are left empty, which selects text on standard output. The replacement lasts
  // for the rest of the process.
  InitLogger(Config{.Level = 5, .Syslog = {"svc", "p0"}});
  Debugf("now {}", "shown");
  const std::string outText = out.Stop();
  const std::string errText = err.Stop();
  EXPECT_EQ(errText, "");
  EXPECT_TRUE(outText.starts_with("time=")) << outText;
  EXPECT_TRUE(outText.ends_with(" level=DEBUG msg=\"now shown\"\n")) << outText;
  // The Syslog values now serve as defaults for a context that carries neither name.
  EXPECT_EQ(FromServiceContext(base::Context::Background()), "svc");
  EXPECT_EQ(FromProjectContext(base::Context::Background()), "p0");
}

}  // namespace
}  // namespace kelvra::logger
