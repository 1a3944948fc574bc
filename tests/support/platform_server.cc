/*
 * Runs gRPC services in the test's own process, and an HTTP server on request, which record the
 * calls they handle and answer with replies set by the test. All share one State: a handler
 * records its call, then builds the reply, while setters and readers work on the same fields from
 * the test's thread under its mutex. Token requests can also be delayed or held on the way. The
 * destructor must release held requests before stopping the gRPC server, whose shutdown waits for
 * running handlers.
 */
#include "tests/support/platform_server.h"

#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "core/core.grpc.pb.h"
#include "etcd/etcd.h"
#include "spm/spm.grpc.pb.h"

namespace kelvra::testsupport {

namespace {

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Copies each field into `out`, so the message does not depend on `r` afterwards. A reply that
// lives in State is passed with mu held.
void fill(const PlatformReply& r, ::api::Response* out) {
  out->set_status(r.status);
  out->set_code(r.code);
  out->set_info(r.info);
  out->set_detail(r.detail);
  out->set_result(r.result);
}

}  // namespace

// What the services answer and what they were asked; `mu` guards it all.
struct PlatformServer::State {
  base::Mutex mu;
  std::vector<RecordedCall> calls GUARDED_BY(mu);
  // Succeeds with an empty list until a test sets projects or another reply.
  PlatformReply query GUARDED_BY(mu){true, 0, "", "", "[]"};
  std::string tokenPrefix GUARDED_BY(mu) = "token";
  std::chrono::seconds tokenValidFor GUARDED_BY(mu){3600};
  int tokensIssued GUARDED_BY(mu) = 0;
  // While set, it is sent in place of generated tokens; SetToken clears it.
  std::optional<PlatformReply> tokenReply GUARDED_BY(mu);
  std::chrono::milliseconds tokenDelay GUARDED_BY(mu){0};
  bool tokensHeld GUARDED_BY(mu) = false;
  base::CondVar tokensReleased;
  int httpStatus GUARDED_BY(mu) = 200;
  std::string httpBody GUARDED_BY(mu) = "{}";

  // Serializes the request and copies the metadata before locking, so mu is held only for the
  // append. Calls are therefore listed in the order they got the lock.
  void record(const grpc::ServerContext* ctx, const std::string& method, const google::protobuf::Message& req) {
    RecordedCall call{method, {}, req.SerializeAsString()};
    // gRPC's string_ref need not end in a null byte, hence the explicit lengths.
    for (const auto& [k, v] : ctx->client_metadata()) call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    base::MutexLock l(mu);
    calls.push_back(std::move(call));
  }

  // Applies the settings in a fixed order: delay, hold, fixed reply, generated token. A hold set
  // during the delay thus still catches the request.
  void token(::api::Response* out) {
    std::chrono::milliseconds delay;
    {
      // The delay is copied out so that the sleep runs without mu; otherwise concurrent token
      // calls would sleep one after another and block the setters.
      base::MutexLock l(mu);
      delay = tokenDelay;
    }
    std::this_thread::sleep_for(delay);
    // Waiting gives up mu, which lets HoldTokens change the flag, and the loop tests the flag
    // again after each wakeup.
    base::MutexLock l(mu);
    while (tokensHeld) tokensReleased.wait(mu);
    // Leaves the counter alone: a generated token-1, then a fixed reply, then SetToken with the
    // same prefix gives token-2 next.
    if (tokenReply) return fill(*tokenReply, out);
    ++tokensIssued;
    // Expiry is in Unix seconds: issued at 1000 with the default 3600, a token expires at 4600.
    nlohmann::json t = {{"tokenType", "Bearer"},
                        {"accessToken", fmt::format("{}-{}", tokenPrefix, tokensIssued)},
                        {"expiresAt", nowUnix() + tokenValidFor.count()}};
    fill(PlatformReply{true, 0, "", "", t.dump()}, out);
  }

  // For methods whose answer no test sets: success with an empty JSON object. State is touched
  // only through record.
  grpc::Status plain(const grpc::ServerContext* ctx, const std::string& method, const google::protobuf::Message& req,
                     ::api::Response* out) {
    record(ctx, method, req);
    out->set_status(true);
    out->set_result("{}");
    return grpc::Status::OK;
  }
};

namespace {

class UserService final : public ::spm::UserService::Service {
 public:
  explicit UserService(PlatformServer::State* s) : s_(s) {}
  grpc::Status GetToken(grpc::ServerContext* ctx, const ::api::TokenRequest* req, ::api::Response* out) override {
    // Recorded before token() can block, so a test can see that a held request has arrived.
    s_->record(ctx, "/spm.UserService/GetToken", *req);
    s_->token(out);
    return grpc::Status::OK;
  }

 private:
  PlatformServer::State* s_;
};

// Uses the same token() and counter as the user service: one request to each yields token-1 and
// then token-2.
class AppService final : public ::core::AppService::Service {
 public:
  explicit AppService(PlatformServer::State* s) : s_(s) {}
  grpc::Status GetToken(grpc::ServerContext* ctx, const ::api::TokenRequest* req, ::api::Response* out) override {
    s_->record(ctx, "/core.AppService/GetToken", *req);
    s_->token(out);
    return grpc::Status::OK;
  }

 private:
  PlatformServer::State* s_;
};

// QueryAvailable answers with the settable reply; the other methods here are only recorded and get
// the fixed success.
class ProjectService final : public ::spm::ProjectService::Service {
 public:
  explicit ProjectService(PlatformServer::State* s) : s_(s) {}
  grpc::Status QueryAvailable(grpc::ServerContext* ctx, const ::api::EmptyRequest* req, ::api::Response* out) override {
    s_->record(ctx, "/spm.ProjectService/QueryAvailable", *req);
    // Taken after record has returned, since record locks mu itself.
    base::MutexLock l(s_->mu);
    fill(s_->query, out);
    return grpc::Status::OK;
  }
  grpc::Status Query(grpc::ServerContext* ctx, const ::api::QueryRequest* req, ::api::Response* out) override {
    return s_->plain(ctx, "/spm.ProjectService/Query", *req, out);
  }
  grpc::Status Get(grpc::ServerContext* ctx, const ::api::GetOrDeleteRequest* req, ::api::Response* out) override {
    return s_->plain(ctx, "/spm.ProjectService/Get", *req, out);
  }
  grpc::Status Delete(grpc::ServerContext* ctx, const ::api::GetOrDeleteRequest* req, ::api::Response* out) override {
    return s_->plain(ctx, "/spm.ProjectService/Delete", *req, out);
  }
  grpc::Status Update(grpc::ServerContext* ctx, const ::api::UpdateRequest* req, ::api::Response* out) override {
    return s_->plain(ctx, "/spm.ProjectService/Update", *req, out);
  }
  grpc::Status Replace(grpc::ServerContext* ctx, const ::api::UpdateRequest* req, ::api::Response* out) override {
    return s_->plain(ctx, "/spm.ProjectService/Replace", *req, out);
  }
  grpc::Status Create(grpc::ServerContext* ctx, const ::api::CreateRequest* req, ::api::Response* out) override {
    return s_->plain(ctx, "/spm.ProjectService/Create", *req, out);
  }

 private:
  PlatformServer::State* s_;
};

class SettingService final : public ::spm::SettingService::Service {
 public:
  explicit SettingService(PlatformServer::State* s) : s_(s) {}
  grpc::Status Query(grpc::ServerContext* ctx, const ::api::QueryRequest* req, ::api::Response* out) override {
    return s_->plain(ctx, "/spm.SettingService/Query", *req, out);
  }

 private:
  PlatformServer::State* s_;
};

}  // namespace

// Members are destroyed in reverse order, so the gRPC server goes before the services registered
// with it, which it uses by pointer.
struct PlatformServer::Servers {
  explicit Servers(State* s) : user(s), app(s), project(s), setting(s) {}
  UserService user;
  AppService app;
  ProjectService project;
  SettingService setting;
  std::unique_ptr<grpc::Server> grpc;
  int grpcPort = 0;
  std::unique_ptr<httplib::Server> http;
  int httpPort = 0;
  std::thread httpThread;
};

// state_ is declared before servers_, so it exists when the services take its raw pointer and
// outlives them on destruction.
PlatformServer::PlatformServer() : state_(std::make_shared<State>()), servers_(std::make_unique<Servers>(state_.get())) {}

PlatformServer::~PlatformServer() {
  // A handler still waiting in token() would keep Shutdown from returning, even past its deadline.
  HoldTokens(false);
  if (servers_->http) {
    // stop() makes listen_after_bind return, which ends the thread so that it can be joined.
    servers_->http->stop();
    servers_->httpThread.join();
  }
  servers_->grpc->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

base::Result<std::unique_ptr<PlatformServer>> PlatformServer::Start(Options options) {
  std::unique_ptr<PlatformServer> p(new PlatformServer());
  Servers& s = *p->servers_;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose; the chosen port is written to grpcPort when the server starts.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &s.grpcPort);
  // gRPC refuses received messages above 4 MB by default; -1 lifts the limit.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterService(&s.user);
  builder.RegisterService(&s.app);
  builder.RegisterService(&s.project);
  builder.RegisterService(&s.setting);
  s.grpc = builder.BuildAndStart();
  if (!s.grpc || s.grpcPort == 0) return base::Fail("platform server: cannot start the gRPC server");

  if (options.http) {
    s.http = std::make_unique<httplib::Server>();
    // A raw pointer is enough because the HTTP thread is joined before state_ is released.
    State* state = p->state_.get();
    auto handler = [state](const httplib::Request& req, httplib::Response& res) {
      // The path excludes the query string: a request for /a?x=1 is recorded as "GET /a".
      RecordedCall call{req.method + " " + req.path, {}, req.body};
      for (const auto& [k, v] : req.headers) call.metadata.emplace(k, v);
      base::MutexLock l(state->mu);
      state->calls.push_back(std::move(call));
      res.status = state->httpStatus;
      res.set_content(state->httpBody, "application/json");
    };
    s.http->Get(".*", handler);
    s.http->Post(".*", handler);
    // Bound here, not on the thread, so that the port is known and a failure can be returned from
    // Start.
    s.httpPort = s.http->bind_to_any_port("127.0.0.1");
    if (s.httpPort <= 0) return base::Fail("platform server: cannot bind the HTTP server");
    s.httpThread = std::thread([http = s.http.get()] { http->listen_after_bind(); });
  }
  return p;
}

std::string PlatformServer::GrpcAddress() const { return fmt::format("127.0.0.1:{}", servers_->grpcPort); }

std::string PlatformServer::HttpAddress() const {
  return servers_->http ? fmt::format("127.0.0.1:{}", servers_->httpPort) : std::string();
}

std::string PlatformServer::Entry(const std::string& name, const std::string& id,
                                  const std::map<std::string, std::string>& metadata,
                                  const std::vector<std::string>* endpoints) const {
  std::vector<std::string> urls;
  // A given but empty list counts as given: the entry then has no endpoints, not the default ones.
  if (endpoints != nullptr) {
    urls = *endpoints;
  } else {
    urls.push_back("grpc://" + GrpcAddress());
    if (servers_->http) urls.push_back("http://" + HttpAddress());
  }
  nlohmann::json j = {{"id", id}, {"name", name}, {"version", "v1"}, {"metadata", metadata}, {"endpoints", urls}};
  return j.dump();
}

base::Status PlatformServer::Register(etcd::Client& etcd, const std::string& name, const std::string& id,
                                      const std::map<std::string, std::string>& metadata, int64_t lease) const {
  // Registering the same name and id again overwrites the entry, as both make up the key: "spm"
  // and "spm-demo" give /microservices/spm/spm-demo.
  auto put = etcd.Put(base::Context::Background(), fmt::format("/microservices/{}/{}", name, id),
                      Entry(name, id, metadata), lease);
  if (!put) return put.error();
  return {};
}

base::Status PlatformServer::Deregister(etcd::Client& etcd, const std::string& name, const std::string& id) {
  auto del = etcd.Delete(base::Context::Background(), fmt::format("/microservices/{}/{}", name, id));
  if (!del) return del.error();
  return {};
}

void PlatformServer::SetProjects(std::string resultJson) {
  base::MutexLock l(state_->mu);
  // Replaces the whole reply, so a failure set earlier by SetQueryReply is undone as well.
  state_->query = PlatformReply{true, 0, "", "", std::move(resultJson)};
}

void PlatformServer::SetQueryReply(PlatformReply reply) {
  base::MutexLock l(state_->mu);
  state_->query = std::move(reply);
}

void PlatformServer::SetToken(std::string prefix, std::chrono::seconds validFor) {
  base::MutexLock l(state_->mu);
  state_->tokenPrefix = std::move(prefix);
  state_->tokenValidFor = validFor;
  // Returns to generated tokens without resetting the counter: after token-2, the prefix "b" gives
  // b-3.
  state_->tokenReply.reset();
}

void PlatformServer::SetTokenReply(PlatformReply reply) {
  base::MutexLock l(state_->mu);
  state_->tokenReply = std::move(reply);
}

void PlatformServer::SetTokenDelay(std::chrono::milliseconds delay) {
  base::MutexLock l(state_->mu);
  // Requests already sleeping keep the delay they read.
  state_->tokenDelay = delay;
}

void PlatformServer::HoldTokens(bool hold) {
  base::MutexLock l(state_->mu);
  state_->tokensHeld = hold;
  state_->tokensReleased.notify_all();
}

void PlatformServer::SetHttpReply(int status, std::string body) {
  base::MutexLock l(state_->mu);
  state_->httpStatus = status;
  state_->httpBody = std::move(body);
}

std::vector<RecordedCall> PlatformServer::Calls() const {
  base::MutexLock l(state_->mu);
  // A copy, so calls that arrive later do not change it.
  return state_->calls;
}

size_t PlatformServer::Count(const std::string& method) const {
  base::MutexLock l(state_->mu);
  size_t n = 0;
  for (const auto& c : state_->calls) n += c.method == method ? 1 : 0;
  return n;
}

}  // namespace kelvra::testsupport
