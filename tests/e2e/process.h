// A child process for end-to-end tests: the built binary with its arguments,
// its standard output and error captured together in a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace korvane::e2e {

class Process {
 public:
  // Starts `binary` with `args` in the working directory `dir`; the output
  // goes to `dir`/output.log. The child dies with the test (parent-death signal).
  // `env` ("NAME=value") is added to the test's environment for the child.
  Process(const std::string& binary, const std::vector<std::string>& args, const std::string& dir,
          const std::vector<std::string>& env = {});
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status once the child has exited within `timeout`; nullopt when
  // it is still running then or ended by a signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  // Everything the child wrote so far.
  std::string Output() const;
  // Waits until the output contains `text`; false after `timeout`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int rawStatus_ = 0;
  std::string log_;
};

// How often `text` occurs in `haystack`.
size_t Count(const std::string& haystack, const std::string& text);

}  // namespace korvane::e2e
