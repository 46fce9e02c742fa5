#pragma once
// Recording fakes shared by the daemon module's tests.
#include <optional>
#include <string>
#include <vector>

#include "internal/daemon/lastcycle.h"
#include "internal/daemon/rotate.h"
#include "internal/provision/api.h"
#include "tests/support/testpki.h"

namespace fenlo::daemon {

// A stage's record as one line, "name outcome: reason", so that a test
// compares the whole of it at once.
inline std::string recordLine(const StageRecord& r) {
  return r.name + " " + std::string(OutcomeName(r.outcome)) + ": " + r.reason;
}

inline std::vector<std::string> recordLines(const CycleRecord& r) {
  std::vector<std::string> lines;
  for (const StageRecord& s : r.stages) lines.push_back(recordLine(s));
  return lines;
}

// Signs every request with a test CA for a year and records what it was
// asked; a scripted error replaces the answer. Serves webRoot as the web
// root CA.
class fakeSigner : public provision::MachineAPI {
 public:
  sys::Result<std::string> FetchWebRootCA(const sys::Context&) override {
    calls.push_back("web-root");
    return webRoot;
  }
  sys::Result<provision::SignTLSResponse> SignTLSClient(const sys::Context& ctx,
                                                        const provision::SignTLSClientRequest& req) override {
    calls.push_back("tls-client");
    sawCancelled = sawCancelled || ctx.Done();
    return answer(req.CSR, testing::CertTemplate::Usage::kClient);
  }
  sys::Result<provision::SignTLSResponse> SignTLSServer(const sys::Context& ctx,
                                                        const provision::SignTLSServerRequest& req) override {
    calls.push_back("tls-server");
    serverSANs = req.SANs;
    sawCancelled = sawCancelled || ctx.Done();
    return answer(req.CSR, testing::CertTemplate::Usage::kServer);
  }

  testing::PEMPair ca = testing::NewCA("fenlo test CA");
  std::optional<sys::Error> fail;
  sys::Result<std::string> webRoot = std::string();
  std::optional<std::string> certOverride;  // answered instead of the signed certificate
  std::vector<std::string> calls;
  std::vector<std::string> serverSANs;
  std::vector<std::string> issued;
  bool sawCancelled = false;

 private:
  sys::Result<provision::SignTLSResponse> answer(const std::string& csr, testing::CertTemplate::Usage usage) {
    if (fail) return *fail;
    const auto now = std::chrono::system_clock::now();
    provision::SignTLSResponse resp;
    resp.Cert = testing::SignCSR(csr, ca, now - std::chrono::hours(1), now + 365 * std::chrono::hours(24), usage);
    if (certOverride) resp.Cert = *certOverride;
    issued.push_back(resp.Cert);
    return resp;
  }
};

}  // namespace fenlo::daemon
