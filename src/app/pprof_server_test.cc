/*
 * Tests the pages over real loopback connections, and the profile functions and InitApp directly.
 * PagesTest starts a fresh server and router for each test, while its tests share one log file,
 * which they search for the entries an answer should have left behind. Requests that an HTTP
 * client library would not send go out through a raw socket. The InitApp tests start and stop the
 * server through the application's own configuration and probe the port to see whether something
 * listens.
 */
#include "app/pprof_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/http_server.h"
#include "app/profiles.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "tests/support/ports.h"

namespace kelvra::app {
namespace {

// The braces at the call sites fill PprofSettings in order: the switch, the prefix, the host and
// the port. Settings not set here, Metrics among them, keep their defaults.
config::platform::Config appConfig(std::string serverName, PprofSettings pprof) {
  config::platform::Config app;
  app.ServerName = std::move(serverName);
  app.Pprof = std::move(pprof);
  return app;
}

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compared as text, so the order of the fields and the absence of blanks count too.
constexpr const char* kNoRouteBody =
    R"({"code":100030003,"message":"未找到请求路由","field":"","detail":"未找到请求路由"})";

// Sends `request` as it is (no header added) on a fresh connection and
// returns the whole answer.
std::string rawExchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Past the server's own 5 s wait for a body that has no length.
  timeval timeout{15, 0};
  // When the time runs out recv returns -1, which ends the read loop; the caller then gets
  // whatever has arrived.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string answer;
  // A failed connect or a partial send leaves the answer empty, and the caller's expectations fail
  // on that. MSG_NOSIGNAL keeps a connection closed by the server from killing the test process
  // with SIGPIPE.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // Until the body announced by Content-Length is in, or the server closes.
    auto complete = [&answer] {
      size_t end = answer.find("\r\n\r\n");
      size_t length = answer.find("Content-Length: ");
      // A length found beyond the end of the headers belongs to the body and does not count.
      if (end == std::string::npos || length == std::string::npos || length > end) return false;
      // 4 is the size of the blank-line separator and 16 that of "Content-Length: ". With the
      // separator at offset 100 and a length of 90, the answer is complete at 194 bytes.
      return answer.size() >= end + 4 + std::stoul(answer.substr(length + 16));
    };
    char buf[4096];
    // Checks for completeness before each recv, so a connection that the server keeps open does
    // not cost the full timeout.
    for (ssize_t n; !complete() && (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

// Any HTTP answer counts, a 404 included; only a failed exchange gives false.
bool accepts(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(1));
  return static_cast<bool>(client.Get("/"));
}

// The process-wide logger writing JSON lines into a file of the test's own.
class LogFile {
 public:
  LogFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "app-test-log-XXXXXX").string();
    // mkstemp creates the file and writes the unique name into the pattern. The descriptor is not
    // needed, as the logger is given the path.
    int fd = mkstemp(pattern.data());
    close(fd);
    path_ = pattern;
    logger::Config cfg;
    cfg.Level = 4;
    cfg.Format = "json";
    cfg.Output = "file";
    cfg.OutputFile = path_;
    logger::InitLogger(cfg);
  }
  ~LogFile() { std::filesystem::remove(path_); }

  // The entries whose message is `msg`.
  std::vector<std::string> EntriesWith(const std::string& msg) const {
    // Reads the file from its start on each call, so entries of earlier tests in the suite are
    // found as well.
    std::ifstream in(path_);
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);) {
      // The closing quote makes this a match of the whole message, not of a prefix. The text is
      // compared in its JSON form, so a message with quotes would have to be passed escaped.
      if (line.find(fmt::format("\"msg\":\"{}\"", msg)) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  std::string path_;
};

// The profiling pages under /debug/pprof plus a route that throws, served
// on a loopback port for the length of a test.
class PagesTest : public ::testing::Test {
 protected:
  // Set up once per suite, because the logger is process-wide; the pointer is static for the same
  // reason.
  static void SetUpTestSuite() { log_ = new LogFile(); }
  static void TearDownTestSuite() {
    delete log_;
    log_ = nullptr;
  }

  void SetUp() override {
    std::tie(stop_, cancel_) = base::WithCancel(base::Context::Background());
    auto router = std::make_shared<Router>();
    AddProfilingPages(*router, "/debug/pprof", stop_);
    AddMetricsPage(*router);
    router->Handle("GET", "/boom", [](const httplib::Request&, httplib::Response&) {
      throw std::runtime_error("boom");
    });
    ServeRouter(server_, router);
    // Binding before the thread starts means port_ is settled by the time a test builds its
    // client.
    port_ = server_.BindAnyPort("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.Serve(); });
  }
  void TearDown() override {
    // Same order as the server's own shutdown: end running profiles, stop the server, then join
    // the thread, which uses server_ through this.
    cancel_();
    server_.Stop();
    thread_.join();
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    // Leaves ample room for the one-second CPU profile, during which the server sends nothing.
    c.set_read_timeout(std::chrono::seconds(20));
    return c;
  }

  static LogFile* log_;
  base::Context stop_ = base::Context::Background();
  base::CancelFunc cancel_;
  HttpServer server_;
  int port_ = 0;
  std::thread thread_;
};

LogFile* PagesTest::log_ = nullptr;

TEST_F(PagesTest, RoutesRedirectsAndNotFound) {
  struct Case {
    std::string method, path;
    int status;
    std::string location;  // for redirects
  };
  const Case cases[] = {
      {"GET", "/debug/pprof/", 200, ""},
      {"GET", "/debug/pprof", 301, "/debug/pprof/"},
      {"GET", "/debug/pprof/cmdline/", 301, "/debug/pprof/cmdline"},
      {"GET", "/debug/pprof/threads/?a=1", 301, "/debug/pprof/threads?a=1"},
      {"POST", "/debug/pprof/symbol/", 307, "/debug/pprof/symbol"},
      {"POST", "/debug/pprof", 404, ""},       // the index exists for GET only
      {"POST", "/debug/pprof/heap", 404, ""},  // so does the heap profile
      {"GET", "/pprof/", 404, ""},
      {"DELETE", "/nothing/here", 404, ""},
  };
  auto c = client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    // Sending a Request built by hand lets one loop cover all methods. The client does not follow
    // redirects by default, so the 301 and 307 answers themselves are seen.
    httplib::Request req;
    req.method = tc.method;
    req.path = tc.path;
    auto res = c.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    if (!tc.location.empty()) {
      EXPECT_EQ(res->get_header_value("Location"), tc.location);
    }
    if (tc.status == 404) {
      EXPECT_EQ(res->body, kNoRouteBody);
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    }
  }
  auto logged = log_->EntriesWith("服务处理发生错误");
  // The log is shared by the suite, so this exact count needs the test to run before others that
  // cause a 404.
  ASSERT_EQ(logged.size(), 4u);  // one per 404
  EXPECT_THAT(logged[0], HasSubstr(R"("level":"ERROR")"));
  EXPECT_THAT(logged[0], HasSubstr(R"("detail":"未找到请求路由")"));
}

TEST_F(PagesTest, RequestsTheLibraryWouldRefuseGetNotFound) {
  const std::string requests[] = {
      "TRACE /debug/pprof/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "BREW /pot HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "PUT /debug/pprof/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "PATCH /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "POST /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\nsome body",
  };
  for (const auto& request : requests) {
    // Only the request line names the case in a failure message.
    SCOPED_TRACE(request.substr(0, request.find('\r')));
    std::string answer = rawExchange(port_, request);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 404 "));
    EXPECT_THAT(answer, HasSubstr("Content-Type: application/json; charset=utf-8\r\n"));
    // Tying the body to the blank line and to the end of the answer shows that nothing precedes or
    // follows it.
    EXPECT_THAT(answer, ::testing::EndsWith(std::string("\r\n\r\n") + kNoRouteBody));
  }
}

TEST_F(PagesTest, MetricsPageShowsTheRegistry) {
  // The registry is process-wide, so the name is one used only here; a single Inc then gives
  // exactly 1.
  metrics::Default().NewCounter("app_test_pages_total", "Pages.").Inc();
  auto res = client().Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), metrics::kContentType);
  // The leading line break pins the match to a sample line, as the name also occurs in the
  // metric's comment lines.
  EXPECT_THAT(res->body, HasSubstr("\napp_test_pages_total 1\n"));
  EXPECT_THAT(res->body, HasSubstr("\nprocess_resident_memory_bytes "));
}

TEST_F(PagesTest, FailingHandlerAnswers500) {
  auto res = client().Get("/boom");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, R"({"code":500,"message":"服务器发生错误","field":"","detail":"服务器发生错误"})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  auto panic = log_->EntriesWith("[panic]: boom");
  ASSERT_EQ(panic.size(), 1u);
  EXPECT_THAT(panic[0], HasSubstr(R"("level":"ERROR")"));
  // Expects the stack to begin with a location and an address, in the form "file.cc:12 (0x4f2a)".
  EXPECT_THAT(panic[0], ::testing::ContainsRegex(R"("stack":"[^"]+:[0-9]+ \(0x[0-9a-f]+\))"));
  auto failure = log_->EntriesWith("服务器端发生了一些未知的、不可预测的错误");
  ASSERT_EQ(failure.size(), 1u);
  EXPECT_THAT(failure[0], HasSubstr(R"("detail":"服务器发生错误")"));
}

TEST_F(PagesTest, PagesShowThisProcess) {
  auto c = client();
  auto index = c.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  for (const char* page : {"cmdline", "profile", "heap", "symbol", "threads"}) EXPECT_THAT(index->body, HasSubstr(page));

  auto cmdline = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_THAT(cmdline->body, HasSubstr("app_test"));

  auto threads = c.Get("/debug/pprof/threads");
  ASSERT_TRUE(threads);
  EXPECT_THAT(threads->body, StartsWith("threads: "));
  // On Linux the main thread's id equals the process id. The line break keeps the number from
  // matching the tail of a longer id.
  EXPECT_THAT(threads->body, HasSubstr("\n" + std::to_string(getpid()) + " "));  // the main thread

  auto heap = c.Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  if (HeapProfileAvailable()) {
    EXPECT_EQ(heap->status, 200);
    EXPECT_THAT(heap->body, HasSubstr("heap profile: "));
    EXPECT_THAT(heap->body, HasSubstr("MAPPED_LIBRARIES:"));  // what pprof needs to symbolize it
  } else {
    EXPECT_EQ(heap->status, 501);
  }

  // pprof posts the addresses it wants named.
  auto address = reinterpret_cast<uintptr_t>(&CommandLine);
  auto symbol = c.Post("/debug/pprof/symbol", fmt::format("{:#x}+0x1", address), "text/plain");
  ASSERT_TRUE(symbol);
  EXPECT_THAT(symbol->body, StartsWith("num_symbols: 1\n"));
  EXPECT_THAT(symbol->body, HasSubstr(fmt::format("{:#x} kelvra::app::CommandLine", address)));
  EXPECT_THAT(symbol->body, ::testing::Not(HasSubstr("0x1 ")));
}

TEST_F(PagesTest, CpuProfileIsInProfilerFormat) {
  std::atomic<bool> busy = true;
  std::thread spinner([&] {
    // Volatile keeps the compiler from removing the loop; its work gives the profiler CPU time to
    // sample.
    volatile uint64_t x = 0;
    while (busy) x = x + 1;
  });
  auto res = client().Get("/debug/pprof/profile?seconds=1");
  // The thread is ended before the assertions, because a failed ASSERT returns at once and
  // destroying a joinable thread terminates the process.
  busy = false;
  spinner.join();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  // The profile's header: words 0 (header count), 3 (header words), 0 (version).
  ASSERT_GE(res->body.size(), 5 * sizeof(uint64_t));
  uint64_t words[3];
  // Copied out because the string's bytes need not be aligned for 64-bit reads.
  std::memcpy(words, res->body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
}

TEST(CpuProfileTest, OneAtATimeAndEndsWithItsContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Context stop = ctx;
  std::thread first([&stop] { EXPECT_TRUE(CpuProfile(stop, std::chrono::seconds(60)).has_value()); });
  // Gives the first thread time to take the profiler before the second call is made.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto second = CpuProfile(base::Context::Background(), std::chrono::seconds(1));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "cpu profiling already in use");
  auto began = std::chrono::steady_clock::now();
  cancel();
  first.join();
  // The first profile was asked to run for 60 s, so ending within 5 s can only come from the
  // cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

// The port is switched on here, so finding it closed shows that the name is checked before the
// server starts.
TEST(InitAppTest, EmptyNameStartsNothing) {
  int port = testsupport::FreePort();
  auto cleanup = InitApp(appConfig("", {true, "", "127.0.0.1", port}));
  ASSERT_FALSE(cleanup.has_value());
  EXPECT_EQ(cleanup.error().text(), "服务名为空");
  EXPECT_FALSE(accepts(port));
}

TEST(InitAppTest, DisabledOpensNoPort) {
  int port = testsupport::FreePort();
  auto cleanup = InitApp(appConfig("korvane", {false, "", "127.0.0.1", port}));
  // Switched off is a success: the caller still gets a cleanup, which can be called although
  // nothing runs.
  ASSERT_TRUE(cleanup.has_value());
  EXPECT_FALSE(accepts(port));
  (*cleanup)();
}

TEST(InitAppTest, ServesUnderPrefixUntilCleanup) {
  int port = testsupport::FreePort();
  auto cleanup = InitApp(appConfig("korvane", {true, "/debug", "127.0.0.1", port}));
  ASSERT_TRUE(cleanup.has_value());
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  auto index = c.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  // Keep a connection alive across the stop: it must not hold the stop up.
  auto began = std::chrono::steady_clock::now();
  (*cleanup)();
  // Well under the 10 s deadline of the shutdown, so the server stopped by itself and was not
  // abandoned.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_FALSE(accepts(port));
}

TEST(InitAppTest, MetricsWithoutProfilingPages) {
  int port = testsupport::FreePort();
  config::platform::Config app = appConfig("korvane", {false, "/debug", "127.0.0.1", port});
  app.Metrics.Enable = true;
  auto cleanup = InitApp(app);
  ASSERT_TRUE(cleanup.has_value());
  httplib::Client c("127.0.0.1", port);
  auto page = c.Get("/metrics");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
  // The 404 proves that the server is up and that only the profiling pages are left out.
  auto pprof = c.Get("/debug/pprof/");
  ASSERT_TRUE(pprof);
  EXPECT_EQ(pprof->status, 404);
  (*cleanup)();
}

TEST(InitAppTest, BusyPortIsNotAStartupFailure) {
  int port = testsupport::FreePort();
  auto first = InitApp(appConfig("korvane", {true, "", "127.0.0.1", port}));
  ASSERT_TRUE(first.has_value());
  auto second = InitApp(appConfig("korvane", {true, "", "127.0.0.1", port}));
  // InitApp succeeds although its server could not listen, so a taken port does not keep the
  // application from starting.
  ASSERT_TRUE(second.has_value());
  (*second)();  // nothing runs: must not touch the first server
  EXPECT_TRUE(accepts(port));
  (*first)();
}

}  // namespace
}  // namespace kelvra::app
