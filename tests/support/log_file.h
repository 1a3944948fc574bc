// Points the process-wide logger at a file in a temp dir (text entries, debug
// level unless told otherwise) so that tests can read what was logged.
#pragma once

#include <cstddef>
#include <string>

#include "base/context.h"

namespace kelvra::testsupport {

class LogFile {
 public:
  // Replaces the process-wide logger; the temp dir is removed by the destructor.
  explicit LogFile(int level = 5);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Everything logged so far.
  std::string Text() const;
  // How many times `needle` occurs in the log.
  size_t Count(const std::string& needle) const;
  // Waits until `needle` occurs at least `times` times; false after `timeout`.
  bool WaitFor(const std::string& needle, size_t times = 1,
               base::Duration timeout = std::chrono::seconds(15)) const;

 private:
  std::string dir_;
};

}  // namespace kelvra::testsupport
