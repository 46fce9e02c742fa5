#include "internal/provision/http.h"

#include "internal/provision/curl_api.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "internal/certs/pem.h"
#include "internal/provision/errors.h"

// An option together with its identifier, so a setup error can name it.
#define NAMED_OPTION(option) (option), #option

namespace fenlo::provision {
namespace {

// The loaded library; set before any handle exists (see exchange).
const CurlAPI& curl() { return **LoadCurl(); }

struct CurlFree {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
  void operator()(CURLU* u) const { curl().url_cleanup(u); }
};

// One exchange as libcurl's callbacks see it. It outlives the handle, so
// whatever libcurl reads in place (header list, error buffer) stays valid
// until the handle is cleaned up.
struct Transfer {
  const sys::Context* ctx = nullptr;
  BodyLimits limits;
  CURL* handle = nullptr;
  HTTPResponse response;
  size_t limit = 0;
  bool limitKnown = false;
  bool cut = false;         // the body reached its limit and the rest was refused
  bool byDeadline = false;  // the time limit given to libcurl is the context's deadline
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, CurlFree> headers;
  const HTTPClient* client = nullptr;
  std::string bundle;  // the system roots of the mutual-TLS transport
};

// The roots of the mutual-TLS transport, parsed once per process: the
// system bundle (about 140 certificates) costs more to read than the rest
// of an exchange, and a rotation makes several exchanges. Keyed by the
// bundle's path and the extra roots; never freed, as there are one or two.
X509_STORE* sharedTrustStore(const std::string& bundle, const std::vector<certs::Certificate>& extraRoots,
                             bool withBundle = true) {
  static std::mutex mu;
  // Never destroyed: the stores live as long as the process.
  static auto* stores = new std::map<std::string, X509_STORE*>;
  std::string key = withBundle ? bundle : std::string();
  for (const certs::Certificate& root : extraRoots) key += "\n" + root.PEM();
  std::lock_guard lock(mu);
  if (auto it = stores->find(key); it != stores->end()) return it->second;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  // An unreadable bundle leaves only the extra roots, rather than failing
  // every connection.
  if (withBundle && !bundle.empty()) (void)X509_STORE_load_file(store, bundle.c_str());
  for (const certs::Certificate& root : extraRoots) X509_STORE_add_cert(store, root.X509Object());
  ERR_clear_error();  // a duplicate of a system root is not a failure
  stores->emplace(std::move(key), store);
  return store;
}

size_t onBody(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t n = size * count;
  if (!t->limitKnown) {
    long status = 0;
    curl().easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    t->limit = status >= 200 && status <= 299 ? t->limits.success : t->limits.other;
    t->limitKnown = true;
  }
  const size_t room = t->limit - t->response.body.size();
  if (n > room) {
    t->response.body.append(data, room);
    t->cut = true;
    return 0;  // ends the transfer
  }
  t->response.body.append(data, n);
  return n;
}

int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(userp)->ctx->Done() ? 1 : 0;
}

// The leaf, the rest of its chain and the key, as the certificate this end
// presents.
bool presentKeyPair(SSL_CTX* ctx, const certs::KeyPair& pair) {
  if (SSL_CTX_use_certificate(ctx, pair.Leaf()) != 1) return false;
  const std::vector<certs::Certificate>& chain = pair.Chain();
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].X509Object()) != 1) return false;
  }
  return SSL_CTX_use_PrivateKey(ctx, pair.PrivateKey()) == 1;
}

// Runs once per connection, after the library loaded the default roots:
// adds the extra roots and hands OpenSSL the already parsed key pair.
// A peer anchored in the CA bytes (the fleet's own servers) is verified
// against them alone; only one that is not makes the system roots be read,
// and then the verdict is theirs and the CA bytes' together. Trust stays
// the union of both, without reading the system bundle on every start.
int verifyWithSystemRoots(X509_STORE_CTX* ctx, void* userp) {
  if (X509_verify_cert(ctx) == 1) return 1;
  const auto& t = *static_cast<const Transfer*>(userp);
  X509_STORE* all = sharedTrustStore(t.bundle, t.client->extraRoots);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> again(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (all == nullptr || !again ||
      X509_STORE_CTX_init(again.get(), all, X509_STORE_CTX_get0_cert(ctx), X509_STORE_CTX_get0_untrusted(ctx)) != 1) {
    return 0;
  }
  X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(again.get()), X509_STORE_CTX_get0_param(ctx));
  const int verified = X509_verify_cert(again.get());
  X509_STORE_CTX_set_error(ctx, X509_STORE_CTX_get_error(again.get()));
  return verified == 1 ? 1 : 0;
}

CURLcode onSSLContext(CURL*, void* sslctx, void* userp) {
  const auto& t = *static_cast<const Transfer*>(userp);
  const HTTPClient& client = *t.client;
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  const bool lazy = !client.extraRoots.empty();
  X509_STORE* store = sharedTrustStore(t.bundle, client.extraRoots, /*withBundle=*/!lazy);
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(ctx, store);
  if (lazy) SSL_CTX_set_cert_verify_callback(ctx, verifyWithSystemRoots, userp);
  if (client.clientCert && !presentKeyPair(ctx, *client.clientCert)) {
    ERR_clear_error();
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

// Time left for this exchange: the client's limit, or the context's deadline
// when that comes first (then byDeadline is set).
long timeoutMillis(const sys::Context& ctx, std::chrono::milliseconds limit, bool& byDeadline) {
  byDeadline = false;
  auto left = limit;
  if (auto timeLeft = ctx.TimeLeft()) {
    auto untilDeadline = std::chrono::ceil<std::chrono::milliseconds>(*timeLeft);
    if (untilDeadline < left) {
      left = std::max(untilDeadline, std::chrono::milliseconds(1));
      byDeadline = true;
    }
  }
  return static_cast<long>(left.count());
}

// One option; one that libcurl refuses is an error naming it.
template <typename T>
sys::Status setOption(CURL* c, CURLoption option, const char* name, T value) {
  const CURLcode rc = curl().easy_setopt(c, option, value);
  if (rc == CURLE_OK) return sys::Ok();
  return sys::Error(std::string("curl setup: ") + name + ": " + curl().easy_strerror(rc));
}

// libcurl would guess "http://" for a URL without a scheme; such a base URL
// is unusable instead.
sys::Status checkURL(const std::string& url) {
  std::unique_ptr<CURLU, CurlFree> parsed(curl().url());
  if (const CURLUcode uc = curl().url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    return sys::Error(std::string("parse URL: ") + curl().url_strerror(uc));
  }
  return sys::Ok();
}

// What every exchange shares: callbacks, limits, protocols, verification.
sys::Status setTransfer(CURL* c, const HTTPClient& client, const HTTPRequest& req, Transfer& t) {
  TRY(setOption(c, NAMED_OPTION(CURLOPT_URL), req.url.c_str()));
  TRY(setOption(c, NAMED_OPTION(CURLOPT_NOSIGNAL), 1L));
  TRY(setOption(c, NAMED_OPTION(CURLOPT_ERRORBUFFER), t.errbuf));
  TRY(setOption(c, NAMED_OPTION(CURLOPT_PROTOCOLS_STR), "http,https"));
  TRY(setOption(c, NAMED_OPTION(CURLOPT_TIMEOUT_MS), timeoutMillis(*t.ctx, client.timeout, t.byDeadline)));
  TRY(setOption(c, NAMED_OPTION(CURLOPT_WRITEFUNCTION), onBody));
  TRY(setOption(c, NAMED_OPTION(CURLOPT_WRITEDATA), &t));
  TRY(setOption(c, NAMED_OPTION(CURLOPT_NOPROGRESS), 0L));
  TRY(setOption(c, NAMED_OPTION(CURLOPT_XFERINFOFUNCTION), onProgress));
  TRY(setOption(c, NAMED_OPTION(CURLOPT_XFERINFODATA), &t));
  // Verification stays on whatever else is set.
  TRY(setOption(c, NAMED_OPTION(CURLOPT_SSL_VERIFYPEER), 1L));
  TRY(setOption(c, NAMED_OPTION(CURLOPT_SSL_VERIFYHOST), 2L));
  return sys::Ok();
}

// The method, body and headers of the request.
sys::Status setRequest(CURL* c, const HTTPRequest& req, Transfer& t) {
  if (req.body) {
    TRY(setOption(c, NAMED_OPTION(CURLOPT_POSTFIELDS), req.body->data()));
    TRY(setOption(c, NAMED_OPTION(CURLOPT_POSTFIELDSIZE_LARGE), static_cast<curl_off_t>(req.body->size())));
  }
  if (req.method == "GET" && !req.body) {
    TRY(setOption(c, NAMED_OPTION(CURLOPT_HTTPGET), 1L));
  } else if (req.method != "POST" || !req.body) {
    TRY(setOption(c, NAMED_OPTION(CURLOPT_CUSTOMREQUEST), req.method.c_str()));
  }
  std::vector<std::string> lines = req.headers;
  // The body's length is always known, so nothing waits for "100 Continue".
  lines.emplace_back("Expect:");
  for (const std::string& line : lines) {
    curl_slist* grown = curl().slist_append(t.headers.get(), line.c_str());
    if (grown == nullptr) return sys::Error("curl setup: cannot build the header list");
    (void)t.headers.release();  // grown is the same list, one entry longer
    t.headers.reset(grown);
  }
  return setOption(c, NAMED_OPTION(CURLOPT_HTTPHEADER), t.headers.get());
}

// The mutual-TLS transport: no proxy, the system roots plus the extra roots
// from the shared store, and the client certificate and key given as parsed
// objects, never from a file.
sys::Status applyMutualTLS(CURL* c, const HTTPClient& client, Transfer& t) {
  TRY(setOption(c, NAMED_OPTION(CURLOPT_PROXY), ""));
  TRY(setOption(c, NAMED_OPTION(CURLOPT_NOPROXY), "*"));
  std::string bundle = client.systemRootsFile;
  if (bundle.empty()) {
    char* fallback = nullptr;
    if (curl().easy_getinfo(c, CURLINFO_CAINFO, &fallback) == CURLE_OK && fallback != nullptr) bundle = fallback;
  }
  t.client = &client;
  t.bundle = std::move(bundle);
  // libcurl reads nothing itself: the callback hands OpenSSL the shared store.
  TRY(setOption(c, NAMED_OPTION(CURLOPT_CAINFO), nullptr));
  TRY(setOption(c, NAMED_OPTION(CURLOPT_CAPATH), nullptr));
  TRY(setOption(c, NAMED_OPTION(CURLOPT_SSL_CTX_FUNCTION), onSSLContext));
  return setOption(c, NAMED_OPTION(CURLOPT_SSL_CTX_DATA), static_cast<void*>(&t));
}

// Every option of the exchange; the first one libcurl refuses is the error.
sys::Status setUp(CURL* c, const HTTPClient& client, const HTTPRequest& req, Transfer& t) {
  TRY(setTransfer(c, client, req, t));
  TRY(setRequest(c, req, t));
  if (!client.systemRootsFile.empty()) {
    TRY(setOption(c, NAMED_OPTION(CURLOPT_CAINFO), client.systemRootsFile.c_str()));
    TRY(setOption(c, NAMED_OPTION(CURLOPT_CAPATH), nullptr));
  }
  if (client.mutualTLS) TRY(applyMutualTLS(c, client, t));
  return sys::Ok();
}

CURLcode perform(Transfer& t) {
  const CURLcode rc = curl().easy_perform(t.handle);
  curl().easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &t.response.status);
  return rc;
}

// The step a transfer failed at before any answer, or nullptr when it is
// none of these.
const sys::ErrorKind* transportKind(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return &ErrNameLookup;
    case CURLE_COULDNT_CONNECT:
      return &ErrConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return &ErrTLS;
    default:
      return nullptr;
  }
}

// libcurl's outcome as the response, or as the error that explains it.
sys::Result<HTTPResponse> outcome(CURLcode rc, Transfer& t) {
  t.response.truncated = t.cut;
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.cut)) return std::move(t.response);
  if (t.ctx->Done()) return t.ctx->Err();
  // curl's clock may run out a moment before the context's own.
  if (rc == CURLE_OPERATION_TIMEDOUT && t.byDeadline) {
    return sys::Error("context deadline exceeded", sys::ErrDeadlineExceeded);
  }
  const bool gotStatus = t.response.status != 0;
  const bool success = t.response.status >= 200 && t.response.status <= 299;
  if (gotStatus && !success) return std::move(t.response);

  std::string detail = curl().easy_strerror(rc);
  if (t.errbuf[0] != '\0') detail += std::string(" (") + t.errbuf + ")";
  if (rc == CURLE_OPERATION_TIMEDOUT) return sys::Error(detail, sys::ErrDeadlineExceeded);
  if (const sys::ErrorKind* kind = transportKind(rc)) return sys::Error(detail, *kind);
  return sys::Error(detail);
}

sys::Result<HTTPResponse> exchange(const HTTPClient& client, const sys::Context& ctx, const HTTPRequest& req,
                                   BodyLimits limits) {
  if (ctx.Done()) return ctx.Err();
  if (sys::Result<const CurlAPI*> loaded = LoadCurl(); !loaded) return std::move(loaded).error();
  TRY(checkURL(req.url));
  Transfer t;
  t.ctx = &ctx;
  t.limits = limits;
  // Declared after the transfer, so the handle is cleaned up first.
  std::unique_ptr<CURL, CurlFree> h(curl().easy_init());
  if (!h) return sys::Error("cannot create a curl handle");
  t.handle = h.get();
  TRY(setUp(h.get(), client, req, t));
  return outcome(perform(t), t);
}

}  // namespace

std::vector<certs::Certificate> parseRoots(std::string_view pem) {
  std::vector<certs::Certificate> roots;
  for (const certs::PEMBlock& block : certs::DecodePEMBlocks(pem)) {
    if (block.type != "CERTIFICATE") continue;
    if (sys::Result<certs::Certificate> cert = certs::Certificate::ParseDER(block.bytes)) roots.push_back(*cert);
  }
  return roots;
}

sys::Result<HTTPResponse> HTTPClient::Do(const sys::Context& ctx, const HTTPRequest& req, BodyLimits limits) const {
  sys::Result<HTTPResponse> got = exchange(*this, ctx, req, limits);
  if (!got) return sys::Error::Wrap(req.method + " \"" + req.url + "\"", std::move(got).error());
  return got;
}

}  // namespace fenlo::provision

#undef NAMED_OPTION
