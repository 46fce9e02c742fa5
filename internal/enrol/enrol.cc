#include "internal/enrol/enrol.h"

#include <fmt/format.h>

#include <cstdio>

#include "internal/certs/certs.h"
#include "internal/certs/pairfile.h"
#include "internal/fleet/fleet.h"
#include "internal/telemetry/identity.h"

namespace fenlo::enrol {
nebula::ResolverUnitParams resolverParamsFromConfig(const config::Config& cfg) {
  nebula::ResolverUnitParams p;
  p.Iface = cfg.NebulaIface;
  p.CoreDNSIP = cfg.CoreDNSIP.empty() ? "100.64.0.1" : cfg.CoreDNSIP;
  p.ServiceName = cfg.NebulaService.empty() ? "nebula-" + cfg.NebulaIface + ".service" : cfg.NebulaService;
  p.Domain = std::string("~") + fleet::MeshDomain;
  return p;
}

sys::Status writeKeyAndCert(sys::FileSystem& fs, const std::string& dir, const std::string& base,
                            std::string_view keyPEM, std::string_view certPEM) {
  // Written as one unit from fresh temporary files: a key is 0600 whatever
  // had the name before, and a kill leaves a pair the next load can finish.
  return certs::WritePair(fs, sys::JoinPath(dir, base + ".key"), keyPEM, sys::JoinPath(dir, base + ".crt"), certPEM);
}

sys::Status enroler::runWithDeps(const sys::Context& ctx, const newProvisionClientFunc& newProvisionClient,
                                 const newMTLSClientFunc& newMTLSClient, enrol::trustInstaller& trust,
                                 enrol::nebulaInstaller& nebulaFiles, enrol::resolverWriter& resolver,
                                 enrol::wazuhInstaller& wazuhAgent) {
  const config::Config& c = *cfg;
  std::unique_ptr<provisionClient> plain = newProvisionClient(c.ProvisionURL);
  const provision::EnrolResponse answer =
      TRY(plain->Enrol(ctx, provision::EnrolRequest{machineID, c.Role, claimToken}).wrap_error("enrol"));

  rootCA = answer.FenloRootCA;
  TRY(trust.InstallTrustAnchor(rootCA).wrap_error("trust anchor"));
  TRY(files->MkdirAll(c.StateDir).wrap_error("state dir"));
  TRY(files->AtomicReplace(sys::JoinPath(c.StateDir, "fenlo-root-ca.pem"), rootCA, 0644, sys::Durability::kSync)
          .wrap_error("save root ca"));

  if (!answer.FenloWebRootCA.empty()) {
    sys::Status installed = trust.InstallTrustAnchorNamed("fenlo-web-root-ca.crt", answer.FenloWebRootCA);
    if (!installed) warn(fmt::format("warn: web root ca: {}\n", installed.error().text()));
    sys::Status saved =
        files->AtomicReplace(sys::JoinPath(c.StateDir, "fenlo-web-root-ca.pem"), answer.FenloWebRootCA, 0644,
                             sys::Durability::kSync);
    if (!saved) warn(fmt::format("warn: save web root ca: {}\n", saved.error().text()));
  }

  enrolSession = TRY(certs::KeyPair::Parse(answer.EnrolSessionCert, answer.EnrolSessionKey).wrap_error("enrol session cert"));
  std::unique_ptr<provisionClient> session = newMTLSClient(c.ProvisionURL, rootCA, *enrolSession);

  if (c.ManageNebulaEffective()) {
    const nebula::Bundle bundle{answer.Nebula.CA, answer.Nebula.Cert, answer.Nebula.Key, answer.Nebula.Config};
    TRY(nebulaFiles.Install(c.NebulaDir, bundle).wrap_error("nebula install"));
  }
  if (!c.NebulaIface.empty()) {
    sys::Status written = resolver.Write(resolverParamsFromConfig(c));
    if (!written) warn(fmt::format("warn: resolver unit: {}\n", written.error().text()));
  }

  const std::string serverName = hostname + "." + fleet::MeshDomain;
  const certs::GeneratedCSR serverCSR = TRY(certs::GenerateCSR(serverName, sans).wrap_error("server CSR"));
  const provision::SignTLSResponse serverSigned =
      TRY(session->SignTLSServer(ctx, provision::SignTLSServerRequest{serverCSR.CSRPEM, sans}).wrap_error("server cert"));
  // Checked before anything is written: a certificate for another key
  // would replace a working pair (on a re-join) with a useless one.
  serverCert = TRY(certs::KeyPair::Parse(serverSigned.Cert, serverCSR.KeyPEM).wrap_error("server cert parse"));
  TRY(writeKeyAndCert(*files, c.TLSDir, "host", serverCSR.KeyPEM, serverSigned.Cert).wrap_error("server cert write"));

  sys::Status identity = telemetry::SaveIdentity(*files, c.StateDir, {hostname, c.Role, "", answer.Owner});
  if (!identity) warn(fmt::format("warn: save identity: {}\n", identity.error().text()));

  const certs::GeneratedCSR clientCSR = TRY(certs::GenerateCSR(machineID, {}).wrap_error("client CSR"));
  const provision::SignTLSResponse clientSigned =
      TRY(session->SignTLSClient(ctx, provision::SignTLSClientRequest{clientCSR.CSRPEM}).wrap_error("client cert"));
  clientCert = TRY(certs::KeyPair::Parse(clientSigned.Cert, clientCSR.KeyPEM).wrap_error("client cert parse"));
  TRY(writeKeyAndCert(*files, c.TLSDir, "client", clientCSR.KeyPEM, clientSigned.Cert).wrap_error("client cert write"));

  std::unique_ptr<provisionClient> member = newMTLSClient(c.ProvisionURL, rootCA, *clientCert);
  const provision::WazuhRegisterResponse reg = TRY(member->WazuhRegister(ctx).wrap_error("wazuh register"));

  wazuh::InstallParams params;
  params.ManagerAddress = reg.Manager;
  params.AgentName = hostname;
  params.AgentID = reg.AgentID;
  params.AgentKey = reg.Key;
  params.Labels = {{"role", c.Role}, {"hostname", hostname}};
  sys::Status agent = wazuhAgent.Install(params);
  if (!agent) {
    warn(fmt::format("enrol: warning: wazuh install failed (enrol continues): {}\n", agent.error().text()));
  }
  return sys::Ok();
}

enroler newEnroler(sys::Host& host, const config::Config* cfg, std::string claimToken,
                   const std::vector<EnrolOption>& options) {
  enroler e;
  e.files = &host.files;
  e.cfg = cfg;
  e.claimToken = std::move(claimToken);
  e.hostname = mustHostname();
  e.sans = {e.hostname + "." + fleet::MeshDomain};
  e.deps = realDeps(host);
  e.warn = [](const std::string& line) { std::fputs(line.c_str(), stderr); };
  for (const EnrolOption& option : options) option(e);
  if (e.machineID.empty()) e.machineID = mustMachineID(*e.files);
  return e;
}

sys::Status Run(const sys::Context& ctx, sys::Host& host, const config::Config* cfg, const std::string& claimToken,
                const std::vector<EnrolOption>& options) {
  enroler e = newEnroler(host, cfg, claimToken, options);
  // Held for the whole enrolment: a re-join replaces both pairs, and a
  // rotation running meanwhile would mix old and new halves.
  TRY(e.files->MkdirAll(cfg->TLSDir).wrap_error("tls dir"));
  sys::Result<std::unique_ptr<sys::FileLock>> lock = certs::LockPairs(*e.files, cfg->TLSDir);
  if (!lock) return std::move(lock).error();
  // A server may echo the token back in an error or warning; it never
  // leaves this flow in clear.
  auto printWarning = e.warn;
  e.warn = [&](const std::string& line) { printWarning(sys::Redact(line, claimToken)); };
  sys::Status st = e.runWithDeps(ctx, e.deps.newProvisionClient, e.deps.newMTLSClient, *e.deps.trustInstaller,
                                 *e.deps.nebulaInstaller, *e.deps.resolverWriter, *e.deps.wazuhInstaller);
  if (!st) return std::move(st).error().Redacted(claimToken);
  return sys::Ok();
}

}  // namespace fenlo::enrol
