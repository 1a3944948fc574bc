// How the members' channels are secured: plain, or TLS from the files of
// Config::TLS. The files are read and checked once, when the client is made,
// so that a bad file stops the caller with an error that names it instead of
// leaving gRPC to retry a connection that can never succeed.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "etcd/etcd.h"

namespace kelvra::etcd::internal {

class Transport {
 public:
  // Plain when TLS is off (see TLSConfig). Otherwise fails, naming the file
  // and the cause, on a file that is missing, unreadable or holds no PEM
  // certificate or key, on a certificate without its key (or the reverse), on a
  // key that does not belong to its certificate and on an expired certificate;
  // and on endpoints that mix "http://" with TLS.
  static base::Result<std::shared_ptr<const Transport>> New(const Config& config);

  bool TLS() const { return tls_; }
  // A channel to `target` ("host:port") with these credentials and `args`.
  std::shared_ptr<grpc::Channel> Channel(const std::string& target, grpc::ChannelArguments args) const;

  // Connects to `target` with OpenSSL as a channel would (same roots, client
  // certificate and name) and asks for etcd's version: a TLS failure, which
  // gRPC reports only as an unavailable member, becomes an error naming the
  // endpoint and the cause (a certificate the roots do not vouch for, a name
  // the certificate does not carry, a client certificate the member refused, a
  // member that does not speak TLS). A member that cannot be reached or does
  // not answer within `timeout` is no verdict: the result is success.
  base::Status Probe(const std::string& target, base::Duration timeout) const;

 private:
  Transport() = default;

  bool tls_ = false;
  std::string serverName_;
  std::string certFile_;  // its path, named when a member refuses the certificate
  std::string rootsPem_;  // empty: the system's roots
  std::string certPem_;
  std::string keyPem_;
  std::shared_ptr<grpc::ChannelCredentials> credentials_;
};

}  // namespace kelvra::etcd::internal
