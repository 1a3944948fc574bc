// Linked only into the end-to-end tests' copy of korvane: with the environment
// variable KORVANE_TEST_FREEZE_BEFORE_COMMIT=<key>, the first transaction that
// writes <key> stops this whole process (SIGSTOP) between computing its writes
// and sending them, as a leader that froze with its writes in hand. Once
// continued, it sends them on a fresh deadline: only the fence then stands
// between them and the registry.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "logger/logger.h"
#include "schedule/schedule.h"

namespace {

const bool installed = [] {
  const char* key = std::getenv("KORVANE_TEST_FREEZE_BEFORE_COMMIT");
  if (key == nullptr) return false;
  korvane::schedule::SetBeforeCommitForTesting([key, done = std::make_shared<std::atomic<bool>>(false)](
                                                   const std::vector<korvane::schedule::RegistryWrite>& batch) {
    auto writes = [&](const korvane::schedule::RegistryWrite& w) { return w.key == key; };
    if (std::none_of(batch.begin(), batch.end(), writes) || done->exchange(true)) return false;
    kelvra::logger::Default().Warnf("测试钩子: 提交前冻结本进程: key={}", key);
    raise(SIGSTOP);
    return true;
  });
  return true;
}();

}  // namespace
