#include <unistd.h>

#include <climits>

#include "internal/certs/certs.h"
#include "internal/enrol/enrol.h"
#include "internal/provision/client.h"
#include "internal/sys/files.h"
#include "internal/sys/text.h"

namespace fenlo::enrol {
namespace {

class realTrustInstaller : public trustInstaller {
 public:
  sys::Status InstallTrustAnchor(std::string_view pem) override {
    return certs::InstallTrustAnchorNamed(files_, runner_, "fenlo-root-ca.crt", pem);
  }
  sys::Status InstallTrustAnchorNamed(const std::string& name, std::string_view pem) override {
    return certs::InstallTrustAnchorNamed(files_, runner_, name, pem);
  }

 private:
  sys::RealFileSystem files_;
  sys::RealRunner runner_;
};

class realNebulaInstaller : public nebulaInstaller {
 public:
  sys::Status Install(const std::string& dir, const nebula::Bundle& bundle) override {
    return nebula::Install(dir, bundle);
  }
};

class realResolverWriter : public resolverWriter {
 public:
  sys::Status Write(const nebula::ResolverUnitParams& params) override {
    const std::string path = TRY(nebula::WriteResolverUnit("/etc/systemd/system", params));
    TRY(sys::Stat(path));
    return sys::Ok();
  }
};

class realWazuhInstaller : public wazuhInstaller {
 public:
  // Package installs are not bound to the enrolment's time limit.
  sys::Status Install(const wazuh::InstallParams& params) override {
    return wazuh::Install(params, wazuh::SystemFor(sys::Context::Background()));
  }
};

}  // namespace

enrolerDeps realDeps() {
  enrolerDeps d;
  d.newProvisionClient = [](const std::string& baseURL) -> std::unique_ptr<provisionClient> {
    return std::make_unique<provision::ClientAPI>(provision::NewClient(baseURL));
  };
  d.newMTLSClient = [](const std::string& baseURL, std::string_view caPEM,
                       const certs::KeyPair& cert) -> std::unique_ptr<provisionClient> {
    return std::make_unique<provision::ClientAPI>(provision::NewMTLSClient(baseURL, caPEM, cert));
  };
  d.trustInstaller = std::make_shared<realTrustInstaller>();
  d.nebulaInstaller = std::make_shared<realNebulaInstaller>();
  d.resolverWriter = std::make_shared<realResolverWriter>();
  d.wazuhInstaller = std::make_shared<realWazuhInstaller>();
  return d;
}

std::string mustHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0 || name[0] == '\0') return "unknown";
  return name;
}

std::string parseMachineID(std::string_view content) { return std::string(sys::TrimSpace(content)); }

std::string mustMachineID() {
  sys::Result<std::string> content = sys::ReadFile("/etc/machine-id");
  if (!content) return "unknown";
  return parseMachineID(*content);
}

}  // namespace fenlo::enrol
