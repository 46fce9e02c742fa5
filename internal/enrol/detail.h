#pragma once
// For the enrol module's own files and its tests; other modules use
// enrol.h. The enroler and its collaborators (enrolerDeps): every one sits
// behind an interface here, so the whole flow runs against fakes.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/certs/keypair.h"
#include "internal/config/config.h"
#include "internal/enrol/enrol.h"
#include "internal/nebula/config.h"
#include "internal/nebula/resolve.h"
#include "internal/provision/api.h"
#include "internal/sys/context.h"
#include "internal/sys/host.h"
#include "internal/sys/result.h"
#include "internal/wazuh/install.h"

namespace fenlo::enrol::detail {

// What enrolment needs of the provisioning client.
using provisionClient = provision::Enroller;

class trustInstaller {
 public:
  virtual ~trustInstaller() = default;
  virtual sys::Status InstallTrustAnchor(const sys::Context& ctx, std::string_view pem) = 0;
  virtual sys::Status InstallTrustAnchorNamed(const sys::Context& ctx, const std::string& name,
                                              std::string_view pem) = 0;
};

class nebulaInstaller {
 public:
  virtual ~nebulaInstaller() = default;
  // True when a file of the bundle changed.
  virtual sys::Result<bool> Install(const std::string& dir, const nebula::Bundle& bundle) = 0;
};

class resolverWriter {
 public:
  virtual ~resolverWriter() = default;
  // Writes and enables the unit only while systemd-resolved runs
  // (nebula::EnsureResolverUnit), so it comes up with the mesh at boot.
  virtual sys::Status Write(const sys::Context& ctx, const nebula::ResolverUnitParams& params) = 0;
};

// Brings the mesh up once its files are written: enables and starts the
// Nebula unit, or restarts it when it runs and its bundle changed (enabling
// a running unit would leave it on the old one). A machine without that unit
// gets an error saying so.
enum class BundleChange { kSame, kChanged };
class meshStarter {
 public:
  virtual ~meshStarter() = default;
  virtual sys::Status Start(const sys::Context& ctx, const std::string& unit, BundleChange bundle) = 0;
};

class wazuhInstaller {
 public:
  virtual ~wazuhInstaller() = default;
  // Its package install runs to its end once started, whatever ctx says.
  virtual sys::Status Install(const sys::Context& ctx, const wazuh::InstallParams& params) = 0;
};

using newProvisionClientFunc = std::function<std::unique_ptr<provisionClient>(const std::string& baseURL)>;
using newMTLSClientFunc = std::function<std::unique_ptr<provisionClient>(
    const std::string& baseURL, std::string_view caPEM, const certs::KeyPair& cert)>;

struct enrolerDeps {
  newProvisionClientFunc newProvisionClient;
  newMTLSClientFunc newMTLSClient;
  std::shared_ptr<detail::trustInstaller> trustInstaller;
  std::shared_ptr<detail::nebulaInstaller> nebulaInstaller;
  std::shared_ptr<detail::resolverWriter> resolverWriter;
  std::shared_ptr<detail::meshStarter> meshStarter;
  std::shared_ptr<detail::wazuhInstaller> wazuhInstaller;
};

// The real collaborators, working on the host.
enrolerDeps realDeps(sys::Host& host);

struct enroler {
  sys::FileSystem* files = nullptr;  // the CA copies, key pairs and identity file
  const config::Config* cfg = nullptr;
  std::string claimToken;
  std::string machineID;
  std::string hostname;
  std::vector<std::string> sans;
  enrolerDeps deps;
  std::string rootCA;
  std::optional<certs::KeyPair> enrolSession;
  std::optional<certs::KeyPair> serverCert;
  std::optional<certs::KeyPair> clientCert;
  // Where "warn: ..." lines go; standard error unless a test replaces it.
  std::function<void(const std::string& line)> warn;

  sys::Status runWithDeps(const sys::Context& ctx, const newProvisionClientFunc& newProvisionClient,
                          const newMTLSClientFunc& newMTLSClient, detail::trustInstaller& trust,
                          detail::nebulaInstaller& nebula, detail::resolverWriter& resolver,
                          detail::meshStarter& mesh, detail::wazuhInstaller& wazuh);

 private:
  // The steps of runWithDeps, in order.
  sys::Result<provision::EnrolResponse> exchangeToken(const sys::Context& ctx,
                                                      const newProvisionClientFunc& newProvisionClient,
                                                      detail::trustInstaller& trust);
  sys::Status installMesh(const sys::Context& ctx, const provision::NebulaBundle& answer,
                          detail::nebulaInstaller& nebula, detail::resolverWriter& resolver, detail::meshStarter& mesh);
  sys::Status issueServerCert(const sys::Context& ctx, provisionClient& session);
  sys::Status issueClientCert(const sys::Context& ctx, provisionClient& session);
  sys::Status registerWazuh(const sys::Context& ctx, provisionClient& member, detail::wazuhInstaller& wazuh);
};

enroler newEnroler(sys::Host& host, const config::Config* cfg, std::string claimToken,
                   const std::vector<EnrolOption>& options = {});

// /etc/machine-id trimmed, or "unknown".
std::string mustMachineID(sys::FileSystem& fs);
std::string parseMachineID(std::string_view content);

}  // namespace fenlo::enrol::detail
