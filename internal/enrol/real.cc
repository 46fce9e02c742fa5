// The real collaborators of enrolment: each works on the seams of the host
// it is built from.
#include "internal/certs/certs.h"
#include "internal/enrol/enrol.h"
#include "internal/provision/api.h"
#include "internal/sys/hostname.h"
#include "internal/sys/text.h"

namespace fenlo::enrol {
namespace {

constexpr const char* kUnitDir = "/etc/systemd/system";

class realTrustInstaller : public trustInstaller {
 public:
  explicit realTrustInstaller(sys::Host& host) : host_(host) {}
  sys::Status InstallTrustAnchor(std::string_view pem) override {
    return certs::InstallTrustAnchorNamed(host_.files, host_.runner, "fenlo-root-ca.crt", pem);
  }
  sys::Status InstallTrustAnchorNamed(const std::string& name, std::string_view pem) override {
    return certs::InstallTrustAnchorNamed(host_.files, host_.runner, name, pem);
  }

 private:
  sys::Host& host_;
};

class realNebulaInstaller : public nebulaInstaller {
 public:
  explicit realNebulaInstaller(sys::Host& host) : host_(host) {}
  sys::Status Install(const std::string& dir, const nebula::Bundle& bundle) override {
    return nebula::Install(host_.files, dir, bundle);
  }

 private:
  sys::Host& host_;
};

class realResolverWriter : public resolverWriter {
 public:
  explicit realResolverWriter(sys::Host& host) : host_(host) {}
  sys::Status Write(const nebula::ResolverUnitParams& params) override {
    const std::string path = TRY(nebula::WriteResolverUnit(host_.files, kUnitDir, params));
    TRY(host_.files.Stat(path));
    return sys::Ok();
  }

 private:
  sys::Host& host_;
};

class realWazuhInstaller : public wazuhInstaller {
 public:
  explicit realWazuhInstaller(sys::Host& host) : host_(host) {}
  // Package installs are not bound to the enrolment's time limit.
  sys::Status Install(const wazuh::InstallParams& params) override {
    return wazuh::Install(params, wazuh::SystemFor(sys::Context::Background(), host_.runner, host_.files));
  }

 private:
  sys::Host& host_;
};

}  // namespace

enrolerDeps realDeps(sys::Host& host) {
  enrolerDeps d;
  d.newProvisionClient = [](const std::string& baseURL) -> std::unique_ptr<provisionClient> {
    return std::make_unique<provision::ClientAPI>(provision::NewClient(baseURL));
  };
  d.newMTLSClient = [](const std::string& baseURL, std::string_view caPEM,
                       const certs::KeyPair& cert) -> std::unique_ptr<provisionClient> {
    return std::make_unique<provision::ClientAPI>(provision::NewMTLSClient(baseURL, caPEM, cert));
  };
  d.trustInstaller = std::make_shared<realTrustInstaller>(host);
  d.nebulaInstaller = std::make_shared<realNebulaInstaller>(host);
  d.resolverWriter = std::make_shared<realResolverWriter>(host);
  d.wazuhInstaller = std::make_shared<realWazuhInstaller>(host);
  return d;
}

std::string mustHostname() { return sys::Hostname().value_or("unknown"); }

std::string parseMachineID(std::string_view content) { return std::string(sys::TrimSpace(content)); }

std::string mustMachineID(sys::FileSystem& fs) {
  sys::Result<std::string> content = fs.ReadFile("/etc/machine-id");
  if (!content) return "unknown";
  return parseMachineID(*content);
}

}  // namespace fenlo::enrol
