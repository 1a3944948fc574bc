// The built binary against an etcd that serves its clients over TLS and asks
// them for a certificate: a good client certificate connects and the service
// assigns; every certificate or file that cannot work stops start-up (and
// `korvane status`) with status 1 and an error naming the file or the member.
// The certificates are made by openssl for each run.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "etcd/etcd.h"
#include "etcd_suite.h"
#include "process.h"
#include "tests/support/etcd_server.h"

namespace korvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::seconds;

constexpr const char* kBinary = KORVANE_BINARY;
constexpr seconds kStartup{30};
constexpr seconds kStop{20};

// Two certificate authorities: "a" vouches for the etcd member (named
// 127.0.0.1 and etcd.korvane.test) and for korvane's client certificate; "b"
// for a stranger's client certificate only. expired.crt is korvane's
// certificate again, expired a day ago.
constexpr const char* kMakeCertificates = R"(set -e
cd "$1"
ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
         -subj "/CN=$1" -keyout "$1.key" -out "$1.crt" 2>/dev/null; }
leaf() { openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$1" \
           ${3:+-addext "subjectAltName=$3"} -keyout "$1.key" -out "$1.csr" 2>/dev/null
         openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -CAcreateserial -days 2 \
           -copy_extensions copyall -out "$1.crt" 2>/dev/null; }
ca ca-a; ca ca-b
leaf server ca-a "IP:127.0.0.1,DNS:etcd.korvane.test"
leaf client ca-a
leaf stranger ca-b
openssl x509 -req -in client.csr -CA ca-a.crt -CAkey ca-a.key -CAcreateserial -days -1 -out expired.crt 2>/dev/null
)";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Ran {
  int status = -1;
  std::string out, err;
};

struct TLS {
  std::string caFile, certFile, keyFile, serverName;
};

class TLSTest : public EtcdSuite {
 protected:
  static void SetUpTestSuite() {
    certs_ = new std::string((std::filesystem::temp_directory_path() / "korvane-tls-XXXXXX").string());
    ASSERT_NE(mkdtemp(certs_->data()), nullptr);
    std::ofstream(*certs_ + "/make.sh") << kMakeCertificates;
    ASSERT_EQ(std::system(fmt::format("bash {0}/make.sh {0}", *certs_).c_str()), 0);
    kelvra::testsupport::EtcdOptions options;
    options.tlsCertFile = cert("server.crt");
    options.tlsKeyFile = cert("server.key");
    options.tlsClientCA = cert("ca-a.crt");
    StartEtcd(options);
  }
  static void TearDownTestSuite() {
    EtcdSuite::TearDownTestSuite();
    std::filesystem::remove_all(*certs_);
    delete certs_;
  }

  void SetUp() override {
    EtcdSuite::SetUp();
    if (HasFatalFailure()) return;
    client_ = ConnectCleared();  // on the member's plain port
    ASSERT_TRUE(client_);
  }
  void TearDown() override {
    if (client_) (void)client_->Close();
    EtcdSuite::TearDown();
  }

  static kelvra::base::Context ctx() { return kelvra::base::Context::Background(); }
  static std::string cert(const std::string& name) { return *certs_ + "/" + name; }
  static TLS good() { return TLS{cert("ca-a.crt"), cert("client.crt"), cert("client.key"), ""}; }
  static std::string tlsEndpoint() { return cluster_->TLSEndpoints().at(0); }
  // "127.0.0.1:<port>", as errors name the member.
  static std::string tlsTarget() { return tlsEndpoint().substr(std::string("https://").size()); }

  std::string writeConfig(const TLS& tls, const std::string& endpoint, int dialTimeout = 5) const {
    std::string path = dir_ + "/config.yaml";
    std::ofstream(path) << fmt::format(R"(app:
  serverName: korvane
  etcdConfig: /kelvra/config/korvane-tls/
  printConfig: true
  etcd:
    endpoints: ["{}"]
    dialTimeout: {}
    tls:
      caFile: "{}"
      certFile: "{}"
      keyFile: "{}"
      serverName: "{}"
  log:
    level: 4
  api:
    type: tenant
  pprof:
    enable: false
service:
  timeout: 5s
  waitTime: 1s
  singleProject: true
)",
                                       endpoint, dialTimeout, tls.caFile, tls.certFile, tls.keyFile, tls.serverName);
    return path;
  }

  // Runs `korvane <args> -c <config>` to its end, killed by timeout(1) after
  // `limit` seconds (status 137): a stop signal waits until the configuration
  // is loaded.
  Ran run(const std::string& args, const TLS& tls, const std::string& endpoint, int dialTimeout = 5,
          int limit = 60) const {
    std::string command = fmt::format("timeout -s KILL {} {} {} -c {} >{}/out 2>{}/err", limit, kBinary, args,
                                      writeConfig(tls, endpoint, dialTimeout), dir_, dir_);
    int raw = std::system(command.c_str());
    return Ran{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir_ + "/out"), slurp(dir_ + "/err")};
  }

  void registerInstance(const std::string& key) {
    auto lease = client_->Grant(ctx(), 60);
    ASSERT_TRUE(lease) << lease.error().text();
    ASSERT_TRUE(client_->Put(ctx(), key, "[]", lease->ID));
  }

  static inline std::string* certs_ = nullptr;
  std::shared_ptr<kelvra::etcd::Client> client_;
};

TEST_F(TLSTest, ClientCertificateConnectsAndServesAJoin) {
  registerInstance("/task/drv/a");
  Process korvane(kBinary, {"-c", writeConfig(good(), tlsEndpoint())}, dir_);
  ASSERT_TRUE(korvane.WaitForOutput("项目分配: 方式=full,服务类型=drv,实例数=1,写入成功=1,", kStartup))
      << korvane.Output();
  registerInstance("/task/drv/b");
  ASSERT_TRUE(korvane.WaitForOutput("项目分配: 方式=join,服务类型=drv,实例数=2,写入成功=1,", kStartup))
      << korvane.Output();
  // The printed configuration names the files; the key itself is never shown.
  EXPECT_THAT(korvane.Output(), HasSubstr(fmt::format("\"KeyFile\": \"{}\"", cert("client.key"))));
  EXPECT_THAT(korvane.Output(), Not(HasSubstr("PRIVATE KEY")));

  // The status command over the same settings, with the member's DNS name
  // checked instead of its address.
  TLS named = good();
  named.serverName = "etcd.korvane.test";
  Ran status = run("status --type drv", named, tlsEndpoint());
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_THAT(status.out, HasSubstr("drv: whole, 2 instances, 1 platform projects"));

  korvane.Signal(SIGTERM);
  EXPECT_EQ(korvane.Wait(kStop), 0) << korvane.Output();
}

// Each way TLS to the member can fail, for the service and for `korvane
// status`: status 1 and an error naming the member and the cause. The dial
// has no time limit, so a failure left to gRPC would wait for ever (and be
// killed).
TEST_F(TLSTest, RefusedConnectionsStopWithStatusOneNamingTheMember) {
  struct Case {
    const char* name;
    TLS tls;
    std::string endpoint;
    std::string want;
    std::string cause = "";  // also in the error, after OpenSSL's own words
  };
  const std::string member = fmt::format("etcd TLS: endpoint \"{}\": ", tlsTarget());
  const std::string plain = cluster_->Endpoint();
  const std::vector<Case> cases = {
      {"no client certificate", TLS{cert("ca-a.crt"), "", "", ""}, tlsEndpoint(),
       member + "the member refused the connection: ",
       "(no client certificate: app.etcd.tls.certFile is empty)"},
      {"client certificate of another CA", TLS{cert("ca-a.crt"), cert("stranger.crt"), cert("stranger.key"), ""},
       tlsEndpoint(), member + "the member refused the connection: ",
       fmt::format("(client certificate app.etcd.tls.certFile \"{}\")", cert("stranger.crt"))},
      {"member certificate the CA does not vouch for",
       TLS{cert("ca-b.crt"), cert("client.crt"), cert("client.key"), ""}, tlsEndpoint(),
       member + "the member's certificate is refused: unable to get local issuer certificate"},
      {"wrong server name", TLS{cert("ca-a.crt"), cert("client.crt"), cert("client.key"), "other.korvane.test"},
       tlsEndpoint(), member + "the member's certificate is not valid for \"other.korvane.test\": hostname mismatch"},
      {"member without TLS", good(), plain,
       fmt::format("etcd TLS: endpoint \"{}\": TLS handshake failed: ", plain)},
      {"plain http endpoint with TLS on", good(), "http://" + plain,
       fmt::format("etcd TLS: endpoint \"http://{}\" is plain http while TLS to etcd is on", plain)},
  };
  for (const Case& c : cases) {
    for (const char* command : {"", "status"}) {
      SCOPED_TRACE(fmt::format("{} ({})", c.name, *command ? command : "service"));
      Ran r = run(command, c.tls, c.endpoint, /*dialTimeout=*/0, /*limit=*/20);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_THAT(r.err, HasSubstr("读配置,etcd连接创建错误:创建etcd客户端错误:" + c.want)) << r.err;
      EXPECT_THAT(r.err, HasSubstr(c.cause));
    }
  }
}

TEST_F(TLSTest, BadFilesStopWithStatusOneNamingTheFile) {
  struct Case {
    const char* name;
    TLS tls;
    std::string want;
  };
  const std::string missing = dir_ + "/missing.crt";
  const std::string notPem = dir_ + "/not-pem.crt";
  std::ofstream(notPem) << "not a certificate\n";
  const std::string folder = dir_ + "/folder.key";
  std::filesystem::create_directory(folder);
  const std::vector<Case> cases = {
      {"missing CA file", TLS{missing, cert("client.crt"), cert("client.key"), ""},
       fmt::format("etcd TLS: app.etcd.tls.caFile \"{}\": No such file or directory", missing)},
      {"CA file without a certificate", TLS{notPem, cert("client.crt"), cert("client.key"), ""},
       fmt::format("etcd TLS: app.etcd.tls.caFile \"{}\": holds no PEM certificate", notPem)},
      {"unreadable key file", TLS{cert("ca-a.crt"), cert("client.crt"), folder, ""},
       fmt::format("etcd TLS: app.etcd.tls.keyFile \"{}\": Is a directory", folder)},
      {"key file without a key", TLS{cert("ca-a.crt"), cert("client.crt"), cert("client.crt"), ""},
       fmt::format("etcd TLS: app.etcd.tls.keyFile \"{}\": holds no unencrypted PEM private key", cert("client.crt"))},
      {"key of another certificate", TLS{cert("ca-a.crt"), cert("client.crt"), cert("stranger.key"), ""},
       fmt::format("etcd TLS: app.etcd.tls.keyFile \"{}\": the key does not match the certificate in "
                   "app.etcd.tls.certFile \"{}\"",
                   cert("stranger.key"), cert("client.crt"))},
      {"expired client certificate", TLS{cert("ca-a.crt"), cert("expired.crt"), cert("client.key"), ""},
       fmt::format("etcd TLS: app.etcd.tls.certFile \"{}\": the certificate has expired", cert("expired.crt"))},
      {"certificate without its key", TLS{cert("ca-a.crt"), cert("client.crt"), "", ""},
       fmt::format("etcd TLS: app.etcd.tls.certFile \"{}\": app.etcd.tls.keyFile is empty", cert("client.crt"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = run("", c.tls, tlsEndpoint());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("读配置,etcd连接创建错误:创建etcd客户端错误:" + c.want)) << r.err;
    EXPECT_THAT(r.err + r.out, Not(HasSubstr("PRIVATE KEY")));
  }
}

}  // namespace
}  // namespace korvane::e2e
