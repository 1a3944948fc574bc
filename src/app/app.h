// The process frame every platform service runs in: InitApp checks the
// service's identity and starts the frame's own HTTP servers (the profiling
// pages and the metrics, each when enabled, with the probes beside them); Run
// drives start-up, waits for a stop signal, takes the service down and ends
// the process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/cleanup.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace kelvra::app {

// The profiling server's settings: the configuration's App.Pprof record.
using PprofSettings = config::platform::PprofConfig;

// What the probes allow (see AddHealthPages).
struct HealthLimits;

// Checks the service name and, when the profiling pages or the metrics are
// enabled, starts the process's HTTP server on a background thread, the probes
// /healthz and /readyz on it. The metrics have a listener of their own when
// App.Metrics sets a port other than the profiling server's (its host, when
// empty, is the profiling server's). Fails with "服务名为空" (nothing started)
// when the name is empty, and with the bind error when the listener of the
// metrics cannot listen. A profiling server that cannot listen is logged, not
// returned: the service runs on without it. The cleanup stops the servers
// gracefully, waiting at most 10 s for requests in progress.
base::Result<base::Cleanup> InitApp(config::platform::Config app, HealthLimits health);
base::Result<base::Cleanup> InitApp(config::platform::Config app);

// From now on, every line the gRPC library logs becomes an information entry
// of the process-wide logger at that moment, its final line end removed.
// Start-up calls it once the logger has started.
void RouteLibraryLogs();

// Turns off abseil's tracking of lock order, which the system's abseil (built
// without NDEBUG) leaves on: every lock and unlock of gRPC's mutexes would go
// through one process-wide graph under one lock. The entry point calls it first
// thing; the benchmarks too, so that they measure the clients as the service
// runs them.
void DisableLockOrderTracking();

// Builds the whole service and returns the cleanup that takes it down.
using StartupFunc = std::function<base::Result<base::Cleanup>()>;
using StartupProvider = std::function<StartupFunc()>;

// Blocks hang-up, interrupt, quit and terminate in the calling thread, so that
// every thread started after it inherits the mask and the signals can only be
// read by Run. Run calls it; the entry point calls it first thing so that no
// thread exists that could take a stop signal's default action.
void BlockStopSignals();

// Runs start-up with the stop signals already blocked (a signal that arrives
// during start-up stays pending and is handled once start-up has finished).
// When start-up fails, returns its error at once: nothing is cleaned up and the
// process is not ended. Otherwise waits for a signal on this thread: hang-up is
// logged and ignored; interrupt, quit and terminate run the service's cleanup,
// log "服务退出", pause 1 s and end the process with status 0 (see Exit).
// `ctx` carries the fields of the frame's log entries.
base::Status Run(const base::Context& ctx, const StartupProvider& provider);

// Flushes the standard streams and ends the process with `status` without
// running static destructors. Components' threads (gRPC's, the logger's) may
// outlive their owners' cleanups; destroying process-wide objects under them
// would let them touch freed memory.
[[noreturn]] void Exit(int status);

}  // namespace kelvra::app
