/*
 * Carries log fields through a Context and turns them into the Fields of an entry. A setter
 * derives a new context holding a value under its own key and leaves the context passed in as it
 * was; the matching getter looks up the same key. ContextFields reads the values in a fixed order,
 * drops the empty ones, and takes service and project from the process-wide logger where the
 * context holds none. Setters can therefore run in any order without changing the order of the
 * output.
 */
#include "logger/context_fields.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "logger/logger.h"

namespace kelvra::logger {

namespace {

// Private keys: no other component can read or overwrite these values.
const base::ContextKey<std::string> serviceKey;
const base::ContextKey<std::string> tableKey;
const base::ContextKey<std::string> flowKey;
const base::ContextKey<std::string> moduleKey;
const base::ContextKey<std::string> projectKey;
const base::ContextKey<std::string> groupKey;
const base::ContextKey<std::string> suggestKey;
const base::ContextKey<Focus> focusKey;
const base::ContextKey<std::string> tableDataKey;
const base::ContextKey<std::string> detailKey;
const base::ContextKey<std::string> traceIDKey;
const base::ContextKey<std::string> userIDKey;
const base::ContextKey<std::string> tagKey;
const base::ContextKey<base::Error> stackKey;
const base::ContextKey<SpanContext> spanKey;

// Unset and stored-as-empty both come back as an empty string, so callers of the text getters
// cannot tell them apart.
std::string textValue(const base::Context& ctx, const base::ContextKey<std::string>& key) {
  const std::string* v = ctx.Value(key);
  return v != nullptr ? *v : std::string();
}

// An id of zeros is what a default SpanContext holds, and the W3C format calls it invalid, so
// ContextFields takes it to mean that there is no id.
template <size_t N>
bool allZero(const std::array<uint8_t, N>& id) {
  return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

// Each byte gives exactly two digits, so a trace id has 32 characters and a span id 16. Without
// the padding, the bytes 01 23 and 12 03 would both print as 123.
template <size_t N>
std::string lowerHex(const std::array<uint8_t, N>& id) {
  std::string out;
  for (uint8_t b : id) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

// Presence decides, not content: a service stored as empty text still beats the fallback. With
// ServiceName svc, NewServiceContext(ctx, "") yields "", and ContextFields then leaves out both
// logType and service.
std::string serviceOr(const base::Context& ctx, const SyslogConfig& fallback) {
  if (const std::string* v = ctx.Value(serviceKey)) return *v;
  return fallback.ServiceName;
}

// Same rule as serviceOr: a stored empty project id hides the configured one, and the entry gets
// no projectId.
std::string projectOr(const base::Context& ctx, const SyslogConfig& fallback) {
  if (const std::string* v = ctx.Value(projectKey)) return *v;
  return fallback.ProjectId;
}

void addText(Fields& fields, const char* key, std::string value) {
  if (!value.empty()) fields.push_back({key, Value(std::move(value))});
}

}  // namespace

// err is used twice, as the payload's ERR and as the cause, so it is copied rather than moved: a
// move in one argument could empty it for the other.
base::Error NewLogError(std::string suggest, Focus focus, base::Error err) {
  std::string text = err.text();
  return base::Error::WithPayload(std::move(text), LogError{std::move(suggest), focus, err}, err);
}

base::Context NewTagContext(const base::Context& ctx, std::string tag) {
  return base::WithValue(ctx, tagKey, std::move(tag));
}
base::Context NewProjectContext(const base::Context& ctx, std::string projectId) {
  return base::WithValue(ctx, projectKey, std::move(projectId));
}
base::Context NewDetailContext(const base::Context& ctx, std::string detail) {
  return base::WithValue(ctx, detailKey, std::move(detail));
}
base::Context NewSuggestContext(const base::Context& ctx, std::string suggest) {
  return base::WithValue(ctx, suggestKey, std::move(suggest));
}
base::Context NewFocusContext(const base::Context& ctx, Focus focus) {
  return base::WithValue(ctx, focusKey, focus);
}

// The detail is the text of err itself, while the payload lookup also finds a LogError inside a
// wrapping error. Detail and advice can therefore come from different levels of the chain.
base::Context NewErrorContext(const base::Context& ctx, const base::Error& err) {
  base::Context out = NewDetailContext(ctx, err.text());
  // Both values are stored even when empty or 0, which hides earlier ones: with focus 3 in ctx and
  // a LogError of focus 0, the result reads 0 and no focus field is written. An error without the
  // payload leaves an earlier suggest and focus in effect.
  if (const LogError* le = err.payload<LogError>()) {
    out = NewFocusContext(NewSuggestContext(out, le->Suggest), le->Focus);
  }
  return out;
}

base::Context NewTraceIDContext(const base::Context& ctx, std::string traceId) {
  return base::WithValue(ctx, traceIDKey, std::move(traceId));
}
base::Context NewUserIDContext(const base::Context& ctx, std::string userId) {
  return base::WithValue(ctx, userIDKey, std::move(userId));
}
base::Context NewStackContext(const base::Context& ctx, base::Error err) {
  return base::WithValue(ctx, stackKey, std::move(err));
}
base::Context NewServiceContext(const base::Context& ctx, std::string service) {
  return base::WithValue(ctx, serviceKey, std::move(service));
}
base::Context NewModuleContext(const base::Context& ctx, std::string module) {
  return base::WithValue(ctx, moduleKey, std::move(module));
}
base::Context NewTableContext(const base::Context& ctx, std::string table) {
  return base::WithValue(ctx, tableKey, std::move(table));
}
base::Context NewGroupContext(const base::Context& ctx, std::string group) {
  return base::WithValue(ctx, groupKey, std::move(group));
}
base::Context NewTableDataContext(const base::Context& ctx, std::string tableData) {
  return base::WithValue(ctx, tableDataKey, std::move(tableData));
}
base::Context NewFlowContext(const base::Context& ctx, std::string flow) {
  return base::WithValue(ctx, flowKey, std::move(flow));
}
// Zeroed ids are not rejected here; such a span hides an earlier one, and its ids are left out of
// the entry.
base::Context NewSpanContext(const base::Context& ctx, SpanContext span) {
  return base::WithValue(ctx, spanKey, span);
}

std::string FromTraceIDContext(const base::Context& ctx) { return textValue(ctx, traceIDKey); }
std::string FromUserIDContext(const base::Context& ctx) { return textValue(ctx, userIDKey); }
std::string FromTagContext(const base::Context& ctx) { return textValue(ctx, tagKey); }

// The optional keeps "nothing stored" apart from a stored error with empty text; ContextFields
// writes a stack field for the latter.
std::optional<base::Error> FromStackContext(const base::Context& ctx) {
  const base::Error* e = ctx.Value(stackKey);
  if (e == nullptr) return std::nullopt;
  return *e;
}

// Asks for the process-wide logger on each call, so without a service in ctx the result follows a
// later InitLogger.
std::string FromServiceContext(const base::Context& ctx) {
  return serviceOr(ctx, Default().Syslog());
}

std::string FromModuleContext(const base::Context& ctx) { return textValue(ctx, moduleKey); }

std::string FromProjectContext(const base::Context& ctx) {
  return projectOr(ctx, Default().Syslog());
}

std::string FromTableContext(const base::Context& ctx) { return textValue(ctx, tableKey); }
std::string FromGroupContext(const base::Context& ctx) { return textValue(ctx, groupKey); }
std::string FromSuggestContext(const base::Context& ctx) { return textValue(ctx, suggestKey); }

// Negative values come back as stored; it is ContextFields that filters them.
Focus FromFocusContext(const base::Context& ctx) {
  const Focus* v = ctx.Value(focusKey);
  return v != nullptr ? *v : 0;
}

std::string FromTableDataContext(const base::Context& ctx) { return textValue(ctx, tableDataKey); }
std::string FromFlowContext(const base::Context& ctx) { return textValue(ctx, flowKey); }
std::string FromDetailContext(const base::Context& ctx) { return textValue(ctx, detailKey); }

// A missing span reads as one with zeroed ids, which allZero then filters out, so callers need no
// null check.
SpanContext FromSpanContext(const base::Context& ctx) {
  const SpanContext* v = ctx.Value(spanKey);
  return v != nullptr ? *v : SpanContext{};
}

// The order of the pushes is the order in the entry, which the tests compare as exact text. Names
// are not checked for duplicates.
Fields ContextFields(const base::Context& ctx) {
  // One look at the process-wide logger serves both fallbacks.
  const Logger current = Default();
  Fields fields;
  addText(fields, "trace_id", FromTraceIDContext(ctx));
  addText(fields, "user_id", FromUserIDContext(ctx));
  addText(fields, "tag", FromTagContext(ctx));
  // Our errors record no call stack, so the stack field is the error's text alone.
  if (auto stack = FromStackContext(ctx)) fields.push_back({"stack", Value(*stack)});
  // These ids go under traceId and spanId, apart from trace_id, the text set by NewTraceIDContext;
  // an entry can hold both. Each id is tested by itself, so a span with a zeroed SpanID still
  // gives its traceId.
  const SpanContext span = FromSpanContext(ctx);
  if (!allZero(span.TraceID)) fields.push_back({"traceId", Value(lowerHex(span.TraceID))});
  if (!allZero(span.SpanID)) fields.push_back({"spanId", Value(lowerHex(span.SpanID))});
  // logType depends on the service: the two fields appear together or not at all.
  if (std::string service = serviceOr(ctx, current.Syslog()); !service.empty()) {
    fields.push_back({"logType", Value("__syslog__")});
    fields.push_back({"service", Value(std::move(service))});
  }
  addText(fields, "module", FromModuleContext(ctx));
  addText(fields, "projectId", projectOr(ctx, current.Syslog()));
  addText(fields, "table", FromTableContext(ctx));
  addText(fields, "group", FromGroupContext(ctx));
  addText(fields, "suggest", FromSuggestContext(ctx));
  // Focus is a number, so addText cannot filter it: 3 gives focus=3, while 0 and -1 give no field.
  if (const Focus focus = FromFocusContext(ctx); focus > 0) fields.push_back({"focus", Value(focus)});
  addText(fields, "tableData", FromTableDataContext(ctx));
  addText(fields, "flow", FromFlowContext(ctx));
  addText(fields, "detail", FromDetailContext(ctx));
  return fields;
}

}  // namespace kelvra::logger
