/*
 * Tests the response check alone and then through a RestClient obtained from the algorithm
 * sub-client. The fixture registers an HTTP server in etcd, where discovery finds it, and each
 * test sets the reply it needs. The last test replaces that server with a hand-written socket,
 * because it needs a reply that ends too early.
 */
#include "api/rest_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "entity/response_error.h"
#include "tests/support/api_testing_env.h"

namespace kelvra::api {
namespace {

using testing::PlatformTest;

TEST(CheckResponse, StatusOutsideTwoHundredsBecomesAResponseError) {
  // Inside 200-299 the body is not looked at, so text that is not JSON passes.
  EXPECT_TRUE(CheckResponse(200, "not checked", nullptr));
  EXPECT_TRUE(CheckResponse(299, "", nullptr));
  struct Case {
    int status;
    std::string body;
    int64_t code;
    std::string message;
    std::string field;
  } cases[] = {
      {404, R"({"CODE":5,"message":"没有","Field":"id","data":{"a":1}})", 5, "没有", "id"},
      {500, "plain failure", 0, "plain failure", ""},
      {302, "", 0, "", ""},
      {400, "[1,2]", 0, "[1,2]", ""},
  };
  // The first body spells its keys "CODE" and "Field" and is still decoded. Plain text, an empty
  // body and a JSON array are not objects, so each becomes the message unchanged, with code 0.
  for (const auto& c : cases) {
    auto st = CheckResponse(c.status, c.body, nullptr);
    ASSERT_FALSE(st) << c.body;
    const entity::ResponseError* r = entity::AsResponseError(st.error());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->StatusCode, c.status);
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(r->Message, c.message);
    EXPECT_EQ(r->Field, c.field);
    EXPECT_EQ(st.error().text(), c.message);
  }
  std::string readError = "Read";
  // Once a read error is given, the partial body is left out of the text.
  auto unread = CheckResponse(503, "partial", &readError);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text(), "未知原因,解析响应错误,Read");
}

class RestTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    algorithm_ = start({.http = true});
    // The client looks instances up by this service name, so registration has to come before a
    // request.
    ASSERT_TRUE(algorithm_->Register(*etcd_, "algorithm", "alg-1"));
    spm_->SetToken("h", std::chrono::hours(1));
  }
  std::unique_ptr<testsupport::PlatformServer> algorithm_;
};

TEST_F(RestTest, ErrorStatusCarriesTheDecodedBody) {
  algorithm_->SetHttpReply(409, R"({"code":9,"message":"conflict"})");
  auto rest = build()->AlgorithmClient->GetRestClient();
  ASSERT_TRUE(rest);
  auto reply = (*rest)->Do(base::Context::Background(), HttpRequest{"GET", "/x", {}, ""});
  ASSERT_FALSE(reply);
  const entity::ResponseError* r = entity::AsResponseError(reply.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->StatusCode, 409);
  EXPECT_EQ(r->Code, 9);
  EXPECT_EQ(reply.error().text(), "conflict");

  // The same client is used again, which shows that an error status does not end its use.
  algorithm_->SetHttpReply(200, R"({"ok":true})");
  auto ok = (*rest)->Do(base::Context::Background(), HttpRequest{"GET", "/x", {}, ""});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(ok->Body, R"({"ok":true})");
}

// A server that sends an error status and then less body than it announced.
TEST_F(RestTest, BodyThatCannotBeReadIsReportedWithTheStatus) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one; getsockname below reads it back for the
  // endpoint.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the thread does, so a connection can queue even if accept has not been
  // reached yet.
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread server([fd] {
    int c = accept(fd, nullptr, nullptr);
    char buf[4096];
    (void)!read(c, buf, sizeof buf);
    // The head announces 100 bytes but 5 follow before the close, so the client has a status and
    // then fails on the body. The write leaves out the literal's closing zero byte.
    const char reply[] = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\nshort";
    (void)!write(c, reply, sizeof reply - 1);
    close(c);
  });
  std::vector<std::string> endpoints{"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))};
  // With alg-1 gone, the raw entry is the one instance left, and the request must go to the socket
  // above.
  ASSERT_TRUE(testsupport::PlatformServer::Deregister(*etcd_, "algorithm", "alg-1"));
  ASSERT_TRUE(etcd_->Put(base::Context::Background(), "/microservices/algorithm/raw",
                         algorithm_->Entry("algorithm", "raw", {}, &endpoints)));
  auto rest = build()->AlgorithmClient->GetRestClient();
  ASSERT_TRUE(rest);
  auto reply = (*rest)->Do(base::Context::Background(), HttpRequest{"GET", "/x", {}, ""});
  // The thread uses the listening socket, so it is joined before fd is closed.
  server.join();
  close(fd);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text().rfind("未知原因,解析响应错误,", 0), 0u) << reply.error().text();
}

}  // namespace
}  // namespace kelvra::api
