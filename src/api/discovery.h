// Service discovery: the registry reader over "/microservices" and the
// resolver that keeps one connection's instance list up to date.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace kelvra::etcd {
class Client;
}

namespace kelvra::api {

// One registry entry: what a platform service instance wrote about itself.
struct ServiceInstance {
  std::string ID;
  std::string Name;
  std::string Version;
  std::map<std::string, std::string> Metadata;
  std::vector<std::string> Endpoints;  // URLs such as "grpc://10.0.0.1:9000"
};

// Payload of DecodeInstance's error for a value that is valid JSON but no
// registry entry (not an object, or a member of another type).
struct NotAnInstance {};

// Decodes a registry value. Text that is not JSON fails with the decoder's
// error text; valid JSON that is no entry fails with NotAnInstance.
base::Result<ServiceInstance> DecodeInstance(std::string_view raw);

class InstanceWatcher;

// Reads the service registry kept in etcd. Thread-safe; shared by every sub-client.
class Registry {
 public:
  Registry(std::shared_ptr<etcd::Client> client, std::string ns);

  // The instances registered under "<ns>/<name>" whose "name" is exactly `name`.
  // A value that is not valid JSON fails the whole read; one that is valid JSON
  // but no entry (`null`, a list, a member of another type) is skipped with a
  // debug entry, like an entry of another name.
  base::Result<std::vector<ServiceInstance>> GetService(const base::Context& ctx, const std::string& name);

  // A watcher of `name`; it ends when `ctx` ends.
  std::unique_ptr<InstanceWatcher> Watch(const base::Context& ctx, const std::string& name);

 private:
  friend class InstanceWatcher;
  std::string prefix(const std::string& name) const;

  std::shared_ptr<etcd::Client> client_;
  std::string namespace_;
};

std::shared_ptr<Registry> NewRegistry(std::shared_ptr<etcd::Client> client);

// Follows the instances of one service name (over etcd watches, but it hands
// out instance lists, not watch events). Next() returns the current instances at once the
// first time (and after a failed read) and after each change under the name's
// prefix otherwise; when the change stream fails or ends it waits 1 s, opens
// it again and reads anew. Next() runs on the caller's thread; it fails with
// the context's error once the watcher's context has ended.
class InstanceWatcher {
 public:
  InstanceWatcher(Registry& registry, base::Context ctx, std::string name);
  ~InstanceWatcher();
  base::Result<std::vector<ServiceInstance>> Next();

 private:
  struct Stream;
  base::Status openStream();
  base::Result<std::vector<ServiceInstance>> read();

  Registry& registry_;
  base::Context ctx_;
  std::string name_;
  bool mustRead_ = true;
  std::unique_ptr<Stream> stream_;
};

// One usable address of an instance for one protocol.
struct Node {
  std::string Scheme;
  std::string Address;  // host:port
  std::map<std::string, std::string> Metadata;
};

// The addresses of `instances` for `scheme` ("grpc" or "http"): the first
// endpoint of each instance with that scheme; instances without one are
// skipped and an address seen before is used once.
std::vector<Node> NodesOf(const std::vector<ServiceInstance>& instances, std::string_view scheme);

// The metadata filter for `name`: the service's own map when it has entries,
// else the global one.
template <typename Settings>
std::map<std::string, std::string> ChooseFilter(const Settings& cfg, const std::string& name) {
  auto it = cfg.Services.find(name);
  if (it != cfg.Services.end() && !it->second.Metadata.empty()) return it->second.Metadata;
  return cfg.Metadata;
}

// The instance filter, run when a call picks an instance: with an empty filter
// every node passes; otherwise a node passes when its metadata is non-empty and
// every entry of it is in the filter with the same value. Order is kept.
// The result points into `nodes`.
std::vector<const Node*> FilterNodes(const base::Context& ctx, const std::map<std::string, std::string>& filter,
                                     const std::vector<Node>& nodes);

// Keeps the node list of one connection current from a watcher, on a thread of
// its own. When a read yields no node the last non-empty list stays in use; a
// failed read is retried after 1 s. The thread ends in Stop() or the destructor.
class Resolver {
 public:
  Resolver(std::shared_ptr<Registry> registry, std::string name, std::string scheme, bool debug);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The current nodes. Before the first read has completed (or failed) it
  // waits for it, until `deadline` or the end of `ctx`; the list may be empty.
  std::shared_ptr<const std::vector<Node>> Nodes(const base::Context& ctx, base::TimePoint deadline);

  // Stops following the registry; Nodes() keeps answering with the last list.
  void Stop();

 private:
  void run(base::Context ctx);
  void markResolved();
  void update(std::vector<Node> nodes);

  std::shared_ptr<Registry> registry_;
  const std::string name_;
  const std::string scheme_;
  const bool debug_;
  base::CancelFunc cancel_;

  base::Mutex mu_;
  base::CondVar changed_;
  bool resolved_ GUARDED_BY(mu_) = false;
  std::shared_ptr<const std::vector<Node>> nodes_ GUARDED_BY(mu_);

  std::jthread thread_;  // last: it starts after every member above exists
};

}  // namespace kelvra::api
