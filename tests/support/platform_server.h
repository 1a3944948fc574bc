// A platform service instance for tests: real gRPC servers of the project
// service (spm: user, project and setting services) and the core service's
// application service on one loopback port, and optionally an HTTP endpoint.
//
// Every call is recorded with its metadata. Replies are settable: the project
// list, the reply status of the project query, the token and its expiry.
// Register() writes the instance's registry entry under
// "/microservices/<name>/<id>" in a test etcd.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelvra::etcd {
class Client;
}

namespace kelvra::testsupport {

struct RecordedCall {
  std::string method;                         // "/spm.ProjectService/QueryAvailable", or "GET /path" for HTTP
  std::multimap<std::string, std::string> metadata;  // gRPC metadata or HTTP headers as received
  std::string request;                        // the serialized request message or the HTTP body
};

struct PlatformReply {
  bool status = true;
  int32_t code = 0;
  std::string info;
  std::string detail;
  std::string result;  // JSON text
};

class PlatformServer {
 public:
  struct Options {
    bool http = false;  // also serve HTTP (every path answers with the HTTP reply below)
  };
  static base::Result<std::unique_ptr<PlatformServer>> Start(Options options);
  static base::Result<std::unique_ptr<PlatformServer>> Start() { return Start(Options{}); }
  ~PlatformServer();
  PlatformServer(const PlatformServer&) = delete;
  PlatformServer& operator=(const PlatformServer&) = delete;

  std::string GrpcAddress() const;  // "127.0.0.1:<port>"
  std::string HttpAddress() const;  // empty without HTTP

  // The registry entry of this instance: {"id","name","version","metadata","endpoints"}
  // with a grpc URL and, when serving HTTP, an http URL (`endpoints` replaces them when given).
  std::string Entry(const std::string& name, const std::string& id, const std::map<std::string, std::string>& metadata,
                    const std::vector<std::string>* endpoints = nullptr) const;

  // Writes Entry(name, id, metadata) under "/microservices/<name>/<id>", on
  // `lease` when it is not 0.
  base::Status Register(etcd::Client& etcd, const std::string& name, const std::string& id,
                        const std::map<std::string, std::string>& metadata = {}, int64_t lease = 0) const;
  // Removes the entry of `name`/`id`.
  static base::Status Deregister(etcd::Client& etcd, const std::string& name, const std::string& id);

  // Reply of "/spm.ProjectService/QueryAvailable": by default status true with
  // the project list set below.
  void SetProjects(std::string resultJson);
  void SetQueryReply(PlatformReply reply);
  // Replies of the two token methods: status true with a token whose access
  // token is "<prefix>-<n>" (n counts the tokens issued) and whose expiry is
  // now + `validFor`.
  void SetToken(std::string prefix, std::chrono::seconds validFor);
  // Replaces the token reply by `reply` (for failures and odd results).
  void SetTokenReply(PlatformReply reply);
  // Delays every token reply, so that concurrent callers overlap.
  void SetTokenDelay(std::chrono::milliseconds delay);
  // While held, token requests wait unanswered (until released or the server stops).
  void HoldTokens(bool hold);
  // HTTP status and body of every HTTP request.
  void SetHttpReply(int status, std::string body);

  std::vector<RecordedCall> Calls() const;
  size_t Count(const std::string& method) const;

  struct State;  // shared with the service implementations

 private:
  struct Servers;
  PlatformServer();
  std::shared_ptr<State> state_;
  std::unique_ptr<Servers> servers_;
};

}  // namespace kelvra::testsupport
