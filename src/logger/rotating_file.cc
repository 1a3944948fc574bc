/*
 * Appends entries to a log file and moves the file aside under a timed name when the next entry
 * would not fit. Write runs on the caller's thread under mu_ and goes through openExistingOrNew,
 * rotate and openNew; opening and rotating also set a flag that wakes the pruning thread. That
 * thread recognises backups by parsing their names, then deletes or compresses them without taking
 * mu_, so slow gzip work does not hold up writers. The two sides share the constant options, the
 * flags under pruneMu_ and the directory itself.
 */
#include "logger/rotating_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace kelvra::logger {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGzSuffix = ".gz";
// Only its length, 23, is used. Backup times have this fixed width, which lets timeFromName read
// the fields by position.
constexpr std::string_view kBackupTimeExample = "2024-01-02T03-04-05.678";

// A log file name split the way its backups are named: dir/<stem>-<time><ext>.
struct NameParts {
  fs::path dir;
  std::string prefix;  // the file name without extension, then "-"
  std::string ext;     // from the last "." of the file name; empty without one
};

// "logs/svc.tar.log" gives dir "logs", prefix "svc.tar-" and ext ".log". A bare file name gets "."
// as its directory, so listBackups has a path to open.
NameParts splitName(const std::string& filename) {
  const fs::path path(filename);
  const std::string base = path.filename().string();
  const size_t dot = base.rfind('.');
  NameParts parts;
  parts.dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  parts.ext = dot == std::string::npos ? "" : base.substr(dot);
  parts.prefix = base.substr(0, base.size() - parts.ext.size()) + "-";
  return parts;
}

std::string backupName(const std::string& filename, SystemTime t) {
  const NameParts parts = splitName(filename);
  // Rounding down, rather than toward zero, keeps the remainder between 0 and 999 ms even for
  // times before 1970.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  const std::time_t tt = secs.time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&tt, &tm);
  const std::string name =
      fmt::format("{}{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", parts.prefix, tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, parts.ext);
  return (parts.dir / name).string();
}

// Reads `n` decimal digits at `pos`, or -1.
int digitsAt(std::string_view s, size_t pos, size_t n) {
  // Does no bounds check: the caller must know that pos + n lies within s. timeFromName compares
  // the length first.
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The rotation time in a backup name "<prefix><time><ext>", or nothing when
// `name` is not such a name.
std::optional<SystemTime> timeFromName(std::string_view name, std::string_view prefix,
                                       std::string_view ext) {
  if (!name.starts_with(prefix) || !name.ends_with(ext)) return std::nullopt;
  // The exact length puts the fixed positions below in range and keeps prefix and ext from
  // overlapping. For svc.log it is 4 + 23 + 4 = 31.
  if (name.size() != prefix.size() + kBackupTimeExample.size() + ext.size()) return std::nullopt;
  const std::string_view ts = name.substr(prefix.size(), kBackupTimeExample.size());
  for (size_t i : {4, 7, 13, 16}) {
    if (ts[i] != '-') return std::nullopt;
  }
  if (ts[10] != 'T' || ts[19] != '.') return std::nullopt;
  const int year = digitsAt(ts, 0, 4), month = digitsAt(ts, 5, 2), day = digitsAt(ts, 8, 2);
  const int hour = digitsAt(ts, 11, 2), minute = digitsAt(ts, 14, 2), second = digitsAt(ts, 17, 2);
  const int millis = digitsAt(ts, 20, 3);
  // A field with a non-digit is -1 and must be caught before month and day are cast to unsigned.
  // Their upper bounds are left to ymd.ok(), which also rejects dates such as 30 February.
  if (year < 0 || month < 0 || day < 0 || millis < 0) return std::nullopt;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second) + std::chrono::milliseconds(millis);
}

// Creates `dir` and its missing parents with rwxr-xr-x (less the umask).
bool mkdirAll(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  // The comparison with the parent ends the recursion at the root directory, whose parent path is
  // itself.
  if (dir.has_parent_path() && dir.parent_path() != dir && !mkdirAll(dir.parent_path())) {
    return false;
  }
  // EEXIST counts as success because another process may create the directory between the check
  // above and this call.
  return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

// Adds to `written` as the kernel accepts each part, so the caller's size stays right even when a
// later part fails.
bool writeAll(int fd, std::string_view data, int64_t& written) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Copies `in` into the gzip stream `out`, default level.
bool gzipCopy(int in, gzFile out) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // gzwrite returns the number of uncompressed bytes it took, or 0 on an error.
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != n) return false;
  }
}

// Compresses `src` into `src`.gz with the permissions of `src`, then deletes
// `src`. On failure the partial .gz is deleted and `src` stays.
bool compressFile(const std::string& src) {
  const std::string dst = src + std::string(kGzSuffix);
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return false;
  }
  const mode_t mode = st.st_mode & 07777;
  const int outFd = ::open(dst.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (outFd < 0) {
    ::close(in);
    return false;
  }
  // open() applied the umask, so the mode is set again exactly. A failure here still lets the copy
  // run but makes the result count as failed.
  bool ok = ::fchmod(outFd, mode) == 0;
  if (gzFile gz = gzdopen(outFd, "wb")) {
    ok = gzipCopy(in, gz) && ok;
    // gzclose stands before `&& ok` so that it runs even after a failed copy. It writes the last
    // compressed data, so a full disk may show only in its result.
    ok = gzclose(gz) == Z_OK && ok;  // closes outFd
  } else {
    ::close(outFd);
    ok = false;
  }
  ::close(in);
  if (!ok) {
    ::unlink(dst.c_str());
    return false;
  }
  ::unlink(src.c_str());
  return true;
}

// `name` is the bare file name, including ".gz" when compressed; prune joins it to the directory.
struct Backup {
  std::string name;
  SystemTime time;
  bool compressed;
};

// The backups of the log file in `parts.dir`, newest first.
std::vector<Backup> listBackups(const NameParts& parts) {
  std::vector<Backup> backups;
  const std::string gzExt = parts.ext + std::string(kGzSuffix);
  std::error_code ec;
  // The error_code forms do not throw when the directory cannot be read: the loop ends and the
  // backups found so far are returned.
  for (fs::directory_iterator it(parts.dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    // A directory can bear a backup name, since openNew renames whatever stands at the log path.
    // It is neither counted, deleted nor compressed.
    if (it->is_directory(typeEc)) continue;
    std::string name = it->path().filename().string();
    if (auto t = timeFromName(name, parts.prefix, parts.ext)) {
      backups.push_back({std::move(name), *t, false});
    } else if (auto gzT = timeFromName(name, parts.prefix, gzExt)) {
      backups.push_back({std::move(name), *gzT, true});
    }
  }
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });
  return backups;
}

}  // namespace

RotatingFile::RotatingFile(RotatingFileOptions opts)
    : opts_(std::move(opts)), pruner_([this] { pruneLoop(); }) {}

// The thread must be joined before any member goes away, as it uses them all along. pruneLoop
// serves a pending request before it obeys stopping_, so joining also waits for that pass.
RotatingFile::~RotatingFile() {
  {
    base::MutexLock lock(pruneMu_);
    stopping_ = true;
  }
  pruneCv_.notify_all();
  pruner_.join();
  base::MutexLock lock(mu_);
  closeFile();
}

void RotatingFile::Write(std::string_view entry) {
  const auto len = static_cast<int64_t>(entry.size());
  // Checked before anything is opened, so an oversized entry neither creates nor rotates a file.
  if (len > opts_.MaxSize) return;
  base::MutexLock lock(mu_);
  // fd_ is negative before the first write and after a failed rotation, so a later write tries to
  // open the file again.
  if (fd_ < 0 && !openExistingOrNew(entry.size())) return;
  // The limit itself is allowed: with a limit of 100, 60 + 40 is written and 60 + 41 rotates.
  // Right after a rotation size_ is 0, so this cannot rotate twice for one entry.
  if (size_ + len > opts_.MaxSize && !rotate()) return;
  writeAll(fd_, entry, size_);
}

SystemTime RotatingFile::now() const {
  return opts_.Now ? opts_.Now() : std::chrono::system_clock::now();
}

bool RotatingFile::openExistingOrNew(size_t entryLen) {
  // Asked for on opening, so backups left by an earlier run are handled even if no rotation
  // follows.
  requestPrune();
  struct stat st {};
  if (::stat(opts_.Filename.c_str(), &st) != 0) {
    return errno == ENOENT && openNew();
  }
  // Stricter than the test in Write: at a limit of 100, a found file of 80 bytes and an entry of
  // 20 rotate, while the same sum in a file already open is written.
  if (st.st_size + static_cast<int64_t>(entryLen) >= opts_.MaxSize) return rotate();
  const int fd = ::open(opts_.Filename.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC);
  // The file exists but cannot be appended to, so openNew moves it aside and starts a new one.
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = st.st_size;
  return true;
}

// The pass is requested after the rename so that it sees the new backup. If openNew fails, fd_
// stays -1 and the next write begins again with openExistingOrNew.
bool RotatingFile::rotate() {
  closeFile();
  if (!openNew()) return false;
  requestPrune();
  return true;
}

bool RotatingFile::openNew() {
  const fs::path name(opts_.Filename);
  if (name.has_parent_path() && !mkdirAll(name.parent_path())) return false;
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    // Returning here matters: the open below truncates, and would wipe the old entries if the
    // rename had not moved them away.
    if (::rename(name.c_str(), backupName(opts_.Filename, now()).c_str()) != 0) return false;
  }
  const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // open() applies the umask; the new file takes exactly the old file's permissions.
  ::fchmod(fd, mode);
  fd_ = fd;
  size_ = 0;
  return true;
}

void RotatingFile::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RotatingFile::requestPrune() {
  {
    base::MutexLock lock(pruneMu_);
    // Set under the lock so that pruneLoop cannot miss it between testing the flag and starting to
    // wait.
    pruneRequested_ = true;
  }
  pruneCv_.notify_one();
}

void RotatingFile::pruneLoop() {
  for (;;) {
    {
      base::MutexLock lock(pruneMu_);
      while (!pruneRequested_ && !stopping_) pruneCv_.wait(pruneMu_);
      if (!pruneRequested_) return;
      // Cleared before the pass runs, so a request that arrives during the pass causes another
      // one.
      pruneRequested_ = false;
    }
    // A failed pass changes nothing that the next one cannot retry.
    try {
      // An exception that left the thread function would terminate the process.
      prune();
    } catch (...) {
    }
  }
}

// Applies the count limit, then the age limit to what is left, and compresses only the survivors,
// so no gzip work goes into files about to be deleted.
void RotatingFile::prune() const {
  const NameParts parts = splitName(opts_.Filename);
  std::vector<Backup> backups = listBackups(parts);
  std::vector<Backup> removals;

  if (opts_.MaxBackups > 0 && opts_.MaxBackups < backups.size()) {
    std::set<std::string> kept;  // names without ".gz": a backup and its copy count once
    std::vector<Backup> remaining;
    // The list is newest first. With MaxBackups 2 and the backups d3, d2, d2.gz, d1, the set grows
    // to 1, 2, 2, 3 names, so only d1 is removed. The name is read before the move empties it.
    for (Backup& b : backups) {
      kept.insert(b.compressed ? b.name.substr(0, b.name.size() - kGzSuffix.size()) : b.name);
      (kept.size() > opts_.MaxBackups ? removals : remaining).push_back(std::move(b));
    }
    backups = std::move(remaining);
  }

  if (opts_.MaxAgeDays > 0) {
    // A backup exactly at the cutoff stays, since only earlier times are removed.
    const SystemTime cutoff = now() - std::chrono::hours(24) * opts_.MaxAgeDays;
    std::vector<Backup> remaining;
    for (Backup& b : backups) (b.time < cutoff ? removals : remaining).push_back(std::move(b));
    backups = std::move(remaining);
  }

  for (const Backup& b : removals) {
    std::error_code ec;
    fs::remove(parts.dir / b.name, ec);
  }
  if (!opts_.Compress) return;
  for (const Backup& b : backups) {
    // The result can be ignored: after a failure the backup is still there uncompressed, and the
    // next pass tries it again.
    if (!b.compressed) compressFile((parts.dir / b.name).string());
  }
}

}  // namespace kelvra::logger
