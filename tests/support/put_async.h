// PutAsync with a future for its outcome, for tests that wait for it.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "etcd/etcd.h"

namespace kelvra::testsupport {

// Turns PutAsync's callback into a future: the callback shares ownership of a promise, which keeps
// it alive after this function returns, and fulfils it with the result, whether response or error.
inline std::future<base::Result<etcd::PutResponse>> StartPut(etcd::Client& client, const base::Context& ctx,
                                                             std::string key, std::string value,
                                                             int64_t lease = 0) {
  auto outcome = std::make_shared<std::promise<base::Result<etcd::PutResponse>>>();
  auto future = outcome->get_future();
  // The callback may run once at most, as a second set_value would throw.
  client.PutAsync(ctx, std::move(key), std::move(value), lease,
                  [outcome](base::Result<etcd::PutResponse> r) { outcome->set_value(std::move(r)); });
  return future;
}

}  // namespace kelvra::testsupport
