#pragma once
// PEM block decoding with the lenient reading the callers rely on: text
// before, between and after blocks is skipped, and a block that does not
// decode is passed over so the blocks after it are still found.
#include <string>
#include <string_view>
#include <vector>

namespace fenlo::certs {

struct PEMBlock {
  std::string type;   // the label of the BEGIN line, e.g. "CERTIFICATE"
  std::string bytes;  // the decoded body (DER)
};

// Every well-formed block, in order.
std::vector<PEMBlock> decodePEMBlocks(std::string_view data);
// The first well-formed block; its type is empty when there is none.
PEMBlock decodeFirstPEMBlock(std::string_view data);

}  // namespace fenlo::certs
