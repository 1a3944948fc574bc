// Key ranges and range responses, shared by the plain requests and transactions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/io/zero_copy_stream.h>
#include <grpcpp/support/byte_buffer.h>

#include "etcd/core.h"
#include "etcd/etcd.h"
#include "etcd/rpc.pb.h"

namespace kelvra::etcd::internal {

// The end of the range of every key that begins with `prefix`.
std::string PrefixEnd(const std::string& prefix);
// The first key of that range (etcd refuses an empty key).
std::string RangeKey(const std::string& prefix);
// Hands out a received reply's slices to a parser one at a time and lets go
// of each once the parser has moved past it, so that a reply of megabytes is
// not held twice, as bytes and as records.
class SliceReleasingStream : public google::protobuf::io::ZeroCopyInputStream {
 public:
  // Takes the slices out of `reply`, which is left empty.
  explicit SliceReleasingStream(grpc::ByteBuffer* reply);

  bool Next(const void** data, int* size) override;
  void BackUp(int count) override;
  bool Skip(int count) override;
  int64_t ByteCount() const override { return count_; }

 private:
  std::vector<grpc::Slice> slices_;
  size_t next_ = 0;      // slices_[next_ - 1] is the one being read
  size_t backedUp_ = 0;  // its bytes not yet read
  int64_t count_ = 0;
};

// One range request on the request path, its reply parsed into our records.
base::Result<GetResponse> ReadRange(Core& core, const base::Context& ctx, const etcdserverpb::RangeRequest& req);
// Moves the records out of `resp`: a range can carry megabytes of values.
GetResponse FromProto(etcdserverpb::RangeResponse&& resp);

}  // namespace kelvra::etcd::internal
