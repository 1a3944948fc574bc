/*
 * Runs one thread that reads a key from etcd, reports whether the read succeeded and waits before
 * the next, until the returned cleanup cancels the context they share.
 */
#include "ops/etcd_probe.h"

#include <thread>

#include "metrics/health.h"

namespace korvane::ops {

namespace base = kelvra::base;

base::Cleanup StartEtcdProbe(std::shared_ptr<kelvra::etcd::Client> etcd, std::string key, base::Duration timeout,
                             base::Duration every) {
  auto [life, stop] = base::WithCancel(base::Context::Background());
  auto thread = std::make_shared<std::thread>([etcd = std::move(etcd), key = std::move(key), timeout, every,
                                               life = life] {
    while (!life.Done()) {
      auto [ctx, cancel] = base::WithTimeout(life, timeout);
      bool ok = etcd->Get(ctx, key).has_value();
      cancel();
      // A read cut short by the stop says nothing about etcd, so it is not reported.
      if (life.Done()) return;
      kelvra::health::EtcdAnswered(ok);
      life.WaitFor(every);
    }
  });
  // The cancel must come before the join, or the loop would not end and the join would block. The
  // thread sits in a shared_ptr because std::thread cannot be copied, while the closure can.
  return [stop = stop, thread] {
    stop();
    thread->join();
  };
}

}  // namespace korvane::ops
