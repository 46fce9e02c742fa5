#include "internal/certs/ossl.h"

#include <openssl/err.h>

#include <climits>

namespace fenlo::certs {

BioPtr memReader(std::string_view data) {
  // Larger inputs are cut to what a BIO can address; certificate material
  // never comes near that size.
  const int len = data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size());
  return BioPtr(BIO_new_mem_buf(data.data(), len));
}

std::string memContents(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<size_t>(len));
}

sys::Error opensslError(std::string_view fallback) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    std::string part = reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
    if (!text.empty()) text += ": ";
    text += part;
  }
  return sys::Error(text.empty() ? std::string(fallback) : text);
}

std::string subjectText(const X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  return memContents(out.get());
}

}  // namespace fenlo::certs
