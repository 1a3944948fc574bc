/*
 * Tests which levels are written, how messages and fields are rendered, how derived loggers share
 * one level, and where InitLogger sends the package functions' entries. Tests that build their own
 * logger mostly hand NewLogger a RecordingOutput and compare the recorded entries with the time
 * cut off, because the time differs between runs. InitLogger replaces the logger behind the
 * package functions, so its tests finish with InitLogger(Config{}) to keep their settings from
 * later tests. Fatal calls end the process and therefore run as death tests.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "logger/test_util.h"

namespace kelvra::logger {
namespace {

using testing::FdCapture;
using testing::ReadFile;
using testing::RecordingOutput;
using testing::TempDir;

// The entry text after the time: "level=… msg=… fields".
std::string afterTime(const std::string& entry) {
  // The search includes the space and the result starts one past it: "time=X level=INFO msg=m"
  // gives "level=INFO msg=m". An entry without a level comes back whole, so a failed comparison
  // shows it.
  const size_t pos = entry.find(" level=");
  return pos == std::string::npos ? entry : entry.substr(pos + 1);
}

// Works on text entries only: it takes what lies between "level=" (6 characters) and the next
// space. JSON entries have no "level=" to find.
std::vector<std::string> levelsWritten(RecordingOutput& out) {
  std::vector<std::string> words;
  for (const std::string& e : out.Entries()) {
    const size_t start = e.find("level=") + 6;
    words.push_back(e.substr(start, e.find(' ', start) - start));
  }
  return words;
}

TEST(LoggerTest, LevelNumbersSelectWhatIsWritten) {
  using W = std::vector<std::string>;
  struct Case {
    LogLevel n;
    W written;
  };
  // 0 to 2 write errors only and 5 adds DEBUG. Numbers above 5 do not enable more: 6 and the
  // largest 32-bit value give the same result as 4.
  const Case cases[] = {
      {0, W{"ERROR"}},
      {1, W{"ERROR"}},
      {2, W{"ERROR"}},
      {3, W{"WARN", "ERROR"}},
      {4, W{"INFO", "WARN", "ERROR"}},
      {5, W{"DEBUG", "INFO", "WARN", "ERROR"}},
      {6, W{"INFO", "WARN", "ERROR"}},
      {4294967295u, W{"INFO", "WARN", "ERROR"}},
  };
  for (const Case& c : cases) {
    auto out = std::make_shared<RecordingOutput>();
    const Logger l = NewLogger(Config{.Level = c.n}, out);
    l.Debugf("d");
    l.Infof("i");
    l.Warnf("w");
    l.Errorf("e");
    EXPECT_EQ(levelsWritten(*out), c.written) << "level number " << c.n;
    // Equality, not >=, because 6 and 4294967295 act as 4 and so leave level 5 disabled. The check
    // for level 3 below can use >=, since acting as 4 still enables it.
    EXPECT_EQ(l.IsLevelEnabled(5), c.n == 5) << c.n;
    EXPECT_EQ(l.IsLevelEnabled(0), true) << c.n;
    EXPECT_EQ(l.IsLevelEnabled(3), c.n >= 3) << c.n;
  }
}

// The level belongs to the whole family of loggers derived from one NewLogger call. A change made
// through the root reaches the grandchild, one made through the child reaches the root, and a
// logger from another NewLogger call keeps its own level.
TEST(LoggerTest, SetLevelReachesEveryDerivedLogger) {
  auto out = std::make_shared<RecordingOutput>();
  const Logger root = NewLogger(Config{.Level = 4}, out);
  const Logger child = root.WithField("a", 1);
  const Logger grandchild = child.WithContext(NewTagContext(base::Context::Background(), "t"));
  auto otherOut = std::make_shared<RecordingOutput>();
  const Logger other = NewLogger(Config{.Level = 4}, otherOut);

  grandchild.Debugf("hidden");
  root.SetLevel(5);
  grandchild.Debugf("shown");
  other.Debugf("other hidden");
  // Level 1 leaves only errors, so the root's warning below is dropped although the change went
  // through its child.
  child.SetLevel(1);
  root.Warnf("hidden");
  root.Errorf("error shown");

  EXPECT_EQ(levelsWritten(*out), (std::vector<std::string>{"DEBUG", "ERROR"}));
  // Fields appear in the order the chain added them: a=1 from the child, then tag=t from the
  // grandchild's context.
  EXPECT_EQ(afterTime(out->Entries()[0]), "level=DEBUG msg=shown a=1 tag=t\n");
  EXPECT_TRUE(otherOut->Entries().empty());
}

TEST(LoggerTest, MessageForms) {
  struct Case {
    const char* name;
    std::function<void(const Logger&)> log;
    std::string want;
  };
  // The "ln" forms join their arguments with one space, so two empty strings give " ", while the
  // "f" forms fill {} placeholders. Messages that are empty or contain a space are quoted; colons,
  // slashes and Chinese text stay bare.
  const Case cases[] = {
      {"Errorln", [](const Logger& l) { l.Errorln("a", 1); }, R"(level=ERROR msg="a 1")"},
      {"Println", [](const Logger& l) { l.Println("x", true, 2.5); },
       R"(level=INFO msg="x true 2.5")"},
      {"Infoln one", [](const Logger& l) { l.Infoln("alone"); }, "level=INFO msg=alone"},
      {"Warnln none", [](const Logger& l) { l.Warnln(); }, R"(level=WARN msg="")"},
      {"Debugln", [](const Logger& l) { l.Debugln("", ""); }, R"(level=DEBUG msg=" ")"},
      {"Printf", [](const Logger& l) { l.Printf("n:{}", 3); }, "level=INFO msg=n:3"},
      {"Warnf", [](const Logger& l) { l.Warnf("{}/{}", "drv", 2); }, "level=WARN msg=drv/2"},
      {"Debugf", [](const Logger& l) { l.Debugf("服务退出"); }, "level=DEBUG msg=服务退出"},
  };
  for (const Case& c : cases) {
    auto out = std::make_shared<RecordingOutput>();
    // Level 5 lets the Debugln and Debugf cases through.
    c.log(NewLogger(Config{.Level = 5}, out));
    EXPECT_EQ(afterTime(out->Last()), c.want + "\n") << c.name;
  }
}

TEST(LoggerTest, FieldsAttachToNewLoggersOnly) {
  auto out = std::make_shared<RecordingOutput>();
  const Logger root = NewLogger(Config{.Level = 4}, out);
  const Logger withFields = root.WithField("k", "v w", "n", 2);
  // AnyValue carries two renderings of one value: the text format prints the first as a quoted
  // string, the JSON format inserts the second unquoted as an array.
  const Logger withData = withFields.NewData(AnyValue{"[a b]", R"(["a","b"])"});
  const base::Context ctx = NewTagContext(base::Context::Background(), "t");

  withData.Infof("m");
  root.Infof("plain");
  // The context's tag goes into this one entry; the next entry from withFields has no tag.
  withFields.InfoContext(ctx, "ctx {}", 1);
  withFields.Infof("after");
  withFields.DebugContext(ctx, "below level");

  const auto entries = out->Entries();
  // Five calls give four entries, as level 4 drops the debug one. ASSERT stops the test before the
  // indexing below could run past the end.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(afterTime(entries[0]), "level=INFO msg=m k=\"v w\" n=2 data=\"[a b]\"\n");
  EXPECT_EQ(afterTime(entries[1]), "level=INFO msg=plain\n");
  EXPECT_EQ(afterTime(entries[2]), "level=INFO msg=\"ctx 1\" k=\"v w\" n=2 tag=t\n");
  EXPECT_EQ(afterTime(entries[3]), "level=INFO msg=after k=\"v w\" n=2\n");

  auto jsonOut = std::make_shared<RecordingOutput>();
  NewLogger(Config{.Level = 4, .Format = "json"}, jsonOut)
      .NewData(AnyValue{"[a b]", R"(["a","b"])"})
      .Infof("m");
  const std::string entry = jsonOut->Last();
  // Comparing from the comma before "level" leaves out the time, which comes first in the object.
  EXPECT_EQ(entry.substr(entry.find(",\"level\"")), R"(,"level":"INFO","msg":"m","data":["a","b"]})"
                                                    "\n");
}

TEST(LoggerDeathTest, FatalWritesTheEntryThenExitsWithOne) {
  // This style runs the child by starting the test binary anew instead of continuing in a bare
  // fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_EXIT matches its pattern against the child's standard error, so the entry has to go
  // there. The pattern may match anywhere in that text, so the time before it needs no mention.
  // Fatal entries carry the word ERROR.
  const Logger l = NewLogger(Config{.Level = 4}, StandardError());
  EXPECT_EXIT(l.Fatalf("配置错误 {}", 7), ::testing::ExitedWithCode(1),
              "level=ERROR msg=\"配置错误 7\"\n");
  EXPECT_EXIT(l.WithField("k", 1).Fatalln("a", 1), ::testing::ExitedWithCode(1),
              "level=ERROR msg=\"a 1\" k=1\n");
}

TEST(InitLoggerTest, OutputAndFormatFollowExactSettings) {
  enum Where { kStdout, kStderr, kFile };
  struct Case {
    std::string output;
    bool withFile;
    std::string format;
    Where where;
    bool json;
  };
  // Names are compared exactly: "Stderr" and "FILE" fall back to standard output, and so does
  // "file" without a path. Only "json" in lower case selects JSON; "JSON" gives text.
  const Case cases[] = {
      {"", false, "", kStdout, false},
      {"stdout", false, "json", kStdout, true},
      {"bogus", false, "text", kStdout, false},
      {"stderr", false, "json", kStderr, true},
      {"stderr", true, "", kStderr, false},
      {"Stderr", false, "", kStdout, false},
      {"FILE", true, "", kStdout, false},
      {"file", false, "json", kStdout, true},
      {"file", true, "json", kFile, true},
      {"file", true, "JSON", kFile, false},
  };
  for (const Case& c : cases) {
    const std::string label = "output=" + c.output + " file=" + std::to_string(c.withFile) +
                              " format=" + c.format;
    TempDir dir;
    Config cfg{.Level = 4, .Format = c.format, .Output = c.output};
    if (c.withFile) cfg.OutputFile = dir.File("logs/svc.log");
    // Both captures start before InitLogger and stop before the expectations, so the probe is
    // caught and failure messages still reach the real streams.
    FdCapture outCapture(STDOUT_FILENO);
    FdCapture errCapture(STDERR_FILENO);
    InitLogger(cfg);
    Infof("probe {}", 1);
    const std::string stdoutText = outCapture.Stop();
    const std::string stderrText = errCapture.Stop();
    // The logger is still in use here, so the entry must have reached the file by the time Infof
    // returned.
    const std::string fileText = c.withFile ? ReadFile(cfg.OutputFile) : "";

    const std::string& got = c.where == kStdout ? stdoutText : c.where == kStderr ? stderrText : fileText;
    const std::string want = c.json ? R"("level":"INFO","msg":"probe 1"})" "\n"
                                    : "level=INFO msg=\"probe 1\"\n";
    EXPECT_TRUE(got.ends_with(want)) << label << ": " << got;
    EXPECT_EQ(got.starts_with("{\"time\":"), c.json) << label;
    // Each comparison counts as 0 or 1, so the sum is the number of destinations that received the
    // probe.
    const size_t copies = (stdoutText.find("probe") != std::string::npos) +
                          (stderrText.find("probe") != std::string::npos) +
                          (fileText.find("probe") != std::string::npos);
    EXPECT_EQ(copies, 1u) << label;
  }
  InitLogger(Config{});
}

TEST(InitLoggerTest, PackageFunctionsUseTheCurrentLogger) {
  TempDir dir;
  const std::string file = dir.File("svc.log");
  InitLogger(Config{.Level = 4, .Output = "file", .OutputFile = file, .Syslog = {"svc", ""}});
  EXPECT_FALSE(IsLevelEnabled(5));
  EXPECT_TRUE(IsLevelEnabled(4));
  Debugf("hidden {}", 1);
  Infof("info {}", 2);
  Errorf("error {}", 3);
  Errorln("a", 1);
  WithContext(NewTagContext(base::Context::Background(), "__main__")).Infof("启动");
  // Default() shares its level with the package functions, so this turns on the Debugf call below.
  Default().SetLevel(5);
  EXPECT_TRUE(IsLevelEnabled(5));
  Debugf("shown");

  std::vector<std::string> lines;
  std::istringstream in(ReadFile(file));
  for (std::string l; std::getline(in, l);) lines.push_back(afterTime(l));
  // Only the entry tagged __main__ gains the logType and service fields, although the Syslog
  // setting was given for the whole logger. std::getline has removed the line ends.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(level=INFO msg="info 2")",
                       R"(level=ERROR msg="error 3")",
                       R"(level=ERROR msg="a 1")",
                       "level=INFO msg=启动 tag=__main__ logType=__syslog__ service=svc",
                       "level=DEBUG msg=shown",
                   }));
  InitLogger(Config{});
}

}  // namespace
}  // namespace kelvra::logger
