#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "logger/logger.h"

namespace kelvra::app {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&set, sig);
  return set;
}

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGTERM: return "terminated";
    default: return "unknown signal";
  }
}

// Waits until a stop signal arrives, logging every signal it reads.
void waitForStop(const base::Context& ctx, const sigset_t& set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    logger::WithContext(ctx).Infof("接收到信号[{}]", signalName(sig));
    if (sig != SIGHUP) return;
  }
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

base::Status Run(const base::Context& ctx, const StartupProvider& provider) {
  // Blocked (not merely handled) before start-up: the threads that start-up
  // creates inherit the mask, so the kernel keeps a signal pending for
  // sigwait below instead of acting on it. They stay blocked when start-up
  // fails, so a late signal cannot cut short the caller's error report.
  BlockStopSignals();
  // A process started with these signals ignored (nohup, a background job of
  // a script) would never see them: an ignored signal is discarded, not left
  // pending. The default action cannot fire while they are blocked.
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) std::signal(sig, SIG_DFL);
  const sigset_t set = stopSignals();

  StartupFunc startup = provider();
  base::Result<base::Cleanup> cleanup = startup();
  if (!cleanup) return cleanup.error();

  waitForStop(ctx, set);
  if (*cleanup) (*cleanup)();
  logger::WithContext(ctx).Infof("服务退出");
  // Gives the log entries of the last moments time to reach their outputs.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Exit(0);
}

void Exit(int status) {
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace kelvra::app
