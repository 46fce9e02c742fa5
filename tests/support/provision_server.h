#pragma once
// A loopback provisioning server for tests: the /v2/ endpoints over real TLS
// on 127.0.0.1, backed by a real signing CA.
//
// ProvisionAPI is the endpoint logic alone (no sockets): it records every
// request, answers from a script when one is set for the path, and otherwise
// acts as a small but real provisioning server:
//
//   GET  /v2/ca/root.crt       the fleet root CA
//   GET  /v2/ca/web-root.crt   the web root CA
//   POST /v2/enrol             an enrol answer with a session certificate
//   POST /v2/certs/tls-server  signs the CSR for the requested SANs
//   POST /v2/certs/tls-client  signs the CSR
//   POST /v2/wazuh/register    a Wazuh registration
//
// The signing calls and the registration need a verified client certificate
// (401 otherwise). Release paths answer 404 unless scripted. ProvisionServer
// puts the API behind an HTTPSServer whose certificate (for 127.0.0.1 and
// localhost) is issued by the fleet root CA, so a mutual-TLS client given
// FleetCA().certPEM as its CA bytes trusts it.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/https_server.h"
#include "tests/support/testpki.h"

namespace fenlo::testing {

struct NebulaFiles {
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string Config;
};

struct ProvisionServerOptions {
  ClientAuth clientAuth = ClientAuth::kVerifyIfGiven;
  // Validity of the certificates the signing endpoints issue.
  std::chrono::seconds certLifetime = std::chrono::hours(24 * 90);
  // When set, /v2/enrol answers 401 to any other claim token.
  std::string claimToken;
  std::string owner = "owner@example.test";
  // Makes the Nebula bundle of an enrol answer for a machine; unset, the
  // answer carries placeholder texts.
  std::function<NebulaFiles(const std::string& machineID)> nebulaBundle;
  // Where the server listens, and further DNS names its certificate carries
  // (besides localhost and its address), e.g. a provisioning host name that
  // a sandbox's /etc/hosts points at the address.
  std::string address = "127.0.0.1";
  int port = 0;
  std::vector<std::string> serverNames;
};

class ProvisionAPI {
 public:
  explicit ProvisionAPI(ProvisionServerOptions options = {});

  // Records the request, then answers it.
  ServerResponse Handle(const ServerRequest& req);

  // Signs CSRs, issues enrol session and server certificates, verifies
  // client certificates.
  [[nodiscard]] const PEMPair& FleetCA() const { return fleetCA_; }
  [[nodiscard]] const PEMPair& WebRootCA() const { return webRootCA_; }

  // Every later request to path (the target without its query) gets reply.
  void Script(const std::string& path, ServerResponse reply);
  // Only the next request to path gets reply; one-shot replies are used up
  // in the order given, before any Script reply.
  void ScriptOnce(const std::string& path, ServerResponse reply);
  void ClearScripts();
  void SetCertLifetime(std::chrono::seconds lifetime);

  [[nodiscard]] std::vector<ServerRequest> Requests() const;
  [[nodiscard]] std::vector<ServerRequest> RequestsTo(const std::string& path) const;
  // Certificates issued by the signing endpoints, in order.
  [[nodiscard]] std::vector<std::string> IssuedCerts() const;

  // A client certificate from the fleet CA, valid from an hour ago for
  // `lifetime`, for presenting to this server.
  [[nodiscard]] PEMPair IssueClientCert(const std::string& commonName,
                                        std::chrono::seconds lifetime = std::chrono::hours(24)) const;

 private:
  ServerResponse answer(const ServerRequest& req);
  ServerResponse enrol(const ServerRequest& req);
  ServerResponse sign(const ServerRequest& req, bool server);
  ServerResponse wazuhRegister(const ServerRequest& req);

  ProvisionServerOptions options_;
  PEMPair fleetCA_;
  PEMPair webRootCA_;
  mutable std::mutex mu_;
  std::map<std::string, ServerResponse> scripts_;
  std::map<std::string, std::deque<ServerResponse>> onceScripts_;
  std::vector<ServerRequest> requests_;
  std::vector<std::string> issued_;
};

class ProvisionServer : public ProvisionAPI {
 public:
  explicit ProvisionServer(ProvisionServerOptions options = {});

  // "https://127.0.0.1:PORT", without a trailing slash.
  [[nodiscard]] std::string URL() const { return http_.URL(); }
  [[nodiscard]] int Port() const { return http_.Port(); }
  // The certificate the server presents.
  [[nodiscard]] const PEMPair& ServerCert() const { return serverCert_; }

 private:
  PEMPair serverCert_;
  HTTPSServer http_;  // last: stops before the API it calls goes away
};

// A JSON error body, {"error":"message"}.
std::string ErrorBody(const std::string& message);

}  // namespace fenlo::testing
