// Our etcd v3 client: one connection to a cluster, shared by every component.
//
// A Client is thread-safe: requests, watches and lease keep-alives may run on
// one handle from any number of threads at once. Every call takes a Context:
// its deadline becomes the request's deadline and cancelling it cancels the
// request, which then fails with the context's error.
//
// Errors carry etcd's own message as their text (for example "etcdserver:
// requested lease not found"); a context that ended gives "context canceled" or
// "context deadline exceeded".
//
// Members: requests go to one member at a time; when it fails at the transport
// level (gRPC UNAVAILABLE) they move on to the next member and are retried for a
// short while. Watches and keep-alives run over one shared stream each, which
// is opened again on the next member when it breaks: watches resume after the
// last revision they delivered, keep-alives carry on renewing.
//
// Authentication: with a user and password the client fetches a token when it
// connects and sends it with every request. When etcd reports the token invalid
// (it expired), one fresh token is fetched and the request is retried once. A
// cluster with authentication disabled needs no token: the client goes on without.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/cleanup.h"
#include "base/context.h"
#include "base/error.h"

namespace kelvra::etcd {

// TLS to the cluster's members. TLS is on when any of these is set or an
// endpoint is written "https://"; it is then used for every member, and a
// member that fails its checks is an error, never a plain connection.
struct TLSConfig {
  std::string CAFile;      // PEM certificates that vouch for the members'; empty: the system's roots
  std::string CertFile;    // PEM client certificate, for clusters that ask for one (with KeyFile)
  std::string KeyFile;     // its PEM private key, unencrypted; read, never shown
  std::string ServerName;  // name the members' certificates must carry; empty: each endpoint's host
  bool Set() const { return !CAFile.empty() || !CertFile.empty() || !KeyFile.empty() || !ServerName.empty(); }
};

// The etcd settings of the service configuration.
struct Config {
  std::vector<std::string> Endpoints{};  // "host:port", "http://host:port" or "https://host:port", tried in order
  int64_t DialTimeout = 0;               // seconds to wait for the first connection; 0 or less: no limit
  std::string Username;                  // authentication only when both are set
  std::string Password;
  base::Duration AutoSyncInterval{0};    // refresh of the endpoints from the member list; 0: off
  TLSConfig TLS{};
};

struct ResponseHeader {
  uint64_t ClusterId = 0;
  uint64_t MemberId = 0;
  int64_t Revision = 0;
  uint64_t RaftTerm = 0;
};

// etcd's key-value record. Keys and values are raw bytes.
struct KeyValue {
  std::string Key;
  std::string Value;
  int64_t CreateRevision = 0;
  int64_t ModRevision = 0;
  int64_t Version = 0;
  int64_t Lease = 0;  // 0: no lease
};

struct GetResponse {
  ResponseHeader Header;
  std::vector<KeyValue> Kvs;  // in ascending key order
  int64_t Count = 0;
  bool More = false;  // a limit left records out
};

struct PutResponse {
  ResponseHeader Header;
};

struct DeleteResponse {
  ResponseHeader Header;
  int64_t Deleted = 0;
};

struct LeaseGrantResponse {
  ResponseHeader Header;
  int64_t ID = 0;
  int64_t TTL = 0;
};

struct LeaseRevokeResponse {
  ResponseHeader Header;
};

struct LeaseKeepAliveResponse {
  ResponseHeader Header;
  int64_t ID = 0;
  int64_t TTL = 0;
};

struct LeaseTimeToLiveResponse {
  ResponseHeader Header;
  int64_t ID = 0;
  int64_t TTL = 0;         // seconds left; -1 when the lease has expired or never existed
  int64_t GrantedTTL = 0;  // seconds granted
};

struct Member {
  uint64_t ID = 0;
  std::string Name;
  std::vector<std::string> PeerURLs;
  std::vector<std::string> ClientURLs;
  bool IsLearner = false;
};

enum class EventType { Put, Delete };

struct Event {
  EventType Type = EventType::Put;
  KeyValue Kv;  // for a deletion: the key, with the revision of the deletion
  // A put that created the key (equal create and modification revisions).
  bool IsCreate() const { return Type == EventType::Put && Kv.CreateRevision == Kv.ModRevision; }
  // A put that rewrote an existing key.
  bool IsModify() const { return Type == EventType::Put && Kv.CreateRevision != Kv.ModRevision; }
};

struct WatchResponse {
  ResponseHeader Header;
  std::vector<Event> Events;  // never empty
};

// etcd's default limits on one transaction: a larger one is refused whole
// ("etcdserver: too many operations in txn request", "etcdserver: request is
// too large"). Writers split their batches to stay below them.
// The op limit holds for the compares too: a batch of puts that each carry a
// guard, plus one fence compare, holds at most MaxTxnOps - 1 puts.
inline constexpr size_t MaxTxnOps = 128;               // in each of Compares, Success and Failure
inline constexpr size_t MaxRequestBytes = 1536 * 1024;  // the encoded request

// A condition on one key's record. A key that does not exist has version and
// revisions 0 (so CreateRevision(key) == 0 holds exactly when it is absent), and
// no value compare on it holds.
struct Compare {
  enum class Target { Version, CreateRevision, ModRevision, Value };
  enum class Op { Equal, NotEqual, Less, Greater };  // record's field <op> the operand

  static Compare Version(std::string key, Op op, int64_t version) {
    return {std::move(key), Target::Version, op, version, {}};
  }
  static Compare CreateRevision(std::string key, Op op, int64_t revision) {
    return {std::move(key), Target::CreateRevision, op, revision, {}};
  }
  static Compare ModRevision(std::string key, Op op, int64_t revision) {
    return {std::move(key), Target::ModRevision, op, revision, {}};
  }
  static Compare Value(std::string key, Op op, std::string value) {
    return {std::move(key), Target::Value, op, 0, std::move(value)};
  }

  std::string Key;
  Target target = Target::ModRevision;
  Op op = Op::Equal;
  int64_t Number = 0;  // the operand of the version and revision targets
  std::string Text;    // the operand of Value
};

// One operation of a transaction.
struct TxnOp {
  enum class Type { Get, GetPrefix, Put, Delete };

  static TxnOp Get(std::string key) { return {Type::Get, std::move(key), {}, 0}; }
  static TxnOp GetPrefix(std::string prefix) { return {Type::GetPrefix, std::move(prefix), {}, 0}; }
  static TxnOp Put(std::string key, std::string value, int64_t lease = 0) {
    return {Type::Put, std::move(key), std::move(value), lease};
  }
  static TxnOp Delete(std::string key) { return {Type::Delete, std::move(key), {}, 0}; }

  Type type = Type::Get;
  std::string Key;
  std::string Value;
  int64_t Lease = 0;  // Put: 0 for no lease
};

// If every compare holds, the Success ops run, otherwise the Failure ops; either
// way as one atomic step at one revision.
struct TxnRequest {
  std::vector<Compare> Compares;
  std::vector<TxnOp> Success;
  std::vector<TxnOp> Failure;
};

// The response of each op that ran, in order: a GetResponse for Get and
// GetPrefix, a PutResponse for Put, a DeleteResponse for Delete.
using TxnOpResponse = std::variant<GetResponse, PutResponse, DeleteResponse>;

struct TxnResponse {
  ResponseHeader Header;
  bool Succeeded = false;  // the compares held: the Success ops ran
  std::vector<TxnOpResponse> Responses;
};

// What one compare or op adds to the encoded size of its request: the sum over
// a request's compares and ops is the request's size, to hold against
// MaxRequestBytes while a batch grows.
size_t EncodedSize(const Compare& compare);
size_t EncodedSize(const TxnOp& op);

struct GetOptions {
  bool KeysOnly = false;  // the records without their values
  int64_t Revision = 0;   // the keys as they were at this revision; 0: as they are now
  int64_t Limit = 0;      // at most this many records (GetResponse::More tells whether more follow); 0: all
  std::string From{};     // start at this key of the prefix instead of its first
  std::string To{};       // stop before this key of the prefix instead of after its last
  // Answered by the member in use from what it holds, without asking the
  // cluster's leader first: for reads at a revision already read elsewhere.
  bool Serializable = false;
};

struct WatchOptions {
  bool Prefix = false;        // every key that begins with the key
  int64_t StartRevision = 0;  // 0: changes after the current revision
};

namespace internal {
class Core;
class WatchHub;
class LeaseKeeper;
template <typename T>
class Inbox;
}  // namespace internal

// One watch. Its responses are buffered as they arrive and handed out by Next on
// the caller's thread, in order; there are no callbacks. The watch ends when etcd
// cancels it (the error is etcd's: "etcdserver: mvcc: required revision has been
// compacted" and the like), when the context given to Watch ends, or when the
// client is closed ("etcdclient: client is closed"). Destroying the Watcher
// cancels the watch on the server.
class Watcher {
 public:
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Blocks until the next response, the end of the watch (its error, returned
  // again by every later call) or the end of `ctx` (its error; the watch goes on).
  base::Result<WatchResponse> Next(const base::Context& ctx);
  // The next response when it is already received; none otherwise (the end of
  // the watch included: Next reports it).
  std::optional<WatchResponse> Ready();

 private:
  friend class Client;
  Watcher(std::shared_ptr<internal::WatchHub> hub, std::shared_ptr<internal::Inbox<WatchResponse>> inbox,
          const base::Context& ctx);
  std::shared_ptr<internal::WatchHub> hub_;
  std::shared_ptr<internal::Inbox<WatchResponse>> inbox_;
  base::CancelRegistration onCancel_;
};

// The keep-alive of one lease. The client renews the lease at a third of its TTL
// and queues one response per renewal (the 16 latest are kept when nobody
// reads); Next hands them out on the caller's thread. The keep-alive ends when
// etcd no longer knows the lease ("etcdserver: requested lease not found"), when
// no renewal succeeded for a whole TTL ("etcdclient: lease keep-alive timed
// out"), when the context given to KeepAlive ends, or when the client is closed.
// Destroying the handle stops the renewals it asked for.
class KeepAliveStream {
 public:
  ~KeepAliveStream();
  KeepAliveStream(const KeepAliveStream&) = delete;
  KeepAliveStream& operator=(const KeepAliveStream&) = delete;

  // Blocks until the next renewal, the end of the keep-alive (its error, returned
  // again by every later call) or the end of `ctx` (its error; renewals go on).
  base::Result<LeaseKeepAliveResponse> Next(const base::Context& ctx);

 private:
  friend class Client;
  KeepAliveStream(std::shared_ptr<internal::LeaseKeeper> keeper, int64_t id,
            std::shared_ptr<internal::Inbox<LeaseKeepAliveResponse>> inbox, const base::Context& ctx);
  std::shared_ptr<internal::LeaseKeeper> keeper_;
  int64_t id_;
  std::shared_ptr<internal::Inbox<LeaseKeepAliveResponse>> inbox_;
  base::CancelRegistration onCancel_;
};

class Client {
 public:
  ~Client();  // closes the client if Close was not called
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The value of one key (Kvs empty when it does not exist).
  base::Result<GetResponse> Get(const base::Context& ctx, const std::string& key);
  // Every key that begins with `prefix`, in key order, whatever the total size.
  // A revision that has been compacted fails with etcd's error ("etcdserver:
  // mvcc: required revision has been compacted").
  base::Result<GetResponse> GetPrefix(const base::Context& ctx, const std::string& prefix, GetOptions options = {});
  // Writes `value` under `key`, attached to `lease` (0: no lease).
  base::Result<PutResponse> Put(const base::Context& ctx, const std::string& key, const std::string& value,
                                int64_t lease = 0);
  // Put without waiting: returns at once, and `done` receives what Put would
  // have returned. Many writers need no thread each: `done` may start the
  // writer's next put. `done` runs on one of the client's own threads (the one
  // that receives the member's answers, or one that retries on another member),
  // so it must be short: a call that waits fails there with "etcdclient: a call
  // that waits cannot run in an asynchronous call's callback". It runs on the
  // calling thread, before PutAsync returns, when ctx has ended or the client is
  // closed. Close waits for every `done`, so `done` must not close the client.
  using PutDone = std::function<void(base::Result<PutResponse>)>;
  void PutAsync(const base::Context& ctx, std::string key, std::string value, int64_t lease, PutDone done);
  base::Result<DeleteResponse> Delete(const base::Context& ctx, const std::string& key);
  base::Result<DeleteResponse> DeletePrefix(const base::Context& ctx, const std::string& prefix);
  // Runs a transaction. It fails (nothing applied) on etcd's refusal, such as
  // an op over etcd's limits or a Put on a lease that is gone ("etcdserver:
  // requested lease not found"); compares that do not hold are no error.
  base::Result<TxnResponse> Txn(const base::Context& ctx, const TxnRequest& txn);
  // Compacts the key history up to `revision`. The service never compacts;
  // tests do, to leave a watch behind a compacted history.
  base::Status Compact(const base::Context& ctx, int64_t revision);

  base::Result<LeaseGrantResponse> Grant(const base::Context& ctx, int64_t ttlSeconds);
  base::Result<LeaseRevokeResponse> Revoke(const base::Context& ctx, int64_t id);
  // Starts renewing lease `id` until `ctx` ends or the handle is destroyed. Fails
  // only when the client is closed or `ctx` has already ended.
  base::Result<std::unique_ptr<KeepAliveStream>> KeepAlive(const base::Context& ctx, int64_t id);
  // What is left of lease `id` (lease_ttl.cc).
  base::Result<LeaseTimeToLiveResponse> TimeToLive(const base::Context& ctx, int64_t id);

  // Watches `key` (or every key under it, with Prefix) until `ctx` ends or the
  // Watcher is destroyed. Fails only when the client is closed or `ctx` has ended.
  base::Result<std::unique_ptr<Watcher>> Watch(const base::Context& ctx, const std::string& key,
                                               WatchOptions options = {});

  base::Result<std::vector<Member>> MemberList(const base::Context& ctx);
  // The endpoints in use, as "host:port", in order.
  std::vector<std::string> Endpoints() const;

  // Ends every watch, keep-alive and background thread, cancels requests in
  // flight and waits for all of them (and for every PutAsync's `done`). Fails when the client was already closed.
  base::Status Close();

 private:
  friend base::Result<std::shared_ptr<Client>> NewConn(const Config&, const base::Context&);
  friend class Election;
  explicit Client(std::shared_ptr<internal::Core> core);
  const std::shared_ptr<internal::Core> core_;
  const std::shared_ptr<internal::WatchHub> watches_;
  const std::shared_ptr<internal::LeaseKeeper> leases_;
};

// Connects to the cluster: blocks until a member is connected (and the user is
// authenticated, when user and password are set), at most DialTimeout seconds
// and never past the end of `ctx`. Fails with "创建etcd客户端错误:" followed by the
// cause: "etcdclient: no available endpoints" for an empty list (at once), an
// invalid endpoint, a TLS file that cannot be used or a member whose TLS fails
// (at once, naming the file or the member: see Transport in tls.h), "context
// deadline exceeded" when no member answered in time, or etcd's refusal of the user.
base::Result<std::shared_ptr<Client>> NewConn(const Config& config,
                                              const base::Context& ctx = base::Context::Background());

// NewConn, with a cleanup that closes the client (logging "关闭etcd错误" when that
// fails). Its errors are NewConn's, unchanged.
base::Result<base::Built<std::shared_ptr<Client>>> New(const Config& config,
                                                        const base::Context& ctx = base::Context::Background());

}  // namespace kelvra::etcd

// "%+v"-style printing: field names with their values.
template <>
struct fmt::formatter<kelvra::etcd::ResponseHeader> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kelvra::etcd::ResponseHeader& h, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{{ClusterId:{} MemberId:{} Revision:{} RaftTerm:{}}}", h.ClusterId,
                          h.MemberId, h.Revision, h.RaftTerm);
  }
};

template <>
struct fmt::formatter<kelvra::etcd::PutResponse> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kelvra::etcd::PutResponse& r, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{{Header:{}}}", r.Header);
  }
};

template <>
struct fmt::formatter<kelvra::etcd::LeaseKeepAliveResponse> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kelvra::etcd::LeaseKeepAliveResponse& r, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{{Header:{} ID:{} TTL:{}}}", r.Header, r.ID, r.TTL);
  }
};
