// The client's shared core: the members' connections, the auth token and the
// unary request path with its retries. Watches and keep-alives open their
// streams through it too.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "etcd/etcd.h"
#include "etcd/rpc.grpc.pb.h"
#include "etcd/tls.h"

namespace kelvra::etcd::internal {

// "etcdclient: client is closed": what every call and stream ends with after Close.
const base::Error& ClientClosed();

// The gRPC target ("host:port") of an endpoint written as "host:port",
// "http://host:port" or "https://host:port"; an error for anything else.
base::Result<std::string> ParseEndpoint(std::string_view endpoint);

// An error whose text is the status's message (etcd's own text); a deadline
// or cancellation is the context's error ("context deadline exceeded",
// "context canceled").
base::Error StatusError(const grpc::Status& status);

// Asks the member to end the stream (UNAVAILABLE, "etcdserver: no leader")
// while it has no leader, or to refuse it at once: a member cut off from the
// cluster would otherwise keep it open and deliver nothing.
void RequireLeader(grpc::ClientContext& cc);

// etcd's records in our types.
KeyValue FromProto(const mvccpb::KeyValue& kv);
// Takes the key and value out of `kv` instead of copying them.
KeyValue FromProto(mvccpb::KeyValue&& kv);
ResponseHeader FromProto(const etcdserverpb::ResponseHeader& header);

// One bidirectional stream to a member. The owner's thread reads; any thread
// may write, one at a time (gRPC allows one reader and one writer at once).
template <typename Req, typename Resp>
struct StreamSession {
  grpc::ClientContext cc;  // declared first: outlives the stream
  base::Mutex writeMu;
  std::unique_ptr<grpc::ClientReaderWriter<Req, Resp>> stream GUARDED_BY(writeMu);
  bool finished GUARDED_BY(writeMu) = false;

  // Opens the stream. The owner hands the session to other threads only once
  // Open has returned; before that Write finds no stream and returns false.
  template <typename OpenFn>
  void Open(OpenFn&& open) {
    base::MutexLock l(writeMu);
    stream = open(&cc);
  }
  bool Write(const Req& req) {
    base::MutexLock l(writeMu);
    return stream && !finished && stream->Write(req);
  }
  // Blocks until the next message; false once the stream has ended.
  bool Read(Resp* resp) NO_THREAD_SAFETY_ANALYSIS {
    // Only the owner's thread reads, and `stream` is not replaced once open.
    return stream && stream->Read(resp);
  }
  // After Read returned false: the stream's final status.
  grpc::Status Finish() {
    base::MutexLock l(writeMu);
    finished = true;
    return stream ? stream->Finish() : grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream not opened");
  }
};

// What a member's poller runs when a call started on its queue has ended.
class Tag {
 public:
  virtual void Done() = 0;

 protected:
  ~Tag() = default;
};

// The end of one call that a caller's thread waits for.
class Completion final : public Tag {
 public:
  void Done() override;
  void Wait();

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
};

// One member: its channel, the stubs of the services we call, and the
// completion queue of its unary calls with the one thread that polls it.
// Callers start a call and sleep until the poller wakes them: many callers
// at once cost one waking each, where gRPC's blocking calls each poll the
// connection themselves and hand its events to one another.
struct Endpoint {
  Endpoint(std::string target, const Transport& transport);
  // Runs once the last holder lets go. A caller holds the member (the
  // shared_ptr Pool::Current gave it) until its call has ended, so every call
  // on Queue() has ended by now and the poller only has the shutdown to see.
  ~Endpoint();

  // Waits for a call started with one of the stubs' Async methods on Queue().
  template <typename Call, typename Resp>
  grpc::Status Await(Call call, Resp* resp) {
    grpc::Status status;
    Completion done;
    call->Finish(resp, &status, &done);
    done.Wait();
    return status;
  }
  grpc::CompletionQueue* Queue() { return &queue_; }

  const std::string target;
  const std::shared_ptr<grpc::Channel> channel;
  const std::unique_ptr<etcdserverpb::KV::Stub> kv;
  const std::unique_ptr<etcdserverpb::Lease::Stub> lease;
  const std::unique_ptr<etcdserverpb::Watch::Stub> watch;
  const std::unique_ptr<etcdserverpb::Cluster::Stub> cluster;
  const std::unique_ptr<etcdserverpb::Auth::Stub> auth;

 private:
  grpc::CompletionQueue queue_;
  std::thread poller_;
};

// The members in order and the one in use. `mu_` guards both.
class Pool {
 public:
  Pool(const std::vector<std::string>& targets, std::shared_ptr<const Transport> transport);

  std::shared_ptr<Endpoint> Current();
  // Moves on from `failed` (when it is still the one in use) to the next member,
  // preferring one that is connected.
  void Failed(const std::shared_ptr<Endpoint>& failed);
  // Replaces the members, keeping the connections of those that stay.
  void SetTargets(const std::vector<std::string>& targets);
  std::vector<std::string> Targets();
  // Waits until a member is connected and makes the first such (in order) the
  // one in use. Fails with ctx's error when it ends first.
  base::Status Dial(const base::Context& ctx);

 private:
  const std::shared_ptr<const Transport> transport_;  // every member's, also those added later
  base::Mutex mu_;
  std::vector<std::shared_ptr<Endpoint>> endpoints_ GUARDED_BY(mu_);
  size_t current_ GUARDED_BY(mu_) = 0;
};

class Core {
 public:
  Core(const Config& config, std::vector<std::string> targets, std::shared_ptr<const Transport> transport);
  ~Core();

  Pool& pool() { return pool_; }
  // Cancelled by Close: every request and stream of the client ends with it.
  const base::Context& life() const { return life_; }
  bool Closed() const { return life_.Done(); }
  // Marks the client closed; true the first time.
  bool MarkClosed();

  // Fetches a token for the configured user (no-op without authentication;
  // no token, and no error, when the cluster has authentication disabled).
  base::Status Authenticate(const base::Context& ctx);
  // Deadline (and token, unless `withToken` is false) of a request made under `ctx`.
  void Prepare(grpc::ClientContext& cc, const base::Context& ctx, bool withToken = true);

  // Runs `call(endpoint, clientContext)` with the request path's rules: ctx's
  // deadline and cancellation, failover and retries on UNAVAILABLE, one token
  // refresh on UNAUTHENTICATED (only for requests that carry the token). A
  // call whose deadline ran out on a member moves the pool on from it.
  // A waiting call on a member's poller thread (from an asynchronous call's
  // callback) fails at once: the wait would never end.
  using Call = std::function<grpc::Status(Endpoint&, grpc::ClientContext&)>;
  base::Status Unary(const base::Context& ctx, const Call& call, bool withToken = true);

  // Unary without waiting: `start` starts the call on the member's queue with
  // the given status and tag; `done` gets its outcome on that member's poller.
  // A first attempt that Unary would retry (a member unavailable, an expired
  // token) goes on as a Unary on a thread of its own, and `done` runs there.
  // `done` runs on the calling thread, before UnaryAsync returns, when ctx has
  // ended or the client is closed.
  using StartCall = std::function<void(Endpoint&, grpc::ClientContext&, grpc::Status*, Tag*)>;
  using AsyncDone = std::function<void(base::Status)>;
  void UnaryAsync(const base::Context& ctx, StartCall start, AsyncDone done);
  // Waits until every asynchronous call's `done` has returned (Close, and the
  // destructor: the calls use this core until then).
  void DrainAsync();

  // What a stream that ended with `status` on `endpoint` needs before it is
  // opened again: a new member, a new token.
  void StreamFailed(const std::shared_ptr<Endpoint>& endpoint, const grpc::Status& status);
  // Waits up to `pause` (less once the client is closed or ctx ends) for the member in use
  // to be connected. Waiting on its channel is what drives gRPC's reconnection:
  // without a thread waiting, a channel only makes progress every few seconds.
  void WaitForMember(base::Duration pause, const base::Context& ctx = base::Context::Background());
  // Fetches a fresh token within a short deadline; a failure shows on the next request.
  void RefreshToken();
  // How long a new keep-alive waits for its first renewal.
  base::Duration FirstKeepAliveTimeout() const;

  // The background endpoint refresh (AutoSyncInterval); joined by Close.
  void StartAutoSync(base::Duration interval);
  void StopAutoSync();

 private:
  Core(const Config& config, const std::vector<std::string>& targets, std::shared_ptr<const Transport> transport,
       std::pair<base::Context, base::CancelFunc> life);
  class AsyncRequest;
  bool authEnabled() const { return !config_.Username.empty() && !config_.Password.empty(); }
  void asyncEnded();
  // Moves on from `ep` when `err` is a deadline that ran out on it.
  void suspectIfTimedOut(const base::Error& err, const std::shared_ptr<Endpoint>& ep);
  std::string token();
  void autoSync(base::Duration interval);

  const Config config_;
  Pool pool_;
  base::Context life_;
  base::CancelFunc close_;
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::string token_ GUARDED_BY(mu_);
  int asyncCalls_ GUARDED_BY(mu_) = 0;  // started by UnaryAsync, `done` not yet returned
  base::CondVar asyncDrained_;
  std::thread autoSync_;
};

// The pause before a kept stream (a watch, a keep-alive) is opened again: it
// doubles while streams end without receiving anything, up to a limit, and
// starts over after one that received, so that a member that is down is not
// hammered and a short break is mended at once.
class StreamPause {
 public:
  // Waits for the member in use to be connected, at most the current pause
  // (less once ctx ends).
  void Wait(Core& core, bool received, const base::Context& ctx = base::Context::Background());

 private:
  static constexpr base::Duration kFirst = std::chrono::milliseconds(100);
  static constexpr base::Duration kMax = std::chrono::seconds(2);
  base::Duration next_ = kFirst;
};

}  // namespace kelvra::etcd::internal
