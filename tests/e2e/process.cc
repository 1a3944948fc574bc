/*
 * Runs a binary in a forked child whose output goes to a log file, and lets a test follow it by
 * polling. Running is where the child is reaped and its raw status kept; Wait and the destructor
 * build on it. Output rereads the log from disk, so it also works after the child has ended.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace korvane::e2e {
namespace {

constexpr std::chrono::milliseconds kPoll{20};

template <typename Pred>
bool pollUntil(std::chrono::milliseconds timeout, Pred pred) {
  // The predicate runs before the deadline check, so even a zero timeout tests it once.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

Process::Process(const std::string& binary, const std::vector<std::string>& args, const std::string& dir,
                 const std::vector<std::string>& env)
    : log_(dir + "/output.log") {
  // Built before the fork: the child of a threaded parent only calls what is
  // safe after it.
  std::vector<std::string> vars = env;
  // These pointers refer into the strings of vars and argv, which must stay unchanged until
  // execve.
  std::vector<char*> cenv;
  for (char** e = environ; *e != nullptr; ++e) cenv.push_back(*e);
  for (auto& v : vars) cenv.push_back(v.data());
  cenv.push_back(nullptr);
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  // Truncated before the fork, so that no read of the output can see what an
  // earlier process in the same folder wrote.
  int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (getppid() != parent) _exit(127);
    if (fd < 0 || chdir(dir.c_str()) != 0) _exit(127);
    // The duplicates lack close-on-exec, so they survive execve while fd does not.
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
    // The test runner's signal mask is not the binary's business.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(binary.c_str(), cargv.data(), cenv.data());
    _exit(127);
  }
  if (fd >= 0) close(fd);
}

Process::~Process() {
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

void Process::Signal(int sig) const { kill(pid_, sig); }

bool Process::Running() {
  if (pid_ <= 0 || exited_) return false;
  // Without WUNTRACED a stopped child is not reported, so a frozen process still counts as
  // running.
  if (waitpid(pid_, &rawStatus_, WNOHANG) == pid_) exited_ = true;
  return !exited_;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (!pollUntil(timeout, [this] { return !Running(); })) return std::nullopt;
  if (!WIFEXITED(rawStatus_)) return std::nullopt;
  return WEXITSTATUS(rawStatus_);
}

std::string Process::Output() const {
  std::ifstream in(log_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  // Searches the whole log, so text written before the call matches at once.
  return pollUntil(timeout, [&] { return Output().find(text) != std::string::npos; });
}

size_t Count(const std::string& haystack, const std::string& text) {
  size_t n = 0;
  // Matches do not overlap: "aa" occurs once in "aaa". An empty text would never advance.
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++n;
  return n;
}

}  // namespace korvane::e2e
