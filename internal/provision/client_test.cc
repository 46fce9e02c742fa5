/*
 * Drives the real client against a loopback TLS server and checks both ends of each exchange: the
 * requests the server recorded and the value or error the call returned. The fixture builds a
 * fresh server, roots file and client key pair per test, and plain() and mtls() make the two kinds
 * of client from them. Tests script a reply for a path before making the call, then often compare
 * the server's request count to prove that something was, or was not, sent. Error texts are
 * compared literally, so a change of wording in the client shows up here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include "internal/certs/certs.h"
#include "internal/certs/keypair.h"
#include "internal/provision/client.h"
#include "internal/sys/filesystem.h"
#include "internal/version/version.h"
#include "tests/support/env.h"
#include "tests/support/provision_server.h"
#include "tests/support/tempdir.h"

namespace fenlo::provision {
namespace {

using testing::ProvisionServer;
using testing::ServerRequest;
using testing::ServerResponse;

// A loopback server, a client certificate from its fleet CA, and the fleet CA
// as a PEM file that can stand in for the system roots of the plain client.
// libcurl reads root files itself, so they are real files. Proxy variables
// are cleared for each test and restored afterwards.
class ClientTest : public testing::TempDirTest {
 protected:
  // A failed ASSERT in SetUp makes GoogleTest skip the test body, so tests may dereference
  // keyPair_ without checking it.
  void SetUp() override {
    TempDirTest::SetUp();
    rootsFile_ = path("roots.pem");
    ASSERT_TRUE(files_.WriteFile(rootsFile_, server_.FleetCA().certPEM, 0644));
    testing::PEMPair pair = server_.IssueClientCert("machine-1");
    sys::Result<certs::KeyPair> kp = certs::KeyPair::Parse(pair.certPEM, pair.keyPEM);
    ASSERT_TRUE(kp) << kp.error().text();
    keyPair_ = *kp;
  }

  // The two clients learn to trust the server by different routes: plain() has the fleet CA in
  // place of the system roots, mtls() gets it as CA bytes beside the real system roots.
  Client plain() const { return NewClient(server_.URL(), {WithSystemRootsFile(rootsFile_)}); }
  Client mtls() const { return NewMTLSClient(server_.URL(), server_.FleetCA().certPEM, *keyPair_); }
  // Calling back() on an empty vector is undefined, so a missing request is recorded as a failure
  // and an empty request is returned for the caller's own checks.
  ServerRequest lastRequest() const {
    std::vector<ServerRequest> all = server_.Requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? ServerRequest{} : all.back();
  }

  // Declared ahead of server_, so the variables are cleared before the server starts and restored
  // after it has stopped.
  testing::ScopedEnv proxyVars_{{"http_proxy", nullptr},  {"HTTP_PROXY", nullptr}, {"https_proxy", nullptr},
                                {"HTTPS_PROXY", nullptr}, {"all_proxy", nullptr},  {"ALL_PROXY", nullptr},
                                {"no_proxy", nullptr},    {"NO_PROXY", nullptr}};
  sys::RealFileSystem files_;
  ProvisionServer server_;
  std::string rootsFile_;
  // Optional because the key pair can be made only in SetUp, once server_ has issued the
  // certificate.
  std::optional<certs::KeyPair> keyPair_;
  sys::Context ctx_ = sys::Context::Background();
};

// One row of the request table: the call to make and what the server must have seen.
struct CallCase {
  std::string name;
  std::function<sys::Status(const Client&, const sys::Context&)> call;
  std::string method;
  std::string target;
  std::string contentType;  // "" when none is sent
  std::string body;
};

TEST_F(ClientTest, EveryCallSendsMethodPathHeadersAndExactBody) {
  // Each call returns a different Result type; reducing them to a Status lets one table hold them
  // all.
  const auto ok = [](auto result) -> sys::Status {
    if (!result) return result.error();
    return sys::Ok();
  };
  const CallCase cases[] = {
      {"FetchRootCA", [&](const Client& c, const sys::Context& x) { return ok(c.FetchRootCA(x)); }, "GET",
       "/v2/ca/root.crt", "", ""},
      {"FetchWebRootCA", [&](const Client& c, const sys::Context& x) { return ok(c.FetchWebRootCA(x)); }, "GET",
       "/v2/ca/web-root.crt", "", ""},
      {"Enrol",
       [&](const Client& c, const sys::Context& x) { return ok(c.Enrol(x, EnrolRequest{"m-1", "laptop", "tok"})); },
       "POST", "/v2/enrol", "application/json", R"({"machine_id":"m-1","role_hint":"laptop","claim_token":"tok"})"},
      {"SignTLSServer",
       [&](const Client& c, const sys::Context& x) {
         // The SANs are out of alphabetical order on purpose: the expected body shows that they
         // are sent in the order given.
         return ok(c.SignTLSServer(x, SignTLSServerRequest{"not a csr", {"b.mesh", "a.mesh"}}));
       },
       "POST", "/v2/certs/tls-server", "application/json", R"({"csr":"not a csr","sans":["b.mesh","a.mesh"]})"},
      {"SignTLSServerNoSANs",
       [&](const Client& c, const sys::Context& x) {
         // An empty SAN list is encoded as null, not as [].
         return ok(c.SignTLSServer(x, SignTLSServerRequest{"", {}}));
       },
       "POST", "/v2/certs/tls-server", "application/json", R"({"csr":"","sans":null})"},
      {"SignTLSClient",
       [&](const Client& c, const sys::Context& x) { return ok(c.SignTLSClient(x, SignTLSClientRequest{"x"})); },
       "POST", "/v2/certs/tls-client", "application/json", R"({"csr":"x"})"},
      {"WazuhRegister", [&](const Client& c, const sys::Context& x) { return ok(c.WazuhRegister(x)); }, "POST",
       "/v2/wazuh/register", "application/json", ""},
  };
  const Client client = mtls();
  for (const CallCase& c : cases) {
    // An increase of exactly one shows that the call reached the server and was not repeated, even
    // when its result is an error.
    const size_t before = server_.Requests().size();
    (void)c.call(client, ctx_);  // the signing cases send no valid CSR; only the request matters here
    ASSERT_EQ(server_.Requests().size(), before + 1) << c.name;
    const ServerRequest req = lastRequest();
    EXPECT_EQ(req.method, c.method) << c.name;
    EXPECT_EQ(req.target, c.target) << c.name;
    EXPECT_EQ(req.Header("User-Agent"), "fenlo-agent/" + std::string(version::Build().version)) << c.name;
    // Header() is compared with "" for the GET calls, so presence is checked separately to tell a
    // missing header from an empty one.
    EXPECT_EQ(req.HasHeader("Content-Type"), !c.contentType.empty()) << c.name;
    EXPECT_EQ(req.Header("Content-Type"), c.contentType) << c.name;
    EXPECT_EQ(req.body, c.body) << c.name;
    // For WazuhRegister this expects an explicit "0", which shows that a POST without content
    // still states its length.
    if (c.method == "POST") {
      EXPECT_EQ(req.Header("Content-Length"), std::to_string(c.body.size())) << c.name;
    }
    // The subject comes from the certificate issued in SetUp and proves that the client presented
    // it.
    EXPECT_EQ(req.clientSubject, "CN=machine-1") << c.name;
  }
}

TEST_F(ClientTest, ResultsOfEachCall) {
  const Client client = mtls();
  // Byte calls return the body as it arrived, any bytes included.
  const std::string binary("\x00\x01" "ca\xff", 5);
  // The scripted body starts with a zero byte, so handling it as a C string would lose it all. The
  // script covers one answer, so the second fetch gets the server's own CA.
  server_.ScriptOnce("/v2/ca/root.crt", ServerResponse{200, binary, {}});
  EXPECT_EQ(*client.FetchRootCA(ctx_), binary);
  EXPECT_EQ(*client.FetchRootCA(ctx_), server_.FleetCA().certPEM);
  EXPECT_EQ(*client.FetchWebRootCA(ctx_), server_.WebRootCA().certPEM);

  // The CSR names one host while the request lists two. The certificate is expected to carry both,
  // so the request's list decides.
  sys::Result<certs::GeneratedCSR> csr = certs::GenerateCSR("web.mesh.example", {"web.mesh.example"});
  ASSERT_TRUE(csr);
  sys::Result<SignTLSResponse> signed_ =
      client.SignTLSServer(ctx_, SignTLSServerRequest{csr->CSRPEM, {"web.mesh.example", "alt.mesh.example"}});
  ASSERT_TRUE(signed_) << signed_.error().text();
  const testing::CertFacts facts = testing::InspectCert(signed_->Cert);
  EXPECT_EQ(facts.subject, "CN=web.mesh.example");
  EXPECT_EQ(facts.dnsNames, (std::vector<std::string>{"web.mesh.example", "alt.mesh.example"}));
  // Serial and validity are checked against the certificate itself, so the JSON fields and the PEM
  // cannot disagree unnoticed.
  EXPECT_EQ(signed_->Serial, facts.serial);
  EXPECT_EQ(signed_->NotAfter, facts.notAfter);
  EXPECT_EQ(signed_->NotBefore, facts.notBefore);
  // The signed certificate belongs to the generated key.
  EXPECT_TRUE(certs::KeyPair::Parse(signed_->Cert, csr->KeyPEM));

  sys::Result<WazuhRegisterResponse> wazuh = client.WazuhRegister(ctx_);
  ASSERT_TRUE(wazuh) << wazuh.error().text();
  EXPECT_EQ(wazuh->AgentID, "001");
  EXPECT_EQ(wazuh->Manager, "wazuh.example.test");
}

TEST_F(ClientTest, PlainClientEnrolsAndPresentsNoCertificate) {
  sys::Result<EnrolResponse> got = plain().Enrol(ctx_, EnrolRequest{"m-7", "server", "claim"});
  ASSERT_TRUE(got) << got.error().text();
  // An empty subject means that the server saw no client certificate.
  EXPECT_EQ(lastRequest().clientSubject, "");
  EXPECT_EQ(got->FenloRootCA, server_.FleetCA().certPEM);
  EXPECT_EQ(got->Owner, "owner@example.test");
  sys::Result<certs::KeyPair> session = certs::KeyPair::Parse(got->EnrolSessionCert, got->EnrolSessionKey);
  ASSERT_TRUE(session) << session.error().text();

  // The session certificate works for the next, mutual-TLS client.
  const Client next = NewMTLSClient(server_.URL(), got->FenloRootCA, *session);
  ASSERT_TRUE(next.FetchWebRootCA(ctx_));
  // The subject contains the machine ID sent in the enrolment above, m-7, so this request was made
  // with the session certificate and not the fixture's.
  EXPECT_EQ(lastRequest().clientSubject, "CN=enrol-session-m-7");
}

// One scripted reply with the exact error text and kind expected for it.
struct StatusCase {
  std::string name;
  ServerResponse reply;
  std::string message;
  const sys::ErrorKind* kind;  // nullptr: no kind
};

TEST_F(ClientTest, StatusErrors) {
  // Besides the plain mapping, the rows fix the fallbacks: the key may be spelled "Error", while
  // an absent, empty or non-string error shows the raw body. A trailing newline in plain text is
  // kept.
  const StatusCase cases[] = {
      {"401 empty body", {401, "", {}}, "provision: unauthorized: ", &ErrUnauthorized},
      {"400 json error", {400, R"({"error":"bad csr"})", {}}, "provision: bad request: bad csr", &ErrBadRequest},
      {"409 json error", {409, R"({"Error":"already rotating"})", {}}, "provision: conflict: already rotating",
       &ErrConflict},
      {"404 json error", {404, R"({"error":"no such machine"})", {}}, "provision: unexpected status 404: no such machine",
       nullptr},
      {"404 plain text", {404, "no such machine\n", {}}, "provision: unexpected status 404: no such machine\n",
       nullptr},
      {"503 json without error", {503, R"({"detail":"maintenance"})", {}},
       R"(provision: server error: {"detail":"maintenance"})", &ErrServerError},
      {"500 empty error text", {500, R"({"error":""})", {}}, R"(provision: server error: {"error":""})",
       &ErrServerError},
      {"502 error of wrong type", {502, R"({"error":5})", {}}, R"(provision: server error: {"error":5})",
       &ErrServerError},
      {"302 not followed", {302, "moved", {{"Location", "/elsewhere"}}}, "provision: unexpected status 302: moved",
       nullptr},
      {"418 other 4xx", {418, "", {}}, "provision: unexpected status 418: ", nullptr},
  };
  const sys::ErrorKind* const allKinds[] = {&ErrUnauthorized, &ErrBadRequest, &ErrConflict, &ErrServerError};
  const Client client = mtls();
  for (const StatusCase& c : cases) {
    server_.Script("/v2/ca/root.crt", c.reply);
    sys::Result<std::string> got = client.FetchRootCA(ctx_);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.message) << c.name;
    // Each error is tested against all four kinds, so it must match its own and none of the
    // others. With a null kind the comparison is false each time, so no kind may match.
    for (const sys::ErrorKind* kind : allKinds) {
      EXPECT_EQ(got.error().Is(*kind), kind == c.kind) << c.name << " / " << kind->name();
    }
  }
}

TEST_F(ClientTest, ConflictStaysRecognisableThroughCallerWrapping) {
  // Rotation code may need to tell a conflict from other failures after adding its own context, so
  // the kind has to survive wrapping.
  server_.Script("/v2/certs/tls-server", ServerResponse{409, R"({"error":"busy"})", {}});
  sys::Result<SignTLSResponse> got = mtls().SignTLSServer(ctx_, SignTLSServerRequest{"csr", {}});
  ASSERT_FALSE(got);
  // Two layers are added, each putting its text in front; Is still finds the kind beneath both.
  const sys::Error wrapped = sys::Error::Wrap("tls-server", sys::Error::Wrap("server cert", got.error()));
  EXPECT_EQ(wrapped.text(), "tls-server: server cert: provision: conflict: busy");
  EXPECT_TRUE(wrapped.Is(ErrConflict));
  EXPECT_FALSE(wrapped.Is(ErrServerError));
}

TEST_F(ClientTest, SuccessBodiesThatDoNotDecode) {
  const Client client = mtls();
  // The same empty 200 answer is an error for a JSON endpoint and, further down, a valid empty
  // result for a CA download.
  server_.Script("/v2/certs/tls-client", ServerResponse{200, "", {}});
  sys::Result<SignTLSResponse> empty = client.SignTLSClient(ctx_, SignTLSClientRequest{"x"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "provision: decoding tls-client response: unexpected end of JSON input");

  server_.Script("/v2/ca/web-root.crt", ServerResponse{200, "", {}});
  sys::Result<std::string> web = client.FetchWebRootCA(ctx_);
  ASSERT_TRUE(web) << web.error().text();
  EXPECT_EQ(*web, "");

  // Only the start of each message is compared, which leaves the rest of the decoder's wording
  // free to vary.
  struct Case {
    std::string path;
    std::function<sys::Status()> call;
    std::string prefix;
  } cases[] = {
      {"/v2/enrol", [&] { auto r = client.Enrol(ctx_, {}); return r ? sys::Ok() : sys::Status(r.error()); },
       "provision: decoding enrol response: json: cannot decode number into field \"owner\""},
      {"/v2/certs/tls-server",
       [&] { auto r = client.SignTLSServer(ctx_, {}); return r ? sys::Ok() : sys::Status(r.error()); },
       "provision: decoding tls-server response: parsing time"},
      {"/v2/wazuh/register",
       [&] { auto r = client.WazuhRegister(ctx_); return r ? sys::Ok() : sys::Status(r.error()); },
       "provision: decoding wazuh register response: invalid JSON"},
  };
  // The lambdas above run in the loop below, so scripting the replies after building the table is
  // early enough. The requests can be empty because the replies are fixed.
  server_.Script("/v2/enrol", ServerResponse{200, R"({"owner":7})", {}});
  server_.Script("/v2/certs/tls-server", ServerResponse{200, R"({"not_after":"tomorrow"})", {}});
  server_.Script("/v2/wazuh/register", ServerResponse{200, "<html>", {}});
  for (const Case& c : cases) {
    sys::Status st = c.call();
    ASSERT_FALSE(st) << c.path;
    // substr stops at the end of a shorter text, so a short message fails the comparison instead
    // of throwing.
    EXPECT_EQ(st.error().text().substr(0, c.prefix.size()), c.prefix) << st.error().text();
  }
}

// A server cannot make the agent hold or print unbounded text: answers stop
// at 8 MiB with an error, error texts at 4 KiB with a marker.
TEST_F(ClientTest, AnswersAndErrorTextsAreBounded) {
  ServerResponse huge;
  huge.body = "x";
  // One byte over the limit, 8388609 bytes, is the smallest answer that must be refused.
  huge.streamBytes = kMaxAnswerBytes + 1;
  server_.Script("/v2/ca/root.crt", huge);
  sys::Result<std::string> tooBig = plain().FetchRootCA(ctx_);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().text(), "provision: GET " + server_.URL() + "/v2/ca/root.crt: answer larger than 8 MiB");

  ServerResponse failing;
  failing.status = 500;
  failing.body = "e";
  // The server offers 100 MiB, but the expected message holds just the first 4096 bytes and the
  // marker.
  failing.streamBytes = 100 << 20;
  server_.Script("/v2/ca/web-root.crt", failing);
  sys::Result<std::string> err = plain().FetchWebRootCA(ctx_);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "provision: server error: " + std::string(kMaxErrorTextBytes, 'e') + " [cut]");
  EXPECT_TRUE(err.error().Is(ErrServerError));

  // The body is cut at 4096 bytes before it is decoded. The opening {"error":" takes 10 of them,
  // leaving 4086 of the 5000 letters and no closing quote, so it no longer parses as JSON.
  server_.Script("/v2/ca/web-root.crt", ServerResponse{500, testing::ErrorBody(std::string(5000, 'm')), {}});
  err = plain().FetchWebRootCA(ctx_);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "provision: server error: {\"error\":\"" + std::string(4096 - 10, 'm') + " [cut]")
      << "the JSON body itself was cut, so its raw start is shown";
}

TEST_F(ClientTest, BaseURLIsJoinedAsText) {
  // The base ends in a slash and the path begins with one; the server must see both, which shows
  // that the transport does not tidy the path either.
  const Client client = NewMTLSClient(server_.URL() + "/", server_.FleetCA().certPEM, *keyPair_);
  (void)client.FetchRootCA(ctx_);
  EXPECT_EQ(lastRequest().target, "//v2/ca/root.crt");
}

TEST_F(ClientTest, MutualTLSTrustsSystemRootsPlusCABytes) {
  const testing::PEMPair otherCA = testing::NewCA("Some Other CA");
  // Valid PEM markers around content that is not a certificate: such a block must be skipped
  // without losing the good one after it.
  const std::string junk = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string otherFile = path("other.pem");
  ASSERT_TRUE(files_.WriteFile(otherFile, otherCA.certPEM, 0644));
  // The rows combine the CA bytes with the system roots. The server is trusted when either source
  // holds its CA, and adding CA bytes must not displace the roots.
  struct Case {
    std::string name;
    std::string caPEM;
    std::vector<ClientOption> options;
    bool trusted;
  } cases[] = {
      {"fleet CA in CA bytes", server_.FleetCA().certPEM, {}, true},
      {"bad blocks and text skipped", "text\n" + junk + testing::NewEd25519KeyPEM() + server_.FleetCA().certPEM, {},
       true},
      {"other CA only, real system roots", otherCA.certPEM, {}, false},
      {"empty CA bytes, real system roots", "", {}, false},
      {"empty CA bytes, server CA among system roots", "", {WithSystemRootsFile(rootsFile_)}, true},
      {"CA bytes add to the system roots", server_.FleetCA().certPEM, {WithSystemRootsFile(otherFile)}, true},
      {"system roots stay when CA bytes are added", otherCA.certPEM, {WithSystemRootsFile(rootsFile_)}, true},
      {"neither holds the server CA", otherCA.certPEM, {WithSystemRootsFile(otherFile)}, false},
  };
  for (const Case& c : cases) {
    // A client that rejects the server's certificate breaks off during the handshake, so no
    // request may be recorded; the count grows by one just for trusted rows.
    const size_t before = server_.Requests().size();
    const Client client = NewMTLSClient(server_.URL(), c.caPEM, *keyPair_, c.options);
    sys::Result<std::string> got = client.FetchRootCA(ctx_);
    EXPECT_EQ(got.has_value(), c.trusted) << c.name << ": " << (got ? "" : got.error().text());
    EXPECT_EQ(server_.Requests().size(), before + (c.trusted ? 1 : 0)) << c.name;
    if (!got) {
      // A transport error is passed on without the package's prefix.
      EXPECT_EQ(got.error().text().rfind("GET \"" + server_.URL() + "/v2/ca/root.crt\": ", 0), 0u)
          << got.error().text();
      EXPECT_NE(got.error().text().find("certificate"), std::string::npos) << got.error().text();
      EXPECT_TRUE(got.error().Is(ErrTLS)) << got.error().text();
    }
  }
}

TEST_F(ClientTest, TransportFailuresNameTheStepThatFailed) {
  // The .invalid domain is reserved and never resolves, so the first row fails at name lookup. The
  // second needs no lookup and fails when connecting.
  struct Case {
    std::string url;
    const sys::ErrorKind* kind;
  } cases[] = {
      {"https://fenlo-doctor-test.invalid", &ErrNameLookup},
      {"https://127.0.0.1:1", &ErrConnect},  // nothing listens on port 1
  };
  for (const Case& c : cases) {
    sys::Result<std::string> got = NewMTLSClient(c.url, server_.FleetCA().certPEM, *keyPair_).FetchRootCA(ctx_);
    ASSERT_FALSE(got) << c.url;
    EXPECT_TRUE(got.error().Is(*c.kind)) << c.url << ": " << got.error().text();
    // The three transport kinds must exclude each other, or a caller could not tell which step
    // failed.
    for (const sys::ErrorKind* other : {&ErrNameLookup, &ErrConnect, &ErrTLS}) {
      if (other != c.kind) {
        EXPECT_FALSE(got.error().Is(*other)) << c.url;
      }
    }
  }
}

TEST_F(ClientTest, MutualTLSPresentsWholeChain) {
  // The leaf is issued by an intermediate CA instead of the fleet CA, so the server can link it to
  // the fleet CA only if the client sends the intermediate too.
  testing::CertTemplate interTemplate;
  interTemplate.commonName = "Fleet Issuing CA";
  interTemplate.isCA = true;
  interTemplate.notBefore = std::chrono::system_clock::now() - std::chrono::hours(1);
  interTemplate.notAfter = std::chrono::system_clock::now() + std::chrono::hours(24);
  const testing::PEMPair inter = testing::IssueCert(interTemplate, server_.FleetCA());
  // The copy takes over the validity period, but the CA flag has to be cleared again for the leaf.
  testing::CertTemplate leafTemplate = interTemplate;
  leafTemplate.commonName = "machine-2";
  leafTemplate.isCA = false;
  leafTemplate.usage = testing::CertTemplate::Usage::kClient;
  const testing::PEMPair leaf = testing::IssueCert(leafTemplate, inter);
  // The leaf comes first, followed by its issuer: TLS expects the sender's own certificate at the
  // head of the chain.
  sys::Result<certs::KeyPair> kp = certs::KeyPair::Parse(leaf.certPEM + inter.certPEM, leaf.keyPEM);
  ASSERT_TRUE(kp);
  sys::Result<std::string> got = NewMTLSClient(server_.URL(), server_.FleetCA().certPEM, *kp).FetchRootCA(ctx_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(lastRequest().clientSubject, "CN=machine-2");
}

TEST_F(ClientTest, ProxyVariablesServePlainClientOnly) {
  // A proxy address where nothing listens: using it fails the call.
  const testing::ScopedEnv proxy{{"https_proxy", "http://127.0.0.1:9"}, {"HTTPS_PROXY", "http://127.0.0.1:9"}};
  // Succeeds although the proxy address is dead, which shows that the mutual-TLS client ignores
  // the variables.
  sys::Result<std::string> viaMTLS = mtls().FetchRootCA(ctx_);
  ASSERT_TRUE(viaMTLS) << viaMTLS.error().text();
  EXPECT_EQ(lastRequest().clientSubject, "CN=machine-1");

  const size_t before = server_.Requests().size();
  sys::Result<std::string> viaPlain = plain().FetchRootCA(ctx_);
  ASSERT_FALSE(viaPlain);
  // The error names the proxy's address and port, so the call failed at the proxy and not at the
  // server.
  EXPECT_NE(viaPlain.error().text().find("127.0.0.1 port 9"), std::string::npos) << viaPlain.error().text();
  EXPECT_EQ(server_.Requests().size(), before);

  // The proxy variables are still set here; no_proxy exempts the loopback address, so the plain
  // client connects directly again.
  const testing::ScopedEnv bypass{{"no_proxy", "127.0.0.1"}};
  EXPECT_TRUE(plain().FetchRootCA(ctx_));
}

TEST_F(ClientTest, ServerRequiringClientCertificateRefusesPlainClient) {
  testing::ProvisionServerOptions options;
  options.clientAuth = testing::ClientAuth::kRequire;
  ProvisionServer strict(options);
  // This server's CA gets a roots file of its own, so that a failed check of the server's
  // certificate cannot be the reason for the refusal.
  const std::string roots = path("strict.pem");
  ASSERT_TRUE(files_.WriteFile(roots, strict.FleetCA().certPEM, 0644));
  sys::Result<std::string> got = NewClient(strict.URL(), {WithSystemRootsFile(roots)}).FetchRootCA(ctx_);
  EXPECT_FALSE(got);
  EXPECT_TRUE(strict.Requests().empty());
}

TEST_F(ClientTest, CancelledContextEndsHeldRequest) {
  // The final true makes the server hold its answer back, so the call cannot finish by itself.
  server_.Script("/v2/certs/tls-client", ServerResponse{200, "", {}, 0, true});
  const sys::Context ctx = sys::Context::Background().WithCancel();
  // Waits until the server has recorded the request, so the cancel strikes an exchange in progress
  // and not one that is yet to start.
  std::thread canceller([&] {
    while (server_.RequestsTo("/v2/certs/tls-client").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  sys::Result<SignTLSResponse> got = mtls().SignTLSClient(ctx, SignTLSClientRequest{"x"});
  const auto took = std::chrono::steady_clock::now() - start;
  // Must come before the ASSERT below, which returns from the test on failure: destroying a thread
  // that was not joined terminates the program.
  canceller.join();
  ASSERT_FALSE(got);
  // Had the cancel not ended it, the 30-second limit would have (a deadline
  // error), so the kind alone shows who ended the request.
  EXPECT_TRUE(got.error().Is(sys::ErrCanceled)) << got.error().text();
  EXPECT_EQ(got.error().text(), "POST \"" + server_.URL() + "/v2/certs/tls-client\": context canceled");
  // The time is printed but not checked, so a slow machine cannot fail the test.
  std::cout << "cancelled request ended after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

TEST_F(ClientTest, DeadlineAndTimeLimitEndHeldRequest) {
  server_.Script("/v2/ca/root.crt", ServerResponse{200, "", {}, 0, true});
  // The 300 ms deadline is far below the client's 30-second limit, so the context is what ends
  // this call.
  sys::Result<std::string> byDeadline =
      mtls().FetchRootCA(sys::Context::Background().WithTimeout(std::chrono::milliseconds(300)));
  ASSERT_FALSE(byDeadline);
  EXPECT_TRUE(byDeadline.error().Is(sys::ErrDeadlineExceeded)) << byDeadline.error().text();
  EXPECT_NE(byDeadline.error().text().find("context deadline exceeded"), std::string::npos);

  // Both constructors must leave the default limit in place.
  EXPECT_EQ(mtls().httpClient.timeout, std::chrono::seconds(30));
  EXPECT_EQ(plain().httpClient.timeout, std::chrono::seconds(30));
  // Here ctx_ has no deadline, so the client's own limit, lowered through an option, has to end
  // the call. It reports the same kind as a context deadline.
  const ClientOption shortLimit = [](Client& c) { c.httpClient.timeout = std::chrono::milliseconds(300); };
  sys::Result<std::string> byLimit =
      NewMTLSClient(server_.URL(), server_.FleetCA().certPEM, *keyPair_, {shortLimit}).FetchRootCA(ctx_);
  ASSERT_FALSE(byLimit);
  EXPECT_TRUE(byLimit.error().Is(sys::ErrDeadlineExceeded)) << byLimit.error().text();
  EXPECT_FALSE(byLimit.error().Is(sys::ErrCanceled));
}

TEST_F(ClientTest, UnusableBaseURLAndUnreachableServer) {
  // These calls fail before any TLS handshake, so the plain client needs no roots file here.
  struct Case {
    std::string baseURL;
    std::string detail;
  } cases[] = {
      {"", "parse URL: "},
      {"127.0.0.1:" + std::to_string(server_.Port()), "parse URL: "},  // no scheme is not guessed
      {"ftp://127.0.0.1", "Unsupported protocol"},
      {"https://127.0.0.1:1", "Couldn't connect to server"},
  };
  for (const Case& c : cases) {
    sys::Result<std::string> got = NewClient(c.baseURL).FetchRootCA(ctx_);
    ASSERT_FALSE(got) << c.baseURL;
    // Passed on as the transport's error, without the package's prefix.
    EXPECT_EQ(got.error().text().rfind("GET \"" + c.baseURL + "/v2/ca/root.crt\": " + c.detail, 0), 0u)
        << got.error().text();
  }
  // The second row carries the real server's port without a scheme, so a client that guessed one
  // could have reached the server.
  EXPECT_TRUE(server_.Requests().empty());
}

// The first option records the default User-Agent and replaces it with "a"; the second must see
// "a". That proves both the order and that defaults are set beforehand. Nothing is sent, so the
// host need not exist.
TEST_F(ClientTest, OptionsApplyInOrderAfterConstruction) {
  std::vector<std::string> seen;
  const Client c = NewClient("https://x.example", {[&](Client& cl) { seen.push_back(cl.userAgent); cl.userAgent = "a"; },
                                                    [&](Client& cl) { seen.push_back(cl.userAgent); }});
  EXPECT_EQ(seen, (std::vector<std::string>{DefaultUserAgent(), "a"}));
  EXPECT_EQ(c.baseURL, "https://x.example");
}

}  // namespace
}  // namespace fenlo::provision
