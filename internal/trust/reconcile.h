#pragma once
// The trust module keeps two things healthy on an enrolled machine, once per
// daemon cycle: the fleet's web root CA in the system trust store (replaced
// when the provisioning server publishes another), and mesh DNS routing (the
// resolver unit current, and a probe name resolving; when it does not, the
// unit is restarted once and the probe repeated).
//
// A Reconciler is eight replaceable operations; New fills them with the real
// ones over the host's seams, tests with fakes. An absent FetchWebRoot skips
// the web CA part, an absent EnsureResolver the DNS part.
//
// The web CA part first runs a trust store refresh an earlier pass (or
// `fenlo join`) still owes, since the anchor on disk is current by then and
// comparing it says nothing. The server's answer must pass CheckAnchor
// before it is compared or installed; a refused answer is an error of the
// pass that says why, and the installed anchor stays.
#include <functional>
#include <memory>
#include <string>

#include "internal/config/config.h"
#include "internal/nebula/resolve.h"
#include "internal/provision/api.h"
#include "internal/sys/context.h"
#include "internal/sys/host.h"
#include "internal/sys/result.h"

namespace fenlo::trust {

inline constexpr const char* ResolverUnitDir = "/etc/systemd/system";

// Where the DNS part ended, for a reader that must not parse DNSReason.
enum class DNSOutcome {
  kNotChecked,
  kNoProbe,        // the resolver unit ensured; nothing to probe with
  kResolved,       // the probe name resolved at once
  kRepaired,       // it resolved after the repair
  kNotResolving,   // it still does not resolve after the repair
  kFailed,         // the unit could not be ensured, or the repair failed
};

// The outcome of one pass.
struct Report {
  bool WebCAChecked = false;
  bool WebCAChanged = false;
  std::string WebCAReason;
  bool DNSChecked = false;
  bool DNSResolverChanged = false;
  bool DNSHealthy = false;  // the probe name resolved at the end of the pass
  std::string DNSReason;
  DNSOutcome DNS = DNSOutcome::kNotChecked;
};

// The one call the reconciler makes of the provisioning server.
using webRootFetcher = provision::MachineAPI;

class Reconciler {
 public:
  std::function<sys::Result<bool>(const sys::Context&)> RefreshOwed;  // true: an owed refresh ran
  std::function<sys::Result<std::string>(const sys::Context&)> FetchWebRoot;
  std::function<sys::Result<std::string>(const std::string& answer)> CheckAnchor;  // the anchor to install
  std::function<sys::Result<std::string>()> ReadAnchor;
  std::function<sys::Status(const sys::Context&, const std::string& pem)> InstallAnchor;
  std::function<sys::Result<bool>(const sys::Context&)> EnsureResolver;  // true: the unit was (re)written
  std::function<sys::Status(const sys::Context&)> ProbeDNS;
  std::function<sys::Status(const sys::Context&)> RepairDNS;
  // The name ProbeDNS looks up, for the report.
  std::string ProbeName;

  // Both parts, each reported; the error joins the failed parts' errors as
  // "web-ca: ..." and "dns: ...", one per line.
  sys::Status ReconcileOnce(const sys::Context& ctx, Report& report) const;

 private:
  sys::Status reconcileWebCA(const sys::Context& ctx, Report& report) const;
  sys::Status reconcileDNS(const sys::Context& ctx, Report& report) const;
};

// The real reconciler for the configuration: the web root from fetcher,
// anchors through the certs module, the resolver unit of the nebula module
// when NebulaIface is set (no DNS part otherwise), the probe through the
// host's name service and repair through systemctl.
std::unique_ptr<Reconciler> New(const config::Config& cfg, const std::shared_ptr<webRootFetcher>& fetcher,
                                const sys::Host& host);

// The resolver unit for params in ResolverUnitDir, kept current, enabled
// and running (nebula::EnsureResolverUnit); true when it was rewritten.
// Without systemd-resolved it writes and runs nothing and fails with
// nebula::ErrResolvedNotActive.
sys::Result<bool> ensureResolverUnit(const sys::Context& ctx, const sys::Host& host,
                                     const nebula::ResolverUnitParams& params);

}  // namespace fenlo::trust
