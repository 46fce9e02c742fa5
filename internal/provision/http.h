#pragma once
// The HTTP client under the provisioning client, on libcurl with OpenSSL.
//
// Each exchange uses a handle of its own, so one HTTPClient may serve several
// threads. The caller's context aborts an exchange when it is cancelled or
// its deadline passes; `timeout` bounds each exchange from connecting to the
// end of the body.
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/certs/certificate.h"
#include "internal/certs/keypair.h"
#include "internal/sys/context.h"
#include "internal/sys/result.h"

namespace fenlo::provision {

struct HTTPRequest {
  std::string method;  // "GET", "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // none: the request has no body
};

struct HTTPResponse {
  long status = 0;
  std::string body;
  bool truncated = false;  // the body was cut at its limit
};

// How many body bytes to keep; a longer body is cut there without error.
struct BodyLimits {
  size_t success = std::numeric_limits<size_t>::max();  // status 200-299
  size_t other = std::numeric_limits<size_t>::max();    // any other status
};

struct HTTPClient {
  std::chrono::milliseconds timeout{30000};

  // Off: the library's defaults, i.e. the system roots and the proxy named
  // by the environment (https_proxy, no_proxy, ...). On: a transport of its
  // own that never uses a proxy, trusts the system roots plus `extraRoots`
  // and presents `clientCert`. Both are handed to OpenSSL as parsed objects
  // for each connection; the key is never encoded for a request.
  bool mutualTLS = false;
  std::vector<certs::Certificate> extraRoots;
  std::optional<certs::KeyPair> clientCert;

  // A PEM file that stands in for the system roots; empty: the library's
  // default bundle.
  std::string systemRootsFile;

  // Performs the exchange. Transport failures (an option libcurl refuses,
  // name resolution, connection, TLS, time limit, context) are errors; any
  // HTTP status is a response.
  // When the status is not 2xx, a failure while reading the body is ignored
  // and the part that arrived is returned.
  [[nodiscard]] sys::Result<HTTPResponse> Do(const sys::Context& ctx, const HTTPRequest& req,
                                             BodyLimits limits = {}) const;
};

// The certificates among the PEM blocks, for HTTPClient::extraRoots. Blocks
// that are not certificates or do not parse are skipped.
std::vector<certs::Certificate> parseRoots(std::string_view pem);

}  // namespace fenlo::provision
