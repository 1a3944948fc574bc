// What the end-to-end tests of replicas read in the registry. They run korvane
// with the platform's one built-in project, so a join is seen as the join pass
// writing the joiner's key (its version goes past 1), which no full pass does
// to an instance that holds nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "etcd/etcd.h"

namespace korvane::e2e {

class RegistryProbe {
 public:
  RegistryProbe() = default;
  explicit RegistryProbe(std::shared_ptr<kelvra::etcd::Client> client) : client_(std::move(client)) {}

  std::optional<kelvra::etcd::KeyValue> Read(const std::string& key) const {
    auto got = client_->Get(kelvra::base::Context::Background(), key);
    if (!got || got->Kvs.empty()) return std::nullopt;
    return got->Kvs.front();
  }

  static bool Eventually(const std::function<bool()>& pred, kelvra::base::Duration limit) {
    const auto end = kelvra::base::Clock::now() + limit;
    while (kelvra::base::Clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }

  // The first instance of a type is given the project by a full pass.
  bool Placed(const std::string& key) const {
    return Eventually([&] { auto kv = Read(key); return kv && kv->Value != "[]"; }, std::chrono::seconds(20));
  }
  // The join pass wrote the joiner.
  bool Served(const std::string& key, kelvra::base::Duration limit) const {
    return Eventually([&] { auto kv = Read(key); return kv && kv->Version > 1; }, limit);
  }

 private:
  std::shared_ptr<kelvra::etcd::Client> client_;
};

}  // namespace korvane::e2e
