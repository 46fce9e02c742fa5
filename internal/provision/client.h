#pragma once
// Provisioning client: the agent's only way to talk to the fleet's
// provisioning server, an HTTPS API under /v2/ with JSON bodies.
//
// NewClient authenticates the server through the system roots and presents
// no certificate (used only for enrolment). NewMTLSClient also trusts the
// given CA certificates, presents a client certificate and never uses a
// proxy. Every call takes a context whose cancellation or deadline aborts
// the exchange; no call retries.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/certs/keypair.h"
#include "internal/provision/errors.h"
#include "internal/provision/http.h"
#include "internal/provision/wire.h"
#include "internal/sys/context.h"
#include "internal/sys/result.h"

namespace fenlo::provision {

// "fenlo-agent/<version>", the User-Agent a new client sends.
std::string DefaultUserAgent();

// Answers of the JSON endpoints and the CA downloads: far above any real one,
// and an error beyond it rather than a truncated document.
inline constexpr size_t kMaxAnswerBytes = 8 << 20;
// Error bodies are only ever shown to people: the first few KiB say it all.
inline constexpr size_t kMaxErrorTextBytes = 4096;

class Client;

// Applied by the constructors, in order, as their last step.
using ClientOption = std::function<void(Client&)>;

class Client {
 public:
  // Set at construction (options included) and never changed afterwards.
  std::string baseURL;    // scheme, host and optional port; paths are appended as they are
  HTTPClient httpClient;  // transport, TLS settings and the 30-second limit
  std::string userAgent;

  sys::Result<std::string> FetchRootCA(const sys::Context& ctx) const;
  sys::Result<std::string> FetchWebRootCA(const sys::Context& ctx) const;

  sys::Result<EnrolResponse> Enrol(const sys::Context& ctx, const EnrolRequest& req) const;
  sys::Result<SignTLSResponse> SignTLSServer(const sys::Context& ctx, const SignTLSServerRequest& req) const;
  sys::Result<SignTLSResponse> SignTLSClient(const sys::Context& ctx, const SignTLSClientRequest& req) const;
  sys::Result<WazuhRegisterResponse> WazuhRegister(const sys::Context& ctx) const;

 private:
  [[nodiscard]] HTTPRequest newRequest(std::string method, std::string_view path,
                                       std::optional<std::string> body = std::nullopt) const;
  // Performs the request; the body of a 2xx answer or the error of any other.
  sys::Result<std::string> doRequest(const sys::Context& ctx, const HTTPRequest& req) const;
  sys::Result<std::string> postJSON(const sys::Context& ctx, std::string_view path, std::string body) const;
};

Client NewClient(std::string baseURL, const std::vector<ClientOption>& options = {});

// caPEM may be empty; certificates in it are trusted besides the system
// roots, and blocks that are not certificates are ignored.
Client NewMTLSClient(std::string baseURL, std::string_view caPEM, const certs::KeyPair& cert,
                     const std::vector<ClientOption>& options = {});

// Replaces the system roots by the certificates of one PEM file. For tests
// and trial runs against a private server; the agent itself passes none.
ClientOption WithSystemRootsFile(std::string path);

}  // namespace fenlo::provision
