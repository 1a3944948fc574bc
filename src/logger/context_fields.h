// The fields of log entries that travel in a Context: tag, service, project,
// error detail and the rest. Setters derive a context holding one value;
// getters read it back; ContextFields gathers them all, in entry order, for
// Logger::WithContext and the ...Context forms of logging.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "logger/value.h"

namespace kelvra::logger {

// What an entry concerns: a positive number, 0 for nothing in particular.
using Focus = int64_t;

// Advice for the reader of the log, carried as the payload of an error.
struct LogError {
  std::string Suggest;
  logger::Focus Focus = 0;
  base::Error ERR;
};

// An error with the text of `err` that keeps `err` as its cause and carries a
// LogError payload; NewErrorContext picks up its advice.
base::Error NewLogError(std::string suggest, Focus focus, base::Error err);

// The W3C trace context of a distributed-tracing span.
struct SpanContext {
  std::array<uint8_t, 16> TraceID{};
  std::array<uint8_t, 8> SpanID{};
};

base::Context NewTagContext(const base::Context& ctx, std::string tag);
base::Context NewProjectContext(const base::Context& ctx, std::string projectId);
base::Context NewDetailContext(const base::Context& ctx, std::string detail);
base::Context NewSuggestContext(const base::Context& ctx, std::string suggest);
base::Context NewFocusContext(const base::Context& ctx, Focus focus);
// Stores the error's text as the detail and, when `err` carries a LogError,
// its Suggest and Focus.
base::Context NewErrorContext(const base::Context& ctx, const base::Error& err);
base::Context NewTraceIDContext(const base::Context& ctx, std::string traceId);
base::Context NewUserIDContext(const base::Context& ctx, std::string userId);
base::Context NewStackContext(const base::Context& ctx, base::Error err);
base::Context NewServiceContext(const base::Context& ctx, std::string service);
base::Context NewModuleContext(const base::Context& ctx, std::string module);
base::Context NewTableContext(const base::Context& ctx, std::string table);
base::Context NewGroupContext(const base::Context& ctx, std::string group);
base::Context NewTableDataContext(const base::Context& ctx, std::string tableData);
base::Context NewFlowContext(const base::Context& ctx, std::string flow);
base::Context NewSpanContext(const base::Context& ctx, SpanContext span);

// Each returns the value stored most recently in `ctx` or its ancestors, or
// the empty value.
std::string FromTraceIDContext(const base::Context& ctx);
std::string FromUserIDContext(const base::Context& ctx);
std::string FromTagContext(const base::Context& ctx);
std::optional<base::Error> FromStackContext(const base::Context& ctx);
// Falls back to the process-wide logger's Syslog.ServiceName.
std::string FromServiceContext(const base::Context& ctx);
std::string FromModuleContext(const base::Context& ctx);
// Falls back to the process-wide logger's Syslog.ProjectId.
std::string FromProjectContext(const base::Context& ctx);
std::string FromTableContext(const base::Context& ctx);
std::string FromGroupContext(const base::Context& ctx);
std::string FromSuggestContext(const base::Context& ctx);
Focus FromFocusContext(const base::Context& ctx);
std::string FromTableDataContext(const base::Context& ctx);
std::string FromFlowContext(const base::Context& ctx);
std::string FromDetailContext(const base::Context& ctx);
SpanContext FromSpanContext(const base::Context& ctx);

// The fields of `ctx` in entry order: trace_id, user_id, tag, stack, traceId,
// spanId, logType and service, module, projectId, table, group, suggest, focus,
// tableData, flow, detail; each only when set (see the getters for fallbacks).
Fields ContextFields(const base::Context& ctx);

}  // namespace kelvra::logger
