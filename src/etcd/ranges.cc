#include "etcd/ranges.h"

#include <algorithm>
#include <vector>

#include <google/protobuf/io/zero_copy_stream.h>
#include <grpcpp/generic/generic_stub.h>

namespace kelvra::etcd::internal {

// The end of the range of every key that begins with `prefix`: the prefix with
// its last byte below 0xff raised by one; "\0" (no end) when there is none.
std::string PrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    auto last = static_cast<unsigned char>(end.back());
    if (last < 0xff) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

// etcd refuses an empty key; "\0" is the lowest key, which with the range end
// "\0" selects every key.
std::string RangeKey(const std::string& prefix) { return prefix.empty() ? std::string(1, '\0') : prefix; }

namespace {

constexpr const char* kRangeMethod = "/etcdserverpb.KV/Range";

}  // namespace

SliceReleasingStream::SliceReleasingStream(grpc::ByteBuffer* reply) {
  (void)reply->Dump(&slices_);
  reply->Clear();
}

bool SliceReleasingStream::Next(const void** data, int* size) {
  if (backedUp_ == 0) {
    if (next_ > 0) slices_[next_ - 1] = grpc::Slice();
    if (next_ == slices_.size()) return false;
    ++next_;
    backedUp_ = slices_[next_ - 1].size();
  }
  const grpc::Slice& s = slices_[next_ - 1];
  *data = s.begin() + (s.size() - backedUp_);
  *size = static_cast<int>(backedUp_);
  count_ += static_cast<int64_t>(backedUp_);
  backedUp_ = 0;
  return true;
}

void SliceReleasingStream::BackUp(int count) {
  backedUp_ = static_cast<size_t>(count);
  count_ -= count;
}

bool SliceReleasingStream::Skip(int count) {
  const void* data = nullptr;
  int size = 0;
  while (count > 0 && Next(&data, &size)) {
    if (size > count) BackUp(size - count);
    count -= std::min(size, count);
  }
  return count == 0;
}

// A range through gRPC's generic stub, so that the reply arrives as bytes and
// is parsed on the caller's thread as it is let go of.
base::Result<GetResponse> ReadRange(Core& core, const base::Context& ctx, const etcdserverpb::RangeRequest& req) {
  const std::string sent = req.SerializeAsString();
  etcdserverpb::RangeResponse resp;
  auto st = core.Unary(ctx, [&](Endpoint& ep, grpc::ClientContext& cc) {
    grpc::Slice slice(sent);
    grpc::ByteBuffer request(&slice, 1), reply;
    auto call = grpc::GenericStub(ep.channel).PrepareUnaryCall(&cc, kRangeMethod, request, ep.Queue());
    call->StartCall();
    grpc::Status status = ep.Await(std::move(call), &reply);
    if (!status.ok()) return status;
    SliceReleasingStream stream(&reply);
    if (!resp.ParseFromZeroCopyStream(&stream)) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "etcdclient: malformed range response");
    }
    return status;
  });
  if (!st) return st.error();
  return FromProto(std::move(resp));
}

// Moves the records out of `resp`: a range can carry megabytes of values.
GetResponse FromProto(etcdserverpb::RangeResponse&& resp) {
  GetResponse out;
  out.Header = FromProto(resp.header());
  out.Count = resp.count();
  out.More = resp.more();
  out.Kvs.reserve(static_cast<size_t>(resp.kvs_size()));
  for (auto& kv : *resp.mutable_kvs()) out.Kvs.push_back(FromProto(std::move(kv)));
  return out;
}

}  // namespace kelvra::etcd::internal
