#include "internal/enrol/enrol.h"

#include "internal/enrol/detail.h"

#include <fmt/format.h>

#include <cstdio>

#include "internal/adopt/adopt.h"
#include "internal/certs/certs.h"
#include "internal/certs/pairfile.h"
#include "internal/fleet/fleet.h"
#include "internal/telemetry/identity.h"

namespace fenlo::enrol {
namespace {

// The key (0600) then the certificate (0644), as one unit from fresh
// temporary files: a key is 0600 whatever had the name before, and a kill
// leaves a pair the next load can finish.
sys::Status writeKeyAndCert(sys::FileSystem& fs, const fleet::PairFiles& files, std::string_view keyPEM,
                            std::string_view certPEM) {
  return certs::WritePair(fs, files.Key, keyPEM, files.Cert, certPEM);
}

}  // namespace

namespace detail {

sys::Status enroler::runWithDeps(const sys::Context& ctx, const newProvisionClientFunc& newProvisionClient,
                                 const newMTLSClientFunc& newMTLSClient, detail::trustInstaller& trust,
                                 detail::nebulaInstaller& nebulaFiles, detail::resolverWriter& resolver,
                                 detail::meshStarter& mesh, detail::wazuhInstaller& wazuhAgent) {
  const provision::EnrolResponse answer = TRY(exchangeToken(ctx, newProvisionClient, trust));
  enrolSession = TRY(certs::KeyPair::Parse(answer.EnrolSessionCert, answer.EnrolSessionKey).wrap_error("enrol session cert"));
  std::unique_ptr<provisionClient> session = newMTLSClient(cfg->ProvisionURL, rootCA, *enrolSession);
  TRY(installMesh(ctx, answer.Nebula, nebulaFiles, resolver, mesh));
  TRY(issueServerCert(ctx, *session));
  sys::Status identity = telemetry::SaveIdentity(*files, cfg->StateDir, {hostname, cfg->Role, "", answer.Owner});
  if (!identity) warn(fmt::format("warn: save identity: {}\n", identity.error().text()));
  TRY(issueClientCert(ctx, *session));
  std::unique_ptr<provisionClient> member = newMTLSClient(cfg->ProvisionURL, rootCA, *clientCert);
  return registerWazuh(ctx, *member, wazuhAgent);
}

sys::Result<provision::EnrolResponse> enroler::exchangeToken(const sys::Context& ctx,
                                                             const newProvisionClientFunc& newProvisionClient,
                                                             detail::trustInstaller& trust) {
  const config::Config& c = *cfg;
  std::unique_ptr<provisionClient> plain = newProvisionClient(c.ProvisionURL);
  provision::EnrolResponse answer =
      TRY(plain->Enrol(ctx, provision::EnrolRequest{machineID, c.Role, claimToken}).wrap_error("enrol"));

  rootCA = answer.FenloRootCA;
  TRY(trust.InstallTrustAnchor(ctx, rootCA).wrap_error("trust anchor"));
  TRY(files->MkdirAll(c.StateDir).wrap_error("state dir"));
  TRY(files->AtomicReplace(sys::JoinPath(c.StateDir, fleet::RootCACopyName), rootCA, 0644).wrap_error("save root ca"));

  if (!answer.FenloWebRootCA.empty()) {
    sys::Status installed = trust.InstallTrustAnchorNamed(ctx, fleet::WebRootCAAnchorName, answer.FenloWebRootCA);
    if (!installed) {
      // No copy of an anchor that was refused: the copy says what is trusted.
      warn(fmt::format("warn: web root ca: {}\n", installed.error().text()));
      return answer;
    }
    sys::Status saved =
        files->AtomicReplace(sys::JoinPath(c.StateDir, fleet::WebRootCACopyName), answer.FenloWebRootCA, 0644);
    if (!saved) warn(fmt::format("warn: save web root ca: {}\n", saved.error().text()));
  }
  return answer;
}

sys::Status enroler::installMesh(const sys::Context& ctx, const provision::NebulaBundle& answer,
                                 detail::nebulaInstaller& nebulaFiles, detail::resolverWriter& resolver,
                                 detail::meshStarter& mesh) {
  const config::Config& c = *cfg;
  BundleChange changed = BundleChange::kSame;
  if (c.ManageNebulaEffective()) {
    const nebula::Bundle bundle{answer.CA, answer.Cert, answer.Key, answer.Config};
    if (TRY(nebulaFiles.Install(c.NebulaDir, bundle).wrap_error("nebula install"))) changed = BundleChange::kChanged;
  }
  if (!c.NebulaIface.empty()) {
    sys::Status written = resolver.Write(ctx, {c.NebulaIface, c.CoreDNSIPEffective(), c.NebulaServiceEffective()});
    if (!written) warn(fmt::format("warn: resolver unit: {}\n", written.error().text()));
  }
  // Started after the resolver unit is in place, which it pulls in. A mesh
  // that does not come up is the administrator's to see, not the end of the
  // enrolment: the identity is worth having either way.
  if (c.ManageNebulaEffective()) {
    sys::Status started = mesh.Start(ctx, c.NebulaServiceEffective(), changed);
    if (!started) warn(fmt::format("warn: nebula service: {}\n", started.error().text()));
  }
  return sys::Ok();
}

sys::Status enroler::issueServerCert(const sys::Context& ctx, provisionClient& session) {
  const std::string serverName = hostname + "." + fleet::MeshDomain;
  const certs::GeneratedCSR serverCSR = TRY(certs::GenerateCSR(serverName, sans).wrap_error("server CSR"));
  const provision::SignTLSResponse serverSigned =
      TRY(session.SignTLSServer(ctx, provision::SignTLSServerRequest{serverCSR.CSRPEM, sans}).wrap_error("server cert"));
  // Checked before anything is written: a certificate for another key
  // would replace a working pair (on a re-join) with a useless one.
  serverCert = TRY(certs::KeyPair::Parse(serverSigned.Cert, serverCSR.KeyPEM).wrap_error("server cert parse"));
  return writeKeyAndCert(*files, fleet::KeyPairsIn(cfg->TLSDir).Server, serverCSR.KeyPEM, serverSigned.Cert)
      .wrap_error("server cert write");
}

sys::Status enroler::issueClientCert(const sys::Context& ctx, provisionClient& session) {
  const certs::GeneratedCSR clientCSR = TRY(certs::GenerateCSR(machineID, {}).wrap_error("client CSR"));
  const provision::SignTLSResponse clientSigned =
      TRY(session.SignTLSClient(ctx, provision::SignTLSClientRequest{clientCSR.CSRPEM}).wrap_error("client cert"));
  clientCert = TRY(certs::KeyPair::Parse(clientSigned.Cert, clientCSR.KeyPEM).wrap_error("client cert parse"));
  return writeKeyAndCert(*files, fleet::KeyPairsIn(cfg->TLSDir).Client, clientCSR.KeyPEM, clientSigned.Cert)
      .wrap_error("client cert write");
}

sys::Status enroler::registerWazuh(const sys::Context& ctx, provisionClient& member,
                                   detail::wazuhInstaller& wazuhAgent) {
  const provision::WazuhRegisterResponse reg = TRY(member.WazuhRegister(ctx).wrap_error("wazuh register"));
  wazuh::InstallParams params;
  params.ManagerAddress = reg.Manager;
  params.AgentName = hostname;
  params.AgentID = reg.AgentID;
  params.AgentKey = reg.Key;
  params.Labels = {{"role", cfg->Role}, {"hostname", hostname}};
  sys::Status agent = wazuhAgent.Install(ctx, params);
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
  e.hostname = host.names.Hostname().value_or("unknown");
  e.sans = {e.hostname + "." + fleet::MeshDomain};
  e.deps = realDeps(host);
  e.warn = [](const std::string& line) { std::fputs(line.c_str(), stderr); };
  for (const EnrolOption& option : options) option(e);
  if (e.machineID.empty()) e.machineID = mustMachineID(*e.files);
  return e;
}

}  // namespace detail

sys::Status Run(const sys::Context& ctx, sys::Host& host, const config::Config* cfg, const std::string& claimToken,
                const std::vector<EnrolOption>& options) {
  detail::enroler e = detail::newEnroler(host, cfg, claimToken, options);
  // Held for the whole enrolment: a re-join replaces both pairs, and a
  // rotation running meanwhile would mix old and new halves.
  TRY(e.files->MkdirAll(cfg->TLSDir).wrap_error("tls dir"));
  const std::unique_ptr<sys::FileLock> lock = TRY(certs::LockPairs(*e.files, cfg->TLSDir));
  // A re-join of a machine enrolled before the ledger records what the agent
  // can prove it wrote before it writes anything.
  TRY(adopt::EarlierEnrolment(ctx, host, *cfg));
  // A server may echo the token back in an error or warning; it never
  // leaves this flow in clear.
  auto printWarning = e.warn;
  e.warn = [&](const std::string& line) { printWarning(sys::Redact(line, claimToken)); };
  sys::Status st = e.runWithDeps(ctx, e.deps.newProvisionClient, e.deps.newMTLSClient, *e.deps.trustInstaller,
                                 *e.deps.nebulaInstaller, *e.deps.resolverWriter, *e.deps.meshStarter,
                                 *e.deps.wazuhInstaller);
  if (!st) return std::move(st).error().Redacted(claimToken);
  return sys::Ok();
}

}  // namespace fenlo::enrol
