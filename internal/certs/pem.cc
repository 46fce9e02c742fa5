#include "internal/certs/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

#include "internal/certs/ossl.h"

namespace fenlo::certs {
namespace {

// Reads blocks until `want` were found (0: all) or the input ends.
std::vector<PEMBlock> readBlocks(std::string_view data, size_t want) {
  std::vector<PEMBlock> blocks;
  BioPtr bio = memReader(data);
  if (!bio) return blocks;
  ERR_set_mark();
  for (;;) {
    const long before = static_cast<long>(BIO_pending(bio.get()));
    if (before == 0) break;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* body = nullptr;
    long len = 0;
    const int ok = PEM_read_bio(bio.get(), &name, &header, &body, &len);
    if (ok == 1) {
      blocks.push_back(PEMBlock{name, std::string(reinterpret_cast<const char*>(body), static_cast<size_t>(len))});
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(body);
    if (want != 0 && blocks.size() == want) break;
    // A malformed block was consumed up to the point of failure; carry on
    // after it unless nothing was consumed at all.
    if (ok != 1 && static_cast<long>(BIO_pending(bio.get())) >= before) break;
  }
  ERR_pop_to_mark();
  return blocks;
}

}  // namespace

std::vector<PEMBlock> decodePEMBlocks(std::string_view data) { return readBlocks(data, 0); }

PEMBlock decodeFirstPEMBlock(std::string_view data) {
  std::vector<PEMBlock> blocks = readBlocks(data, 1);
  return blocks.empty() ? PEMBlock{} : std::move(blocks.front());
}

}  // namespace fenlo::certs
