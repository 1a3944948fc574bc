// A log file that rotates by size, keeps a bounded number of backups for a
// bounded time and compresses them with gzip.
//
// When a write would take the file over its size limit, the file is renamed to
// a backup name that carries the rotation time in UTC
// (svc.log -> svc-2024-01-02T03-04-05.678.log) and a new, empty file takes its
// place with the same permissions. After each rotation, and once when the file
// is first opened, a pruning pass runs on the writer's own thread: it deletes
// the backups beyond the count limit and those older than the age limit, and
// gzips the rest. Requests made while a pass is pending merge into it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "logger/encode.h"
#include "logger/output.h"

namespace kelvra::logger {

struct RotatingFileOptions {
  std::string Filename{};
  // Size limit of the file in bytes; an entry longer than this is dropped.
  int64_t MaxSize = 100 * 1048576;
  // Backups kept (a backup and its .gz copy count as one); 0 keeps all.
  uint64_t MaxBackups = 0;
  // Backups whose name time is older than this many days are deleted; 0 keeps all.
  int64_t MaxAgeDays = 0;
  bool Compress = true;
  // The clock for backup names and the age limit; the system clock when empty.
  // Called from the writing thread and the pruning thread.
  std::function<SystemTime()> Now{};
};

class RotatingFile final : public Output {
 public:
  explicit RotatingFile(RotatingFileOptions opts);
  // Finishes a pruning pass that was requested, then stops the pruning thread
  // and closes the file.
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `entry`, rotating first when it would not fit. The file is opened at
  // the first write. The entry is lost when it is longer than the size limit or
  // when opening, rotating or writing fails.
  void Write(std::string_view entry) override EXCLUDES(mu_);

 private:
  bool openExistingOrNew(size_t entryLen) REQUIRES(mu_);
  bool rotate() REQUIRES(mu_);
  bool openNew() REQUIRES(mu_);
  void closeFile() REQUIRES(mu_);
  void requestPrune() EXCLUDES(pruneMu_);
  void pruneLoop() EXCLUDES(pruneMu_);
  void prune() const;
  SystemTime now() const;

  const RotatingFileOptions opts_;

  // Size accounting, rotation and writing hold `mu_`.
  base::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;

  // Pruning requests for the pruning thread; never held together with `mu_`'s work.
  base::Mutex pruneMu_;
  base::CondVar pruneCv_;
  bool pruneRequested_ GUARDED_BY(pruneMu_) = false;
  bool stopping_ GUARDED_BY(pruneMu_) = false;

  std::thread pruner_;  // last: starts after everything above is initialised
};

}  // namespace kelvra::logger
