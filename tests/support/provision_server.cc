/*
 * Answers provisioning requests from in-memory state, with certificates signed by a CA the object
 * holds. A request is first recorded, then matched against one-shot and standing scripts, and only
 * then routed to an endpoint. One mutex guards the scripts, the request log, the issued
 * certificates and the certificate lifetime, because handlers run on connection threads while a
 * test reads or changes them. The CA pairs are set at construction and then only read, so signing
 * needs no lock.
 */
#include "tests/support/provision_server.h"

#include <openssl/evp.h>

#include <ctime>
#include <nlohmann/json.hpp>

namespace fenlo::testing {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// Issued certificates start a little in the past to allow for clock skew.
constexpr auto kBackdate = std::chrono::minutes(5);

ServerResponse jsonReply(int status, const Json& body) { return ServerResponse{status, body.dump(), {{"Content-Type", "application/json"}}}; }

ServerResponse errorReply(int status, const std::string& message) {
  return ServerResponse{status, ErrorBody(message), {{"Content-Type", "application/json"}}};
}

// UTC in whole seconds, e.g. "2020-01-01T00:00:00Z"; fractions are lost.
std::string rfc3339(TimePoint t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string base64(const std::string& data) {
  // EVP_EncodeBlock writes four characters for every started group of three bytes, then a NUL. For
  // 4 bytes that is 4 * 2 + 1 = 9, and the resize below drops the NUL to leave 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The JSON object of a request body, or null when the body is not one.
Json parseObject(const std::string& body) {
  // With exceptions off, a syntax error yields a discarded value, which is not an object and so
  // becomes null too. An empty object "{}" is not null and reaches the callers' field checks.
  Json j = Json::parse(body, nullptr, false);
  return j.is_object() ? j : Json();
}

// A missing field and one of another type both give "", so callers cannot tell them apart.
std::string textField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string commonNameOf(const std::string& subject) {
  const size_t at = subject.find("CN=");
  if (at == std::string::npos) return "";
  const size_t end = subject.find(',', at);
  // For "CN=m1,O=x", at is 0 and end is 5, so 5 - 0 - 3 = 2 characters are taken: "m1". Without a
  // comma the rest of the string is the name.
  return subject.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
}

PEMPair makeServerCert(const PEMPair& ca, const ProvisionServerOptions& options) {
  CertTemplate tmpl;
  tmpl.commonName = "provision.test";
  tmpl.dnsNames = {"localhost"};
  tmpl.dnsNames.insert(tmpl.dnsNames.end(), options.serverNames.begin(), options.serverNames.end());
  tmpl.ipAddresses = {options.address};
  tmpl.notBefore = Clock::now() - std::chrono::hours(1);
  tmpl.notAfter = Clock::now() + std::chrono::hours(24);
  tmpl.usage = CertTemplate::Usage::kServer;
  return IssueCert(tmpl, ca);
}

}  // namespace

// The inner braces form a name and value pair, which the JSON library turns into an object; dump()
// escapes the message.
std::string ErrorBody(const std::string& message) { return Json{{"error", message}}.dump(); }

ProvisionAPI::ProvisionAPI(ProvisionServerOptions options)
    : options_(std::move(options)), fleetCA_(NewCA("Fenlo Test Root CA")), webRootCA_(NewCA("Fenlo Test Web Root CA")) {}

// Scripts match on the path alone, whatever the method, and also override the built-in endpoints.
ServerResponse ProvisionAPI::Handle(const ServerRequest& req) {
  const std::string path = req.Path();
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    // A used-up queue stays in the map, so finding the path is not enough: front() needs a
    // non-empty queue.
    if (auto it = onceScripts_.find(path); it != onceScripts_.end() && !it->second.empty()) {
      ServerResponse reply = std::move(it->second.front());
      it->second.pop_front();
      return reply;
    }
    if (auto it = scripts_.find(path); it != scripts_.end()) return it->second;
  }
  // Called after the lock is released: sign() takes mu_ itself, and locking a std::mutex twice on
  // one thread would deadlock.
  return answer(req);
}

// A known path with the wrong method falls through to the same 404 as an unknown one.
ServerResponse ProvisionAPI::answer(const ServerRequest& req) {
  const std::string path = req.Path();
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";
  if (path == "/v2/ca/root.crt" && get) return ServerResponse{200, fleetCA_.certPEM, {}};
  if (path == "/v2/ca/web-root.crt" && get) return ServerResponse{200, webRootCA_.certPEM, {}};
  if (path == "/v2/enrol" && post) return enrol(req);
  if (path == "/v2/certs/tls-server" && post) return sign(req, true);
  if (path == "/v2/certs/tls-client" && post) return sign(req, false);
  if (path == "/v2/wazuh/register" && post) return wazuhRegister(req);
  return errorReply(404, "not found");
}

// Needs no client certificate, as this is where a machine gets its first one. The body and
// machine_id are checked before the claim token, so a malformed request gets 400 even when its
// token is wrong too.
ServerResponse ProvisionAPI::enrol(const ServerRequest& req) {
  const Json body = parseObject(req.body);
  if (body.is_null()) return errorReply(400, "invalid request body");
  const std::string machineID = textField(body, "machine_id");
  if (machineID.empty()) return errorReply(400, "machine_id is required");
  if (!options_.claimToken.empty() && textField(body, "claim_token") != options_.claimToken) {
    return errorReply(401, "invalid claim token");
  }
  // Signed by the fleet CA, so its holder can go on to the signing endpoints; machine "m1" becomes
  // "enrol-session-m1".
  const PEMPair session = IssueClientCert("enrol-session-" + machineID, std::chrono::hours(1));
  Json nebula;
  if (options_.nebulaBundle) {
    // Runs without mu_ held, so simultaneous enrolments may call the callback in parallel.
    const NebulaFiles files = options_.nebulaBundle(machineID);
    nebula["ca"] = files.CA;
    nebula["cert"] = files.Cert;
    nebula["key"] = files.Key;
    nebula["config"] = files.Config;
  } else {
    nebula["ca"] = "-----BEGIN NEBULA CERTIFICATE-----\ntest-ca\n-----END NEBULA CERTIFICATE-----\n";
    nebula["cert"] = "-----BEGIN NEBULA CERTIFICATE-----\n" + machineID + "\n-----END NEBULA CERTIFICATE-----\n";
    nebula["key"] = "-----BEGIN NEBULA X25519 PRIVATE KEY-----\ntest-key\n-----END NEBULA X25519 PRIVATE KEY-----\n";
    nebula["config"] = "pki:\n  ca: /etc/nebula/ca.crt\n";
  }
  Json out;
  out["nebula"] = nebula;
  out["fenlo_root_ca"] = fleetCA_.certPEM;
  out["fenlo_web_root_ca"] = webRootCA_.certPEM;
  out["enrol_session_cert"] = session.certPEM;
  out["enrol_session_key"] = session.keyPEM;
  out["owner"] = options_.owner;
  return jsonReply(200, out);
}

ServerResponse ProvisionAPI::sign(const ServerRequest& req, bool server) {
  // Checked before the body, so a client without a certificate gets 401 whatever it sends.
  if (req.clientSubject.empty()) return errorReply(401, "client certificate required");
  const Json body = parseObject(req.body);
  if (body.is_null()) return errorReply(400, "invalid request body");
  // Unset and empty differ: a missing or non-array "sans" leaves it unset, while "[]" gives an
  // empty list. Client certificates always leave it unset.
  std::optional<std::vector<std::string>> sans;
  if (server) {
    auto it = body.find("sans");
    if (it != body.end() && it->is_array()) {
      sans.emplace();
      for (const Json& name : *it) {
        if (!name.is_string()) return errorReply(400, "sans must be strings");
        sans->push_back(name.get<std::string>());
      }
    }
  }
  std::chrono::seconds lifetime;
  {
    // Copies the lifetime so that signing runs outside the lock while SetCertLifetime may change
    // it.
    std::lock_guard<std::mutex> lock(mu_);
    lifetime = options_.certLifetime;
  }
  const TimePoint now = Clock::now();
  // Both ends are counted from one reading of the clock: a lifetime of 24 hours gives a window of
  // 24 hours and 5 minutes. A missing csr field arrives here as "".
  const std::string cert = SignCSR(textField(body, "csr"), fleetCA_, now - kBackdate, now + lifetime,
                                   server ? CertTemplate::Usage::kServer : CertTemplate::Usage::kClient, sans);
  if (cert.empty()) return errorReply(400, "invalid csr");
  // The serial and dates in the answer are read back from the finished certificate, not from the
  // values asked for.
  const CertFacts facts = InspectCert(cert);
  {
    std::lock_guard<std::mutex> lock(mu_);
    issued_.push_back(cert);
  }
  Json out;
  out["cert"] = cert;
  out["serial"] = facts.serial;
  out["not_before"] = rfc3339(facts.notBefore);
  out["not_after"] = rfc3339(facts.notAfter);
  return jsonReply(200, out);
}

ServerResponse ProvisionAPI::wazuhRegister(const ServerRequest& req) {
  if (req.clientSubject.empty()) return errorReply(401, "client certificate required");
  const std::string name = commonNameOf(req.clientSubject);
  Json out;
  out["agent_id"] = "001";
  // Four fields separated by spaces before encoding, the first equal to agent_id. For the subject
  // "CN=m1" the text starts "001 m1 any ". The request body is not looked at.
  out["key"] = base64("001 " + name + " any 0123456789abcdef0123456789abcdef");
  out["manager"] = "wazuh.example.test";
  return jsonReply(200, out);
}

void ProvisionAPI::Script(const std::string& path, ServerResponse reply) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[path] = std::move(reply);
}

void ProvisionAPI::ScriptOnce(const std::string& path, ServerResponse reply) {
  std::lock_guard<std::mutex> lock(mu_);
  onceScripts_[path].push_back(std::move(reply));
}

// Leaves the request log and the issued certificates as they are.
void ProvisionAPI::ClearScripts() {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_.clear();
  onceScripts_.clear();
}

void ProvisionAPI::SetCertLifetime(std::chrono::seconds lifetime) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.certLifetime = lifetime;
}

std::vector<ServerRequest> ProvisionAPI::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy made under the lock, so the caller can walk it while new requests are being
  // recorded.
  return requests_;
}

std::vector<ServerRequest> ProvisionAPI::RequestsTo(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ServerRequest> out;
  for (const ServerRequest& r : requests_) {
    // Path() drops the query, so "/v2/enrol?x=1" counts as "/v2/enrol"; a path given with a query
    // matches nothing.
    if (r.Path() == path) out.push_back(r);
  }
  return out;
}

std::vector<std::string> ProvisionAPI::IssuedCerts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return issued_;
}

PEMPair ProvisionAPI::IssueClientCert(const std::string& commonName, std::chrono::seconds lifetime) const {
  CertTemplate tmpl;
  tmpl.commonName = commonName;
  tmpl.notBefore = Clock::now() - std::chrono::hours(1);
  // A negative lifetime gives an expired certificate: with -30 minutes the window runs from 60 to
  // 30 minutes ago. Below -1 hour it would end before it starts.
  tmpl.notAfter = Clock::now() + lifetime;
  tmpl.usage = CertTemplate::Usage::kClient;
  return IssueCert(tmpl, fleetCA_);
}

// The base comes first because the server certificate needs its CA, and http_ comes last because
// it may call Handle as soon as it listens. options is copied into the base, not moved, since the
// later initialisers still read it. The fleet CA is also the root for client certificates, which
// is why those from IssueClientCert are accepted.
ProvisionServer::ProvisionServer(ProvisionServerOptions options)
    : ProvisionAPI(options),
      serverCert_(makeServerCert(FleetCA(), options)),
      http_(HTTPSServerOptions{serverCert_, FleetCA().certPEM, options.clientAuth, options.address, options.port},
            [this](const ServerRequest& req) { return Handle(req); }) {}

}  // namespace fenlo::testing
