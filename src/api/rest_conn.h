// HTTP clients of a platform service found through discovery.
//
// A RestClient stands for "discovery:///<name>" over the instances' http
// endpoints. Each request runs through the caller's middleware chain, picks an
// instance with the metadata filter (round-robin over the admitted ones) and
// is checked on return: a status outside 200-299 becomes a ResponseError.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/discovery.h"
#include "api/settings.h"
#include "base/context.h"
#include "base/error.h"

namespace kelvra::api {

// Header names compare without regard to case.
struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Header = std::map<std::string, std::string, HeaderLess>;

struct HttpRequest {
  std::string Method = "GET";
  std::string Path;  // with the query, "/v1/x?y=1"
  Header Headers;
  std::string Body;
};

struct HttpReply {
  int Status = 0;
  Header Headers;
  std::string Body;
};

using Handler = std::function<base::Result<HttpReply>(const base::Context&, HttpRequest&)>;
using Middleware = std::function<Handler(Handler)>;

// The HTTP layer's record of the request under way, placed in the context
// that the middlewares see.
struct HttpTransportInfo {
  std::string Method;
  std::string Path;
};
const HttpTransportInfo* HttpTransportFromContext(const base::Context& ctx);

class RestClient {
 public:
  struct Options {
    std::string name;
    std::map<std::string, std::string> filter;
    std::chrono::seconds timeout{60};
    std::vector<Middleware> middlewares;
  };
  RestClient(Options options, std::unique_ptr<Resolver> resolver);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // Sends `request` through the middlewares to a picked instance. Each socket
  // wait is bounded by what is left of the time limit (and of the context's
  // deadline). Any thread.
  base::Result<HttpReply> Do(const base::Context& ctx, HttpRequest request);

  // Stops the discovery watch; a second Close fails.
  base::Status Close();

  const std::string& Target() const { return target_; }

 private:
  base::Result<HttpReply> send(const base::Context& ctx, const HttpRequest& request, base::TimePoint deadline);

  const Options options_;
  const std::string target_;
  std::unique_ptr<Resolver> resolver_;
  Handler chain_;
  std::atomic<uint64_t> next_{0};
  std::atomic<bool> closed_{false};
};

// The response check: a status outside 200-299 gives a ResponseError decoded
// from the body (or holding the body as its message) with the status; a body
// that could not be read gives "未知原因,解析响应错误,<error>".
base::Status CheckResponse(int status, const std::string& body, const std::string* readError);

// An HTTP client of "discovery:///<name>" with the settings' filter and time
// limit (Timeout seconds, 60 when 0); `middlewares` is its whole chain.
base::Result<std::shared_ptr<RestClient>> CreateRestConn(const std::string& name, std::shared_ptr<Registry> registry,
                                                         std::vector<Middleware> middlewares, const Config& cfg);

}  // namespace kelvra::api
