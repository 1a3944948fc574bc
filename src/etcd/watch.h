// WatchHub: every watch of a client, multiplexed over one Watch stream.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/mutex.h"
#include "etcd/core.h"
#include "etcd/inbox.h"

namespace kelvra::etcd::internal {

// One thread owns the stream: it opens it (on the member in use), creates the
// watches one at a time (etcd answers creations in order, and a refused one
// carries no watch id), hands each response to its watch's inbox and, when the
// stream breaks, opens a new one after a pause and creates every watch again
// from the revision after the last one it delivered.
class WatchHub {
 public:
  // What a watch covers, and from which revision (0: the current one).
  struct Range {
    std::string key;
    std::string rangeEnd;
    int64_t startRevision = 0;
  };

  explicit WatchHub(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~WatchHub() { Close(); }

  // A new watch whose responses go to the returned inbox. Fails after Close.
  base::Result<std::shared_ptr<Inbox<WatchResponse>>> Add(Range range);
  // Ends a watch with `why` and cancels it on the server.
  void Remove(const std::shared_ptr<Inbox<WatchResponse>>& inbox, const base::Error& why);
  // Ends every watch with ClientClosed() and stops the thread (waits for it).
  void Close();

  // Tests only: runs on the hub's thread just before each stream is opened,
  // to hold that moment open while other threads add watches.
  static void SetBeforeOpenForTesting(std::function<void()> hook);

 private:
  using Session = StreamSession<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>;
  struct Sub {
    Range range;
    std::shared_ptr<Inbox<WatchResponse>> inbox;
    int64_t serverId = -1;     // -1 until etcd has created it on the current stream
    int64_t nextRevision = 0;  // where a re-created watch starts; 0: range.startRevision
    bool removed = false;      // removed while its creation was in flight
    bool tokenRetried = false;
  };

  void run();
  bool waitForWatches();
  void dispatch(const etcdserverpb::WatchResponse& resp, const std::shared_ptr<Session>& session);
  void sendNextCreate();
  void requeueAll() REQUIRES(mu_);
  void end(const std::shared_ptr<Sub>& sub, const base::Error& why) REQUIRES(mu_);

  const std::shared_ptr<Core> core_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::unordered_map<const Inbox<WatchResponse>*, std::shared_ptr<Sub>> subs_ GUARDED_BY(mu_);
  // Watches to create on the current stream, in order; the front one is in
  // flight while createInFlight_.
  std::deque<std::shared_ptr<Sub>> pending_ GUARDED_BY(mu_);
  bool createInFlight_ GUARDED_BY(mu_) = false;
  std::map<int64_t, std::shared_ptr<Sub>> active_ GUARDED_BY(mu_);  // by etcd's watch id
  // The open stream, the only one requests are written on: it is published
  // once opened, so a create request is never sent before the stream exists.
  std::shared_ptr<Session> session_ GUARDED_BY(mu_);
  // The stream being opened, kept only so that Close can cancel the opening.
  std::shared_ptr<Session> opening_ GUARDED_BY(mu_);
  bool refreshToken_ GUARDED_BY(mu_) = false;
  // Started by the first Add (under mu_, never after closed_), joined by Close.
  std::thread thread_;
};

}  // namespace kelvra::etcd::internal
