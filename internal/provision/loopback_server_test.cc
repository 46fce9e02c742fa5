// The loopback provisioning server's own behaviour, which the rotation,
// daemon and enrolment tests build on, driven through the real client.
#include <gtest/gtest.h>

#include "internal/certs/certs.h"
#include "internal/certs/keypair.h"
#include "internal/provision/client.h"
#include "internal/sys/filesystem.h"
#include "tests/support/provision_server.h"
#include "tests/support/tempdir.h"

namespace fenlo::provision {
namespace {

using testing::ProvisionServer;
using testing::ServerResponse;

// Has the server issue a certificate for cn and parses the PEM pair into the form NewMTLSClient
// takes.
certs::KeyPair clientPair(const ProvisionServer& server, const std::string& cn) {
  testing::PEMPair pem = server.IssueClientCert(cn);
  return *certs::KeyPair::Parse(pem.certPEM, pem.keyPEM);
}

// A directory for root files, which libcurl reads from disk.
class LoopbackServer : public testing::TempDirTest {};

// Queues two one-shot replies and a standing one for the same path, then clears them to reach the
// endpoint itself.
TEST_F(LoopbackServer, OneShotRepliesComeFirstThenScriptThenRealEndpoint) {
  ProvisionServer server;
  const Client client = NewMTLSClient(server.URL(), server.FleetCA().certPEM, clientPair(server, "m1"));
  const sys::Context ctx = sys::Context::Background();
  server.ScriptOnce("/v2/ca/root.crt", ServerResponse{503, "first", {}});
  server.ScriptOnce("/v2/ca/root.crt", ServerResponse{200, "second", {}});
  server.Script("/v2/ca/root.crt", ServerResponse{200, "always", {}});
  // The 503 becomes an error whose text is the kind's name followed by the scripted body, while
  // the 200 replies below return their bodies as they are.
  EXPECT_EQ(client.FetchRootCA(ctx).error().text(), "provision: server error: first");
  EXPECT_EQ(*client.FetchRootCA(ctx), "second");
  EXPECT_EQ(*client.FetchRootCA(ctx), "always");
  EXPECT_EQ(*client.FetchRootCA(ctx), "always");
  server.ClearScripts();
  EXPECT_EQ(*client.FetchRootCA(ctx), server.FleetCA().certPEM);
  // Scripted replies count as requests too: two one-shot, two standing and one real make 5.
  EXPECT_EQ(server.RequestsTo("/v2/ca/root.crt").size(), 5u);
  // Calls the HTTP layer directly, where a 404 is a response and not an error, so status and body
  // can be checked.
  sys::Result<HTTPResponse> unknown = client.httpClient.Do(ctx, HTTPRequest{"GET", server.URL() + "/v2/unknown", {}, {}});
  ASSERT_TRUE(unknown) << unknown.error().text();
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, testing::ErrorBody("not found"));
}

// Signs one CSR under two lifetimes, 10 days and minus 60 seconds, then sends text that is no CSR.
TEST_F(LoopbackServer, SignsWithChosenLifetimeAndRecordsIssuedCerts) {
  ProvisionServer server;
  server.SetCertLifetime(std::chrono::hours(24 * 10));
  const Client client = NewMTLSClient(server.URL(), server.FleetCA().certPEM, clientPair(server, "m1"));
  sys::Result<certs::GeneratedCSR> csr = certs::GenerateCSR("m1", {});
  ASSERT_TRUE(csr);
  // Taken before the request, so the measured lifetime also includes the time signing took.
  const auto before = std::chrono::system_clock::now();
  sys::Result<SignTLSResponse> got = client.SignTLSClient(sys::Context::Background(), SignTLSClientRequest{csr->CSRPEM});
  ASSERT_TRUE(got) << got.error().text();
  const testing::CertFacts facts = testing::InspectCert(got->Cert);
  EXPECT_EQ(facts.subject, "CN=m1");
  EXPECT_EQ(facts.issuer, "CN=Fenlo Test Root CA");
  EXPECT_TRUE(facts.dnsNames.empty());
  const auto lifetime = facts.notAfter - before;
  // Certificate times have whole seconds and the request takes a moment, so the 240 hours are
  // checked to within a minute either side.
  EXPECT_GT(lifetime, std::chrono::hours(24 * 10) - std::chrono::minutes(1));
  EXPECT_LT(lifetime, std::chrono::hours(24 * 10) + std::chrono::minutes(1));
  // Checked before the next signing adds to the list. The certificate that clientPair obtained is
  // not in it.
  EXPECT_EQ(server.IssuedCerts(), std::vector<std::string>{got->Cert});

  // A certificate that is due at once, for rotation tests.
  server.SetCertLifetime(std::chrono::seconds(-60));
  // The same CSR is signed again; with a lifetime of minus 60 seconds, the new certificate has
  // already expired when it arrives.
  got = client.SignTLSClient(sys::Context::Background(), SignTLSClientRequest{csr->CSRPEM});
  ASSERT_TRUE(got);
  EXPECT_LT(testing::InspectCert(got->Cert).notAfter, std::chrono::system_clock::now());

  // A request that is not a CSR is refused.
  got = client.SignTLSClient(sys::Context::Background(), SignTLSClientRequest{"junk"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "provision: bad request: invalid csr");
}

// Uses a client without a certificate throughout: signing is refused, while enrolment depends on
// the claim token.
TEST_F(LoopbackServer, SigningNeedsClientCertificateAndEnrolChecksToken) {
  testing::ProvisionServerOptions options;
  options.claimToken = "good-token";
  ProvisionServer server(options);
  // The client has to trust the test CA through this file, or the TLS handshake would fail before
  // the server could answer.
  const std::string roots = path("roots.pem");
  ASSERT_TRUE(sys::RealFileSystem().WriteFile(roots, server.FleetCA().certPEM, 0644));
  const Client plain = NewClient(server.URL(), {WithSystemRootsFile(roots)});
  const sys::Context ctx = sys::Context::Background();

  // "csr" is not a valid request either, yet the answer is unauthorized rather than invalid csr,
  // so the missing certificate is what gets reported.
  sys::Result<SignTLSResponse> noCert = plain.SignTLSServer(ctx, SignTLSServerRequest{"csr", {}});
  ASSERT_FALSE(noCert);
  EXPECT_EQ(noCert.error().text(), "provision: unauthorized: client certificate required");

  sys::Result<EnrolResponse> badToken = plain.Enrol(ctx, EnrolRequest{"m1", "laptop", "wrong"});
  ASSERT_FALSE(badToken);
  EXPECT_TRUE(badToken.error().Is(ErrUnauthorized));
  // The refused attempt just before does not stop the same machine from enrolling with the right
  // token.
  EXPECT_TRUE(plain.Enrol(ctx, EnrolRequest{"m1", "laptop", "good-token"}));
}

}  // namespace
}  // namespace fenlo::provision
