/*
 * Checks which context values reach a log entry, in what order and with which fallbacks. The table
 * cases build a context, log one message to a recording output and compare the text after the
 * message exactly; other tests call the getters or look into the error itself. The fallbacks live
 * in the process-wide logger, which the tests share, so tests that depend on them call
 * initWithSyslog first, and those that give it a service or project put empty settings back at the
 * end.
 */
#include "logger/context_fields.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "logger/logger.h"
#include "logger/test_util.h"

namespace kelvra::logger {
namespace {

using base::Context;
using testing::RecordingOutput;

// The fields part of the text entry that Infof("m") writes under `ctx`.
std::string fieldsOf(const Context& ctx) {
  // This logger gets no Syslog settings of its own, so a service or project in the result comes
  // from ctx or from the process-wide logger.
  auto out = std::make_shared<RecordingOutput>();
  NewLogger(Config{.Level = 4}, out).WithContext(ctx).Infof("m");
  std::string entry = out->Last();
  const std::string marker = " msg=m";
  // Keeps what follows the message: an entry ending in " msg=m tag=t" and a line end is cut down
  // to "tag=t" by this and the next two steps. Without fields only the line end is left, and the
  // result is empty.
  entry = entry.substr(entry.find(marker) + marker.size());
  if (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
  entry.pop_back();  // line end
  return entry;
}

// Makes the process-wide logger carry `syslog`, with output nowhere in particular.
void initWithSyslog(SyslogConfig syslog) { InitLogger(Config{.Level = 4, .Syslog = std::move(syslog)}); }

// The bytes differ within each id, so a swapped or skipped one shows in the expected text. The
// span bytes 1 to 8 also need the leading zeros of lowerHex: 0102030405060708.
SpanContext testSpan() {
  SpanContext span;
  for (uint8_t i = 0; i < 16; ++i) span.TraceID[i] = static_cast<uint8_t>(0xa0 + i);
  for (uint8_t i = 0; i < 8; ++i) span.SpanID[i] = static_cast<uint8_t>(i + 1);
  return span;
}

// With empty Syslog settings, a field can come only from the context that the case builds.
TEST(ContextFieldsTest, FieldsFollowTheFixedOrderWhateverTheSettingOrder) {
  initWithSyslog({});
  struct Case {
    const char* name;
    std::function<Context(Context)> build;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", [](Context c) { return c; }, ""},
      {"every field, set in reverse",
       [](Context c) {
         // The setters run in the reverse of the output order, so an entry that followed the
         // setting order would fail. Only this detail contains a space, and only it is expected in
         // quotes.
         c = NewDetailContext(c, "详细 错误");
         c = NewFlowContext(c, "f1");
         c = NewTableDataContext(c, "td");
         c = NewFocusContext(c, 3);
         c = NewSuggestContext(c, "重试");
         c = NewGroupContext(c, "g1");
         c = NewTableContext(c, "t1");
         c = NewProjectContext(c, "p1");
         c = NewModuleContext(c, "m1");
         c = NewServiceContext(c, "svc");
         c = NewSpanContext(c, testSpan());
         c = NewStackContext(c, base::Error("boom"));
         c = NewTagContext(c, "__main__");
         c = NewUserIDContext(c, "u1");
         return NewTraceIDContext(c, "tr1");
       },
       "trace_id=tr1 user_id=u1 tag=__main__ stack=boom traceId=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf "
       "spanId=0102030405060708 logType=__syslog__ service=svc module=m1 projectId=p1 table=t1 "
       "group=g1 suggest=重试 focus=3 tableData=td flow=f1 detail=\"详细 错误\""},
      {"empty texts and a zero focus are left out",
       [](Context c) {
         // These values are stored, yet the entry must look the same as with nothing set.
         c = NewTagContext(c, "");
         c = NewDetailContext(c, "");
         c = NewFocusContext(c, 0);
         return NewProjectContext(c, "");
       },
       ""},
      {"negative focus is left out", [](Context c) { return NewFocusContext(c, -1); }, ""},
      {"the latest value wins",
       [](Context c) { return NewTagContext(NewTagContext(c, "old"), "new"); }, "tag=new"},
      {"span ids that are all zero are left out",
       [](Context c) {
         // Zeroes one id of the two, to show that the other is still written.
         SpanContext span = testSpan();
         span.SpanID = {};
         return NewSpanContext(c, span);
       },
       "traceId=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fieldsOf(c.build(Context::Background())), c.want) << c.name;
  }
}

// A value in the context beats the setting, and the setting serves where the context has none. A
// project without a service gives projectId alone, with no logType.
TEST(ContextFieldsTest, ServiceAndProjectFallBackToTheProcessWideLogger) {
  struct Case {
    SyslogConfig syslog;
    std::function<Context(Context)> build;
    std::string want;
  };
  const auto none = [](Context c) { return c; };
  const Case cases[] = {
      {{"svc", ""}, none, "logType=__syslog__ service=svc"},
      {{"svc", "p1"}, none, "logType=__syslog__ service=svc projectId=p1"},
      {{"svc", "p1"}, [](Context c) { return NewProjectContext(c, "p2"); },
       "logType=__syslog__ service=svc projectId=p2"},
      {{"svc", ""}, [](Context c) { return NewServiceContext(c, "other"); },
       "logType=__syslog__ service=other"},
      {{"", "p1"}, [](Context c) { return NewTagContext(c, "t"); }, "tag=t projectId=p1"},
      {{"", ""}, none, ""},
  };
  for (const Case& c : cases) {
    // Must come before fieldsOf, which reads the fallbacks while it logs; otherwise the previous
    // case's settings would apply.
    initWithSyslog(c.syslog);
    const Context ctx = c.build(Context::Background());
    EXPECT_EQ(fieldsOf(ctx), c.want) << c.syslog.ServiceName << "/" << c.syslog.ProjectId;
    // The getter must agree with the entry on whether there is a service at all; the line above
    // has already compared its text.
    EXPECT_EQ(FromServiceContext(ctx).empty(), c.want.find("service=") == std::string::npos);
  }
  // Leaves the shared logger without service and project whichever case stands last in the table,
  // so later tests start from empty fallbacks.
  initWithSyslog({});
}

// The detail follows the text of the error passed in. In the wrapped case it joins both texts,
// while suggest s and focus 1 still come from the inner LogError.
TEST(ContextFieldsTest, NewErrorContextAttachesTheErrorAndItsAdvice) {
  initWithSyslog({});
  const base::Error cause("连接超时");
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {"plain error", base::Error("获取客户端错误, x"), "detail=\"获取客户端错误, x\""},
      {"log error", NewLogError("检查 etcd", 2, cause), "suggest=\"检查 etcd\" focus=2 detail=连接超时"},
      {"log error without focus", NewLogError("retry", 0, cause), "suggest=retry detail=连接超时"},
      {"log error wrapped by another error", base::Error::Wrap("更新服务租约错误:", NewLogError("s", 1, cause)),
       "detail=更新服务租约错误:连接超时"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fieldsOf(NewErrorContext(Context::Background(), c.err)), c.want) << c.name;
  }
}

// Advice must not change what the error says: the text stays that of the cause, which can be
// reached both through cause() and through the payload's ERR.
TEST(ContextFieldsTest, LogErrorKeepsItsCause) {
  const base::Error cause("连接超时");
  const base::Error err = NewLogError("retry", 4, cause);
  EXPECT_EQ(err.text(), "连接超时");
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->text(), "连接超时");
  const LogError* le = err.payload<LogError>();
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->Suggest, "retry");
  EXPECT_EQ(le->Focus, 4);
  EXPECT_EQ(le->ERR.text(), "连接超时");
}

TEST(ContextFieldsTest, SettersDeriveAndGettersReadBack) {
  initWithSyslog({});
  const Context root = Context::Background();
  const Context tagged = NewTagContext(root, "t");
  // Adds the project, then detail e, suggest s and focus 5, on top of tagged. The checks below
  // show that tagged still has no project and focus 0, and that full inherits the tag.
  const Context full = NewErrorContext(NewProjectContext(tagged, "p"), NewLogError("s", 5, base::Error("e")));
  EXPECT_EQ(FromTagContext(root), "");
  EXPECT_EQ(FromTagContext(tagged), "t");
  EXPECT_EQ(FromProjectContext(tagged), "");
  EXPECT_EQ(FromProjectContext(full), "p");
  EXPECT_EQ(FromTagContext(full), "t");
  EXPECT_EQ(FromDetailContext(full), "e");
  EXPECT_EQ(FromSuggestContext(full), "s");
  EXPECT_EQ(FromFocusContext(full), 5);
  EXPECT_EQ(FromFocusContext(tagged), 0);
  // NewErrorContext fills the detail, not the stack, which needs NewStackContext.
  EXPECT_FALSE(FromStackContext(full).has_value());
  EXPECT_EQ(FromStackContext(NewStackContext(root, base::Error("x")))->text(), "x");
}

// The same context is applied three times, twice by WithContext and once by ErrorContext, and each
// pass adds its whole set. The service svc is not in ctx: the fallback supplies it on each pass.
TEST(ContextFieldsTest, FieldsAreNotDeduplicated) {
  initWithSyslog({"svc", ""});
  auto out = std::make_shared<RecordingOutput>();
  const Context ctx = NewTagContext(Context::Background(), "t");
  NewLogger(Config{.Level = 4}, out).WithContext(ctx).WithContext(ctx).ErrorContext(ctx, "m");
  const std::string entry = out->Last();
  // Only the end is compared, so whatever the entry holds before the level is left open.
  EXPECT_TRUE(entry.ends_with("level=ERROR msg=m tag=t logType=__syslog__ service=svc tag=t "
                              "logType=__syslog__ service=svc tag=t logType=__syslog__ service=svc\n"))
      << entry;
  // Takes svc out of the shared logger again; otherwise it would show up in the entries of a later
  // test that does not set its own.
  initWithSyslog({});
}

}  // namespace
}  // namespace kelvra::logger
