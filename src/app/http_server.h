// The process's HTTP server: one event-loop thread owns every connection and
// reads each request whole (head and declared body) before a worker sees it,
// so slow or idle clients hold file descriptors, never workers. Requests are
// parsed and answered by cpp-httplib's server core, so routes, error answers
// and odd-request handling are the library's as configured on this object.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <httplib.h>

namespace kelvra::app {

struct HttpLimits {
  // The request head (and a body of declared length) must arrive within this
  // time of its first byte; past it the connection is closed.
  std::chrono::milliseconds headDeadline{std::chrono::seconds(10)};
  // A connection with no request in progress is closed after this long.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(5)};
  // Writing one answer may take at most this long.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(5)};
  // Open connections; at the cap a new one closes the oldest waiting one.
  size_t maxConnections = 256;
  // Threads that answer complete requests.
  size_t workers = 4;
  // A head longer than this is answered by the parser's error, then closed.
  size_t maxHead = 64 * 1024;
  // A declared body longer than this is not waited for.
  size_t maxBody = 1024 * 1024;
};

class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(HttpLimits limits = {});
  ~HttpServer() override;

  // Binds host:port (an empty host is every interface). False with errno set
  // when the address cannot be had; SO_REUSEPORT is not set, so a taken port fails.
  bool Bind(const std::string& host, int port);
  // Binds a free port of `host`; returns it, or -1.
  int BindAnyPort(const std::string& host);
  // Serves on the calling thread until Stop; false when nothing was bound.
  bool Serve();
  // Ends Serve: waiting connections close, requests in progress finish.
  void Stop();

 private:
  class Core;
  // Answers one buffered request of `conn`; false when the connection must close.
  friend class Core;
  const std::unique_ptr<Core> core_;
};

}  // namespace kelvra::app
