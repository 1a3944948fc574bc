/*
 * Sends the process-wide logger to a file in a fresh temp directory and answers queries by reading
 * that file again on each call. Nothing is cached: WaitFor polls Count, which searches the text
 * that Text returns.
 */
#include "tests/support/log_file.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "logger/logger.h"

namespace kelvra::testsupport {

LogFile::LogFile(int level) {
  char tmpl[] = "/tmp/korvane-log-XXXXXX";
  if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  logger::Config cfg;
  cfg.Level = level;
  cfg.Output = "file";
  cfg.OutputFile = dir_ + "/test.log";
  logger::InitLogger(cfg);
}

LogFile::~LogFile() {
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string LogFile::Text() const {
  std::ifstream in(dir_ + "/test.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t LogFile::Count(const std::string& needle) const {
  std::string text = Text();
  size_t n = 0;
  // Resuming one past each hit counts overlapping matches too: "aa" is found twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool LogFile::WaitFor(const std::string& needle, size_t times, base::Duration timeout) const {
  auto until = base::Clock::now() + timeout;
  while (Count(needle) < times) {
    // Checked only after a count fell short, so even a zero timeout looks once.
    if (base::Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace kelvra::testsupport
