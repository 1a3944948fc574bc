/*
 * Runs RotatingFile on real temporary directories and checks the names, contents and permissions
 * it leaves behind. The output is destroyed before the directory is examined, usually by an inner
 * scope, because its destructor waits for the requested pruning pass; looking earlier would race
 * with the pruning thread. Injected clocks make backup names predictable: a fixed one where a
 * single rotation is expected, a stepping one where successive rotations need different names.
 * Failure cases are provoked through the file system and process limits rather than through mocks.
 */
#include "logger/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "logger/test_util.h"

namespace kelvra::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ListDir;
using testing::ReadFile;
using testing::ReadGzip;
using testing::TempDir;
using testing::WriteFile;
using Names = std::vector<std::string>;

// Written as 2024-01-02T03-04-05.678 in the backup names the tests expect.
const SystemTime kRotationTime =
    std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + 3h + 4min + 5s + 678ms;

// A clock that starts at `start` and moves on by `step` at every reading.
std::function<SystemTime()> steppingClock(SystemTime start, std::chrono::nanoseconds step) {
  // Held by shared_ptr so that copies of the returned function advance the same clock, and atomic
  // because the writing and the pruning thread may both read it. The first reading is `start`
  // itself.
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  return [=] { return start + step * ticks->fetch_add(1); };
}

// An entry of `len` bytes: `c` repeated, then a line end.
std::string entry(char c, size_t len) { return std::string(len - 1, c) + "\n"; }

// Gives 0 when the path does not exist, since `st` starts zeroed, so a missing file fails the mode
// comparisons.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Sets the umask for the scope.
class ScopedUmask {
 public:
  // umask() returns the mask it replaces. The mask belongs to the whole process, so it also
  // governs files created by the pruning thread.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(RotatingFileTest, SizeLimitDecidesWhenToRotate) {
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    std::vector<std::string> writes;
    std::optional<std::string> wantFile;  // nothing: no file
    std::optional<std::string> wantBackup;  // nothing: no backup
  };
  // The number in a name is the length in bytes, line end included.
  const std::string old10 = entry('o', 10), old79 = entry('o', 79), old80 = entry('o', 80);
  const std::string a20 = entry('a', 20), a50 = entry('a', 50), b50 = entry('b', 50);
  const std::string a100 = entry('a', 100), c1 = "\n", long101 = entry('l', 101);
  // The limit is 100 bytes. On opening, 79 + 20 = 99 is appended, but 80 + 20 = 100 rotates first,
  // and so does an empty file before a 100-byte entry. In a file already open, 50 + 50 = 100 still
  // fits and one more byte rotates.
  const Case cases[] = {
      {"new file", std::nullopt, {a20}, a20, std::nullopt},
      {"existing file with room is appended to", old10, {a20}, old10 + a20, std::nullopt},
      {"existing file one byte short of the limit", old79, {a20}, old79 + a20, std::nullopt},
      {"existing file reaching the limit is rotated first", old80, {a20}, a20, old80},
      {"an empty file reaching the limit is rotated too", "", {a100}, a100, ""},
      {"later writes may fill the file exactly", std::nullopt, {a50, b50}, a50 + b50, std::nullopt},
      {"a later write beyond the limit rotates", std::nullopt, {a50, b50, c1}, c1, a50 + b50},
      {"an entry of exactly the limit fits a new file", std::nullopt, {a100}, a100, std::nullopt},
      {"an entry longer than the limit is dropped", std::nullopt, {long101}, std::nullopt,
       std::nullopt},
      {"writes after a dropped entry go on", old10, {long101, a20}, old10 + a20, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string file = dir.File("svc.log");
    if (c.existing) WriteFile(file, *c.existing);
    {
      // Without an age limit pruning does not read the clock, so the first rotation gets the first
      // reading, kRotationTime. Compression is off so that the backup can be compared directly.
      RotatingFile out({.Filename = file, .MaxSize = 100, .Compress = false,
                        .Now = steppingClock(kRotationTime, 1s)});
      for (const std::string& w : c.writes) out.Write(w);
    }
    const Names names = ListDir(dir.path());
    Names want;
    // The backup goes first because the listing is in name order and '-' sorts before '.'.
    if (c.wantBackup) want.push_back("svc-2024-01-02T03-04-05.678.log");
    if (c.wantFile) want.push_back("svc.log");
    ASSERT_EQ(names, want) << c.name;
    if (c.wantFile) {
      EXPECT_EQ(ReadFile(file), *c.wantFile) << c.name;
    }
    if (c.wantBackup) {
      EXPECT_EQ(ReadFile(dir.File("svc-2024-01-02T03-04-05.678.log")), *c.wantBackup) << c.name;
    }
  }
}

TEST(RotatingFileTest, BackupNamesCarryTheRotationTimeInUTC) {
  // In POSIX notation "UTC-8" is eight hours ahead of UTC, so a name made from local time would
  // carry hour 11 instead of 03.
  testing::ScopedTimeZone tz("UTC-8");
  struct Case {
    std::string file;
    std::string backup;
  };
  // Only the last dot of the file name starts the extension: "svc.tar.log" keeps ".tar" in front
  // of the time, and the dot in the directory "d.x" does not count.
  const Case cases[] = {
      {"svc.log", "svc-2024-01-02T03-04-05.678.log"},
      {"svc", "svc-2024-01-02T03-04-05.678"},
      {"svc.tar.log", "svc.tar-2024-01-02T03-04-05.678.log"},
      {"d.x/svc", "d.x/svc-2024-01-02T03-04-05.678"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directories(fs::path(dir.File(c.file)).parent_path());
    WriteFile(dir.File(c.file), "old\n");
    {
      // The 4 old bytes and the 10 new ones exceed the limit of 10, so the first write rotates.
      RotatingFile out({.Filename = dir.File(c.file), .MaxSize = 10, .Compress = false,
                        .Now = [] { return kRotationTime; }});
      out.Write(entry('n', 10));
    }
    EXPECT_EQ(ReadFile(dir.File(c.backup)), "old\n") << c.file;
    EXPECT_EQ(ReadFile(dir.File(c.file)), entry('n', 10)) << c.file;
  }
}

TEST(RotatingFileTest, PermissionsAndDirectories) {
  TempDir dir;
  const fs::path nested = dir.path() / "a" / "b" / "svc.log";
  const std::string kept = dir.File("kept.log");
  WriteFile(kept, "old entry\n");
  ::chmod(kept.c_str(), 0640);
  {
    ScopedUmask mask(022);
    // Neither "a" nor "b" exists yet, so the first write has to create both, as well as a file
    // with no earlier permissions to take over.
    RotatingFile fresh({.Filename = nested.string()});
    fresh.Write("first\n");
  }
  {
    ScopedUmask mask(077);  // the copies keep the permissions whatever the umask
    // Declared after the mask and so destroyed before it: the pruning pass that makes the .gz
    // still runs under 077. 10 old bytes and 10 new ones exceed 12, which forces the rotation.
    RotatingFile rotated({.Filename = kept, .MaxSize = 12, .Now = [] { return kRotationTime; }});
    rotated.Write("new entry\n");
  }
  EXPECT_EQ(modeOf(dir.path() / "a"), 0755u);
  EXPECT_EQ(modeOf(dir.path() / "a" / "b"), 0755u);
  // A log file without a predecessor is private to its owner.
  EXPECT_EQ(modeOf(nested), 0600u);
  EXPECT_EQ(ReadFile(nested), "first\n");

  // Under the umask 077, open() alone would have reduced 0640 to 0600.
  EXPECT_EQ(modeOf(kept), 0640u);
  const fs::path gz = dir.path() / "kept-2024-01-02T03-04-05.678.log.gz";
  EXPECT_EQ(modeOf(gz), 0640u);
  EXPECT_EQ(ReadGzip(gz), "old entry\n");
  EXPECT_FALSE(fs::exists(dir.path() / "kept-2024-01-02T03-04-05.678.log"));
}

TEST(RotatingFileTest, FileThatCannotBeAppendedToIsRotatedAway) {
  TempDir dir;
  const std::string file = dir.File("svc.log");
  fs::create_directory(file);  // stat works, opening for appending does not
  {
    RotatingFile out({.Filename = file, .Now = [] { return kRotationTime; }});
    out.Write("entry\n");
  }
  EXPECT_EQ(ReadFile(file), "entry\n");
  // Compression is on by default, yet the directory stays as it is, because pruning skips
  // directories even when their name looks like a backup.
  EXPECT_TRUE(fs::is_directory(dir.path() / "svc-2024-01-02T03-04-05.678.log"));
}

TEST(RotatingFileTest, ConfiguredSizeIsInMebibytes) {
  TempDir dir;
  // A RotationSize of 1 means 1048576 bytes. 10485 entries of 100 bytes take 1048500, and the next
  // one would reach 1048600, so the last entry alone causes the rotation.
  const Config cfg{.Output = "file", .OutputFile = dir.File("svc.log"), .RotationSize = 1};
  constexpr int kEntries = 10486;  // 10485 entries of 100 bytes fit in 1 MiB
  {
    std::shared_ptr<Output> out = NewOutput(cfg);
    // 99 digits padded with zeros and the line end make exactly 100 bytes.
    for (int i = 1; i <= kEntries; ++i) out->Write(fmt::format("{:099}\n", i));
  }
  EXPECT_EQ(ReadFile(dir.File("svc.log")), fmt::format("{:099}\n", kEntries));
  const Names names = ListDir(dir.path());
  ASSERT_EQ(names.size(), 2u);
  const std::optional<std::string> backup = ReadGzip(dir.path() / names[0]);
  ASSERT_TRUE(backup.has_value()) << names[0];
  // The backup ends with the last but one entry; the last is alone in the new file.
  EXPECT_EQ(backup->size(), 1048500u);
  EXPECT_TRUE(backup->ends_with(fmt::format("{:099}\n", kEntries - 1)));

  struct Case {
    int64_t rotationSize;
    bool written;
  };
  // An entry one byte over 1 MiB is dropped at size 1 and leaves no file at all. At size 0 it is
  // written, so 0 does not mean a limit of zero bytes.
  for (const Case c : {Case{1, false}, Case{0, true}}) {
    TempDir d;
    const std::string file = d.File("svc.log");
    NewOutput({.Output = "file", .OutputFile = file, .RotationSize = c.rotationSize})
        ->Write(entry('x', 1048577));
    EXPECT_EQ(fs::exists(file), c.written) << "RotationSize " << c.rotationSize;
  }
}

// Backup names for svc.log at the given UTC times.
std::string backup(const char* time) { return fmt::format("svc-{}.log", time); }
std::string gz(const char* time) { return backup(time) + ".gz"; }

TEST(RotatingFileTest, PruningKeepsTheNewestBackupsWithinTheAgeLimit) {
  // Midnight UTC, so an age limit of one day cuts at 2024-03-09T00-00-00.000: h25 is an hour too
  // old and h23 an hour inside.
  const SystemTime now = std::chrono::sys_days{std::chrono::year{2024} / 3 / 10};
  const char* d1 = "2024-03-01T00-00-00.000";
  const char* d2 = "2024-03-02T00-00-00.000";
  const char* d3 = "2024-03-03T00-00-00.000";
  const char* d4 = "2024-03-04T00-00-00.000";
  const char* d5 = "2024-03-05T00-00-00.000";
  const char* h25 = "2024-03-08T23-00-00.000";  // 25 hours before now
  const char* h23 = "2024-03-09T01-00-00.000";
  const char* h12 = "2024-03-09T12-00-00.000";
  const char* h36 = "2024-03-08T12-00-00.000";
  const char* h60 = "2024-03-07T12-00-00.000";
  struct Case {
    const char* name;
    uint64_t count;
    int64_t maxAgeDays;
    Names existing;
    Names want;  // besides svc.log
  };
  // In "both copies go together" d2 uses up the count of 1, so d1 and its .gz both go. In "count,
  // then age" the count keeps h12 and h36, then age removes h36. The names left alone fail to
  // parse: month 13, another extension, no milliseconds, or no time at all.
  const Case cases[] = {
      {"count keeps the newest", 2, 0, {backup(d1), backup(d3), backup(d2), backup(d5), backup(d4)},
       {gz(d4), gz(d5)}},
      {"a backup and its copy count once", 2, 0, {backup(d1), gz(d1), gz(d2)}, {gz(d1), gz(d2)}},
      {"both copies go together", 1, 0, {backup(d1), gz(d1), gz(d2)}, {gz(d2)}},
      {"age removes backups older than the limit", 0, 1, {backup(h25), backup(h23)}, {gz(h23)}},
      {"count, then age", 2, 1, {backup(h12), backup(h36), backup(h60)}, {gz(h12)}},
      {"no limits keep everything", 0, 0, {backup(d1), gz(d2)}, {gz(d1), gz(d2)}},
      {"other names are left alone",
       1,
       1,
       {backup(h12), "other.log", "svc-garbage.log", "svc-2024-13-01T00-00-00.000.log",
        "svc-2024-03-01T00-00-00.000.txt", "svc-2024-03-01T00-00-00.log"},
       {gz(h12), "other.log", "svc-2024-03-01T00-00-00.000.txt", "svc-2024-03-01T00-00-00.log",
        "svc-2024-13-01T00-00-00.000.log", "svc-garbage.log"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // A file's content is its own name, which later shows whether a .gz is an old one or was made
    // from the plain backup.
    for (const std::string& name : c.existing) WriteFile(dir.path() / name, name);
    {
      RotatingFile out({.Filename = dir.File("svc.log"), .MaxBackups = c.count,
                        .MaxAgeDays = c.maxAgeDays, .Now = [now] { return now; }});
      // The first write requests the pruning pass. No rotation takes place, so the backups are
      // just the ones listed in the case.
      out.Write("entry\n");
    }
    Names want = c.want;
    want.push_back("svc.log");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ListDir(dir.path()), want) << c.name;
    // Each file holds its own name: a .gz made by pruning holds the name of its source.
    for (const std::string& name : want) {
      if (!name.ends_with(".gz")) continue;
      const std::string source = name.substr(0, name.size() - 3);
      // True when the plain backup existed at the start. Its new copy replaces a .gz already
      // there, so for d1 with d1.gz the content must come from the plain file.
      const bool compressedNow =
          std::find(c.existing.begin(), c.existing.end(), source) != c.existing.end();
      EXPECT_EQ(ReadGzip(dir.path() / name), compressedNow ? source : name) << c.name;
    }
  }
}

TEST(RotatingFileTest, FiveRotationsWithCountTwoLeaveTwoCompressedBackups) {
  TempDir dir;
  const std::string file = dir.File("svc.log");
  {
    // The logger holds the only reference to the output, so leaving the scope destroys the file
    // object and finishes pruning.
    Logger l = NewLogger(
        Config{.Level = 4},
        std::make_shared<RotatingFile>(RotatingFileOptions{
            .Filename = file, .MaxSize = 100, .MaxBackups = 2, .Now = steppingClock(kRotationTime, 1s)}));
    // Even without the time an entry takes 56 bytes, so two never fit into 100. Six entries make
    // five rotations: f stays in svc.log, d and e are the two backups kept, and a to c are
    // deleted.
    for (char c = 'a'; c <= 'f'; ++c) l.Infof("{}", std::string(40, c));  // each entry rotates
  }
  const Names names = ListDir(dir.path());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(ReadFile(file).find(std::string(40, 'f')) != std::string::npos);
  ASSERT_TRUE(names[0].ends_with(".log.gz") && names[1].ends_with(".log.gz")) << names[0];
  EXPECT_TRUE(ReadGzip(dir.path() / names[0])->find(std::string(40, 'd')) != std::string::npos);
  EXPECT_TRUE(ReadGzip(dir.path() / names[1])->find(std::string(40, 'e')) != std::string::npos);
}

TEST(RotatingFileTest, FailedCompressionKeepsTheBackup) {
  TempDir dir;
  const std::string plain = dir.File(backup("2024-03-01T00-00-00.000"));
  WriteFile(plain, "kept\n");
  fs::create_directory(plain + ".gz");  // the copy cannot be created
  { RotatingFile({.Filename = dir.File("svc.log")}).Write("entry\n"); }
  // compressFile returns as soon as it cannot open the copy, before the step that deletes the
  // source.
  EXPECT_EQ(ReadFile(plain), "kept\n");
  EXPECT_TRUE(fs::is_directory(plain + ".gz"));
}

// Compresses `plain` under a file size limit below its compressed size, so that
// gzip fails part-way; exits 0 when only the backup and the log file remain.
[[noreturn]] void compressUnderSizeLimit(const TempDir& dir, const std::string& plain,
                                         const std::string& content) {
  // By default this signal would kill the process at the limit. When it is ignored, write() fails
  // instead and compressFile sees an error it can handle.
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{64 * 1024, 64 * 1024};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  { RotatingFile({.Filename = dir.File("svc.log")}).Write("entry\n"); }
  // The wanted list has no .gz, so a partial copy left behind gives exit code 3, as does a changed
  // backup.
  const Names want{fs::path(plain).filename().string(), "svc.log"};
  // _Exit ends the child at once, without running static destructors or exit handlers.
  std::_Exit(ListDir(dir.path()) == want && ReadFile(plain) == content ? 0 : 3);
}

TEST(RotatingFileDeathTest, PartialCompressedCopyIsRemoved) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string plain = dir.File(backup("2024-03-01T00-00-00.000"));
  // Random bytes hardly compress, so 256 KiB of them are sure to pass the 64 KiB limit. The fixed
  // seed gives the same content on each run.
  std::string noise(256 * 1024, '\0');
  std::mt19937 rng(7);
  for (char& c : noise) c = static_cast<char>(rng());
  // Must come before the limit is set, since this file is itself larger than the limit allows.
  WriteFile(plain, noise);
  // In a child process, as the size limit applies to the whole process.
  EXPECT_EXIT(compressUnderSizeLimit(dir, plain, noise), ::testing::ExitedWithCode(0), "");
}

// Four threads write 1500 numbered entries each while the file rotates under them. Reading back
// the log file and its backups must then give each pair of numbers exactly once, in whole lines.
TEST(RotatingFileTest, ConcurrentWritersAcrossRotationsLoseNoLine) {
  TempDir dir;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1500;
  {
    // The 1 ms step gives each rotation a different backup name, as names are precise to the
    // millisecond.
    const Logger l = NewLogger(
        Config{.Level = 4},
        std::make_shared<RotatingFile>(RotatingFileOptions{
            .Filename = dir.File("svc.log"), .MaxSize = 16 * 1024, .Now = steppingClock(kRotationTime, 1ms)}));
    // Declared after the logger, so the threads are joined before the logger they refer to is
    // destroyed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&l, t] {
        for (int i = 0; i < kPerThread; ++i) l.Infof("thread {} entry {}", t, i);
      });
    }
  }
  // Files are joined in name order; the checks below do not depend on the order of entries.
  std::string all;
  int files = 0;
  for (const std::string& name : ListDir(dir.path())) {
    ++files;
    if (name.ends_with(".gz")) {
      const std::optional<std::string> content = ReadGzip(dir.path() / name);
      ASSERT_TRUE(content.has_value()) << name;
      all += *content;
    } else {
      all += ReadFile(dir.path() / name);
    }
  }
  // Proves that many rotations took place. An entry has at least 34 bytes even without its time,
  // so 6000 of them need 204000 bytes, or at least 13 files of 16 KiB.
  EXPECT_GT(files, 10);
  const std::regex line(R"re(time=\S+ level=INFO msg="thread (\d+) entry (\d+)")re");
  std::map<std::pair<int, int>, int> seen;
  std::istringstream in(all);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    // regex_match has to cover the whole line, so an entry cut short or mixed with another fails
    // here.
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    ++seen[{std::stoi(m[1]), std::stoi(m[2])}];
  }
  // 6000 different pairs mean that nothing was lost; the counts of 1 below mean that nothing was
  // written twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << key.first << "/" << key.second;
}

}  // namespace
}  // namespace kelvra::logger
