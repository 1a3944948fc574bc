/*
 * Joins configuration, handler and fields into loggers and holds the process-wide one. NewLogger
 * gives the handler and the Logger the same level variable, so SetLevel on a derived logger
 * reaches the shared filter. An entry that passes the filter is stamped with the time and handed
 * over with its fields. Deriving a logger copies the field list and shares the core, leaving
 * existing loggers unchanged. The global functions work on a copy loaded under the lock, so
 * logging itself does not hold it.
 */
#include "logger/logger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/mutex.h"
#include "logger/rotating_file.h"

namespace kelvra::logger {

namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kDefaultRotationSizeMiB = 100;

// Writes information and above to standard error whatever its level variable
// says: the handler reads a level of its own that nothing changes.
Logger newInitialLogger() {
  auto handler = std::make_shared<const Handler>(Format::kInitial, StandardError(),
                                                 std::make_shared<const LevelVar>(Level::kInfo));
  return Logger(std::move(handler), std::make_shared<LevelVar>(Level::kInfo), SyslogConfig{});
}

// The process-wide logger: one owner, one lock. Never destroyed, so that
// threads still logging during exit find it intact.
class DefaultLogger {
 public:
  static DefaultLogger& Get() {
    // Built on the first call; threads racing here wait for that one construction.
    static auto* d = new DefaultLogger();
    return *d;
  }

  Logger Load() {
    base::MutexLock lock(mu_);
    return logger_;
  }

  void Store(Logger l) {
    base::MutexLock lock(mu_);
    logger_ = std::move(l);
  }

 private:
  DefaultLogger() : logger_(newInitialLogger()) {}

  base::Mutex mu_;
  Logger logger_ GUARDED_BY(mu_);
};

}  // namespace

// The field list starts empty, not null, because log and with dereference it unchecked.
Logger::Logger(std::shared_ptr<const Handler> handler, std::shared_ptr<LevelVar> level,
               SyslogConfig syslog)
    : core_(std::make_shared<const Core>(Core{std::move(handler), std::move(level), std::move(syslog)})),
      fields_(std::make_shared<const Fields>()) {}

void Logger::log(Level level, std::string_view message, std::span<const Field> extra) const {
  const Handler& handler = *core_->handler;
  if (!handler.Enabled(level)) return;
  // The record only borrows the message and fields. That is enough because Handle copies them into
  // the line before it returns.
  handler.Handle(Record{std::chrono::system_clock::now(), level, message, *fields_, extra});
}

void Logger::logContext(const base::Context& ctx, Level level, std::string_view message) const {
  // Tested here as well as in log, to spare a dropped entry the gathering of context fields.
  if (!core_->handler->Enabled(level)) return;
  const Fields fields = ContextFields(ctx);
  log(level, message, fields);
}

Logger Logger::with(Fields more) const {
  // The list may be shared with other loggers, so it is copied before it grows. New fields go
  // last, and a repeated key does not replace the earlier one.
  auto fields = std::make_shared<Fields>(*fields_);
  fields->insert(fields->end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  return Logger(core_, std::move(fields));
}

Logger Logger::WithContext(const base::Context& ctx) const { return with(ContextFields(ctx)); }

Logger Logger::NewData(Value v) const { return with(Fields{{"data", std::move(v)}}); }

void Logger::SetLevel(LogLevel n) const { core_->level->Set(LevelFor(n)); }

bool Logger::IsLevelEnabled(LogLevel n) const { return core_->handler->Enabled(LevelFor(n)); }

void Logger::exitFatal() {
  // _Exit runs no exit handlers or static destructors and does not flush C streams, so that is
  // done first.
  std::fflush(nullptr);
  std::_Exit(1);
}

Logger NewLogger(const Config& cfg, std::shared_ptr<Output> out) {
  auto level = std::make_shared<LevelVar>(LevelFor(cfg.Level));
  const Format format = cfg.Format == "json" ? Format::kJSON : Format::kText;
  // `level` is copied here, not moved, because the Logger below needs the same variable.
  auto handler = std::make_shared<const Handler>(format, std::move(out), level);
  return Logger(std::move(handler), std::move(level), cfg.Syslog);
}

std::shared_ptr<Output> NewOutput(const Config& cfg) {
  if (cfg.Output == "file" && !cfg.OutputFile.empty()) {
    RotatingFileOptions opts;
    opts.Filename = cfg.OutputFile;
    // Converts MiB to bytes: a size of 0 gives 100 * 1048576 = 104857600.
    opts.MaxSize = (cfg.RotationSize != 0 ? cfg.RotationSize : kDefaultRotationSizeMiB) * kMiB;
    opts.MaxBackups = cfg.RotationCount;
    opts.MaxAgeDays = cfg.MaxAge;
    opts.Compress = true;
    return std::make_shared<RotatingFile>(std::move(opts));
  }
  if (cfg.Output == "stderr") return StandardError();
  return StandardOutput();
}

void InitLogger(const Config& cfg) {
  DefaultLogger::Get().Store(NewLogger(cfg, NewOutput(cfg)));
}

Logger Default() { return DefaultLogger::Get().Load(); }

bool IsLevelEnabled(LogLevel n) { return Default().IsLevelEnabled(n); }

Logger WithContext(const base::Context& ctx) { return Default().WithContext(ctx); }

Logger WithError(const base::Error& err, const base::Context& ctx) { return WithContext(NewErrorContext(ctx, err)); }

}  // namespace kelvra::logger
