/*
 * Sends unary calls to an instance found through discovery. Invoke() wraps call(), which works out
 * a deadline, takes the current node list from the resolver, filters it, picks a node in turn,
 * fetches that address's channel, adds metadata and credentials, and waits for the reply. The
 * channels and the turn counter are shared by concurrent calls: the first are guarded by a mutex,
 * the second is atomic. Failures on the way become RpcError values that carry the status code and,
 * where known, the local cause.
 */
#include "api/grpc_conn.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/message_lite.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

#include "api/metadata.h"
#include "api/print.h"
#include "base/ascii_case.h"
#include "base/mutex.h"
#include "logger/logger.h"

namespace kelvra::api {

namespace {

const base::ContextKey<RequestInfo> kRequestInfoKey;

constexpr int64_t kMiB = int64_t{1} << 20;

// The position in the table is the numeric gRPC status code, so the order must not change: 14
// gives "Unavailable". A code outside 0 to 16 gives "Unknown".
const char* codeName(int code) {
  static const char* const kNames[] = {
      "OK",       "Canceled",          "Unknown",         "InvalidArgument",    "DeadlineExceeded",
      "NotFound", "AlreadyExists",     "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",        "Unimplemented",   "Internal",           "Unavailable",
      "DataLoss", "Unauthenticated"};
  return code >= 0 && code < 17 ? kNames[code] : "Unknown";
}

grpc::Status serialize(const google::protobuf::MessageLite& msg, grpc::ByteBuffer* out) {
  grpc::ProtoBufferWriter writer(out, grpc::kProtoBufferWriterMaxBufferLength, static_cast<int>(msg.ByteSizeLong()));
  if (!msg.SerializeToZeroCopyStream(&writer)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to serialize message");
  }
  return grpc::Status::OK;
}

// A reply without a message, or one that does not parse, fails the call as
// gRPC's own blocking unary call does.
grpc::Status deserialize(grpc::ByteBuffer* in, google::protobuf::MessageLite* msg) {
  const grpc::Status noMessage(grpc::StatusCode::UNIMPLEMENTED, "No message returned for unary request");
  // The buffer stays invalid when the server ended the call with OK but sent no message.
  if (!in->Valid()) return noMessage;
  grpc::ProtoBufferReader reader(in);
  if (!reader.status().ok() || !msg->ParseFromZeroCopyStream(&reader)) return noMessage;
  return grpc::Status::OK;
}

// One unary call through gRPC's generic stub, waited for on the caller's
// thread on a completion queue of its own, as a blocking call is.
grpc::Status unaryCall(const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* cc, const char* method,
                       const google::protobuf::MessageLite& request, google::protobuf::MessageLite* response) {
  grpc::ByteBuffer sent;
  if (grpc::Status st = serialize(request, &sent); !st.ok()) return st;
  grpc::ByteBuffer received;
  grpc::Status st;
  // No other call uses this queue, so whatever Next() returns belongs to this one and no tag has
  // to be told apart.
  grpc::CompletionQueue cq;
  void* tag = nullptr;
  bool ok = false;
  {
    // The block destroys the call object before the queue is shut down and drained.
    auto call = grpc::GenericStub(channel).PrepareUnaryCall(cc, method, sent, &cq);
    call->StartCall();
    call->Finish(&received, &st, &cq);
    // Finish's tag is the call's only one and always comes, with the status set.
    if (!cq.Next(&tag, &ok)) st = grpc::Status(grpc::StatusCode::INTERNAL, "completion queue shut down");
  }
  // gRPC requires a queue to be shut down and emptied before it is destroyed; Next() returns false
  // once nothing is left.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  if (!st.ok()) return st;
  return deserialize(&received, response);
}

}  // namespace

const RequestInfo* RequestInfoFromContext(const base::Context& ctx) { return ctx.Value(kRequestInfoKey); }

base::Context NewRequestInfoContext(const base::Context& ctx, RequestInfo info) {
  return base::WithValue(ctx, kRequestInfoKey, std::move(info));
}

DialOption WithPerRPCCredentials(std::shared_ptr<const PerRPCCredentials> creds) {
  return [creds = std::move(creds)](DialOptions& o) { o.credentials = creds; };
}

DialOption WithMessageLimit(int64_t bytes) {
  // gRPC takes the limits as int, so larger values are capped before the cast: 3072 MiB becomes
  // 2147483647 bytes.
  int n = static_cast<int>(std::min<int64_t>(bytes, INT32_MAX));
  return [n](DialOptions& o) {
    o.maxReceiveBytes = n;
    o.maxSendBytes = n;
  };
}

base::Error RpcError(int code, const std::string& message, std::optional<base::Error> cause) {
  return base::Error::WithPayload(fmt::format("rpc error: code = {} desc = {}", codeName(code), message),
                                  GrpcStatus{code, message}, std::move(cause));
}

namespace {

// The context's own error when it ended the call (gRPC reports its deadline
// or cancellation as a status of its own).
std::optional<base::Error> endedBy(const base::Context& ctx, const grpc::Status& st) {
  // Other codes did not come from the context, so they get no cause. Even for these two the result
  // can be empty: when the connection's own time limit ran out, or the server itself answered with
  // such a code, the context may still be live.
  if (st.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED && st.error_code() != grpc::StatusCode::CANCELLED) {
    return std::nullopt;
  }
  return ctx.Err();
}

}  // namespace

// The channels of one connection by instance address. Channels of addresses
// that left the registry are dropped when the next call finds them gone.
struct GrpcConn::Channels {
  base::Mutex mu;
  std::map<std::string, std::shared_ptr<grpc::Channel>> byAddress GUARDED_BY(mu);
  std::shared_ptr<const std::vector<Node>> seen GUARDED_BY(mu);

  std::shared_ptr<grpc::Channel> get(const std::shared_ptr<const std::vector<Node>>& nodes,
                                     const std::string& address, const DialOptions& dial) {
    base::MutexLock l(mu);
    // Lists are compared by pointer, so the pruning runs only when a different list object
    // arrives. Holding `seen` keeps the old list alive, which means its address cannot be reused
    // by a new list and mistaken for it. A channel erased here lives on until the calls that hold
    // it are done.
    if (seen != nodes) {
      seen = nodes;
      std::erase_if(byAddress, [&](const auto& entry) {
        for (const Node& n : *nodes) {
          if (n.Address == entry.first) return false;
        }
        return true;
      });
    }
    // For a new address this inserts a null entry, which is filled below under the same lock, so
    // concurrent first calls to one instance share a channel. Creating a channel does not wait for
    // a connection.
    auto& channel = byAddress[address];
    if (!channel) {
      grpc::ChannelArguments args;
      args.SetMaxReceiveMessageSize(dial.maxReceiveBytes);
      args.SetMaxSendMessageSize(dial.maxSendBytes);
      channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    }
    return channel;
  }

  void clear() {
    base::MutexLock l(mu);
    byAddress.clear();
  }
};

// `options_` is declared before `target_`, so the name is read from the member after the move; the
// parameter is already moved from by then.
GrpcConn::GrpcConn(Options options, std::unique_ptr<Resolver> resolver)
    : options_(std::move(options)),
      target_(fmt::format("discovery:///{}", options_.name)),
      resolver_(std::move(resolver)),
      channels_(std::make_unique<Channels>()) {}

// After Close() this is a second Stop() on the same resolver, so Stop() has to accept repeated
// calls.
GrpcConn::~GrpcConn() { resolver_->Stop(); }

// The call chain: the recovery step turns a failure thrown anywhere inside the
// call (credentials and codec included) into an error result of the call.
base::Status GrpcConn::Invoke(const base::Context& ctx, const char* method,
                              const google::protobuf::MessageLite& request,
                              google::protobuf::MessageLite* response) {
  try {
    return call(ctx, method, request, response);
  } catch (const std::exception& e) {
    return base::Fail(RpcError(grpc::StatusCode::UNKNOWN, fmt::format("unknown request error: {}", e.what())));
  } catch (...) {
    return base::Fail(RpcError(grpc::StatusCode::UNKNOWN, "unknown request error"));
  }
}

base::Status GrpcConn::call(const base::Context& ctx, const char* method,
                            const google::protobuf::MessageLite& request, google::protobuf::MessageLite* response) {
  // The limit covers the whole call, including the wait for the first node list. With a 60 s limit
  // and a context that ends in 5 s, the deadline is 5 s away.
  base::TimePoint deadline = base::Clock::now() + options_.timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;

  auto nodes = resolver_->Nodes(ctx, deadline);
  // Nodes() returns a list even when the context ended its wait, so the context is checked before
  // the list is judged. Otherwise a cancelled call could be reported as Unavailable.
  if (auto err = ctx.Err()) {
    int code = base::IsDeadlineExceeded(*err) ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED;
    return RpcError(code, err->text(), *err);
  }
  // The result points into `*nodes`; the local shared_ptr keeps that list alive for the rest of
  // the call, even if the resolver replaces it.
  std::vector<const Node*> admitted = FilterNodes(ctx, options_.filter, *nodes);
  if (admitted.empty()) {
    return base::Fail(RpcError(grpc::StatusCode::UNAVAILABLE, fmt::format("no instance of {} available", target_)));
  }
  // The counter is never reset, and the modulo fits it to however many nodes this call admits:
  // with three nodes, counts 0, 1, 2, 3 pick 0, 1, 2, 0. Relaxed order is enough because only
  // distinct values matter.
  const Node& node = *admitted[next_.fetch_add(1, std::memory_order_relaxed) % admitted.size()];
  auto channel = channels_->get(nodes, node.Address, options_.dial);

  grpc::ClientContext cc;
  cc.set_deadline(base::ToSystemTime(deadline));
  if (const MD* outgoing = OutgoingMetadata(ctx)) {
    for (const auto& [name, values] : *outgoing) {
      for (const auto& v : values) cc.AddMetadata(name, v);
    }
  }
  // The credentials see the method through the context and the discovery target as the URI, not
  // the address of the chosen instance.
  if (options_.dial.credentials) {
    auto entries = options_.dial.credentials->GetRequestMetadata(NewRequestInfoContext(ctx, RequestInfo{method}),
                                                                {target_});
    if (!entries) {
      return RpcError(grpc::StatusCode::UNAUTHENTICATED,
                         fmt::format("transport: per-RPC creds failed due to error: {}", entries.error().text()),
                         entries.error());
    }
    for (const auto& [name, value] : *entries) {
      // gRPC wants lower-case metadata keys. AddMetadata appends, so a name that is also in the
      // outgoing metadata is sent with both values.
      cc.AddMetadata(base::AsciiLower(name), value);
    }
  }

  grpc::Status st;
  {
    // The callback refers to `cc`, so the registration is confined to this block and ends before
    // `cc` does.
    base::CancelRegistration onCancel = ctx.OnCancel([&cc] { cc.TryCancel(); });
    st = unaryCall(channel, &cc, method, request, response);
  }
  if (!st.ok()) return RpcError(st.error_code(), st.error_message(), endedBy(ctx, st));
  return {};
}

base::Status GrpcConn::Close() {
  // The exchange lets exactly one of several concurrent callers go on to the shutdown steps.
  if (closed_.exchange(true)) return base::Fail("grpc: the client connection is closing");
  resolver_->Stop();
  channels_->clear();
  return {};
}

base::Result<std::shared_ptr<GrpcConn>> CreateConn(const std::string& name, std::shared_ptr<Registry> registry,
                                                   std::vector<DialOption> opts, const Config& cfg) {
  // The defaults are filled into a copy, so the caller's settings stay as they were while the log
  // line below shows the values in effect.
  Config settings = cfg;
  GrpcConn::Options options;
  options.name = name;
  options.filter = ChooseFilter(settings, name);
  if (settings.Timeout == 0) settings.Timeout = 60;
  if (settings.Limit == 0) settings.Limit = 100;
  options.timeout = std::chrono::seconds(settings.Timeout);
  // Options run in order, so appending this one makes the settings' limit win over a limit in
  // `opts`. A Limit of 0 becomes 100 MiB, or 104857600 bytes.
  opts.push_back(WithMessageLimit(settings.Limit * kMiB));
  for (const auto& opt : opts) opt(options.dial);

  logger::Infof("grpc create conn,serviceName: {} config: {}", name, FormatSettings(settings));
  auto resolver = std::make_unique<Resolver>(std::move(registry), name, "grpc", settings.Debug);
  return std::make_shared<GrpcConn>(std::move(options), std::move(resolver));
}

}  // namespace kelvra::api
