// The certificate end-date reader and the PEM decoder on arbitrary bytes:
// never a crash, and wherever OpenSSL reads a certificate's end of validity
// from the same bytes, the reader finds the same second or refuses the
// structure. It may refuse what only OpenSSL's leniency takes (a primitive
// SEQUENCE, say), but never a time that OpenSSL reads.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/certs/certificate.h"
#include "internal/certs/enddate.h"
#include "internal/certs/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  fenlo::sys::Result<int64_t> ours = fenlo::certs::ReadNotAfter(in);
  fenlo::sys::Result<fenlo::certs::Certificate> cert = fenlo::certs::Certificate::ParseDER(in);
  if (cert) {
    fenlo::sys::Result<int64_t> theirs = cert->NotAfterUnix();
    if (theirs && ours && *ours != *theirs) std::abort();
    if (theirs && !ours && ours.error().text() == "certs: invalid time") std::abort();
  }

  const std::vector<fenlo::certs::PEMBlock> blocks = fenlo::certs::DecodePEMBlocks(in);
  const fenlo::certs::PEMBlock first = fenlo::certs::DecodeFirstPEMBlock(in);
  if (blocks.empty() ? !first.type.empty() : first.type != blocks[0].type || first.bytes != blocks[0].bytes) {
    std::abort();
  }
  for (const fenlo::certs::PEMBlock& block : blocks) {
    // Three bytes of Base64 for every four characters: a block never decodes to more than its text.
    if (block.bytes.size() > in.size()) std::abort();
  }
  return 0;
}
