// gRPC connections to a platform service found through discovery.
//
// A GrpcConn stands for the target "discovery:///<name>". It keeps a channel
// per instance address (made on first use, dropped when the address leaves the
// registry) and picks an instance for each call: the instance filter runs over
// the instances discovery knows at that moment and calls go round-robin over
// the admitted ones. Every call runs through the call chain (the recovery step)
// and carries the connection's per-call credentials and time limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/discovery.h"
#include "api/settings.h"
#include "base/context.h"
#include "base/error.h"

namespace google::protobuf {
class MessageLite;
}

namespace kelvra::api {

// What the gRPC layer tells per-call credentials about the call.
struct RequestInfo {
  std::string Method;  // full method name, "/spm.ProjectService/QueryAvailable"
};
const RequestInfo* RequestInfoFromContext(const base::Context& ctx);
base::Context NewRequestInfoContext(const base::Context& ctx, RequestInfo info);

// Metadata that a connection adds to each of its calls.
class PerRPCCredentials {
 public:
  virtual ~PerRPCCredentials() = default;
  // Entries to add to the call; an error stops the call before it is sent.
  // `ctx` holds the call's RequestInfo and outgoing metadata.
  virtual base::Result<std::map<std::string, std::string>> GetRequestMetadata(
      const base::Context& ctx, const std::vector<std::string>& uri) const = 0;
  virtual bool RequireTransportSecurity() const = 0;
};

struct DialOptions {
  std::shared_ptr<const PerRPCCredentials> credentials;
  int maxReceiveBytes = -1;  // -1: gRPC's default
  int maxSendBytes = -1;
};
using DialOption = std::function<void(DialOptions&)>;

DialOption WithPerRPCCredentials(std::shared_ptr<const PerRPCCredentials> creds);
// Both message limits, received and sent, in bytes.
DialOption WithMessageLimit(int64_t bytes);

// The status of a failed call, as the error's payload of RpcError; the
// error's text is "rpc error: code = <Code> desc = <message>". `cause`, when given, is what
// made the call fail on our side (the caller's context, the credentials), kept
// for inspection; the text does not change with it.
struct GrpcStatus {
  int Code = 0;  // grpc::StatusCode
  std::string Message;
};
base::Error RpcError(int code, const std::string& message, std::optional<base::Error> cause = std::nullopt);

class GrpcConn {
 public:
  struct Options {
    std::string name;
    std::map<std::string, std::string> filter;
    std::chrono::seconds timeout{60};
    DialOptions dial;
  };
  GrpcConn(Options options, std::unique_ptr<Resolver> resolver);
  ~GrpcConn();
  GrpcConn(const GrpcConn&) = delete;
  GrpcConn& operator=(const GrpcConn&) = delete;

  // Sends `request` to `method` on an instance picked for this call and
  // decodes the reply into `response`. The call ends at the earlier of the
  // context's deadline and the connection's time limit; cancelling `ctx`
  // cancels it. Failures are GrpcStatus errors. Any thread.
  base::Status Invoke(const base::Context& ctx, const char* method,
                      const google::protobuf::MessageLite& request, google::protobuf::MessageLite* response);

  // Stops discovery and drops the channels; a second Close fails.
  base::Status Close();

  const std::string& Target() const { return target_; }
  const DialOptions& Dial() const { return options_.dial; }

 private:
  struct Channels;
  base::Status call(const base::Context& ctx, const char* method, const google::protobuf::MessageLite& request,
                    google::protobuf::MessageLite* response);

  const Options options_;
  const std::string target_;
  std::unique_ptr<Resolver> resolver_;
  std::unique_ptr<Channels> channels_;
  std::atomic<uint64_t> next_{0};
  std::atomic<bool> closed_{false};
};

// A connection to "discovery:///<name>" with the settings' filter, time limit
// (Timeout seconds, 60 when 0) and message limits (Limit MiB, 100 when 0),
// `opts` applied before the message limits. It returns at once, without
// waiting for an instance.
base::Result<std::shared_ptr<GrpcConn>> CreateConn(const std::string& name, std::shared_ptr<Registry> registry,
                                                   std::vector<DialOption> opts, const Config& cfg);

}  // namespace kelvra::api
