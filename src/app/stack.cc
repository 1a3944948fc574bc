/*
 * Builds the text of a call stack with libbacktrace. CallStack walks the stack and passes each
 * frame to a Walk, which appends the frame's lines to its output and keeps the source files it has
 * read. The Walk lives for one call, so it needs no lock; only the libbacktrace state is shared
 * between calls and threads.
 */
#include "app/stack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace kelvra::app {
namespace {

// libbacktrace's state caches the executable's debug information; it can
// never be freed, so there is one for the process.
backtrace_state* debugInfo() {
  // The argument 1 tells libbacktrace that several threads may use the state. The static is
  // initialised once, even when the first calls race.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, nullptr, nullptr);
  return state;
}

// Names that are not mangled, such as "main", make the demangler report an error and are returned
// unchanged. The demangled text is allocated with malloc, hence the deleter std::free.
std::string functionName(const char* name) {
  if (name == nullptr) return "???";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Strips the carriage return too, which getline leaves on files with CRLF line ends: "\tfoo();\r"
// gives "foo();".
std::string trim(const std::string& s) {
  size_t begin = s.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = s.find_last_not_of(" \t\r");
  return s.substr(begin, end - begin + 1);
}

struct Walk {
  std::string out;
  // Source files already read, by name; an unreadable file maps to nullopt.
  std::map<std::string, std::optional<std::vector<std::string>>> sources;

  const std::optional<std::vector<std::string>>& source(const std::string& file) {
    // The entry is made before the file is opened, so a file that cannot be read is tried only
    // once per walk. References into a std::map stay valid when later files are added.
    auto [it, inserted] = sources.try_emplace(file);
    if (inserted) {
      std::ifstream in(file);
      if (in) {
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        it->second = std::move(lines);
      }
    }
    return it->second;
  }

  void frame(uintptr_t pc, const char* file, int line, const char* function) {
    if (pc == static_cast<uintptr_t>(-1)) return;  // the end of the stack
    if (file == nullptr) {
      // No debug information: name the object the code belongs to.
      Dl_info info{};
      bool known = dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname != nullptr;
      out += fmt::format("{}:0 ({:#x})\n", known ? info.dli_fname : "???", pc);
      return;
    }
    std::string name = file;
    out += fmt::format("{}:{} ({:#x})\n", name, line, pc);
    const auto& lines = source(name);
    if (!lines) return;
    std::string text = line >= 1 && static_cast<size_t>(line) <= lines->size() ? trim((*lines)[line - 1]) : "???";
    out += fmt::format("\t{}: {}\n", functionName(function), text);
  }
};

}  // namespace

std::string CallStack(int skip) {
  Walk walk;
  backtrace_state* state = debugInfo();
  if (state == nullptr) return walk.out;
  // The extra 1 leaves out CallStack's own frame, so a skip of 0 starts at its caller. Returning 0
  // from the callback continues the walk. The error callback does nothing, so a failure leaves
  // whatever was gathered before it.
  backtrace_full(
      state, skip + 1,
      [](void* data, uintptr_t pc, const char* file, int line, const char* function) {
        static_cast<Walk*>(data)->frame(pc, file, line, function);
        return 0;
      },
      [](void*, const char*, int) {}, &walk);
  return walk.out;
}

}  // namespace kelvra::app
