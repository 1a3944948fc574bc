/*
 * Decides from the configuration whether channels to etcd are plain or TLS, loads and checks the
 * PEM files once, and makes gRPC credentials of them. New fills the object and hands it out as
 * const; Channel and Probe then read the same server name and certificates from it, so a probe
 * meets what a channel would. Probe does its own handshake through OpenSSL because the cause of a
 * failure can be read there. The small owners at the top free OpenSSL objects, sockets and the
 * signal mask on each early return.
 */
#include "etcd/tls.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kelvra::etcd::internal {

namespace {

using base::Fail;

// The free function is part of the type, so the deleter holds no state and a default-constructed
// one already knows what to call.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;

// One file setting: its configuration key and its path.
struct File {
  std::string_view key;
  // A reference, not a copy: a File must not outlive the TLSConfig it was made from.
  const std::string& path;
};

base::Error fileError(const File& f, std::string_view cause) {
  return base::Error(fmt::format("etcd TLS: app.etcd.tls.{} \"{}\": {}", f.key, f.path, cause));
}

// The reason of OpenSSL's last error on this thread, or `fallback`; clears them.
std::string sslReason(std::string_view fallback) {
  // 0 means an empty queue, and a code without a registered text gives null; both end in the
  // fallback. An entry left behind would be taken for the cause of a later failure on this thread.
  unsigned long e = ERR_peek_last_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  std::string text = reason != nullptr ? reason : std::string(fallback);
  ERR_clear_error();
  return text;
}

base::Result<std::string> readFile(const File& f) {
  std::FILE* in = std::fopen(f.path.c_str(), "rb");
  if (in == nullptr) return Fail(fileError(f, std::strerror(errno)));
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart, and
  // errno is taken before fclose can change it. On Linux a directory opens without complaint and
  // fails only here.
  int err = std::ferror(in) ? errno : 0;
  std::fclose(in);
  if (err != 0) return Fail(fileError(f, std::strerror(err)));
  return text;
}

// Every certificate of a PEM text, in order.
std::vector<X509Ptr> parseCertificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  // The BIO reads the string's own bytes without copying them, so `pem` must outlive it.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(cert);
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

// Never asks for a passphrase: an encrypted key fails to load instead of
// waiting for a terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

// Null when no key can be read; the reason then stays in OpenSSL's error queue, where
// readClientPair fetches it with sslReason.
KeyPtr parseKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
}

// Gives back the PEM text, not the parsed certificates, because gRPC takes text and Probe parses
// it again. Parsing here only proves that at least one certificate is present.
base::Result<std::string> readCertificates(const File& f) {
  auto pem = readFile(f);
  if (!pem) return pem.error();
  auto certs = parseCertificates(*pem);
  if (certs.empty()) return Fail(fileError(f, "holds no PEM certificate"));
  return pem;
}

base::Status checkNotExpired(const File& f, X509* cert) {
  // The comparison gives -1 for a time that is already past, so only a notAfter behind the clock
  // is refused.
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) >= 0) return {};
  return Fail(fileError(f, "the certificate has expired"));
}

// The client certificate and its key: both or neither, the key the
// certificate's own.
base::Status readClientPair(const TLSConfig& tls, std::string& certPem, std::string& keyPem) {
  File cert{"certFile", tls.CertFile};
  File key{"keyFile", tls.KeyFile};
  // TLS without a client certificate is a valid setting. The outputs stay empty, which Probe reads
  // as nothing to offer.
  if (tls.CertFile.empty() && tls.KeyFile.empty()) return {};
  if (tls.KeyFile.empty()) return Fail(fileError(cert, "app.etcd.tls.keyFile is empty: a certificate needs its key"));
  if (tls.CertFile.empty()) return Fail(fileError(key, "app.etcd.tls.certFile is empty: a key needs its certificate"));
  auto certText = readCertificates(cert);
  if (!certText) return certText.error();
  auto keyText = readFile(key);
  if (!keyText) return keyText.error();
  auto leaf = parseCertificates(*certText);
  auto pkey = parseKey(*keyText);
  if (!pkey) return Fail(fileError(key, "holds no unencrypted PEM private key: " + sslReason("unreadable")));
  // readCertificates refused a text without certificates, so front() exists. It is the leaf; later
  // certificates in the file are its chain, and their dates are not checked here.
  if (auto st = checkNotExpired(cert, leaf.front().get()); !st) return st;
  if (X509_check_private_key(leaf.front().get(), pkey.get()) != 1) {
    return Fail(fileError(key, fmt::format("the key does not match the certificate in app.etcd.tls.certFile \"{}\": {}",
                                           tls.CertFile, sslReason("key values mismatch"))));
  }
  // Written only after the checks have passed, so a failure leaves both outputs as they were.
  certPem = std::move(*certText);
  keyPem = std::move(*keyText);
  return {};
}

// TLS is on with any file or name set, or any "https://" endpoint; an
// "http://" endpoint then contradicts it.
base::Result<bool> wantsTLS(const Config& config) {
  bool tls = config.TLS.Set();
  for (const auto& e : config.Endpoints) tls = tls || e.starts_with("https://");
  if (!tls) return false;
  for (const auto& e : config.Endpoints) {
    if (e.starts_with("http://")) {
      return Fail(fmt::format("etcd TLS: endpoint \"{}\" is plain http while TLS to etcd is on", e));
    }
  }
  return true;
}

// Blocks SIGPIPE on this thread while a probe writes to a socket the member
// may have closed, and takes away the signal that write raised.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  // A blocked SIGPIPE stays pending and would be delivered as soon as the old mask is back, so it
  // is consumed first; the zero timeout keeps this from waiting.
  ~SigpipeBlocked() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{0, 0};
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
};

// Owns a descriptor and closes it at the end of the scope; -1 means it holds none.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// A TCP connection to host:port with `timeout` on connecting, sending and
// receiving; false when none could be made.
bool connectTcp(const std::string& host, const std::string& port, base::Duration timeout, Socket& s) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  // At least 1000 microseconds, because a zero timeval would mean no timeout at all. For example,
  // 1.5 s is 1500000 microseconds and gives {1, 500000}.
  auto micros = std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count(), 1000);
  timeval tv{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  bool connected = false;
  // The addresses are tried in the resolver's order until one connects. The timeout holds for each
  // attempt, so a host with several dead addresses can take several times as long.
  for (addrinfo* a = found; a != nullptr && !connected; a = a->ai_next) {
    Socket attempt;
    attempt.fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (attempt.fd < 0) continue;
    // On Linux the send timeout bounds connect() too.
    ::setsockopt(attempt.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(attempt.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(attempt.fd, a->ai_addr, a->ai_addrlen) == 0) {
      // The swap hands the connected descriptor to the caller; `attempt` is left with the caller's
      // earlier value, -1 when called from Probe, and closes nothing.
      std::swap(s.fd, attempt.fd);
      connected = true;
    }
  }
  ::freeaddrinfo(found);
  return connected;
}

// Only the verdict matters, the parsed bytes are dropped; the buffer has the IPv6 size so that
// either family fits.
bool isAddress(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

base::Result<std::shared_ptr<const Transport>> Transport::New(const Config& config) {
  auto tls = wantsTLS(config);
  if (!tls) return tls.error();
  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<Transport> t(new Transport());
  if (!*tls) {
    t->credentials_ = grpc::InsecureChannelCredentials();
    return std::shared_ptr<const Transport>(std::move(t));
  }
  t->tls_ = true;
  t->serverName_ = config.TLS.ServerName;
  t->certFile_ = config.TLS.CertFile;
  if (!config.TLS.CAFile.empty()) {
    File ca{"caFile", config.TLS.CAFile};
    auto roots = readCertificates(ca);
    if (!roots) return roots.error();
    t->rootsPem_ = std::move(*roots);
  }
  if (auto st = readClientPair(config.TLS, t->certPem_, t->keyPem_); !st) return st.error();
  grpc::SslCredentialsOptions options;
  // Empty strings are meaningful to gRPC: no roots selects its default ones, and no key and chain
  // means no client certificate is offered.
  options.pem_root_certs = t->rootsPem_;
  options.pem_private_key = t->keyPem_;
  options.pem_cert_chain = t->certPem_;
  t->credentials_ = grpc::SslCredentials(options);
  return std::shared_ptr<const Transport>(std::move(t));
}

std::shared_ptr<grpc::Channel> Transport::Channel(const std::string& target, grpc::ChannelArguments args) const {
  // Replaces the name that is sent and checked against the certificate; the connection still goes
  // to `target`.
  if (!serverName_.empty()) args.SetSslTargetNameOverride(serverName_);
  return grpc::CreateCustomChannel(target, credentials_, args);
}

base::Status Transport::Probe(const std::string& target, base::Duration timeout) const {
  if (!tls_) return {};
  // The last colon separates the port, so "[::1]:2379" gives "[::1]" and "2379". The brackets then
  // come off, since the resolver and inet_pton expect "::1".
  size_t colon = target.rfind(':');
  std::string host = target.substr(0, colon);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  const std::string name = serverName_.empty() ? host : serverName_;
  auto fail = [&](std::string_view cause) {
    return Fail(fmt::format("etcd TLS: endpoint \"{}\": {}", target, cause));
  };

  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(sslReason("cannot make a TLS context"));
  // Without this a client handshake carries on past a certificate that fails verification, and the
  // probe would not notice.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (rootsPem_.empty()) {
    SSL_CTX_set_default_verify_paths(ctx.get());
  } else {
    // The store takes its own reference to each certificate, so the parsed list may be freed after
    // the loop.
    for (auto& cert : parseCertificates(rootsPem_)) X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), cert.get());
  }
  if (!certPem_.empty()) {
    auto chain = parseCertificates(certPem_);
    auto key = parseKey(keyPem_);
    // The leaf goes in first and the rest as its chain. The context takes its own references, so
    // `chain` and `key` may end with this block.
    SSL_CTX_use_certificate(ctx.get(), chain.front().get());
    for (size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get());
    SSL_CTX_use_PrivateKey(ctx.get(), key.get());
  }

  // Declared before `ssl` and so destroyed after it: the descriptor stays open until the SSL
  // object using it is gone.
  Socket sock;
  if (!connectTcp(host, target.substr(colon + 1), timeout, sock)) return {};
  SslPtr ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), sock.fd);
  // Certificates list addresses and DNS names as separate kinds of entry, so each needs its own
  // check. The server name extension carries host names only, so none is sent for an address.
  if (isAddress(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    SSL_set1_host(ssl.get(), name.c_str());
  }

  SigpipeBlocked quiet;
  // SSL_get_error consults this thread's error queue and the timeout test below consults errno;
  // leftovers of earlier calls would be taken for this handshake's outcome.
  ERR_clear_error();
  errno = 0;
  int rc = SSL_connect(ssl.get());
  if (rc != 1) {
    // Asked before the error queue, whose reason would say only that verification failed, not why.
    long verify = SSL_get_verify_result(ssl.get());
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      return fail(fmt::format("the member's certificate is not valid for \"{}\": {}", name,
                              X509_verify_cert_error_string(verify)));
    }
    if (verify != X509_V_OK) {
      return fail(fmt::format("the member's certificate is refused: {}", X509_verify_cert_error_string(verify)));
    }
    int err = SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};  // no answer in time
    return fail("TLS handshake failed: " + sslReason("the connection closed during the handshake"));
  }
  // A member that asks for a client certificate refuses a missing or foreign
  // one only after the client's side of the handshake is done: the refusal
  // arrives as the answer to the first request.
  const std::string request = fmt::format("GET /version HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", name);
  int n = SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
  char buf[256];
  if (n > 0) n = SSL_read(ssl.get(), buf, sizeof buf);
  // `n` belongs to the write if that failed, otherwise to the read. Only a TLS-level failure
  // counts as a refusal; a read that times out is no verdict, and the content of an answer is not
  // looked at.
  if (n <= 0 && SSL_get_error(ssl.get(), n) == SSL_ERROR_SSL) {
    std::string offered = certPem_.empty() ? "no client certificate: app.etcd.tls.certFile is empty"
                                           : fmt::format("client certificate app.etcd.tls.certFile \"{}\"", certFile_);
    return fail(fmt::format("the member refused the connection: {} ({})", sslReason("TLS failure"), offered));
  }
  ERR_clear_error();
  return {};
}

}  // namespace kelvra::etcd::internal
