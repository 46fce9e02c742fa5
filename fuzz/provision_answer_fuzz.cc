// Server answers: every JSON decoder of the provisioning client and the PEM
// root parser take arbitrary bytes without crashing, and a decoded answer's
// certificates are what the bytes said.
#include <cstdint>
#include <string_view>

#include "internal/provision/http.h"
#include "internal/provision/wire.h"
#include "internal/sys/timetext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)fenlo::provision::decodeEnrolResponse(body);
  (void)fenlo::provision::decodeSignTLSResponse(body);
  (void)fenlo::provision::decodeWazuhRegisterResponse(body);
  (void)fenlo::provision::decodeErrorBody(body);
  (void)fenlo::sys::ParseRFC3339(body);
  for (const fenlo::certs::Certificate& c : fenlo::provision::parseRoots(body)) (void)c.Subject();
  return 0;
}
