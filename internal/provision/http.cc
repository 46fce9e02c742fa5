#include "internal/provision/http.h"

#include "internal/provision/curl_api.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "internal/certs/pem.h"
#include "internal/sys/files.h"

namespace fenlo::provision {
namespace {

// The loaded library; set before any handle exists (see HTTPClient::Do).
const CurlAPI& curl() { return **LoadCurl(); }

struct CurlFree {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
  void operator()(CURLU* u) const { curl().url_cleanup(u); }
};

struct Transfer {
  const sys::Context* ctx = nullptr;
  BodyLimits limits;
  CURL* handle = nullptr;
  HTTPResponse response;
  size_t limit = 0;
  bool limitKnown = false;
  bool cut = false;  // the body reached its limit and the rest was refused
};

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

// Adds the extra roots to the store after the library loaded the defaults.
CURLcode onSSLContext(CURL*, void* sslctx, void* userp) {
  const auto* roots = static_cast<const std::vector<X509*>*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (X509* cert : *roots) X509_STORE_add_cert(store, cert);
  ERR_clear_error();  // a duplicate of a system root is not a failure
  return CURLE_OK;
}

// Time left for this exchange: the client's limit, or the context's deadline
// when that comes first (then byDeadline is set).
long timeoutMillis(const sys::Context& ctx, std::chrono::milliseconds limit, bool& byDeadline) {
  byDeadline = false;
  auto left = limit;
  if (auto deadline = ctx.Deadline()) {
    auto untilDeadline = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::system_clock::now());
    if (untilDeadline < left) {
      left = std::max(untilDeadline, std::chrono::milliseconds(1));
      byDeadline = true;
    }
  }
  return static_cast<long>(left.count());
}

// The mutual-TLS transport: no proxy, the system roots plus the extra roots,
// and the client certificate and key given from memory, never from a file.
void applyMutualTLS(CURL* c, const HTTPClient& client, std::string& chainPEM, std::string& keyPEM) {
  curl().easy_setopt(c, CURLOPT_PROXY, "");
  curl().easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (client.systemRootsFile.empty()) {
    // An unreadable system bundle leaves only the extra roots, rather than
    // failing every connection.
    char* bundle = nullptr;
    if (curl().easy_getinfo(c, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle != nullptr && !sys::FileExists(bundle)) {
      curl().easy_setopt(c, CURLOPT_CAINFO, nullptr);
    }
  }
  if (client.extraRoots && !client.extraRoots->empty()) {
    // The store is changed per connection, so it must not be a cached one
    // shared with other transfers.
    curl().easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl().easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
    curl().easy_setopt(c, CURLOPT_SSL_CTX_DATA, client.extraRoots.get());
  }
  if (client.clientCert) {
    chainPEM = client.clientCert->ChainPEM();
    keyPEM = client.clientCert->KeyPEM();
    curl_blob cert{chainPEM.data(), chainPEM.size(), CURL_BLOB_NOCOPY};
    curl_blob key{keyPEM.data(), keyPEM.size(), CURL_BLOB_NOCOPY};
    curl().easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    curl().easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
    curl().easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
    curl().easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
  }
}

}  // namespace

std::shared_ptr<const std::vector<X509*>> parseRoots(std::string_view pem) {
  auto* roots = new std::vector<X509*>;
  for (const certs::PEMBlock& block : certs::decodePEMBlocks(pem)) {
    if (block.type != "CERTIFICATE") continue;
    const auto* cursor = reinterpret_cast<const unsigned char*>(block.bytes.data());
    if (X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(block.bytes.size()))) roots->push_back(cert);
  }
  ERR_clear_error();
  return std::shared_ptr<const std::vector<X509*>>(roots, [](const std::vector<X509*>* v) {
    for (X509* cert : *v) X509_free(cert);
    delete v;
  });
}

sys::Result<HTTPResponse> HTTPClient::Do(const sys::Context& ctx, const HTTPRequest& req, BodyLimits limits) const {
  const auto fail = [&req](sys::Error cause) { return sys::Error::Wrap(req.method + " \"" + req.url + "\"", std::move(cause)); };
  if (ctx.Done()) return fail(ctx.Err());
  if (sys::Result<const CurlAPI*> loaded = LoadCurl(); !loaded) return fail(std::move(loaded).error());
  // libcurl would guess "http://" for a URL without a scheme; such a base
  // URL is unusable instead.
  {
    std::unique_ptr<CURLU, CurlFree> parsed(curl().url());
    if (const CURLUcode uc = curl().url_set(parsed.get(), CURLUPART_URL, req.url.c_str(), 0); uc != CURLUE_OK) {
      return fail(sys::Error(std::string("parse URL: ") + curl().url_strerror(uc)));
    }
  }
  std::unique_ptr<CURL, CurlFree> h(curl().easy_init());
  if (!h) return fail(sys::Error("cannot create a curl handle"));
  CURL* c = h.get();

  Transfer t;
  t.ctx = &ctx;
  t.limits = limits;
  t.handle = c;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl().easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  bool byDeadline = false;
  curl().easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMillis(ctx, timeout, byDeadline));
  curl().easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl().easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl().easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Verification stays on whatever else is set.
  curl().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);

  if (req.body) {
    curl().easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    curl().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  if (req.method == "GET" && !req.body) {
    curl().easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method != "POST" || !req.body) {
    curl().easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_slist* list = nullptr;
  for (const std::string& header : req.headers) list = curl().slist_append(list, header.c_str());
  // The body's length is always known, so nothing waits for "100 Continue".
  list = curl().slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, CurlFree> headers(list);
  curl().easy_setopt(c, CURLOPT_HTTPHEADER, list);

  if (!systemRootsFile.empty()) {
    curl().easy_setopt(c, CURLOPT_CAINFO, systemRootsFile.c_str());
    curl().easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }

  // Kept alive through the transfer: curl reads the blobs in place.
  std::string chainPEM;
  std::string keyPEM;
  if (mutualTLS) applyMutualTLS(c, *this, chainPEM, keyPEM);

  const CURLcode rc = curl().easy_perform(c);
  OPENSSL_cleanse(keyPEM.data(), keyPEM.size());
  curl().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);

  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.cut)) return std::move(t.response);
  if (ctx.Done()) return fail(ctx.Err());
  // curl's clock may run out a moment before the context's own.
  if (rc == CURLE_OPERATION_TIMEDOUT && byDeadline) {
    return fail(sys::Error("context deadline exceeded", sys::ErrDeadlineExceeded));
  }
  const bool gotStatus = t.response.status != 0;
  const bool success = t.response.status >= 200 && t.response.status <= 299;
  if (gotStatus && !success) return std::move(t.response);

  std::string detail = curl().easy_strerror(rc);
  if (errbuf[0] != '\0') detail += std::string(" (") + errbuf + ")";
  if (rc == CURLE_OPERATION_TIMEDOUT) return fail(sys::Error(detail, sys::ErrDeadlineExceeded));
  return fail(sys::Error(detail));
}

}  // namespace fenlo::provision
