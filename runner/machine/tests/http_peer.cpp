/*
 * Makes a throwaway certificate chain with OpenSSL and runs a loopback server that gives scripted
 * replies, over TLS when handed that chain. The constructor listens before it starts the accept
 * thread, so clients can connect as soon as it returns. That thread gives each accepted connection
 * its own worker, which reads one request, asks the script for a reply, records the request,
 * answers and closes. Workers and callers share the recorded requests under one mutex. The
 * destructor raises a stop flag and joins the accept thread before the workers, because only that
 * thread adds workers.
 */
#include "runner/machine/tests/http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace runner::machine::testing {

namespace fs = std::filesystem;

namespace {

// The context lets values such as "hash" and "keyid" be computed from the two certificates, so the
// subject's public key must be set first. X509_add_ext stores a copy, which is why the extension
// is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!e) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, e, -1);
  X509_EXTENSION_free(e);
}

// A null issuer gives a self-signed CA, otherwise a server certificate signed with `issuer_key`.
// The caller owns the result.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : x;
  if (!issuer) {
    add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(x, signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(x, signer, NID_basic_constraints, "CA:FALSE");
    // Clients compare the host they dialled with these names, so base() must use one of them.
    add_ext(x, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_ext(x, signer, NID_ext_key_usage, "serverAuth");
    add_ext(x, signer, NID_authority_key_identifier, "keyid:always");
  }
  // The signature covers every field and extension set above, so signing has to come last.
  X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
  return x;
}

// Writes whichever of the two is not null. The key is stored without a passphrase, so loading it
// never prompts.
void write_pem(const fs::path& p, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(p.c_str(), "w");
  if (!f) throw std::runtime_error("write " + p.string());
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// One read and write interface over a plain socket or a TLS session; a null `ssl` selects the
// socket. It owns neither.
struct Io {
  int fd;
  SSL* ssl;
  long read(char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : ::recv(fd, buf, n, 0); }
  bool write(const char* buf, size_t n) {
    while (n > 0) {
      // SSL_write takes an int length, so large buffers go out in pieces of at most 1 MiB; the
      // loop also finishes short sends.
      long w = ssl ? SSL_write(ssl, buf, static_cast<int>(std::min<size_t>(n, 1 << 20)))
                   : ::send(fd, buf, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      buf += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
};

}  // namespace

// `dir` must already exist. The CA key is never written out, so nothing more can be signed once
// this returns.
TestCa::TestCa(const fs::path& dir) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* srv_key = EVP_EC_gen("P-256");
  X509* ca = make_cert(ca_key, "tavik test CA", nullptr, nullptr, 1);
  X509* srv = make_cert(srv_key, "localhost", ca, ca_key, 2);
  ca_file = dir / "ca.pem";
  cert_file = dir / "server.pem";
  key_file = dir / "server.key";
  write_pem(ca_file, ca, nullptr);
  write_pem(cert_file, srv, nullptr);
  write_pem(key_file, nullptr, srv_key);
  X509_free(srv);
  X509_free(ca);
  EVP_PKEY_free(srv_key);
  EVP_PKEY_free(ca_key);
}

// SIGPIPE is ignored for the whole process, because OpenSSL's own socket writes would otherwise
// raise it when a client hangs up.
HttpPeer::HttpPeer(Script script, const TestCa* tls) : script_(std::move(script)) {
  ::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx, tls->cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("server certificate");
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one and getsockname reads it back.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("listen");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last: serve() uses the socket, and also members declared after `thread_`.
  thread_ = std::thread([this] { serve(); });
}

HttpPeer::~HttpPeer() {
  stop_ = true;
  thread_.join();
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string HttpPeer::base() const {
  return (ssl_ctx_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<PeerRequest> HttpPeer::requests() const {
  std::lock_guard lk(m_);
  return requests_;
}

void HttpPeer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout lets the loop notice `stop_` without a new connection.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Ten seconds per socket call keeps a silent client from holding its worker, and so the
    // destructor, forever.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::lock_guard lk(m_);
    workers_.emplace_back([this, fd] { handle(fd); });
  }
}

void HttpPeer::handle(int fd) {
  SSL* ssl = nullptr;
  if (ssl_ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    // A failed handshake leaves no recorded request and never reaches the script.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  Io io{fd, ssl};
  std::string in;
  char buf[65536];
  std::size_t head_end = std::string::npos;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos && in.size() < 65536) {
    long n = io.read(buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  if (head_end != std::string::npos) {
    PeerRequest req;
    std::string head = in.substr(0, head_end);
    // Reads ignore message borders, so the bytes after the blank line are already body.
    std::string rest = in.substr(head_end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        // A repeated header keeps its last value.
        req.headers[lower(line.substr(0, colon))] = v;
      }
      pos = e + 2;
    }
    std::uint64_t want = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoull(it->second);
    // With Content-Length 10 and 4 bytes already here, the count starts at 4 and the loop asks for
    // at most 6 more.
    req.body_size = std::min<std::uint64_t>(rest.size(), want);
    req.body = rest.substr(0, std::min<std::size_t>(rest.size(), 1 << 20));
    while (req.body_size < want) {
      long n = io.read(buf, static_cast<int>(std::min<std::uint64_t>(sizeof buf, want - req.body_size)));
      if (n <= 0) break;
      req.body_size += static_cast<std::uint64_t>(n);
      if (req.body.size() < (1u << 20)) req.body.append(buf, static_cast<std::size_t>(n));
    }
    // Runs on the worker thread without the lock, so parallel connections may call the script at
    // the same time.
    PeerReply reply = script_(req);
    {
      // Recorded before the reply goes out, so a client that has its answer will find its request
      // in requests().
      std::lock_guard lk(m_);
      requests_.push_back(req);
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    // A 3-byte body repeated 4 times announces 12.
    if (reply.with_length) out += "Content-Length: " + std::to_string(reply.body.size() * reply.repeat) + "\r\n";
    out += "Connection: close\r\n\r\n";
    bool ok = io.write(out.data(), out.size());
    for (std::uint64_t i = 0; ok && i < reply.repeat; ++i) ok = io.write(reply.body.data(), reply.body.size());
  }
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace runner::machine::testing
