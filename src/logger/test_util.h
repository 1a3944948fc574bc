// Helpers shared by the logger's tests: a recording output, temp dirs, file
// reading, capture of the standard streams and a time zone switch.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "logger/output.h"

namespace kelvra::logger::testing {

// Keeps every entry written to it.
class RecordingOutput final : public Output {
 public:
  void Write(std::string_view entry) override {
    base::MutexLock lock(mu_);
    entries_.emplace_back(entry);
  }
  std::vector<std::string> Entries() {
    base::MutexLock lock(mu_);
    return entries_;
  }
  std::string Last() {
    base::MutexLock lock(mu_);
    return entries_.empty() ? std::string() : entries_.back();
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> entries_ GUARDED_BY(mu_);
};

// A fresh directory, removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "logger-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// The decompressed content of a gzip file, or nothing when it cannot be read.
inline std::optional<std::string> ReadGzip(const std::filesystem::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (gz == nullptr) return std::nullopt;
  std::string out;
  char buf[8192];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  const bool ok = n == 0 && gzclose(gz) == Z_OK;
  if (!ok) return std::nullopt;
  return out;
}

// File names in `dir`, sorted.
inline std::vector<std::string> ListDir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sends what is written to `fd` (1 or 2) into a temp file until Stop().
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd), file_(std::tmpfile()) {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  ~FdCapture() { Stop(); }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Restores the stream and returns what was captured.
  std::string Stop() {
    if (saved_ < 0) return captured_;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) captured_.append(buf, n);
    std::fclose(file_);
    return captured_;
  }

 private:
  int fd_;
  std::FILE* file_;
  int saved_ = -1;
  std::string captured_;
};

// Sets the TZ variable for the scope, e.g. "UTC-8" for +08:00.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace kelvra::logger::testing
