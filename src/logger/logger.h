// The process-wide logger and the Logger type.
//
// The process starts with an initial logger that writes information, warning
// and error lines to standard error ("2024/01/02 15:04:05 INFO msg k=v").
// InitLogger replaces it, once at start-up, by one that writes to the
// configured output (standard output, standard error or a size-rotated file) in
// the configured format (key=value text or JSON), filtered by the configured
// level. Components log through Default() or, usually, through
// WithContext(ctx), which attaches the fields carried by the context.
//
// Logging never fails toward the caller: an entry that cannot be written is lost.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/context.h"
#include "logger/context_fields.h"
#include "logger/handler.h"
#include "logger/level.h"
#include "logger/output.h"
#include "logger/value.h"

namespace kelvra::logger {

// Defaults of the "service" and "projectId" fields of entries.
struct SyslogConfig {
  std::string ServiceName{};
  std::string ProjectId{};
};

struct Config {
  LogLevel Level = 0;
  std::string Format{};        // "json" for JSON entries, anything else text
  std::string Output{};        // "file" (with OutputFile), "stderr", else standard output
  std::string OutputFile{};    // path of the rotating log file
  int64_t MaxAge = 0;          // days a rotated file is kept; 0 keeps them regardless of age
  int64_t RotationTime = 0;    // accepted and not read: files rotate by size only
  int64_t RotationSize = 0;    // MiB; 0 means 100
  uint64_t RotationCount = 0;  // rotated files kept; 0 keeps all
  SyslogConfig Syslog{};
};

// A logger: an output handler, the fields attached so far, the Syslog defaults
// and a level variable. Immutable and cheap to copy; WithContext, WithField and
// NewData return a new Logger that shares the output, level variable and
// Syslog and has more fields. Any thread may use any Logger.
//
// The f-forms take fmt format strings ("{}"); the message is formatted before
// the level test, so costly debug output should first ask IsLevelEnabled(5).
//
// The forms below (f, ln and Context forms at each level, Printf/Println,
// Fatalf/Fatalln, WithContext, WithField, NewData, SetLevel, IsLevelEnabled)
// are the logging interface that every platform service codes against, so
// they stay whole even where this service has no caller yet (Warnf, the ln
// and Context forms, Printf, Println, the Fatal forms); the tests cover each.
class Logger {
 public:
  // A logger writing through `handler`; SetLevel changes `level`, which the
  // handler's level test may or may not read (the initial logger's does not).
  Logger(std::shared_ptr<const Handler> handler, std::shared_ptr<LevelVar> level,
         SyslogConfig syslog);

  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) const {
    log(Level::kDebug, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    log(Level::kInfo, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) const {
    log(Level::kWarn, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    log(Level::kError, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    log(Level::kInfo, fmt::format(f, std::forward<Args>(args)...));
  }

  // The ln-forms: the arguments' default text forms joined by single blanks.
  template <typename... Args>
  void Debugln(const Args&... args) const {
    log(Level::kDebug, joinArgs(args...));
  }
  template <typename... Args>
  void Infoln(const Args&... args) const {
    log(Level::kInfo, joinArgs(args...));
  }
  template <typename... Args>
  void Warnln(const Args&... args) const {
    log(Level::kWarn, joinArgs(args...));
  }
  template <typename... Args>
  void Errorln(const Args&... args) const {
    log(Level::kError, joinArgs(args...));
  }
  template <typename... Args>
  void Println(const Args&... args) const {
    log(Level::kInfo, joinArgs(args...));
  }

  // Write an error entry, then end the process with exit status 1.
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) const {
    log(Level::kError, fmt::format(f, std::forward<Args>(args)...));
    exitFatal();
  }
  template <typename... Args>
  [[noreturn]] void Fatalln(const Args&... args) const {
    log(Level::kError, joinArgs(args...));
    exitFatal();
  }

  // As the f-forms, with the fields of `ctx` attached to this one entry.
  template <typename... Args>
  void DebugContext(const base::Context& ctx, fmt::format_string<Args...> f, Args&&... args) const {
    logContext(ctx, Level::kDebug, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void InfoContext(const base::Context& ctx, fmt::format_string<Args...> f, Args&&... args) const {
    logContext(ctx, Level::kInfo, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void WarnContext(const base::Context& ctx, fmt::format_string<Args...> f, Args&&... args) const {
    logContext(ctx, Level::kWarn, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void ErrorContext(const base::Context& ctx, fmt::format_string<Args...> f, Args&&... args) const {
    logContext(ctx, Level::kError, fmt::format(f, std::forward<Args>(args)...));
  }

  // A logger with the fields of `ctx` (see ContextFields) attached after this one's.
  Logger WithContext(const base::Context& ctx) const;

  // A logger with the fields key1=value1, key2=value2, ... attached.
  template <typename... KeysAndValues>
  Logger WithField(KeysAndValues&&... kv) const {
    static_assert(sizeof...(kv) % 2 == 0, "WithField takes alternating keys and values");
    Fields fields;
    fields.reserve(sizeof...(kv) / 2);
    appendPairs(fields, std::forward<KeysAndValues>(kv)...);
    return with(std::move(fields));
  }

  // A logger with the field "data" holding `v`.
  Logger NewData(Value v) const;

  // Sets the shared level variable to the level that `n` selects; every Logger
  // sharing it follows at once.
  void SetLevel(LogLevel n) const;
  // True when an entry at the level that `n` selects would be written.
  bool IsLevelEnabled(LogLevel n) const;

  const SyslogConfig& Syslog() const { return core_->syslog; }

 private:
  struct Core {
    std::shared_ptr<const Handler> handler;
    std::shared_ptr<LevelVar> level;
    SyslogConfig syslog;
  };
  Logger(std::shared_ptr<const Core> core, std::shared_ptr<const Fields> fields)
      : core_(std::move(core)), fields_(std::move(fields)) {}

  void log(Level level, std::string_view message, std::span<const Field> extra = {}) const;
  void logContext(const base::Context& ctx, Level level, std::string_view message) const;
  Logger with(Fields more) const;
  [[noreturn]] static void exitFatal();

  template <typename... Args>
  static std::string joinArgs(const Args&... args) {
    std::string out;
    bool first = true;
    [[maybe_unused]] auto append = [&](const auto& a) {
      if (!first) out += ' ';
      first = false;
      fmt::format_to(std::back_inserter(out), "{}", a);
    };
    (append(args), ...);
    return out;
  }

  static void appendPairs(Fields&) {}
  template <typename K, typename V, typename... Rest>
  static void appendPairs(Fields& fields, K&& key, V&& value, Rest&&... rest) {
    fields.push_back(Field{std::string(std::forward<K>(key)), Value(std::forward<V>(value))});
    appendPairs(fields, std::forward<Rest>(rest)...);
  }

  std::shared_ptr<const Core> core_;
  std::shared_ptr<const Fields> fields_;  // never null
};

// A logger over `out` with the level, format and Syslog of `cfg` (its output
// settings are not read).
Logger NewLogger(const Config& cfg, std::shared_ptr<Output> out);

// The output that `cfg` selects, compared exactly: Output "file" with a
// non-empty OutputFile gives a RotatingFile (limits from cfg, compression on),
// "stderr" standard error, anything else standard output.
std::shared_ptr<Output> NewOutput(const Config& cfg);

// Replaces the process-wide logger by NewLogger(cfg, NewOutput(cfg)). Called
// once at start-up; a later call replaces the logger again without closing
// the previous output.
void InitLogger(const Config& cfg);

// The process-wide logger, read atomically.
Logger Default();

// These act on the process-wide logger as found at the moment of the call.
bool IsLevelEnabled(LogLevel n);
Logger WithContext(const base::Context& ctx);
// WithContext with `err` attached to the context's fields: the logger of the
// entry that reports `err`.
Logger WithError(const base::Error& err, const base::Context& ctx = base::Context::Background());

template <typename... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  Default().Debugf(f, std::forward<Args>(args)...);
}
template <typename... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  Default().Infof(f, std::forward<Args>(args)...);
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Default().Errorf(f, std::forward<Args>(args)...);
}
template <typename... Args>
void Errorln(const Args&... args) {
  Default().Errorln(args...);
}

}  // namespace kelvra::logger
