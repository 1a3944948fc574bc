/*
 * Sends HTTP requests to instances found through discovery and turns bad replies into errors.
 * CreateRestConn prepares the options and the resolver, and the RestClient constructor builds the
 * handler chain once. Do then tags the context and enters the chain, whose innermost handler sets
 * a deadline and calls send. There an instance is picked, the exchange runs on a fresh connection
 * object, and CheckResponse judges the outcome.
 */
#include "api/rest_conn.h"

#include <fmt/format.h>
#include <httplib.h>

#include "api/print.h"
#include "base/ascii_case.h"
#include "entity/response_error.h"
#include "logger/logger.h"

namespace kelvra::api {

namespace {

// The key is local to this code, so other code reads the record through HttpTransportFromContext.
const base::ContextKey<HttpTransportInfo> kHttpTransportKey;

// A member of the error body: the first one equal to `name` without regard
// to case, even when a later one is spelled exactly so.
const nlohmann::json* member(const nlohmann::json& body, const char* name) {
  return base::FindFold(body, name, base::FoldPick::kFirst);
}

// A body that is not a JSON object, including invalid JSON, becomes the message as a whole. In an
// object, a member of the wrong type is skipped and its field keeps the default: "code":"5" does
// not set Code. Data takes any JSON type.
entity::ResponseError decodeErrorBody(const std::string& body) {
  entity::ResponseError r;
  // The false argument makes a parse failure return a discarded value instead of throwing;
  // is_object() is false for it.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) {
    r.Message = body;
    return r;
  }
  auto integer = [&](const char* name, int64_t& out) {
    if (const auto* v = member(j, name); v && v->is_number()) out = v->get<int64_t>();
  };
  auto text = [&](const char* name, std::string& out) {
    if (const auto* v = member(j, name); v && v->is_string()) out = v->get<std::string>();
  };
  integer("code", r.Code);
  text("message", r.Message);
  text("field", r.Field);
  if (const auto* v = member(j, "data")) r.Data = *v;
  return r;
}

}  // namespace

bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return base::LessFold(a, b);
}

const HttpTransportInfo* HttpTransportFromContext(const base::Context& ctx) { return ctx.Value(kHttpTransportKey); }

base::Status CheckResponse(int status, const std::string& body, const std::string* readError) {
  if (status >= 200 && status <= 299) return {};
  if (readError != nullptr) return base::Fail(entity::NewMsg(fmt::format("未知原因,解析响应错误,{}", *readError)));
  entity::ResponseError r = decodeErrorBody(body);
  r.StatusCode = status;
  return base::Fail(r.ToError());
}

// The name is read from options_, not from the parameter, which has been moved from by then. This
// relies on options_ being declared before target_ in the class.
RestClient::RestClient(Options options, std::unique_ptr<Resolver> resolver)
    : options_(std::move(options)),
      target_(fmt::format("discovery:///{}", options_.name)),
      resolver_(std::move(resolver)) {
  Handler last = [this](const base::Context& ctx, HttpRequest& req) -> base::Result<HttpReply> {
    // The limit starts when the innermost handler runs, so time spent earlier in middlewares is
    // not counted, and a middleware that calls on twice gets a new limit each time. A context with
    // 5 s left cuts a 60 s timeout to 5 s.
    base::TimePoint deadline = base::Clock::now() + options_.timeout;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    return send(ctx, req, deadline);
  };
  // Wrapping from the back makes the first middleware the outermost: {A, B} becomes A(B(last)), so
  // A sees the request first and the reply last.
  for (auto it = options_.middlewares.rbegin(); it != options_.middlewares.rend(); ++it) last = (*it)(last);
  chain_ = std::move(last);
}

RestClient::~RestClient() { resolver_->Stop(); }

base::Result<HttpReply> RestClient::Do(const base::Context& ctx, HttpRequest request) {
  // Method and path are copied before the chain runs, so a middleware's later change to the
  // request does not show in this record.
  auto inner = base::WithValue(ctx, kHttpTransportKey, HttpTransportInfo{request.Method, request.Path});
  return chain_(inner, request);
}

base::Result<HttpReply> RestClient::send(const base::Context& ctx, const HttpRequest& request,
                                         base::TimePoint deadline) {
  auto nodes = resolver_->Nodes(ctx, deadline);
  // Checked before the instance count, so that a context that ended during the lookup reports its
  // own error rather than "no instance".
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::vector<const Node*> admitted = FilterNodes(ctx, options_.filter, *nodes);
  if (admitted.empty()) return base::Fail(fmt::format("no instance of {} available", target_));
  // Threads share the counter, and each call takes its own number. With 3 admitted instances,
  // number 4 picks index 1.
  const Node& node = *admitted[next_.fetch_add(1, std::memory_order_relaxed) % admitted.size()];

  // Discovery may have used part of the limit: after 2 s of 60 s, 58 s remain for the socket
  // waits.
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - base::Clock::now());
  if (left.count() <= 0) return base::Fail(base::DeadlineExceeded());
  httplib::Client cli("http://" + node.Address);
  cli.set_connection_timeout(left);
  cli.set_read_timeout(left);
  cli.set_write_timeout(left);

  httplib::Request req;
  req.method = request.Method;
  req.path = request.Path;
  for (const auto& [k, v] : request.Headers) req.headers.emplace(k, v);
  req.body = request.Body;
  HttpReply reply;
  // Runs once the headers are in, before the body, so the status survives a body that breaks off.
  req.response_handler = [&](const httplib::Response& r) {
    reply.Status = r.status;
    return true;
  };
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    reply.Body.append(data, n);
    return true;
  };
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  bool sent = cli.send(req, res, err);
  if (!sent) {
    std::string failure = httplib::to_string(err);
    // Status 0 means that no response head arrived. A broken body after a 500 gives
    // CheckResponse's read error; after a 200 the check passes, and the general failure below is
    // returned.
    bool statusRead = reply.Status != 0;
    if (auto st = CheckResponse(reply.Status, reply.Body, &failure); statusRead && !st) return st.error();
    return base::Fail(fmt::format("http request failed: {}", failure));
  }
  if (auto st = CheckResponse(reply.Status, reply.Body, nullptr); !st) return st.error();
  for (const auto& [k, v] : res.headers) reply.Headers[k] = v;
  return reply;
}

base::Status RestClient::Close() {
  // The exchange lets one caller through, even when several close at once.
  if (closed_.exchange(true)) return base::Fail("http: the client is closed");
  resolver_->Stop();
  return {};
}

base::Result<std::shared_ptr<RestClient>> CreateRestConn(const std::string& name, std::shared_ptr<Registry> registry,
                                                         std::vector<Middleware> middlewares, const Config& cfg) {
  Config settings = cfg;
  RestClient::Options options;
  options.name = name;
  options.filter = ChooseFilter(settings, name);
  // The default goes into the local copy before logging, so the log shows the limit in force.
  if (settings.Timeout == 0) settings.Timeout = 60;
  options.timeout = std::chrono::seconds(settings.Timeout);
  options.middlewares = std::move(middlewares);

  logger::Infof("http create conn,serviceName: {} config: {}", name, FormatSettings(settings));
  auto resolver = std::make_unique<Resolver>(std::move(registry), name, "http", settings.Debug);
  return std::make_shared<RestClient>(std::move(options), std::move(resolver));
}

}  // namespace kelvra::api
