/*
 * Collects the raw data for the profiling pages from /proc, gperftools and the dynamic linker, and
 * returns it as text or profile bytes. CPU profiles go through a temporary file and are limited to
 * one at a time by a process-wide mutex; the other functions share no state here. Whether heap
 * profiles exist is fixed at compile time by KORVANE_HEAP_PROFILE.
 */
#include "app/profiles.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#if KORVANE_HEAP_PROFILE
#include <gperftools/malloc_extension.h>
#endif

namespace kelvra::app {
namespace {

// Reads to the end of the stream instead of asking for the size, which /proc files report as 0. A
// file that cannot be opened gives an empty string.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The profiler samples the whole process, so only one profile may run.
std::mutex cpuProfileMu;

// A file for the profiler to write into, removed when the profile is read.
class TempFile {
 public:
  TempFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-cpu-XXXXXX").string();
    int fd = mkstemp(pattern.data());
    // An empty path_ marks failure: CpuProfile checks for it and the destructor then has nothing
    // to remove.
    if (fd >= 0) {
      close(fd);
      path_ = pattern;
    }
  }
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  // A copy would remove the same file a second time, or while the other still needs it.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string demangle(const char* name) {
  int status = 0;
  // The demangler allocates its result with malloc, hence free as the deleter. A name that is not
  // mangled, such as "main", gives a non-zero status and is returned unchanged.
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string CommandLine() {
  std::string args = readFile("/proc/self/cmdline");
  // The kernel ends each argument with NUL; dropping the last one turns "a\0b\0" into "a\0b".
  if (!args.empty() && args.back() == '\0') args.pop_back();
  return args;
}

base::Result<std::string> CpuProfile(const base::Context& stop, base::Duration duration) {
  // Does not wait for a running profile. The lock is held until the result has been read and the
  // file removed.
  std::unique_lock<std::mutex> lock(cpuProfileMu, std::try_to_lock);
  if (!lock.owns_lock()) return base::Fail("cpu profiling already in use");
  TempFile file;
  if (file.path().empty()) return base::Fail("cannot create a temporary file for the profile");
  if (!ProfilerStart(file.path().c_str())) return base::Fail("the CPU profiler did not start");
  stop.WaitFor(duration);
  // Stopping writes out what the profiler still buffers, so it must come before the file is read.
  ProfilerStop();
  return readFile(file.path());
}

bool HeapProfileAvailable() { return KORVANE_HEAP_PROFILE != 0; }

base::Result<std::string> HeapProfile() {
#if KORVANE_HEAP_PROFILE
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  return sample;
#else
  return base::Fail("heap profiling is not available in this build");
#endif
}

std::string SymbolLookup(std::string_view addresses) {
  // pprof only checks that the count is positive before it posts addresses.
  std::string out = "num_symbols: 1\n";
  while (!addresses.empty()) {
    size_t end = addresses.find('+');
    std::string word(addresses.substr(0, end));
    addresses = end == std::string_view::npos ? std::string_view() : addresses.substr(end + 1);
    char* rest = nullptr;
    uintptr_t address = std::strtoull(word.c_str(), &rest, 0);
    // Skips words that are not entirely a number, such as "0x1g", and goes on with the next. Base
    // 0 above accepts the 0x prefix.
    if (word.empty() || *rest != '\0') continue;
    Dl_info info{};
    // An address can lie in a loaded object and still have no symbol near it; then dli_sname is
    // null and the address gets no line.
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) continue;
    out += fmt::format("{:#x} {}\n", address, demangle(info.dli_sname));
  }
  return out;
}

std::string ThreadList() {
  std::string lines;
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name = readFile(entry.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // /proc/<pid>/task/<tid>/stat: "tid (comm) state ..."; comm may hold blanks.
    std::string stat = readFile(entry.path() / "stat");
    // Searches from the end because a thread's name may itself contain ')'. In "12 (a) b) S 1" the
    // last one is followed by a blank and the state S. A thread that has ended meanwhile reads as
    // empty and shows '?'.
    size_t close = stat.rfind(')');
    char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    lines += fmt::format("{} {} {}\n", entry.path().filename().string(), name, state);
    ++count;
  }
  return fmt::format("threads: {}\n", count) + lines;
}

}  // namespace kelvra::app
