// What end-to-end tests read of the instance registry through their own etcd
// client: whether an instance was placed or served by korvane's passes. The
// tests that use it run korvane with the platform's one built-in project, so
// a join is seen as the join pass writing the joiner's key (its version goes
// past 1), which no full pass does to an instance that holds nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "etcd/etcd.h"

namespace korvane::e2e {

// True once `pred` holds, checked every 20 ms up to `limit`.
inline bool Eventually(const std::function<bool()>& pred, kelvra::base::Duration limit) {
  const auto end = kelvra::base::Clock::now() + limit;
  while (kelvra::base::Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

class RegistryProbe {
 public:
  RegistryProbe() = default;
  // Joins are registered on `lease`.
  RegistryProbe(std::shared_ptr<kelvra::etcd::Client> client, int64_t lease)
      : client_(std::move(client)), lease_(lease) {}

  std::optional<kelvra::etcd::KeyValue> Read(const std::string& key) const {
    auto got = client_->Get(kelvra::base::Context::Background(), key);
    if (!got || got->Kvs.empty()) return std::nullopt;
    return got->Kvs.front();
  }
  // Registers an instance holding nothing.
  bool Join(const std::string& key) const {
    return client_->Put(kelvra::base::Context::Background(), key, "[]", lease_).has_value();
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
  int64_t lease_ = 0;
};

}  // namespace korvane::e2e
