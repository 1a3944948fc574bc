// Where entries go: the standard streams, the rotating log file, or a sink a
// test controls.
#pragma once

#include <memory>
#include <string_view>

namespace kelvra::logger {

// Receives whole entries, each ending with its line end. Write never fails
// toward its caller: an entry that cannot be written is lost. The handler calls
// Write under its lock, one entry at a time.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view entry) = 0;
};

// The standard output and standard error streams, written with one write(2)
// call per entry (more only when the kernel takes part of it), unbuffered.
std::shared_ptr<Output> StandardOutput();
std::shared_ptr<Output> StandardError();

}  // namespace kelvra::logger
