#pragma once
// Owning pointers for OpenSSL objects and the turning of OpenSSL's error
// queue into Error values. Shared by the certificate code and the
// provisioning client; nothing here is part of the certs interface proper.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/sys/error.h"

namespace fenlo::certs {

struct OpenSSLFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
using BioPtr = std::unique_ptr<BIO, OpenSSLFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree>;
using X509Ptr = std::unique_ptr<X509, OpenSSLFree>;
using ReqPtr = std::unique_ptr<X509_REQ, OpenSSLFree>;

// A read-only memory BIO over the bytes; they must outlive the BIO.
BioPtr memReader(std::string_view data);
// Everything written to a memory BIO so far.
std::string memContents(BIO* bio);

// The reasons in OpenSSL's error queue (which is then empty), joined with
// ": ", or `fallback` when the queue holds nothing.
sys::Error opensslError(std::string_view fallback);

// The subject as one line in RFC 2253 form ("CN=host,O=org").
std::string subjectText(const X509* cert);

}  // namespace fenlo::certs
