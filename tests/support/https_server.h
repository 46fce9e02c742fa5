#pragma once
// A small blocking HTTPS/1.1 server on 127.0.0.1 for tests: real TLS with an
// optional client certificate check, one request per connection, one thread
// per connection. It knows nothing of the endpoints: a handler turns each
// request into a response (see provision_server.h for the provisioning API).
//
// The server binds an ephemeral port in its constructor and stops in its
// destructor, ending held and half-open connections. It ignores SIGPIPE for
// the whole process, since a client that hangs up mid-answer must not end
// the test program.
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/testpki.h"

namespace fenlo::testing {

struct ServerRequest {
  std::string method;
  std::string target;  // the request target exactly as sent, e.g. "//v2/enrol"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::string clientSubject;  // subject of the verified client certificate ("CN=m1"), or ""
  std::string clientCertPEM;  // the verified client certificate itself, or ""

  // The first value of the header, matched without regard to case, or "".
  [[nodiscard]] std::string Header(std::string_view name) const;
  [[nodiscard]] bool HasHeader(std::string_view name) const;
  // The target without its query.
  [[nodiscard]] std::string Path() const;
};

struct ServerResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length and Connection are added
  // When larger than body.size(): the body is `body` repeated up to this many
  // bytes, streamed without building it in memory.
  size_t streamBytes = 0;
  // Never answer: keep the connection open until the client hangs up or the
  // server stops.
  bool hold = false;
};

enum class ClientAuth {
  kNone,           // ask for no client certificate
  kVerifyIfGiven,  // ask for one; verify it when sent, accept clients without one
  kRequire,        // refuse the handshake without a valid one
};

struct HTTPSServerOptions {
  PEMPair serverCert;       // presented by the server; certPEM may hold a chain
  std::string clientCAPEM;  // roots for client certificates
  ClientAuth clientAuth = ClientAuth::kVerifyIfGiven;
  // A loopback address (127.0.0.0/8) and port; port 0 picks a free one.
  std::string address = "127.0.0.1";
  int port = 0;
};

class HTTPSServer {
 public:
  using Handler = std::function<ServerResponse(const ServerRequest&)>;

  HTTPSServer(HTTPSServerOptions options, Handler handler);
  ~HTTPSServer();
  HTTPSServer(const HTTPSServer&) = delete;
  HTTPSServer& operator=(const HTTPSServer&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  // "https://ADDRESS:PORT", without a trailing slash.
  [[nodiscard]] std::string URL() const;

 private:
  void acceptLoop();
  void serve(int fd);
  // Waits until the client hangs up or the server stops.
  void holdOpen(int fd);

  Handler handler_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listenFd_ = -1;
  std::string address_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::set<int> open_;  // connection sockets, shut down on stop
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace fenlo::testing
