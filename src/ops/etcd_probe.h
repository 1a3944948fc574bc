// A background probe of etcd for the readiness page and korvane_etcd_up: one
// linearizable read of a single key at a steady pace, so that a stalled etcd
// shows within a probe's deadline even when no pass or event is under way.
#pragma once

#include <memory>
#include <string>

#include "base/cleanup.h"
#include "base/context.h"
#include "etcd/etcd.h"

namespace korvane::ops {

// Reads `key` every `every`, each read bounded by `timeout`, and reports the
// outcome to the health facts. The cleanup stops the probe and waits for it.
kelvra::base::Cleanup StartEtcdProbe(std::shared_ptr<kelvra::etcd::Client> etcd, std::string key,
                                     kelvra::base::Duration timeout, kelvra::base::Duration every);

}  // namespace korvane::ops
