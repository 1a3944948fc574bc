// The profiling data behind the profiling pages: CPU and heap profiles in the
// format that pprof and google-pprof read, symbol lookup for those profiles,
// the command line and the process's threads.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kelvra::app {

// The command line, arguments joined by NUL bytes.
std::string CommandLine();

// Samples the CPU for `duration` (ending early when `stop` ends) and returns
// the profile (gperftools' CPU profile format). One profile at a time: a
// second caller gets "cpu profiling already in use".
base::Result<std::string> CpuProfile(const base::Context& stop, base::Duration duration);

// True when this build can serve heap profiles (tcmalloc is the allocator;
// the sanitizer build keeps its own allocator and has none).
bool HeapProfileAvailable();

// tcmalloc's sample of the live heap (heap_v2 format). Allocations are
// sampled only when TCMALLOC_SAMPLE_PARAMETER was set in the environment at
// start (the mean bytes between samples, e.g. 524288); otherwise it is empty.
base::Result<std::string> HeapProfile();

// Answers a pprof symbol request: `addresses` is a list of hexadecimal
// addresses joined by '+'; the reply is "num_symbols: 1" and one line
// "0x<address> <function>" per address that names a function.
std::string SymbolLookup(std::string_view addresses);

// The process's threads: "threads: <n>", then one line per thread with its
// id, name and scheduler state.
std::string ThreadList();

}  // namespace kelvra::app
