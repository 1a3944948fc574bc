/*
 * Turns the instances registered in etcd into node lists that calls can choose from. A Resolver's
 * thread asks an InstanceWatcher for a service's instances, reduces them to nodes of one scheme
 * and publishes them as an unchangeable list; Nodes hands that list out and FilterNodes picks from
 * such a list by metadata. A change in etcd only prompts a full read through Registry::GetService.
 * Failed reads and lost watches are tried again until the context ends, and the last non-empty
 * list stays in use.
 */
#include "api/discovery.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/print.h"
#include "etcd/etcd.h"
#include "logger/logger.h"

namespace kelvra::api {

namespace {

constexpr std::chrono::seconds kRetryPause{1};

// The call's context as the filter's debug entry shows it: its deadline and
// state (its values may hold tokens and are never printed).
std::string describeContext(const base::Context& ctx) {
  std::string deadline = "none";
  if (auto d = ctx.Deadline()) {
    deadline = fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Clock::now()).count());
  }
  auto err = ctx.Err();
  return fmt::format("{{Deadline:{} Err:{}}}", deadline, err ? err->text() : "<nil>");
}

std::string_view schemeOf(std::string_view url) {
  auto pos = url.find("://");
  return pos == std::string_view::npos ? std::string_view() : url.substr(0, pos);
}

std::string_view hostOf(std::string_view url) {
  url.remove_prefix(url.find("://") + 3);
  return url.substr(0, url.find_first_of("/?#"));
}

}  // namespace

// Tells two failures apart: text that is not JSON gives a plain error, while JSON of the wrong
// shape carries NotAnInstance. GetService skips an entry with the second and fails the whole read
// on the first.
base::Result<ServiceInstance> DecodeInstance(std::string_view raw) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(raw);
  } catch (const nlohmann::json::parse_error& e) {
    return base::Fail(e.what());
  }
  const auto notAnInstance = [](std::string text) {
    return base::Fail(base::Error::WithPayload(std::move(text), NotAnInstance{}));
  };
  if (!j.is_object()) return notAnInstance(fmt::format("registry entry is {}, not an object", j.type_name()));
  try {
    ServiceInstance in;
    auto text = [&](const char* key, std::string& out) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    text("id", in.ID);
    text("name", in.Name);
    text("version", in.Version);
    if (auto it = j.find("metadata"); it != j.end() && !it->is_null()) {
      in.Metadata = it->get<std::map<std::string, std::string>>();
    }
    if (auto it = j.find("endpoints"); it != j.end() && !it->is_null()) {
      in.Endpoints = it->get<std::vector<std::string>>();
    }
    return in;
  } catch (const nlohmann::json::exception& e) {
    return notAnInstance(e.what());
  }
}

// Takes at most one node from an instance, from its first endpoint of the scheme. If two instances
// share an address, the metadata of the first one counts.
std::vector<Node> NodesOf(const std::vector<ServiceInstance>& instances, std::string_view scheme) {
  std::vector<Node> nodes;
  for (const auto& in : instances) {
    for (const auto& url : in.Endpoints) {
      if (schemeOf(url) != scheme) continue;
      std::string address(hostOf(url));
      bool seen = std::any_of(nodes.begin(), nodes.end(), [&](const Node& n) { return n.Address == address; });
      if (!seen) nodes.push_back(Node{std::string(scheme), std::move(address), in.Metadata});
      break;
    }
  }
  return nodes;
}

// The results point into `nodes`, so the caller must keep that list alive while using them.
std::vector<const Node*> FilterNodes(const base::Context& ctx, const std::map<std::string, std::string>& filter,
                                     const std::vector<Node>& nodes) {
  if (logger::IsLevelEnabled(5)) {
    logger::Debugf("client context: {} metadata {}", describeContext(ctx), FormatMap(filter));
    for (const Node& n : nodes) {
      logger::Debugf("client metadata nodes, Scheme: {}, Metadata: {}, Address: {}", n.Scheme, FormatMap(n.Metadata),
                     n.Address);
    }
  }
  std::vector<const Node*> kept;
  kept.reserve(nodes.size());
  for (const Node& n : nodes) {
    // The node's metadata entries must all be in the filter with the same values; the filter may
    // hold more. With the filter {zone:z, env:a}, a node {zone:z} is kept and {zone:z, rack:1} is
    // not. The emptiness check is needed because all_of is true for no entries.
    bool admitted = filter.empty() || (!n.Metadata.empty() && std::all_of(n.Metadata.begin(), n.Metadata.end(),
                                                                          [&](const auto& entry) {
                                                                            auto it = filter.find(entry.first);
                                                                            return it != filter.end() &&
                                                                                   it->second == entry.second;
                                                                          }));
    if (admitted) kept.push_back(&n);
  }
  return kept;
}

Resolver::Resolver(std::shared_ptr<Registry> registry, std::string name, std::string scheme, bool debug)
    : registry_(std::move(registry)),
      name_(std::move(name)),
      scheme_(std::move(scheme)),
      debug_(debug),
      nodes_(std::make_shared<const std::vector<Node>>()) {
  // The thread starts last, when `cancel_` and the empty first list are in place, so Nodes has a
  // list to return from the beginning.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = std::move(cancel);
  thread_ = std::jthread([this, ctx = ctx] { run(ctx); });
}

Resolver::~Resolver() { Stop(); }

void Resolver::Stop() {
  cancel_();
  // A thread cannot join itself, so a call from the resolver's own thread only cancels.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Waits for the first outcome only; later calls return at once. If ctx or the deadline ends first,
// the result is the empty starting list.
std::shared_ptr<const std::vector<Node>> Resolver::Nodes(const base::Context& ctx, base::TimePoint deadline) {
  base::CancelRegistration wake = ctx.OnCancel([this] {
    base::MutexLock l(mu_);
    changed_.notify_all();
  });
  base::MutexLock l(mu_);
  while (!resolved_ && !ctx.Done() && base::Clock::now() < deadline) changed_.wait_until(mu_, deadline);
  return nodes_;
}

void Resolver::run(base::Context ctx) {
  auto watcher = registry_->Watch(ctx, name_);
  while (!ctx.Done()) {
    auto instances = watcher->Next();
    if (!instances) {
      if (ctx.Done()) break;
      logger::Errorf("discovery of {} failed, retrying in 1s: {}", name_, instances.error().text());
      // A failure counts as an outcome too, so that waiting callers go on with the present list
      // and do not sit out their deadline.
      markResolved();
      ctx.WaitFor(kRetryPause);
      continue;
    }
    update(NodesOf(*instances, scheme_));
  }
}

void Resolver::markResolved() {
  base::MutexLock l(mu_);
  resolved_ = true;
  changed_.notify_all();
}

void Resolver::update(std::vector<Node> nodes) {
  if (debug_) {
    std::string addresses;
    for (const Node& n : nodes) addresses += (addresses.empty() ? "" : ",") + n.Address;
    logger::Infof("discovery {} {} instances: [{}]", scheme_, name_, addresses);
  }
  base::MutexLock l(mu_);
  resolved_ = true;
  // An empty result keeps the old nodes in use. The list is replaced and not altered, because
  // callers may be reading the old one without the lock.
  if (!nodes.empty()) nodes_ = std::make_shared<const std::vector<Node>>(std::move(nodes));
  changed_.notify_all();
}

std::shared_ptr<Registry> NewRegistry(std::shared_ptr<etcd::Client> client) {
  return std::make_shared<Registry>(std::move(client), "/microservices");
}

Registry::Registry(std::shared_ptr<etcd::Client> client, std::string ns)
    : client_(std::move(client)), namespace_(std::move(ns)) {}

// There is no slash at the end, so the prefix for "spm" also matches keys under "spm-x";
// GetService therefore compares the names.
std::string Registry::prefix(const std::string& name) const { return fmt::format("{}/{}", namespace_, name); }

std::unique_ptr<InstanceWatcher> Registry::Watch(const base::Context& ctx, const std::string& name) {
  return std::make_unique<InstanceWatcher>(*this, ctx, name);
}

base::Result<std::vector<ServiceInstance>> Registry::GetService(const base::Context& ctx, const std::string& name) {
  auto kvs = client_->GetPrefix(ctx, prefix(name));
  if (!kvs) return kvs.error();
  std::vector<ServiceInstance> instances;
  for (const auto& kv : kvs->Kvs) {
    auto in = DecodeInstance(kv.Value);
    if (!in && in.error().payload<NotAnInstance>()) {
      logger::Debugf("registry entry {} skipped: {}", kv.Key, in.error().text());
      continue;
    }
    if (!in) return in.error();
    if (in->Name == name) instances.push_back(std::move(*in));
  }
  return instances;
}

struct InstanceWatcher::Stream {
  std::unique_ptr<etcd::Watcher> changes;
};

InstanceWatcher::InstanceWatcher(Registry& registry, base::Context ctx, std::string name)
    : registry_(registry), ctx_(std::move(ctx)), name_(std::move(name)) {}

InstanceWatcher::~InstanceWatcher() = default;

base::Status InstanceWatcher::openStream() {
  etcd::WatchOptions options;
  options.Prefix = true;
  auto changes = registry_.client_->Watch(ctx_, registry_.prefix(name_), options);
  if (!changes) return changes.error();
  stream_ = std::make_unique<Stream>(Stream{std::move(*changes)});
  return {};
}

base::Result<std::vector<ServiceInstance>> InstanceWatcher::Next() {
  if (mustRead_) {
    // Watch before reading, so that no change between the two is missed.
    if (!stream_) (void)openStream();
    // If the stream could not be opened, the list is read anyway and a later call tries to open it
    // again.
    return read();
  }
  while (true) {
    if (auto err = ctx_.Err()) return base::Fail(*err);
    // The change itself is not decoded; the whole list is read again.
    if (stream_ && stream_->changes->Next(ctx_)) return read();
    stream_.reset();
    if (auto err = ctx_.Err()) return base::Fail(*err);
    ctx_.WaitFor(kRetryPause);
    // Changes made while no stream was open went unseen, so a reopened stream is followed by a
    // read at once.
    if (!ctx_.Done() && openStream()) return read();
  }
}

base::Result<std::vector<ServiceInstance>> InstanceWatcher::read() {
  auto instances = registry_.GetService(ctx_, name_);
  // After a failure the next call reads again and does not wait for a change that may never come.
  mustRead_ = !instances;
  return instances;
}

}  // namespace kelvra::api
