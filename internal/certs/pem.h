#pragma once
// PEM block decoding with the lenient reading the callers rely on: text
// before, between and after blocks is skipped, and a block that does not
// decode is passed over so the blocks after it are still found. Header lines
// ("Proc-Type: ...") are skipped, not returned.
//
// Written by hand rather than with OpenSSL's PEM reader, so that a program
// that only needs certificate dates (the tray, through the status snapshot)
// never loads libcrypto: its pages alone would be a third of the tray's
// resident memory.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenlo::certs {

struct PEMBlock {
  std::string type;   // the label of the BEGIN line, e.g. "CERTIFICATE"
  std::string bytes;  // the decoded body (DER)
};

// Every well-formed block, in order.
std::vector<PEMBlock> DecodePEMBlocks(std::string_view data);
// The first well-formed block; its type is empty when there is none.
PEMBlock DecodeFirstPEMBlock(std::string_view data);

// Standard Base64 with its padding (RFC 4648, section 4); white space
// anywhere is skipped, and any other stray character, a missing pad or data
// after the pad refuses it all.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace fenlo::certs
