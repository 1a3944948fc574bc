/*
 * Writes entries straight to the descriptors of standard output and standard error, through one
 * shared object per stream.
 */
#include "logger/output.h"

#include <unistd.h>

#include <cerrno>

namespace kelvra::logger {

namespace {

class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}

  void Write(std::string_view entry) override {
    while (!entry.empty()) {
      const ssize_t n = ::write(fd_, entry.data(), entry.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // After a partial write the loop sends the rest: if 60 of 100 bytes were taken, 40 remain.
      entry.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  const int fd_;
};

}  // namespace

std::shared_ptr<Output> StandardOutput() {
  // Never deleted, so code that logs during static destruction still finds a live object.
  static const auto* out = new std::shared_ptr<Output>(std::make_shared<FdOutput>(STDOUT_FILENO));
  return *out;
}

std::shared_ptr<Output> StandardError() {
  static const auto* out = new std::shared_ptr<Output>(std::make_shared<FdOutput>(STDERR_FILENO));
  return *out;
}

}  // namespace kelvra::logger
