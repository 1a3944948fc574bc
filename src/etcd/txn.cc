// Transactions: our compares and ops in etcd's messages, and back.
#include <google/protobuf/io/coded_stream.h>

#include "etcd/core.h"
#include "etcd/etcd.h"
#include "etcd/ranges.h"

namespace kelvra::etcd {

namespace {

using internal::Endpoint;
using internal::FromProto;
using pb = etcdserverpb::Compare;

pb::CompareResult toProto(Compare::Op op) {
  switch (op) {
    case Compare::Op::Equal: return pb::EQUAL;
    case Compare::Op::NotEqual: return pb::NOT_EQUAL;
    case Compare::Op::Less: return pb::LESS;
    case Compare::Op::Greater: return pb::GREATER;
  }
  // Reached only by a value outside the enum. With no default case above, a compiler can warn
  // about an enumerator that is not handled.
  return pb::EQUAL;
}

// The target decides which one value field is sent: Number for the three counters, Text for the
// value. These fields share a oneof, so setting a second would clear the first.
void toProto(const Compare& c, etcdserverpb::Compare* out) {
  out->set_key(c.Key);
  out->set_result(toProto(c.op));
  switch (c.target) {
    case Compare::Target::Version:
      out->set_target(pb::VERSION);
      out->set_version(c.Number);
      break;
    case Compare::Target::CreateRevision:
      out->set_target(pb::CREATE);
      out->set_create_revision(c.Number);
      break;
    case Compare::Target::ModRevision:
      out->set_target(pb::MOD);
      out->set_mod_revision(c.Number);
      break;
    case Compare::Target::Value:
      out->set_target(pb::VALUE);
      out->set_value(c.Text);
      break;
  }
}

void toProto(const TxnOp& op, etcdserverpb::RequestOp* out) {
  switch (op.type) {
    case TxnOp::Type::Get:
      // Without a range end etcd takes the range as this single key; the same holds for Delete
      // below.
      out->mutable_request_range()->set_key(op.Key);
      break;
    case TxnOp::Type::GetPrefix: {
      auto* range = out->mutable_request_range();
      // Prefix "ab" becomes the range from "ab" up to, but not including, "ac"; a prefix "a\xff"
      // ends at "b".
      range->set_key(internal::RangeKey(op.Key));
      range->set_range_end(internal::PrefixEnd(op.Key));
      break;
    }
    case TxnOp::Type::Put: {
      auto* put = out->mutable_request_put();
      put->set_key(op.Key);
      put->set_value(op.Value);
      // Lease 0 attaches the key to no lease.
      put->set_lease(op.Lease);
      break;
    }
    case TxnOp::Type::Delete:
      out->mutable_request_delete_range()->set_key(op.Key);
      break;
  }
}

TxnOpResponse fromProto(etcdserverpb::ResponseOp&& op) {
  switch (op.response_case()) {
    case etcdserverpb::ResponseOp::kResponsePut:
      return PutResponse{FromProto(op.response_put().header())};
    case etcdserverpb::ResponseOp::kResponseDeleteRange:
      return DeleteResponse{FromProto(op.response_delete_range().header()), op.response_delete_range().deleted()};
    // Txn sends only ranges, puts and deletes, so what remains is a range. If no response were
    // set, the mutable accessor would create an empty one.
    default:
      return FromProto(std::move(*op.mutable_response_range()));
  }
}

// An element of a repeated field: its tag (one byte for fields 1 to 3), its
// length and its bytes.
size_t repeatedFieldSize(size_t bytes) {
  // For 300 bytes: 1 for the tag, 2 for the length, as a varint carries 7 bits per byte, and the
  // 300 themselves, 303 in all.
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(bytes) + bytes;
}

}  // namespace

// Builds the very message Txn would send and measures it, so both follow the same conversion. The
// sum over all compares and ops is the size of the request; each call copies the key and value.
size_t EncodedSize(const Compare& compare) {
  etcdserverpb::Compare c;
  toProto(compare, &c);
  return repeatedFieldSize(c.ByteSizeLong());
}

size_t EncodedSize(const TxnOp& op) {
  etcdserverpb::RequestOp o;
  toProto(op, &o);
  return repeatedFieldSize(o.ByteSizeLong());
}

base::Result<TxnResponse> Client::Txn(const base::Context& ctx, const TxnRequest& txn) {
  etcdserverpb::TxnRequest req;
  for (const auto& c : txn.Compares) toProto(c, req.add_compare());
  for (const auto& op : txn.Success) toProto(op, req.add_success());
  for (const auto& op : txn.Failure) toProto(op, req.add_failure());
  etcdserverpb::TxnResponse resp;
  auto st = core_->Unary(ctx, [&](Endpoint& ep, grpc::ClientContext& cc) {
    return ep.Await(ep.kv->AsyncTxn(&cc, req, ep.Queue()), &resp);
  });
  // Compares that do not hold are no error: the result then says it did not succeed and carries
  // the answers to the Failure ops.
  if (!st) return st.error();
  TxnResponse out{FromProto(resp.header()), resp.succeeded(), {}};
  out.Responses.reserve(static_cast<size_t>(resp.responses_size()));
  // Order is kept, so response i answers op i of the branch that ran.
  for (auto& op : *resp.mutable_responses()) out.Responses.push_back(fromProto(std::move(op)));
  return out;
}

}  // namespace kelvra::etcd
