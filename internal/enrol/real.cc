// The real collaborators of enrolment: each works on the seams of the host
// it is built from.
#include <fmt/format.h>

#include "internal/certs/certs.h"
#include "internal/enrol/detail.h"
#include "internal/provision/api.h"
#include "internal/fleet/fleet.h"
#include "internal/ledger/ledger.h"
#include "internal/sys/services.h"
#include "internal/sys/text.h"

namespace fenlo::enrol::detail {
namespace {

// The directory for units made on the machine itself; systemd prefers a unit here over a packaged
// one of the same name.
constexpr const char* kUnitDir = "/etc/systemd/system";

class realTrustInstaller : public trustInstaller {
 public:
  explicit realTrustInstaller(sys::Host& host) : host_(host) {}
  // Takes the same path as a named anchor, so the fleet root gets no exemption: a PEM with two
  // certificates is refused before anything is written.
  sys::Status InstallTrustAnchor(const sys::Context& ctx, std::string_view pem) override {
    return InstallTrustAnchorNamed(ctx, fleet::RootCAAnchorName, pem);
  }
  sys::Status InstallTrustAnchorNamed(const sys::Context& ctx, const std::string& name,
                                      std::string_view pem) override {
    TRY(certs::InstallTrustAnchorNamed(ctx, host_, name, pem));
    return sys::Ok();
  }

 private:
  sys::Host& host_;
};

class realNebulaInstaller : public nebulaInstaller {
 public:
  explicit realNebulaInstaller(sys::Host& host) : host_(host) {}
  sys::Result<bool> Install(const std::string& dir, const nebula::Bundle& bundle) override {
    // Made for this one call over the same host. The result is passed through unchanged, because
    // it decides whether a mesh already running has to be restarted.
    ledger::Ledger ledger(host_);
    return nebula::Install(host_.files, ledger, dir, bundle);
  }

 private:
  sys::Host& host_;
};

class realResolverWriter : public resolverWriter {
 public:
  explicit realResolverWriter(sys::Host& host) : host_(host) {}
  sys::Status Write(const sys::Context& ctx, const nebula::ResolverUnitParams& params) override {
    // Enabled, not started: the mesh's unit pulls it in when it starts.
    TRY(nebula::EnsureResolverUnit(ctx, host_, kUnitDir, params, sys::Now::kNo));
    return sys::Ok();
  }

 private:
  sys::Host& host_;
};

// Start asks for the unit first, enables and starts it, and restarts it only if it was already
// running and the bundle changed.
class realMeshStarter : public meshStarter {
 public:
  explicit realMeshStarter(sys::Host& host) : host_(host) {}
  sys::Status Start(const sys::Context& ctx, const std::string& unit, BundleChange bundle) override {
    sys::Services services(host_.runner);
    // Asked first so that an absent unit gives an error naming it, with kind ErrNotExist, and
    // nothing is enabled. A failed query leaves through TRY instead and keeps systemctl's own
    // message.
    if (!TRY(services.IsLoaded(ctx, unit))) {
      return sys::Error(fmt::format("{} not found; the mesh is not started", unit), sys::ErrNotExist);
    }
    // enable --now leaves a running unit on the files it read at its start;
    // one it starts reads the new ones.
    const bool wasRunning = bundle == BundleChange::kChanged && services.IsActive(ctx, unit);
    // Activity had to be read before this line: afterwards the unit is active either way, and a
    // unit started just now would be restarted for no reason.
    TRY(ledger::Ledger(host_).EnableUnit(ctx, unit, sys::Now::kYes));
    if (wasRunning) TRY(services.Restart(ctx, unit));
    return sys::Ok();
  }

 private:
  sys::Host& host_;
};

class realWazuhInstaller : public wazuhInstaller {
 public:
  explicit realWazuhInstaller(sys::Host& host) : host_(host) {}
  sys::Status Install(const sys::Context& ctx, const wazuh::InstallParams& params) override {
    return wazuh::Install(ctx, host_, params);
  }

 private:
  sys::Host& host_;
};

}  // namespace

// The installers, writer and starter keep a reference to host, so it must outlive the returned
// deps and every copy of them. The two client factories don't use it; each call makes a new client
// owned by the caller.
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
  d.meshStarter = std::make_shared<realMeshStarter>(host);
  d.wazuhInstaller = std::make_shared<realWazuhInstaller>(host);
  return d;
}

std::string parseMachineID(std::string_view content) { return std::string(sys::TrimSpace(content)); }

// Reading can't fail for the caller: if the file can't be read the ID becomes "unknown" and
// enrolment goes on with that. The fallback covers only a failed read; whatever a readable file
// holds is trimmed and returned.
std::string mustMachineID(sys::FileSystem& fs) {
  sys::Result<std::string> content = fs.ReadFile("/etc/machine-id");
  if (!content) return "unknown";
  return parseMachineID(*content);
}

}  // namespace fenlo::enrol::detail
