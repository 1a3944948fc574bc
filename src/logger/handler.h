// The handler: turns an entry into one line of text or JSON and writes it to
// its output, whole, under its lock.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "logger/encode.h"
#include "logger/level.h"
#include "logger/output.h"
#include "logger/value.h"

namespace kelvra::logger {

// The line forms of entries.
enum class Format {
  kText,     // time=… level=INFO msg=… k=v
  kJSON,     // {"time":"…","level":"INFO","msg":"…","k":"v"}
  kInitial,  // 2024/01/02 15:04:05 INFO msg k=v (the form before InitLogger)
};

struct Record {
  SystemTime time;
  Level level;
  std::string_view message;
  std::span<const Field> attached;  // the logger's fields, in attachment order
  std::span<const Field> extra;     // fields of this entry only, written after them
};

// One entry in `format`, with its line end.
std::string FormatEntry(Format format, const Record& r);

class Handler {
 public:
  // Entries below `level` are dropped; `level` may change at any time.
  Handler(Format format, std::shared_ptr<Output> out, std::shared_ptr<const LevelVar> level)
      : format_(format), level_(std::move(level)), out_(std::move(out)) {}

  bool Enabled(Level level) const { return level_->Enabled(level); }

  // Writes `r` whole; callers ask Enabled first.
  void Handle(const Record& r) const;

 private:
  const Format format_;
  const std::shared_ptr<const LevelVar> level_;
  // Writes to `out_` hold `mu_`, so entries of different threads never interleave.
  mutable base::Mutex mu_;
  const std::shared_ptr<Output> out_ GUARDED_BY(mu_);
};

}  // namespace kelvra::logger
