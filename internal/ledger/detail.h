#pragma once
// For the ledger module's own files and tests; other modules use ledger.h.
// (Other modules' tests name an entry's kind by KindName too, as the
// record does.)
#include <string>
#include <string_view>
#include <vector>

#include "internal/ledger/ledger.h"
#include "internal/sys/result.h"

namespace fenlo::ledger::detail {

// A kind as the record names it ("file", "unit-enabled").
std::string_view KindName(Kind kind);

// The record's text and back. Decoding refuses anything it does not know,
// so a damaged record is never read as "owns nothing".
std::string EncodeRecord(const std::vector<Entry>& entries);
sys::Result<std::vector<Entry>> DecodeRecord(std::string_view text);

}  // namespace fenlo::ledger::detail
