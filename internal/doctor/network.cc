// What the machine reaches: the provisioning server with its identity, and
// the mesh (unit, interface, names).
#include <fmt/format.h>

#include "internal/certs/keypair.h"
#include "internal/doctor/checks.h"
#include "internal/provision/api.h"
#include "internal/provision/client.h"
#include "internal/provision/errors.h"
#include "internal/sys/netif.h"
#include "internal/sys/path.h"

namespace fenlo::doctor {
namespace {

// The client pair did not load: nothing was sent, and its own check says why.
const sys::ErrorKind errNoIdentity{"cannot present the client identity"};

// One row of the table that serverFailure searches: an error kind, the label put before the
// error's text, and the hint shown with it. The kind is held by address, so it must point to an
// object that outlives the table, as the namespace-level kinds do.
struct failureStep {
  const sys::ErrorKind* kind;
  const char* step;
  const char* hint;
};

// Each failure told by its step, so the reason says where to look.
const failureStep kSteps[] = {
    {&errNoIdentity, "identity", "repair the client key pair first (see its check)"},
    {&provision::ErrNameLookup, "DNS", "check the machine's name resolution: resolvectl query HOST"},
    {&provision::ErrConnect, "TCP", "check the network path and any firewall to the server"},
    {&provision::ErrTLS, "TLS",
     "check the clock, and the fleet root CA copy in the state directory; a refused identity needs fenlo join"},
    {&provision::ErrUnauthorized, "HTTP", "the server refuses this machine's identity: enrol again with fenlo join"},
    {&provision::ErrBadRequest, "HTTP", "the server refused the request; try a newer fenlo"},
    {&provision::ErrConflict, "HTTP", "the server refused the request; try a newer fenlo"},
    {&provision::ErrServerError, "HTTP", "the server is failing; try again later or tell the fleet's administrators"},
    {&sys::ErrDeadlineExceeded, "timeout",
     "the server took the connection but did not answer; check the server, or a proxy or firewall in the way"},
};

// Turns a failed probe into a check by taking the first row of kSteps whose kind the error
// matches, so where an error matches two kinds the earlier row decides. An error of kind
// ErrConnect, for example, gives the reason "TCP: " plus its text, with the hint about the network
// path.
Check serverFailure(const std::string& url, const sys::Error& err) {
  for (const failureStep& s : kSteps) {
    if (err.Is(*s.kind)) {
      if (s.kind == &sys::ErrDeadlineExceeded) {
        // The limit is the one serverChecks sets on the probe's context, so change both together.
        // It must be counted in seconds, because count() drops the unit: a limit of
        // std::chrono::minutes{1} would print as "1 s".
        return fail("provisioning server", fmt::format("timeout: {} did not answer within {} s", url, kServerLimit.count()),
                    s.hint);
      }
      // No step label here, since the error's own text tells that nothing was sent.
      if (s.kind == &errNoIdentity) return fail("provisioning server", err.text(), s.hint);
      return fail("provisioning server", fmt::format("{}: {}", s.step, err.text()), s.hint);
    }
  }
  // Reached when no row matches: the error is still reported, with a general hint.
  return fail("provisioning server", err.text(), "check the provision_url setting and the network");
}

// Asked as `fenlo status` asks it, so the two never disagree.
bool interfaceUp(const examination& e, const std::string& iface, std::string& why) {
  const sys::Result<bool> up = sys::InterfaceUp(e.ctx.WithTimeout(kCommandLimit), e.host.runner, e.host.files, iface);
  if (!up) {
    why = fmt::format("{} not found ({})", iface, up.error().text());
    return false;
  }
  // The result holds two answers: an error above means the state could not be read, while a false
  // value here means it was read and the interface is down.
  if (!*up) {
    why = iface + " is down";
    return false;
  }
  return true;
}

}  // namespace

// Loads the client pair first and makes one request with it; the content of the answer is dropped,
// as only success counts. A failed request returns with its error kind, which serverFailure needs
// to name the step.
sys::Status probeProvisioning(const sys::Context& ctx, const sys::Host& host, const config::Config& cfg) {
  const fleet::PairFiles client = fleet::KeyPairsIn(cfg.TLSDir).Client;
  sys::Result<certs::KeyPair> pair = certs::KeyPair::Load(host.files, client.Cert, client.Key);
  // The load error's text is put under errNoIdentity, so that serverFailure picks the identity row
  // and doesn't blame the network.
  if (!pair) return sys::Error::Wrap("nothing sent", sys::Error(pair.error().text(), errNoIdentity));
  // Without the fleet root CA copy only the system roots are trusted, as in the daemon.
  const std::string rootCA = host.files.ReadFile(sys::JoinPath(cfg.StateDir, fleet::RootCACopyName)).value_or("");
  provision::ClientAPI api(provision::NewMTLSClient(cfg.ProvisionURL, rootCA, *pair));
  TRY(api.FetchWebRootCA(ctx));
  return sys::Ok();
}

// Gives no check without a configuration, otherwise exactly one. A probeServer set in the options
// takes the place of the real request.
std::vector<Check> serverChecks(const examination& e) {
  if (e.cfg == nullptr) return {};
  const sys::Context ctx = e.ctx.WithTimeout(kServerLimit);
  const sys::Status answered = e.options.probeServer ? e.options.probeServer(ctx, *e.cfg)
                                                     : probeProvisioning(ctx, e.host, *e.cfg);
  if (answered) {
    return {pass("provisioning server", e.cfg->ProvisionURL + " answered a request made with the client identity")};
  }
  return {serverFailure(e.cfg->ProvisionURL, answered.error())};
}

// The unit, interface and name checks run in this order whatever the earlier ones found, so one
// run shows every part of the mesh that fails.
std::vector<Check> meshChecks(const examination& e) {
  if (e.cfg == nullptr) return {};
  std::vector<Check> checks{unitCheck(e, "mesh unit", e.cfg->NebulaServiceEffective(),
                                      "systemctl enable --now " + e.cfg->NebulaServiceEffective())};
  const std::string iface = e.cfg->NebulaIface;
  // Declared in the condition, why stays in scope in the else branch, which reads the reason
  // interfaceUp left there.
  if (std::string why; interfaceUp(e, iface, why)) {
    checks.push_back(pass("mesh interface", iface + " is up"));
  } else {
    checks.push_back(fail("mesh interface", why, "the Nebula unit brings it up: journalctl -u " +
                                                     e.cfg->NebulaServiceEffective()));
  }
  const std::string name = e.cfg->DNSProbeName();
  if (sys::Status found = e.host.names.LookupHost(e.ctx.WithTimeout(kCommandLimit), name); found) {
    checks.push_back(pass("mesh DNS", name + " resolves through the system resolver"));
  } else {
    checks.push_back(fail("mesh DNS", found.error().text(),
                          "check systemd-resolved and fenlo-resolved.service: resolvectl status"));
  }
  return checks;
}

}  // namespace fenlo::doctor
