/*
 * Exercises the start, wait and stop sequence of app::Run. A failed start-up is run in the test
 * process itself, since Run must then return. The other cases end in Exit, so they run in
 * death-test children that are judged by exit code and by the order of lines on stderr.
 * announcingStartup writes markers there, and sendLater or the start-up itself raises the signals.
 */
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"

namespace kelvra::app {
namespace {

using base::Cleanup;
using base::Result;

// Start-up that returns a cleanup announcing itself on stderr.
StartupProvider announcingStartup(std::function<void()> during = [] {}) {
  // Two levels, as Run expects: it calls the provider to get the start-up function, then calls
  // that to get the cleanup.
  return [during] {
    return [during]() -> Result<Cleanup> {
      during();
      std::fputs("startup finished\n", stderr);
      return Cleanup([] { std::fputs("cleanup ran\n", stderr); });
    };
  };
}

// Sends the signals to the process from another thread, one after the other.
void sendLater(std::vector<int> signals) {
  std::thread([signals] {
    for (int sig : signals) {
      // The pause comes before each signal, so Run has time to reach its wait, and a hangup can be
      // logged before the signal that follows it.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kill(getpid(), sig);
    }
  }).detach();
}

class RunTest : public ::testing::Test {
 protected:
  // In this style the child starts the test binary afresh and runs just the one test, instead of
  // going on from a fork of a process that may already have threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Reaching the assertions is part of the test: a Run that waited would hang here, and one that
// exited would end the test binary.
TEST_F(RunTest, StartupFailureIsReturnedWithoutWaitingOrExiting) {
  int calls = 0;
  base::Status status = app::Run(base::Context::Background(), [&] {
    return [&]() -> Result<Cleanup> {
      ++calls;
      return base::Fail("创建etcd客户端错误:etcdclient: no available endpoints");
    };
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "创建etcd客户端错误:etcdclient: no available endpoints");
  EXPECT_EQ(calls, 1);
}

TEST_F(RunTest, StopSignalsRunCleanupAndExitZero) {
  struct Case {
    int signal;
    const char* name;
  };
  for (const Case& c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}, Case{SIGQUIT, "quit"}}) {
    SCOPED_TRACE(c.name);
    // The brackets are escaped because they are literal in the log line. The (.|\n)* parts accept
    // other lines in between, so only the order signal, cleanup, exit message is fixed.
    std::string expected = std::string("接收到信号\\[") + c.name + "\\](.|\n)*cleanup ran(.|\n)*服务退出";
    EXPECT_EXIT(
        {
          sendLater({c.signal});
          (void)app::Run(base::Context::Background(), announcingStartup());
        },
        ::testing::ExitedWithCode(0), expected);
  }
}

// SIGTERM is needed as the second signal: after a hangup Run goes back to waiting, and the child
// would never exit.
TEST_F(RunTest, HangupIsLoggedAndIgnored) {
  EXPECT_EXIT(
      {
        sendLater({SIGHUP, SIGTERM});
        (void)app::Run(base::Context::Background(), announcingStartup());
      },
      ::testing::ExitedWithCode(0), "接收到信号\\[hangup\\](.|\n)*接收到信号\\[terminated\\](.|\n)*cleanup ran");
}

TEST_F(RunTest, SignalIgnoredAtProcessStartIsStillHandled) {
  EXPECT_EXIT(
      {
        std::signal(SIGINT, SIG_IGN);  // as for a background job of a script
        sendLater({SIGINT});
        (void)app::Run(base::Context::Background(), announcingStartup());
      },
      ::testing::ExitedWithCode(0), "接收到信号\\[interrupt\\](.|\n)*cleanup ran");
}

// The signal is raised inside start-up, on the thread that called Run, so it has to stay pending
// until sigwait takes it. The pattern wants the two start-up lines directly after one another,
// which shows that start-up was not cut short.
TEST_F(RunTest, SignalDuringStartupIsHandledAfterIt) {
  EXPECT_EXIT(
      (void)app::Run(base::Context::Background(), announcingStartup([] {
                  kill(getpid(), SIGINT);
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
                  std::fputs("startup still running\n", stderr);
                })),
      ::testing::ExitedWithCode(0), "startup still running\nstartup finished(.|\n)*接收到信号\\[interrupt\\](.|\n)*cleanup ran");
}

}  // namespace
}  // namespace kelvra::app
