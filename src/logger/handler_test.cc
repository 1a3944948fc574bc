/*
 * Checks the exact bytes of an entry in each form, and that a handler shared by threads keeps its
 * lines whole. The form tests call FormatEntry with a fixed time and zone, so neither clock nor
 * output takes part. The threading test logs through a Logger into an output built to expose
 * overlapping writes, then parses the result back into entries.
 */
#include "logger/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "logger/logger.h"
#include "logger/test_util.h"

namespace kelvra::logger {
namespace {

using namespace std::chrono_literals;

// The fraction has seven significant digits, so the text form, cut to .678, differs from the JSON
// form, .6789012.
const SystemTime kTime =
    std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + 3h + 4min + 5s + 678901200ns;

// One field of every kind of value, in attachment order, then an entry-only field.
const Fields kAttached = {
    {"s", Value("中文")},
    {"quoted", Value("a b")},
    {"i", Value(-42)},
    {"u", Value(uint64_t{18446744073709551615u})},
    {"b", Value(true)},
    {"f", Value(0.25)},
    {"d", Value(std::chrono::milliseconds(1500))},
    {"err", Value(base::Error("获取客户端错误, x"))},
    {"any", Value(AnyValue{"{1 two}", R"({"a":1,"b":"two"})"})},
    {"k", Value("dup")},
};
// Repeats an attached key on purpose: both fields must appear, the attached one first.
const Fields kExtra = {{"k", Value("dup2")}};

TEST(HandlerTest, EntriesInEachForm) {
  testing::ScopedTimeZone tz("UTC-8");
  // The blank and "=" in the message force quotes in text but not in the initial form. The 1500 ms
  // duration likewise reads 1.5s in text and 1500000000 in JSON.
  const Record r{kTime, Level::kWarn, "服务 start=1", kAttached, kExtra};
  EXPECT_EQ(FormatEntry(Format::kText, r),
            R"(time=2024-01-02T11:04:05.678+08:00 level=WARN msg="服务 start=1" s=中文 quoted="a b" )"
            R"(i=-42 u=18446744073709551615 b=true f=0.25 d=1.5s err="获取客户端错误, x" )"
            R"(any="{1 two}" k=dup k=dup2)"
            "\n");
  EXPECT_EQ(FormatEntry(Format::kJSON, r),
            R"({"time":"2024-01-02T11:04:05.6789012+08:00","level":"WARN","msg":"服务 start=1",)"
            R"("s":"中文","quoted":"a b","i":-42,"u":18446744073709551615,"b":true,"f":0.25,)"
            R"("d":1500000000,"err":"获取客户端错误, x","any":{"a":1,"b":"two"},"k":"dup","k":"dup2"})"
            "\n");
  EXPECT_EQ(FormatEntry(Format::kInitial, r),
            R"(2024/01/02 11:04:05 WARN 服务 start=1 s=中文 quoted="a b" i=-42 )"
            R"(u=18446744073709551615 b=true f=0.25 d=1.5s err="获取客户端错误, x" any="{1 two}" )"
            R"(k=dup k=dup2)"
            "\n");
}

TEST(HandlerTest, EmptyMessageAndNoFields) {
  testing::ScopedTimeZone tz("UTC0");
  const Record r{kTime, Level::kDebug, "", {}, {}};
  // The empty message still shows as a quoted empty value, which keeps the msg key in place.
  EXPECT_EQ(FormatEntry(Format::kText, r), "time=2024-01-02T03:04:05.678Z level=DEBUG msg=\"\"\n");
  EXPECT_EQ(FormatEntry(Format::kJSON, r),
            R"({"time":"2024-01-02T03:04:05.6789012Z","level":"DEBUG","msg":""})"
            "\n");
}

// Writes each entry in two halves with a pause between, so that writes from
// different threads would interleave unless the handler serialises them.
class SlowOutput final : public Output {
 public:
  void Write(std::string_view entry) override {
    // A nonzero earlier count means another thread is still inside Write. The flag is never reset,
    // so a single overlap remains visible at the end.
    if (inWrite_.fetch_add(1) != 0) overlapped_ = true;
    const size_t half = entry.size() / 2;
    append(entry.substr(0, half));
    // No lock of this class is held here: mu_ guards only the string, so it cannot hide missing
    // serialisation in the handler.
    std::this_thread::yield();
    append(entry.substr(half));
    inWrite_.fetch_sub(1);
  }
  std::string Content() {
    base::MutexLock lock(mu_);
    return content_;
  }
  bool Overlapped() const { return overlapped_; }

 private:
  void append(std::string_view s) {
    base::MutexLock lock(mu_);
    content_ += s;
  }
  std::atomic<int> inWrite_{0};
  std::atomic<bool> overlapped_{false};
  base::Mutex mu_;
  std::string content_ GUARDED_BY(mu_);
};

TEST(HandlerTest, ConcurrentEntriesNeverInterleave) {
  auto out = std::make_shared<SlowOutput>();
  const Logger root = NewLogger(Config{.Level = 5}, out);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 300;
  {
    // The jthreads join when this vector is destroyed, so the enclosing block ends only after the
    // last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&root, t] {
        // Each thread derives its own logger, yet all of them share root's handler and therefore
        // its lock.
        const Logger l = root.WithField("thread", t);
        for (int i = 0; i < kPerThread; ++i) l.Infof("entry {} of {}", i, t);
      });
    }
  }
  EXPECT_FALSE(out->Overlapped());
  // The thread number appears in the message and again in the field; a mismatch would show parts
  // of two entries joined.
  const std::regex line(R"re(time=\S+ level=INFO msg="entry (\d+) of (\d+)" thread=(\d+))re");
  std::istringstream in(out->Content());
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kPerThread));
  int lines = 0;
  for (std::string l; std::getline(in, l); ++lines) {
    std::smatch m;
    // A fatal assertion, because the conversions and indexing below need the matched groups.
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    const int i = std::stoi(m[1]), t = std::stoi(m[2]);
    EXPECT_EQ(t, std::stoi(m[3]));
    EXPECT_FALSE(seen[t][i]) << l;
    seen[t][i] = true;
  }
  // Together with the duplicate check, 8 * 300 = 2400 lines mean that no entry was lost.
  EXPECT_EQ(lines, kThreads * kPerThread);
}

}  // namespace
}  // namespace kelvra::logger
