/*
 * Runs whole enrolments through enrol::Run with recording fakes in place of the collaborators,
 * then checks the call order, the files left on the fake host, the warnings and the error texts.
 * The fixture prepares one good answer from a test CA and its fakes() option plants the fakes,
 * which all write to one Journal and ask one Failures whether to fail. A test therefore sets the
 * answer, configuration or failure point first, calls run(), and reads the journal and the fake
 * file system afterwards. The tests on realDeps go the other way: they put the real collaborators
 * on a fake host and check the commands and files that result.
 */
#include "internal/enrol/enrol.h"

#include "internal/enrol/detail.h"

#include <gtest/gtest.h>

#include "internal/certs/anchor.h"
#include "internal/certs/certs.h"
#include "internal/fleet/fleet.h"
#include "internal/provision/errors.h"
#include "internal/sys/cmderror.h"
#include "tests/support/fakes.h"
#include "tests/support/testpki.h"

namespace fenlo::enrol {
namespace {

using namespace detail;

using std::chrono::hours;
using Clock = std::chrono::system_clock;

// Everything the fakes saw, in order, as short lines.
struct Journal {
  // The order test compares these lines whole and other tests search them by prefix, so the
  // wording a fake uses here is part of what the tests expect.
  std::vector<std::string> calls;
  // Kept apart from calls, with the trailing newline the enroler puts on a line, so a test can
  // require that a run gave no warning at all.
  std::vector<std::string> warnings;
  void add(std::string line) { calls.push_back(std::move(line)); }
};

// Which collaborator call fails; empty: none.
struct Failures {
  // Has to equal the label a fake passes to fails(). Most labels are method names, but
  // "NebulaInstall" and "ServerCertMismatch", for example, exist only in the fakes; a misspelt
  // label matches nothing and the run simply succeeds.
  std::string at;
  // Tests replace this to follow an error's text and kind through the enroler's wrapping.
  sys::Error error = sys::Error("boom");
  bool fails(const std::string& call) const { return at == call; }
};

// Plays both the claim-token client and the mutual TLS clients; the name in front of each journal
// line tells which connection carried the call. Journal, failures and CA are references into the
// fixture, while the answer is a copy taken when the client is made, so a later change to the
// fixture's answer does not reach a client that already exists.
class FakeProvision : public provisionClient {
 public:
  FakeProvision(std::string name, Journal& journal, const Failures& failures, const testing::PEMPair& ca,
                provision::EnrolResponse answer)
      : name_(std::move(name)), journal_(journal), failures_(failures), ca_(ca), answer_(std::move(answer)) {}

  sys::Result<provision::EnrolResponse> Enrol(const sys::Context&, const provision::EnrolRequest& req) override {
    // Recorded before the failure check, as in the other fakes, so a call that fails still shows
    // in the journal. The token is part of the line, which lets the order test see that it arrives
    // unchanged.
    journal_.add(name_ + " Enrol " + req.MachineID + " " + req.RoleHint + " " + req.ClaimToken);
    if (failures_.fails("Enrol")) return failures_.error;
    return answer_;
  }
  sys::Result<provision::SignTLSResponse> SignTLSServer(const sys::Context&,
                                                        const provision::SignTLSServerRequest& req) override {
    std::string line = name_ + " SignTLSServer";
    for (const auto& s : req.SANs) line += " " + s;
    journal_.add(line);
    if (failures_.fails("SignTLSServer")) return failures_.error;
    // Answers with the CA's own certificate: it parses, but its public key is not the one in the
    // CSR. The call itself succeeds, and the run has to stop later, when the certificate is paired
    // with the local key ("server cert parse: ").
    if (failures_.fails("ServerCertMismatch")) return provision::SignTLSResponse{ca_.certPEM, "1", {}, {}};
    return sign(req.CSR);
  }
  sys::Result<provision::SignTLSResponse> SignTLSClient(const sys::Context&,
                                                        const provision::SignTLSClientRequest& req) override {
    journal_.add(name_ + " SignTLSClient");
    if (failures_.fails("SignTLSClient")) return failures_.error;
    return sign(req.CSR);
  }
  sys::Result<std::string> FetchWebRootCA(const sys::Context&) override {
    journal_.add(name_ + " FetchWebRootCA");  // enrolment has the web root from its answer
    return sys::Error("fake: not served");
  }
  sys::Result<provision::WazuhRegisterResponse> WazuhRegister(const sys::Context&) override {
    journal_.add(name_ + " WazuhRegister");
    if (failures_.fails("WazuhRegister")) return failures_.error;
    // The ID and the manager address come back in the order test's last line, "WazuhInstall
    // wazuh.example host1 007 ...", which shows that the registration's answer is what the agent
    // is installed with.
    return provision::WazuhRegisterResponse{"007", "MDA3IGhvc3QgYW55IGtleQ==", "wazuh.example"};
  }

 private:
  // Issues a certificate for the key in the CSR, so it pairs with the private key that the enroler
  // made and kept. It is valid from an hour ago to 90 days ahead, and usage kAny lets one helper
  // serve both the server and the client request.
  sys::Result<provision::SignTLSResponse> sign(const std::string& csr) {
    const auto now = Clock::now();
    std::string cert = testing::SignCSR(csr, ca_, now - hours(1), now + hours(24 * 90), testing::CertTemplate::Usage::kAny);
    // An empty string is how a failed signing shows here. Turning it into an error stops the run
    // at the signing step instead of letting an empty certificate travel further.
    if (cert.empty()) return sys::Error("fake: bad CSR");
    return provision::SignTLSResponse{cert, "1", {}, {}};
  }
  std::string name_;
  Journal& journal_;
  const Failures& failures_;
  const testing::PEMPair& ca_;
  provision::EnrolResponse answer_;
};

// Installs nothing but puts the PEM through the real anchor check, so a root that is not a
// certificate is refused here as well, and the fixture's roots have to be proper CA certificates.
struct FakeTrust : trustInstaller {
  Journal& j;
  const Failures& f;
  FakeTrust(Journal& journal, const Failures& failures) : j(journal), f(failures) {}
  sys::Status InstallTrustAnchor(const sys::Context&, std::string_view pem) override {
    j.add("InstallTrustAnchor");
    if (f.fails("InstallTrustAnchor")) return f.error;
    TRY(certs::CheckTrustAnchor(pem, std::chrono::system_clock::now()));
    return sys::Ok();
  }
  // Has no entry in Failures: a test makes this step fail by giving it a bad PEM, as
  // WebRootCAVariants does.
  sys::Status InstallTrustAnchorNamed(const sys::Context&, const std::string& name, std::string_view pem) override {
    j.add("InstallTrustAnchorNamed " + name);
    TRY(certs::CheckTrustAnchor(pem, std::chrono::system_clock::now()));
    return sys::Ok();
  }
};

struct FakeNebula : nebulaInstaller {
  Journal& j;
  const Failures& f;
  FakeNebula(Journal& journal, const Failures& failures) : j(journal), f(failures) {}
  sys::Result<bool> Install(const std::string& dir, const nebula::Bundle& b) override {
    j.add("NebulaInstall " + dir + " " + b.Config);
    if (f.fails("NebulaInstall")) return f.error;
    // True reports a changed bundle. It reaches FakeMesh as kChanged, which is why the expected
    // "MeshStart" lines carry no "(bundle unchanged)".
    return true;
  }
};

struct FakeResolver : resolverWriter {
  Journal& j;
  const Failures& f;
  FakeResolver(Journal& journal, const Failures& failures) : j(journal), f(failures) {}
  sys::Status Write(const sys::Context&, const nebula::ResolverUnitParams& p) override {
    // The domain is expected with a leading "~", the systemd-resolved form for a domain that only
    // routes queries to this link's DNS server and is not used as a search suffix.
    j.add("ResolverWrite " + p.Iface + " " + p.CoreDNSIP + " " + p.ServiceName + " " + p.Domain);
    if (f.fails("ResolverWrite")) return f.error;
    return sys::Ok();
  }
};

struct FakeMesh : meshStarter {
  Journal& j;
  const Failures& f;
  FakeMesh(Journal& journal, const Failures& failures) : j(journal), f(failures) {}
  sys::Status Start(const sys::Context&, const std::string& unit, BundleChange bundle) override {
    j.add("MeshStart " + unit + (bundle == BundleChange::kChanged ? "" : " (bundle unchanged)"));
    if (f.fails("MeshStart")) return f.error;
    return sys::Ok();
  }
};

struct FakeWazuh : wazuhInstaller {
  Journal& j;
  const Failures& f;
  FakeWazuh(Journal& journal, const Failures& failures) : j(journal), f(failures) {}
  sys::Status Install(const sys::Context&, const wazuh::InstallParams& p) override {
    // at() throws when a label is absent, so an enrolment that stops setting role or hostname
    // fails the test instead of recording an empty value.
    j.add("WazuhInstall " + p.ManagerAddress + " " + p.AgentName + " " + p.AgentID + " role=" + p.Labels.at("role") +
          " hostname=" + p.Labels.at("hostname"));
    if (f.fails("WazuhInstall")) return f.error;
    return sys::Ok();
  }
};

// GoogleTest builds a new fixture for each test, so keys, files and journal start fresh there.
// Several run() calls inside one test share them: files of the earlier run are still present, and
// the journal has to be cleared by hand before it is counted again.
class EnrolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.ProvisionURL = "https://provision.test";
    // The role appears twice in a run, as the hint in the Enrol request and as a Wazuh label.
    // ManageNebula and NebulaService stay unset here; the unit name then follows the interface, so
    // "fenlo0" gives nebula-fenlo0.service.
    cfg_.Role = "cabinet";
    cfg_.StateDir = "/var/lib/fenlo";
    cfg_.TLSDir = "/etc/fenlo/tls";
    cfg_.NebulaDir = "/etc/nebula";
    cfg_.NebulaIface = "fenlo0";
    const auto now = Clock::now();
    testing::CertTemplate tmpl;
    tmpl.commonName = "enrol-session";
    tmpl.notBefore = now - hours(1);
    tmpl.notAfter = now + hours(1);
    tmpl.usage = testing::CertTemplate::Usage::kClient;
    // Signed by the fleet CA for client use and valid an hour either side of now. Certificate and
    // key in the answer must come from this same pair, because the enroler refuses a session
    // certificate that does not fit its key.
    session_ = testing::IssueCert(tmpl, fleetCA_);
    answer_.FenloRootCA = fleetCA_.certPEM;
    answer_.FenloWebRootCA = webCA_.certPEM;
    answer_.EnrolSessionCert = session_.certPEM;
    answer_.EnrolSessionKey = session_.keyPEM;
    answer_.Owner = "alice";
    answer_.Nebula = {"ca", "cert", "key", "pki: tun:"};
  }

  // The option captures the fixture, and its factories read answer_ and failures_ when they are
  // called, so whatever a test changes before run() takes effect. It must not outlive the fixture.
  EnrolOption fakes() {
    return [this](enroler& e) {
      // Fixed names keep the expected lines independent of the machine the tests run on: the host
      // name leads to the server certificate's subject, the machine ID to the client
      // certificate's.
      e.machineID = "machine-1";
      e.hostname = "host1";
      e.sans = {std::string("host1.") + fleet::MeshDomain};
      e.deps.newProvisionClient = [this](const std::string& url) {
        journal_.add("newProvisionClient " + url);
        return std::make_unique<FakeProvision>("plain", journal_, failures_, fleetCA_, answer_);
      };
      e.deps.newMTLSClient = [this](const std::string& url, std::string_view ca, const certs::KeyPair& cert) {
        // The subject shows which certificate opens the connection: the enrol session's first,
        // then the newly signed client certificate. A CA other than the fleet root would show as "
        // ?" and break the comparison.
        journal_.add("newMTLSClient " + url + " " + cert.Subject() + (ca == fleetCA_.certPEM ? " rootCA" : " ?"));
        // Counts up before use, so the first client is mtls1 and the second mtls2. The counter is
        // not reset with the journal: a second full run in the same test would start at mtls3.
        return std::make_unique<FakeProvision>("mtls" + std::to_string(++mtlsClients_), journal_, failures_,
                                               fleetCA_, answer_);
      };
      e.deps.trustInstaller = std::make_shared<FakeTrust>(journal_, failures_);
      e.deps.nebulaInstaller = std::make_shared<FakeNebula>(journal_, failures_);
      e.deps.resolverWriter = std::make_shared<FakeResolver>(journal_, failures_);
      e.deps.meshStarter = std::make_shared<FakeMesh>(journal_, failures_);
      e.deps.wazuhInstaller = std::make_shared<FakeWazuh>(journal_, failures_);
      e.warn = [this](const std::string& line) { journal_.warnings.push_back(line); };
    };
  }

  sys::Status run(const std::string& token = "claim-token-1") {
    return enrol::Run(sys::Context::Background(), host_, &cfg_, token, {fakes()});
  }
  fleet::KeyPairPaths pairs() const { return fleet::KeyPairsIn(cfg_.TLSDir); }
  std::string state(const std::string& name) { return cfg_.StateDir + "/" + name; }
  // A file that is not there reads as "<missing>", so a comparison fails with a readable message.
  std::string read(const std::string& path) { return fs_.ReadFile(path).value_or("<missing>"); }
  // Gives 0 for an absent file, which differs from each mode the tests expect.
  mode_t modeOf(const std::string& path) { return fs_.Find(path) != nullptr ? fs_.Find(path)->mode : 0; }

  // Has to be declared before fs_ and host_: members are initialised in declaration order, and
  // both are references into it.
  testing::FakeHost fake_;
  testing::FakeFileSystem& fs_ = fake_.files;
  sys::Host& host_ = fake_.host;

  config::Config cfg_;
  testing::PEMPair fleetCA_ = testing::NewCA("Fenlo Root CA");
  testing::PEMPair webCA_ = testing::NewCA("Fenlo Web Root CA");
  testing::PEMPair session_;
  provision::EnrolResponse answer_;
  Journal journal_;
  Failures failures_;
  int mtlsClients_ = 0;
};

// Compares the whole list, so an added, dropped or moved call fails. The order carries meaning:
// anchors are installed before the session client is made, the mesh is started before certificates
// are requested, and Wazuh registration goes over a second client that presents the certificate
// just signed, CN=machine-1.
TEST_F(EnrolTest, CallsArriveInStepOrder) {
  ASSERT_TRUE(run());
  const std::string mesh = fleet::MeshDomain;
  EXPECT_EQ(journal_.calls, (std::vector<std::string>{
                                "newProvisionClient https://provision.test",
                                "plain Enrol machine-1 cabinet claim-token-1",
                                "InstallTrustAnchor",
                                "InstallTrustAnchorNamed fenlo-web-root-ca.crt",
                                "newMTLSClient https://provision.test CN=enrol-session rootCA",
                                "NebulaInstall " + cfg_.NebulaDir + " pki: tun:",
                                "ResolverWrite fenlo0 100.64.0.1 nebula-fenlo0.service ~" + mesh,
                                "MeshStart nebula-fenlo0.service",
                                "mtls1 SignTLSServer host1." + mesh,
                                "mtls1 SignTLSClient",
                                "newMTLSClient https://provision.test CN=machine-1 rootCA",
                                "mtls2 WazuhRegister",
                                "WazuhInstall wazuh.example host1 007 role=cabinet hostname=host1",
                            }));
  EXPECT_TRUE(journal_.warnings.empty());
}

TEST_F(EnrolTest, WritesCertificatesKeysCAsAndIdentity) {
  ASSERT_TRUE(run());
  EXPECT_EQ(read(state("fenlo-root-ca.pem")), fleetCA_.certPEM);
  EXPECT_EQ(read(state("fenlo-web-root-ca.pem")), webCA_.certPEM);
  // An exact match, layout and final newline included; the tenant is written as an empty string
  // rather than left out.
  EXPECT_EQ(read(state("identity.json")),
            "{\n  \"host\": \"host1\",\n  \"role\": \"cabinet\",\n  \"tenant\": \"\",\n  \"owner\": \"alice\"\n}\n");
  const std::pair<fleet::PairFiles, std::string> written[] = {
      {pairs().Server, std::string("CN=host1.") + fleet::MeshDomain}, {pairs().Client, "CN=machine-1"}};
  for (const auto& [files, subject] : written) {
    SCOPED_TRACE(files.Cert);
    // Loading both files as a pair shows more than their presence: the key on disk has to belong
    // to the certificate beside it.
    sys::Result<certs::KeyPair> pair = certs::KeyPair::Load(fs_, files.Cert, files.Key);
    ASSERT_TRUE(pair) << pair.error().text();
    EXPECT_EQ(pair->Subject(), subject);
    EXPECT_EQ(modeOf(files.Key), 0600u);
    EXPECT_EQ(modeOf(files.Cert), 0644u);
  }
}

TEST_F(EnrolTest, KeysArePrivateWhateverWasThereBefore) {
  // Both files start out readable by others. Writing into them while keeping their mode would
  // leave a private key at 0644 or 0666, so the new keys must end at 0600 and the leftover
  // temporary file must be gone.
  fs_.Add(pairs().Server.Key, "old", 0644);
  fs_.Add(pairs().Client.Key + ".tmp", "leftover", 0666);
  ASSERT_TRUE(run());
  EXPECT_EQ(modeOf(pairs().Server.Key), 0600u);
  EXPECT_EQ(modeOf(pairs().Client.Key), 0600u);
  EXPECT_FALSE(fs_.Exists(pairs().Client.Key + ".tmp"));
}

TEST_F(EnrolTest, WebRootCAVariants) {
  // An empty web root means there is none to install: no anchor call, no copy, no warning. A web
  // root that is present but refused costs one warning, and the enrolment still succeeds.
  answer_.FenloWebRootCA = "";
  ASSERT_TRUE(run());
  EXPECT_FALSE(fs_.Exists(state("fenlo-web-root-ca.pem")));
  EXPECT_TRUE(journal_.warnings.empty());
  for (const auto& call : journal_.calls) EXPECT_EQ(call.find("InstallTrustAnchorNamed"), std::string::npos);

  answer_.FenloWebRootCA = "not a certificate";
  // Without the reset the count below would cover both runs. The file system is not reset, but the
  // first run wrote no web root copy, so its absence at the end still speaks for the second.
  journal_ = {};
  ASSERT_TRUE(run());
  ASSERT_EQ(journal_.warnings.size(), 1u);
  EXPECT_EQ(journal_.warnings[0].rfind("warn: web root ca: ", 0), 0u) << journal_.warnings[0];
  EXPECT_FALSE(fs_.Exists(state("fenlo-web-root-ca.pem"))) << "no copy of a refused anchor";
}

TEST_F(EnrolTest, NebulaAndResolverFollowConfiguration) {
  struct Case {
    std::string name;
    // Unset behaves like true, as the first row shows.
    std::optional<bool> manage;
    std::string iface;
    std::string service;
    bool wantNebula;
    bool wantResolver;
    std::string wantStarted;  // empty: the mesh is not started
  } cases[] = {
      {"default manages", std::nullopt, "fenlo0", "", true, true, "MeshStart nebula-fenlo0.service"},
      {"configured unit", true, "fenlo0", "nebula@config.service", true, true, "MeshStart nebula@config.service"},
      {"manage off, iface set", false, "fenlo0", "", false, true, ""},
      {"no iface", true, "", "nebula-fenlo.service", true, false, "MeshStart nebula-fenlo.service"},
  };
  // Run takes cfg_ by pointer, so each row's values hold for its run. The two switches are
  // independent: with management off the resolver unit is still written for fenlo0 while Nebula is
  // neither installed nor started, and without an interface Nebula is installed and started but no
  // resolver unit is written.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.ManageNebula = c.manage;
    cfg_.NebulaIface = c.iface;
    cfg_.NebulaService = c.service;
    journal_ = {};
    ASSERT_TRUE(run());
    bool nebulaCalled = false, resolverCalled = false;
    std::string started;
    for (const auto& call : journal_.calls) {
      nebulaCalled |= call.rfind("NebulaInstall", 0) == 0;
      resolverCalled |= call.rfind("ResolverWrite", 0) == 0;
      // Appended rather than assigned, so starting the mesh twice would give a doubled string and
      // fail the comparison.
      if (call.rfind("MeshStart", 0) == 0) started += call;
    }
    EXPECT_EQ(nebulaCalled, c.wantNebula);
    EXPECT_EQ(resolverCalled, c.wantResolver);
    EXPECT_EQ(started, c.wantStarted);
  }
}

// Fixes which steps end the enrolment and which only warn. Trust anchor, Nebula files,
// certificates and registration are fatal; the resolver unit, the mesh start and the Wazuh install
// each leave one warning and a successful run.
TEST_F(EnrolTest, FailuresAndWarnings) {
  const std::string mesh = fleet::MeshDomain;
  struct Case {
    std::string failAt;
    std::string wantError;    // prefix; empty: the run succeeds
    std::string wantWarning;  // prefix; empty: no warning
  } cases[] = {
      {"Enrol", "enrol: boom", ""},
      {"InstallTrustAnchor", "trust anchor: boom", ""},
      {"NebulaInstall", "nebula install: boom", ""},
      {"ResolverWrite", "", "warn: resolver unit: boom\n"},
      {"MeshStart", "", "warn: nebula service: boom\n"},
      {"SignTLSServer", "server cert: boom", ""},
      {"ServerCertMismatch", "server cert parse: ", ""},
      {"SignTLSClient", "client cert: boom", ""},
      {"WazuhRegister", "wazuh register: boom", ""},
      {"WazuhInstall", "", "enrol: warning: wazuh install failed (enrol continues): boom\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt);
    journal_ = {};
    failures_.at = c.failAt;
    sys::Status st = run();
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      // Only the beginning is compared, since the rest of a certificate parse error is the
      // parser's own wording.
      EXPECT_EQ(st.error().text().rfind(c.wantError, 0), 0u) << st.error().text();
    }
    if (c.wantWarning.empty()) {
      EXPECT_TRUE(journal_.warnings.empty());
    } else {
      ASSERT_EQ(journal_.warnings.size(), 1u);
      EXPECT_EQ(journal_.warnings[0], c.wantWarning);
    }
  }
}

// The real installer holds the fleet root CA to the rule of every anchor.
TEST(RealTrustInstallerTest, FleetRootIsCheckedLikeEveryAnchor) {
  testing::FakeHost fake;
  fake.files.AddDir("/usr/local/share/ca-certificates");
  fake.runner.installed = {"update-ca-certificates"};
  // The CA below is issued at the real time, so the fake clock is set to it before the anchor's
  // validity is checked.
  fake.clock.now = std::chrono::system_clock::now();
  const std::shared_ptr<trustInstaller> trust = realDeps(fake.host).trustInstaller;
  const std::string root = testing::NewCA("Fenlo Root CA").certPEM;
  // Two certificates in one PEM: the count in the expected message, 2, comes from this
  // concatenation.
  sys::Status refused = trust->InstallTrustAnchor(sys::Context::Background(), root + testing::NewCA("Other").certPEM);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "certs: anchor refused: 2 PEM blocks, not exactly one certificate");
  // The refusal has to come before any effect: no file touched and no command run.
  EXPECT_TRUE(fake.files.journal.empty());
  EXPECT_TRUE(fake.runner.calls.empty());

  // Text ahead of the PEM block is accepted but not stored; the anchor file must hold the
  // certificate alone.
  ASSERT_TRUE(trust->InstallTrustAnchor(sys::Context::Background(), "fleet root\n" + root));
  EXPECT_EQ(fake.files.Find("/usr/local/share/ca-certificates/fenlo-root-ca.crt")->data, root);
  EXPECT_EQ(fake.runner.calls, std::vector<std::string>{"update-ca-certificates"});
}

// The replacement key is valid in itself but belongs to another pair, so only the comparison with
// the certificate can catch it.
TEST_F(EnrolTest, SessionCertificateMustMatchItsKey) {
  answer_.EnrolSessionKey = testing::NewEd25519KeyPEM();
  sys::Status st = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("enrol session cert: ", 0), 0u) << st.error().text();
}

// Registration comes after the files are written, so a conflict there leaves certificates and
// identity in place. The kind must also survive two layers of wrapping, "provision" here and
// "wazuh register" in the enroler, so that a caller can still tell a conflict from other failures.
TEST_F(EnrolTest, ConflictOnRegisterKeepsKindAndCertificates) {
  failures_.at = "WazuhRegister";
  failures_.error = sys::Error::Wrap("provision", sys::Error("conflict: already registered", provision::ErrConflict));
  sys::Status st = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "wazuh register: provision: conflict: already registered");
  EXPECT_TRUE(st.error().Is(provision::ErrConflict));
  EXPECT_TRUE(fs_.Exists(pairs().Server.Cert));
  EXPECT_TRUE(fs_.Exists(pairs().Client.Cert));
  EXPECT_TRUE(fs_.Exists(state("identity.json")));
}

// The token is put into a collaborator's error on purpose. It must come out as [redacted] both in
// the returned error, whose kind stays intact, and in a warning, which takes a different path out
// of the run.
TEST_F(EnrolTest, ClaimTokenNeverLeavesInErrorsOrWarnings) {
  failures_.at = "Enrol";
  failures_.error = sys::Error("provision: unauthorized: token secret-claim-42 is unknown", provision::ErrUnauthorized);
  sys::Status st = run("secret-claim-42");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "enrol: provision: unauthorized: token [redacted] is unknown");
  EXPECT_TRUE(st.error().Is(provision::ErrUnauthorized));

  failures_.at = "ResolverWrite";
  failures_.error = sys::Error("echo secret-claim-42");
  journal_ = {};
  ASSERT_TRUE(run("secret-claim-42"));
  EXPECT_EQ(journal_.warnings, std::vector<std::string>{"warn: resolver unit: echo [redacted]\n"});
}

// The real mesh starter and resolver writer over a fake host.
TEST(RealDepsTest, MeshStartedOnlyWhenItsUnitExists) {
  // These strings serve both as the commands the fake runner answers and as the calls expected
  // back, so they must match the real command lines to the letter.
  const std::string show = "systemctl show --property=LoadState --value nebula-fenlo.service";
  const std::string isEnabled = "systemctl is-enabled --quiet nebula-fenlo.service";
  const std::string isActive = "systemctl is-active --quiet nebula-fenlo.service";
  struct Case {
    std::string name;
    testing::FakeRunner::Answer load;
    sys::Status enable;
    std::string wantError;
    std::vector<std::string> wantCalls;
  } cases[] = {
      {"unit present", {"loaded\n"}, sys::Ok(), "", {show, isEnabled, isActive, "systemctl enable --now nebula-fenlo.service"}},
      {"no such unit", {"not-found\n"}, sys::Ok(), "nebula-fenlo.service not found; the mesh is not started", {show}},
      {"no service manager",
       {"", sys::WithStderr(testing::FakeRunner::ExitStatus(1),
                            "System has not been booted with systemd as init system (PID 1).")},
       sys::Ok(), "exit status 1 (System has not been booted with systemd as init system (PID 1).)", {show}},
      {"start fails", {"loaded\n"},
       sys::WithStderr(testing::FakeRunner::ExitStatus(1),
                       "Job for nebula-fenlo.service failed because the control process exited."),
       "exit status 1 (Job for nebula-fenlo.service failed because the control process exited.)",
       {show, isEnabled, isActive, "systemctl enable --now nebula-fenlo.service"}},
  };
  // All rows pass kSame, which makes the starter skip its own activity query; the is-enabled and
  // is-active calls in the lists therefore come from enabling the unit. When the unit is not found
  // or the load state can't be read, the list ends after "show" and nothing is enabled.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHost fake;
    testing::FakeSystemd systemd;
    fake.runner.hook = [&systemd](const sys::Context&, const sys::Command& cmd) { return systemd.Answer(cmd); };
    fake.runner.answers[show] = c.load;
    fake.runner.On("systemctl enable --now nebula-fenlo.service", "", c.enable);
    sys::Status st = realDeps(fake.host).meshStarter->Start(sys::Context::Background(), "nebula-fenlo.service",
                                                            BundleChange::kSame);
    EXPECT_EQ(st ? "" : st.error().text(), c.wantError);
    EXPECT_EQ(fake.runner.calls, c.wantCalls);
  }
}

// enable --now leaves a running Nebula on the bundle it read at its start.
TEST(RealDepsTest, ARunningMeshRestartsOnlyOnAChangedBundle) {
  for (const BundleChange bundle : {BundleChange::kSame, BundleChange::kChanged}) {
    testing::FakeHost fake;
    fake.runner.On("systemctl show --property=LoadState --value nebula-fenlo.service", "loaded\n");
    ASSERT_TRUE(realDeps(fake.host).meshStarter->Start(sys::Context::Background(), "nebula-fenlo.service", bundle));
    // The restart has to be the last command: one issued before "enable --now" would not count
    // here. The unit passes as active in both rounds, so the bundle alone makes the difference.
    const bool restarted = fake.runner.calls.back() == "systemctl restart nebula-fenlo.service";
    EXPECT_EQ(restarted, bundle == BundleChange::kChanged);
  }
}

TEST(RealDepsTest, ResolverUnitWrittenOnlyWithSystemdResolved) {
  const nebula::ResolverUnitParams params{"fenlo0", "100.64.0.1", "nebula-fenlo.service"};
  for (const bool active : {true, false}) {
    SCOPED_TRACE(active ? "active" : "not active");
    testing::FakeHost fake;
    testing::FakeSystemd systemd;
    // Only this service is marked active. In the other round the writer must return its error and
    // leave no unit file behind.
    if (active) systemd.active = {"systemd-resolved.service"};
    fake.runner.hook = [&systemd](const sys::Context&, const sys::Command& cmd) { return systemd.Answer(cmd); };
    sys::Status st = realDeps(fake.host).resolverWriter->Write(sys::Context::Background(), params);
    EXPECT_EQ(st ? "" : st.error().text(), active ? "" : "systemd-resolved not active");
    EXPECT_EQ(fake.files.Exists("/etc/systemd/system/fenlo-resolved.service"), active);
    // Enabled when written, so it comes up with the mesh at boot; never started here.
    const bool enabled = std::find(fake.runner.calls.begin(), fake.runner.calls.end(),
                                   "systemctl enable fenlo-resolved.service") != fake.runner.calls.end();
    EXPECT_EQ(enabled, active);
    // The check for systemd-resolved has to precede every other command, since its outcome decides
    // whether the unit is wanted at all.
    EXPECT_EQ(fake.runner.calls.front(), "systemctl is-active --quiet systemd-resolved.service");
  }
}

// The file's content ends in a newline, which must not get into the ID that is sent to the server
// and used as a certificate subject.
TEST(EnrolHelpersTest, MachineID) { EXPECT_EQ(parseMachineID("  abc123\n"), "abc123"); }

}  // namespace
}  // namespace fenlo::enrol
