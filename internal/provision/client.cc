/*
 * Turns each provisioning call into one HTTP exchange and its outcome into a value or an error.
 * The call encodes its request, newRequest or postJSON builds the HTTP request, and doRequest
 * sends it and sorts the answer by status. JSON answers then pass through a decoder, while CA
 * downloads come back as raw bytes. Transport errors travel up through TRY unchanged; status, size
 * and decoding errors are worded here.
 */
#include "internal/provision/client.h"

#include "internal/version/version.h"

namespace fenlo::provision {
namespace {

constexpr std::string_view kJSON = "application/json";

// "%w: %s": the kind's text, then the message.
sys::Error kindError(const sys::ErrorKind& kind, const std::string& message) {
  return sys::Error(std::string(kind.name()) + ": " + message, kind);
}

// Prefers the text inside a JSON error body and falls back to the raw body when that is missing,
// empty or undecodable. A 404 with {"error":"no such machine"} ends in "unexpected status 404: no
// such machine".
sys::Error statusError(long status, const std::string& body, bool truncated) {
  std::string message = body;
  if (sys::Result<std::string> text = decodeErrorBody(body); text && !text->empty()) message = *text;
  if (message.size() > kMaxErrorTextBytes) {
    message.resize(kMaxErrorTextBytes);
    truncated = true;
  }
  if (truncated) message += " [cut]";
  if (status == 401) return kindError(ErrUnauthorized, message);
  if (status == 400) return kindError(ErrBadRequest, message);
  if (status == 409) return kindError(ErrConflict, message);
  // Other statuses below 500, redirects included, get no kind, so callers cannot match them with
  // Is.
  if (status < 500) return sys::Error("provision: unexpected status " + std::to_string(status) + ": " + message);
  return kindError(ErrServerError, message);
}

bool isSuccess(long status) { return status >= 200 && status <= 299; }

template <typename T>
sys::Result<T> decoded(sys::Result<T> result, const char* what) {
  if (!result) return sys::Error::Wrap(std::string("provision: decoding ") + what + " response", std::move(result).error());
  return result;
}

// Options run after the defaults are in place, so each one sees a complete client and may override
// any field.
Client build(std::string baseURL, HTTPClient http, const std::vector<ClientOption>& options) {
  Client c;
  c.baseURL = std::move(baseURL);
  c.httpClient = std::move(http);
  c.userAgent = DefaultUserAgent();
  for (const ClientOption& option : options) option(c);
  return c;
}

}  // namespace

std::string DefaultUserAgent() { return "fenlo-agent/" + std::string(version::Build().version); }

Client NewClient(std::string baseURL, const std::vector<ClientOption>& options) {
  return build(std::move(baseURL), HTTPClient{}, options);
}

Client NewMTLSClient(std::string baseURL, std::string_view caPEM, const certs::KeyPair& cert,
                     const std::vector<ClientOption>& options) {
  HTTPClient http;
  http.mutualTLS = true;
  http.extraRoots = parseRoots(caPEM);
  http.clientCert = cert;
  return build(std::move(baseURL), std::move(http), options);
}

ClientOption WithSystemRootsFile(std::string path) {
  // The option keeps its own path and copies it out, so one option can be applied to several
  // clients.
  return [path = std::move(path)](Client& c) { c.httpClient.systemRootsFile = path; };
}

HTTPRequest Client::newRequest(std::string method, std::string_view path, std::optional<std::string> body) const {
  HTTPRequest req;
  req.method = std::move(method);
  req.url = baseURL + std::string(path);  // no normalisation: "x/" + "/v2" keeps both slashes
  req.body = std::move(body);
  req.headers.push_back("User-Agent: " + userAgent);
  return req;
}

sys::Result<std::string> Client::doRequest(const sys::Context& ctx, const HTTPRequest& req) const {
  HTTPResponse resp = TRY(httpClient.Do(ctx, req, BodyLimits{kMaxAnswerBytes, kMaxErrorTextBytes}));
  if (isSuccess(resp.status)) {
    // A cut success body must fail here, or a CA download would hand back half a document as if it
    // were whole.
    if (resp.truncated) {
      return sys::Error("provision: " + req.method + " " + req.url + ": answer larger than " +
                        std::to_string(kMaxAnswerBytes >> 20) + " MiB");
    }
    // The body is a member of resp, so without std::move it would be copied on return.
    return std::move(resp.body);
  }
  return statusError(resp.status, resp.body, resp.truncated);
}

sys::Result<std::string> Client::postJSON(const sys::Context& ctx, std::string_view path, std::string body) const {
  HTTPRequest req = newRequest("POST", path, std::move(body));
  // Sent even with an empty body, as WazuhRegister does.
  req.headers.push_back("Content-Type: " + std::string(kJSON));
  return doRequest(ctx, req);
}

sys::Result<std::string> Client::FetchRootCA(const sys::Context& ctx) const {
  return doRequest(ctx, newRequest("GET", "/v2/ca/root.crt"));
}

sys::Result<std::string> Client::FetchWebRootCA(const sys::Context& ctx) const {
  // The bytes are not checked: an empty 200 answer is a success with an empty string.
  return doRequest(ctx, newRequest("GET", "/v2/ca/web-root.crt"));
}

sys::Result<EnrolResponse> Client::Enrol(const sys::Context& ctx, const EnrolRequest& req) const {
  std::string body = TRY(postJSON(ctx, "/v2/enrol", encodeJSON(req)));
  return decoded(decodeEnrolResponse(body), "enrol");
}

sys::Result<SignTLSResponse> Client::SignTLSServer(const sys::Context& ctx, const SignTLSServerRequest& req) const {
  std::string body = TRY(postJSON(ctx, "/v2/certs/tls-server", encodeJSON(req)));
  return decoded(decodeSignTLSResponse(body), "tls-server");
}

sys::Result<SignTLSResponse> Client::SignTLSClient(const sys::Context& ctx, const SignTLSClientRequest& req) const {
  std::string body = TRY(postJSON(ctx, "/v2/certs/tls-client", encodeJSON(req)));
  return decoded(decodeSignTLSResponse(body), "tls-client");
}

sys::Result<WazuhRegisterResponse> Client::WazuhRegister(const sys::Context& ctx) const {
  // An empty string, unlike an absent body, still goes out as a POST body with Content-Length 0.
  std::string body = TRY(postJSON(ctx, "/v2/wazuh/register", ""));
  return decoded(decodeWazuhRegisterResponse(body), "wazuh register");
}

}  // namespace fenlo::provision
