#include "app/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/pprof_server.h"
#include "metrics/health.h"

namespace kelvra::app {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using ::testing::ElementsAre;

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void sendText(int fd, const std::string& text) { (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Whether the server closed `fd` within `within` (end of stream or a reset).
bool closedByServer(int fd, milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(within.count())) != 1) return false;
  char buf[256];
  return recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
}

// The router with /metrics and the probes on an HttpServer of `limits`, on a
// loopback port for the length of a test.
class ServedPages {
 public:
  ServedPages(HttpLimits limits, HealthLimits health) : server_(limits) {
    auto router = std::make_shared<Router>();
    AddMetricsPage(*router);
    AddHealthPages(*router, health);
    ServeRouter(server_, router);
    port_ = server_.BindAnyPort("127.0.0.1");
    thread_ = std::thread([this] { server_.Serve(); });
  }
  ~ServedPages() {
    server_.Stop();
    thread_.join();
  }
  int port() const { return port_; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(5));
    return c;
  }

 private:
  HttpServer server_;
  int port_ = 0;
  std::thread thread_;
};

HttpLimits shortLimits() {
  HttpLimits l;
  l.headDeadline = milliseconds(1500);
  l.idleTimeout = milliseconds(700);
  return l;
}

// Slow clients: 64 connections that send part of a head and then a header
// line now and then hold no worker, and each is closed once its head is late.
TEST(HttpServerTest, TricklingHeadsNeitherDelayOthersNorStayOpen) {
  ServedPages pages(shortLimits(), {});
  std::vector<int> slow;
  const auto began = Clock::now();
  for (int i = 0; i < 64; ++i) {
    int fd = connectTo(pages.port());
    ASSERT_GE(fd, 0);
    sendText(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n");
    slow.push_back(fd);
  }
  auto timedGet = [&] {
    auto start = Clock::now();
    auto res = pages.client().Get("/metrics");
    EXPECT_TRUE(res);
    if (res) {
      EXPECT_EQ(res->status, 200);
    }
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  };
  EXPECT_LT(timedGet(), milliseconds(500));
  // Trickle one more header line on each, then ask again.
  std::this_thread::sleep_for(milliseconds(500));
  for (int fd : slow) sendText(fd, "X-Slow: 1\r\n");
  EXPECT_LT(timedGet(), milliseconds(500));
  // Past the head's deadline (1.5 s after its first byte) every one is closed.
  for (int fd : slow) {
    auto left = std::chrono::duration_cast<milliseconds>(began + milliseconds(3000) - Clock::now());
    EXPECT_TRUE(closedByServer(fd, std::max(left, milliseconds(1)))) << "fd " << fd;
    close(fd);
  }
}

TEST(HttpServerTest, IdleKeepAliveClosedAndAnsweredRequestsKeepTheirConnection) {
  ServedPages pages(shortLimits(), {});
  int fd = connectTo(pages.port());
  ASSERT_GE(fd, 0);
  // Two requests in one segment: both answered on the kept connection.
  sendText(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answers;
  char buf[65536];
  auto until = Clock::now() + std::chrono::seconds(3);
  while (answers.find("HTTP/1.1 404") == std::string::npos && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answers.append(buf, static_cast<size_t>(n));
    }
  }
  EXPECT_THAT(answers, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answers, ::testing::HasSubstr("HTTP/1.1 404 Not Found\r\n"));
  // Then idle: closed after about 0.7 s, not before.
  EXPECT_FALSE(closedByServer(fd, milliseconds(300)));
  EXPECT_TRUE(closedByServer(fd, milliseconds(2000)));
  close(fd);
}

TEST(HttpServerTest, ConnectionCapClosesTheOldestWaitingFirst) {
  HttpLimits limits = shortLimits();
  limits.headDeadline = std::chrono::seconds(30);
  limits.idleTimeout = std::chrono::seconds(30);
  limits.maxConnections = 4;
  ServedPages pages(limits, {});
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(connectTo(pages.port()));
    std::this_thread::sleep_for(milliseconds(50));  // an order of age the server sees
  }
  // A fifth connection makes room by closing the oldest; it is served.
  auto res = pages.client().Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(closedByServer(fds[0], milliseconds(1000)));
  for (size_t i = 1; i < fds.size(); ++i) EXPECT_FALSE(closedByServer(fds[i], milliseconds(50))) << i;
  for (int fd : fds) close(fd);
}

// Many well-behaved clients at once: every request answered.
TEST(HttpServerTest, ManyClientsAllAnswered) {
  ServedPages pages({}, {});
  std::atomic<int> failures = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&, c] {
      auto client = pages.client();
      client.set_keep_alive(c % 2 == 0);
      for (int i = 0; i < 200; ++i) {
        auto res = client.Get("/healthz");
        if (!res || res->status != 200) ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
}

class ProbesTest : public ::testing::Test {
 protected:
  void SetUp() override { health::ResetForTesting(); }
  void TearDown() override { health::ResetForTesting(); }
};

TEST_F(ProbesTest, HealthzNamesTheStuckLoop) {
  ServedPages pages({}, HealthLimits{milliseconds(300), std::chrono::seconds(5)});
  auto healthz = [&] {
    auto res = pages.client().Get("/healthz");
    EXPECT_TRUE(res);
    return std::make_pair(res ? res->status : 0, nlohmann::json::parse(res ? res->body : "{}"));
  };
  {
    health::Step quick("watch");
  }
  health::Step refresh("refresh");
  auto [status, body] = healthz();
  EXPECT_EQ(status, 200) << body;
  std::this_thread::sleep_for(milliseconds(400));
  std::tie(status, body) = healthz();
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body["status"], "stuck");
  EXPECT_THAT(body["stuck"].get<std::vector<std::string>>(), ElementsAre("refresh"));
  EXPECT_TRUE(body["loops"]["watch"]["busy_seconds"].is_null());
  EXPECT_GT(body["loops"]["refresh"]["busy_seconds"].get<double>(), 0.3);
}

TEST_F(ProbesTest, ReadyzNeedsEtcdProjectsAndALeader) {
  ServedPages pages({}, HealthLimits{std::chrono::seconds(60), milliseconds(400)});
  auto readyz = [&] {
    auto res = pages.client().Get("/readyz");
    EXPECT_TRUE(res);
    return std::make_pair(res ? res->status : 0, nlohmann::json::parse(res ? res->body : "{}"));
  };
  auto [status, body] = readyz();
  EXPECT_EQ(status, 503);
  EXPECT_THAT(body["missing"].get<std::vector<std::string>>(), ElementsAre("etcd", "projects", "leader"));

  health::EtcdAnswered(true);
  health::ProjectsListed();
  health::LeaderObserved("/korvane/leader/korvane/1");
  std::tie(status, body) = readyz();
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(body["leader_key"], "/korvane/leader/korvane/1");

  // An etcd answer older than the limit no longer counts; a failed probe neither.
  std::this_thread::sleep_for(milliseconds(500));
  std::tie(status, body) = readyz();
  EXPECT_EQ(status, 503);
  EXPECT_THAT(body["missing"].get<std::vector<std::string>>(), ElementsAre("etcd"));
  health::EtcdAnswered(true);
  health::EtcdAnswered(false);
  EXPECT_EQ(readyz().first, 503);

  // Leading is as good as knowing the leader.
  health::EtcdAnswered(true);
  health::LeaderObserved("");
  EXPECT_EQ(readyz().first, 503);
  health::Leading(true);
  EXPECT_EQ(readyz().first, 200);
}

}  // namespace
}  // namespace kelvra::app
