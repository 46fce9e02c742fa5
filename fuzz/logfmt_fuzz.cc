// The daemon's records: whatever a value holds, a record never carries a
// raw control character, a one-line value stays on the record's line, and
// a quoted value reads back as the value itself.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/daemon/log.h"

namespace {

// The -1 for a character that is no hex digit is what makes unquote refuse a malformed escape.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each trailing byte carries six bits, lowest last: 0xE9 is below 0x800, so it becomes 0xC3 (0xC0
// | 3) and 0xA9 (0x80 | 0x29).
void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The inverse of the %q form the logger quotes with.
std::optional<std::string> unquote(std::string_view q) {
  // The size is tested first because a lone quote would pass as both front and back.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i >= q.size()) return std::nullopt;
    const char e = q[i];
    const std::string_view simple = "abfnrtv\\\"";
    // Same order as the letters in simple, so one index serves both: 'n' and the newline are each
    // at 3.
    const std::string_view bytes = "\a\b\f\n\r\t\v\\\"";
    if (size_t k = simple.find(e); k != std::string_view::npos) {
      out += bytes[k];
      continue;
    }
    const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0) return std::nullopt;
    uint32_t v = 0;
    for (size_t d = 1; d <= digits; ++d) {
      // i stays on the escape letter while its digits are read, so an escape cut short is refused
      // before a read past the end.
      if (i + d >= q.size() || hex(q[i + d]) < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(hex(q[i + d]));
    }
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      appendUTF8(out, v);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const std::string record = fenlo::daemon::Logger::FormatRecord(fenlo::daemon::Level::kInfo, "m", {{"k", value}},
                                                                 fenlo::sys::ColorMode::kPlain);
  for (unsigned char c : record) {
    if ((c < 0x20 && c != '\n') || c == 0x7F) std::abort();
  }
  if (value.find('\n') != std::string::npos) return 0;  // continuation lines: checked above only
  const std::string prefix = "INFO m k=";
  if (!record.starts_with(prefix) || !record.ends_with("\n")) std::abort();
  // The 1 drops the closing newline; the check above proves that it and the prefix are both
  // present, so the length cannot wrap.
  const std::string_view shown(record.data() + prefix.size(), record.size() - prefix.size() - 1);
  if (shown.find('\n') != std::string_view::npos) std::abort();
  if (shown == value) return 0;
  std::optional<std::string> back = unquote(shown);
  if (!back || *back != value) std::abort();
  return 0;
}
