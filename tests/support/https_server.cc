/*
 * Runs a one-request-per-connection HTTPS server on a loopback address, with answers supplied by a
 * handler. The constructor loads the TLS material, binds and starts an accept thread, which gives
 * each connection a worker that does the handshake, reads the request, calls the handler and
 * replies or holds the connection open. The mutex guards the open descriptors and the worker list,
 * and the stop flag ends both polling loops. Destruction sets the flag, ends the accept thread,
 * shuts open sockets down, then joins the workers before freeing the TLS context they share.
 */
#include "tests/support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fenlo::testing {
namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
// The accept and hold loops wake at least this often to look at stopping_, so destruction waits
// about 50 ms for an idle one.
constexpr int kPollMillis = 50;

// Test support: a server that cannot start is a broken test set-up.
[[noreturn]] void die(const char* what) {
  // errno explains a failed socket call, the OpenSSL error queue a failed TLS step; both are
  // printed because die serves both.
  std::fprintf(stderr, "https_server: %s failed: %s\n", what, std::strerror(errno));
  ERR_print_errors_fp(stderr);
  std::abort();
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for a negative char, which a byte above
           // 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // The number still goes out as given: 418 becomes "HTTP/1.1 418 Status".
    default: return "Status";
  }
}

bool writeAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    // SSL_write takes an int length, so capping a piece at 1 MiB keeps the cast from overflowing.
    const int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
    const int n = SSL_write(ssl, data.data(), chunk);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void sendResponse(SSL* ssl, const ServerResponse& resp) {
  // A body longer than streamBytes wins. With body "abc" and streamBytes 10 the client gets
  // "abcabcabca", the last repeat cut short.
  const size_t length = std::max(resp.streamBytes, resp.body.size());
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
  for (const auto& [name, value] : resp.headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  if (!writeAll(ssl, head)) return;
  // An empty pattern must stop here, since the loop that fills piece would never end.
  if (resp.body.empty()) return;
  if (length == resp.body.size()) {
    writeAll(ssl, resp.body);
    return;
  }
  // Streamed: the pattern repeated in 1 MiB pieces.
  std::string piece;
  while (piece.size() < (1u << 20)) piece += resp.body;
  size_t left = length;
  while (left > 0) {
    const size_t n = std::min(left, piece.size());
    if (!writeAll(ssl, std::string_view(piece).substr(0, n))) return;
    left -= n;
  }
}

// Reads one request; false when the client sent none or a malformed one.
bool readRequest(SSL* ssl, ServerRequest& req) {
  std::string data;
  char buf[16384];
  size_t headerEnd = std::string::npos;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so headers can pass the limit by up to one 16 KiB buffer before
    // the request is refused.
    if (data.size() > kMaxHeaderBytes) return false;
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  std::string_view head(data.data(), headerEnd);
  size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  const size_t sp1 = requestLine.find(' ');
  const size_t sp2 = requestLine.rfind(' ');
  // Needs two distinct spaces. For "GET /a?b=1 HTTP/1.1" they are at 3 and 10, which leaves the
  // six characters "/a?b=1" as the target.
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(requestLine.substr(0, sp1));
  req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  while (lineEnd != std::string_view::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    req.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  // The reads above may have taken in part of the body already; the loop below fetches only the
  // rest.
  req.body = data.substr(headerEnd + 4);
  const std::string length = req.Header("Content-Length");
  const size_t want = length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10);
  while (req.body.size() < want) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    req.body.append(buf, static_cast<size_t>(n));
  }
  // Drops bytes past Content-Length. Without that header want is 0 and the body ends up empty.
  req.body.resize(want);
  return true;
}

// A unique_ptr deleter with the function fixed at compile time, so it stores nothing. F must
// return void, as BIO_free_all does.
template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};

}  // namespace

// The first match wins when a header repeats. An absent header and an empty one both give "",
// which HasHeader tells apart.
std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return "";
}

bool ServerRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); });
}

std::string ServerRequest::Path() const { return target.substr(0, target.find('?')); }

// Returns with the socket already listening, so a client may connect at once. SIGPIPE is ignored
// for the whole process, because writing to a client that has hung up would otherwise kill the
// test.
HTTPSServer::HTTPSServer(HTTPSServerOptions options, Handler handler) : handler_(std::move(handler)) {
  ::signal(SIGPIPE, SIG_IGN);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) die("SSL_CTX_new");
  ctx_ = ctx;
  {
    std::unique_ptr<BIO, Free<BIO, BIO_free_all>> certs(
        BIO_new_mem_buf(options.serverCert.certPEM.data(), static_cast<int>(options.serverCert.certPEM.size())));
    X509* leaf = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
    if (leaf == nullptr || SSL_CTX_use_certificate(ctx, leaf) != 1) die("server certificate");
    // The context holds its own reference to the leaf, so ours is released. The chain certificates
    // below pass into the context's ownership and must not be freed.
    X509_free(leaf);
    while (X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
      SSL_CTX_add0_chain_cert(ctx, extra);
    }
    // The loop ends on a failed read at the end of the PEM text, which leaves an error queued that
    // a later die would print.
    ERR_clear_error();
    std::unique_ptr<BIO, Free<BIO, BIO_free_all>> keyBio(
        BIO_new_mem_buf(options.serverCert.keyPEM.data(), static_cast<int>(options.serverCert.keyPEM.size())));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr || SSL_CTX_use_PrivateKey(ctx, key) != 1) die("server key");
    EVP_PKEY_free(key);
  }
  if (options.clientAuth != ClientAuth::kNone) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    std::unique_ptr<BIO, Free<BIO, BIO_free_all>> roots(
        BIO_new_mem_buf(options.clientCAPEM.data(), static_cast<int>(options.clientCAPEM.size())));
    while (X509* root = PEM_read_bio_X509(roots.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, root);
      X509_free(root);
    }
    ERR_clear_error();
    // A certificate that is presented must verify in either mode; kRequire also fails the
    // handshake when none is sent.
    int mode = SSL_VERIFY_PEER;
    if (options.clientAuth == ClientAuth::kRequire) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, nullptr);
  }

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) die("socket");
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  address_ = options.address;
  if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    die("bind: not a loopback address");
  }
  addr.sin_port = htons(static_cast<uint16_t>(options.port));
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(listenFd_, 64) != 0) die("listen");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back from the socket because port 0 lets the kernel choose one.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HTTPSServer::~HTTPSServer() {
  stopping_ = true;
  // Joined first, so no worker or descriptor can be added while the rest is torn down.
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Wakes workers blocked in a TLS read or write.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    // The threads are joined outside the lock, since each worker takes mu_ to finish and would
    // otherwise deadlock.
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HTTPSServer::URL() const { return "https://" + address_ + ":" + std::to_string(port_); }

void HTTPSServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMillis) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    open_.insert(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Runs on the connection's own thread, so the handler can be called from several at once. A failed
// handshake or malformed request closes the connection without a reply.
void HTTPSServer::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  ServerRequest req;
  if (!stopping_ && SSL_accept(ssl) == 1 && readRequest(ssl, req)) {
    // The verify result is also X509_V_OK when no certificate was sent, hence the null test. The
    // peer pointer is borrowed and not freed.
    if (X509* peer = SSL_get0_peer_certificate(ssl); peer != nullptr && SSL_get_verify_result(ssl) == X509_V_OK) {
      std::unique_ptr<BIO, Free<BIO, BIO_free_all>> out(BIO_new(BIO_s_mem()));
      X509_NAME_print_ex(out.get(), X509_get_subject_name(peer), 0, XN_FLAG_RFC2253);
      char* data = nullptr;
      const long n = BIO_get_mem_data(out.get(), &data);
      // data points into the BIO's memory, so it is copied while the BIO lives.
      req.clientSubject.assign(data, static_cast<size_t>(n));
      std::unique_ptr<BIO, Free<BIO, BIO_free_all>> pem(BIO_new(BIO_s_mem()));
      PEM_write_bio_X509(pem.get(), peer);
      const long size = BIO_get_mem_data(pem.get(), &data);
      req.clientCertPEM.assign(data, static_cast<size_t>(size));
    }
    const ServerResponse resp = handler_(req);
    if (resp.hold) {
      holdOpen(fd);
    } else {
      sendResponse(ssl, resp);
      SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  ERR_clear_error();
  std::lock_guard<std::mutex> lock(mu_);
  // Erased and closed under one lock, so the destructor cannot shut down a descriptor number that
  // has been reused.
  open_.erase(fd);
  ::close(fd);
}

// Sends nothing and returns once the client hangs up or the server stops.
void HTTPSServer::holdOpen(int fd) {
  while (!stopping_) {
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, kPollMillis);
    if (rc < 0) return;
    if (rc == 0) continue;
    // Readable with nothing to read: the client hung up.
    char byte = 0;
    if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
    // Anything else (TLS alerts) is drained and ignored.
    char buf[4096];
    // Unread bytes would make every poll return at once and spin the loop.
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return;
  }
}

}  // namespace fenlo::testing
