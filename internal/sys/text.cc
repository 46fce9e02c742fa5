/*
 * Decodes UTF-8 and turns text into forms fit for messages and terminals. Quote, IsPrintable and
 * EscapeControls walk their input with DecodeRune, advancing by the length it returns and treating
 * 0 as an invalid byte. Quote and IsPrintable share one test of what is printable, while
 * EscapeControls escapes a narrower set. JoinLines is built from Split and TrimSpace, which return
 * views into the caller's text, so that text must outlive them.
 */
#include "internal/sys/text.h"

#include <fmt/format.h>

#include <cstdint>

namespace fenlo::sys {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Needs i < s.size(). The first byte gives the length and the top bits, and each further byte adds
// six: E2 9C 93 goes from 0x2 to 0x9C to 0x2713. On a return of 0 rune may be untouched or half
// built, so callers must look at the length first.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& rune) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  size_t len = 0;
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
  // within s.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  // min is the smallest value that needs this length. C0 AF decodes to 0x2F, below 0x80, so it is
  // refused as an overlong form.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

namespace {

// Unicode's format characters (general category Cf) and the whole tag
// block: invisible, yet able to reorder or hide the text around them, so a
// message must show them rather than let them act.
struct runeRange {
  uint32_t first;
  uint32_t last;
};
constexpr runeRange kFormatRunes[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
};

bool isFormatRune(uint32_t r) {
  for (const runeRange& range : kFormatRunes) {
    if (r >= range.first && r <= range.last) return true;
  }
  return false;
}

// Code points that are not printable although they are valid: controls,
// the no-break space, the line and paragraph separators, format
// characters, private use and non-characters.
bool isPrintable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0x2028 || r == 0x2029 || r == 0x2065) return false;  // U+2065 is unassigned
  // The mask ignores the lowest bit and the plane, so this catches the last two code points of
  // every plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  return !isFormatRune(r);
}

void appendHex(std::string& out, uint32_t value, int digits) {
  // Starts at the highest digit and keeps leading zeros: 0xAD with four digits gives shifts 12, 8,
  // 4, 0 and "00ad".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t rune = 0;
    size_t len = DecodeRune(s, i, rune);
    if (len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      // Only one byte is skipped, so a valid character right after a broken one is still decoded.
      ++i;
      continue;
    }
    switch (rune) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (isPrintable(rune)) {
          out.append(s.substr(i, len));
        } else if (rune < 0x20 || rune == 0x7F) {
          out += "\\x";
          appendHex(out, rune, 2);
        } else if (rune < 0x10000) {
          out += "\\u";
          appendHex(out, rune, 4);
        } else {
          out += "\\U";
          appendHex(out, rune, 8);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

bool IsPrintable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t rune = 0;
    const size_t len = DecodeRune(s, i, rune);
    if (len == 0 || !isPrintable(rune)) return false;
    i += len;
  }
  return true;
}

std::string FormatList(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(start, end - start + 1);
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string EscapeControls(std::string_view s, LineBreaks breaks) {
  std::string out;
  out.reserve(s.size());
  const bool keepBreaks = breaks == LineBreaks::kKeep;
  for (size_t i = 0; i < s.size();) {
    uint32_t rune = 0;
    const size_t n = DecodeRune(s, i, rune);
    // Only a carriage return directly before a line feed counts; a lone one could return the
    // cursor and overwrite the line.
    const bool crlf = rune == '\r' && i + 1 < s.size() && s[i + 1] == '\n';
    const bool kept = rune == '\t' || (keepBreaks && (rune == '\n' || crlf));
    const bool control = n == 0 || (rune < 0x20 && !kept) || (rune >= 0x7F && rune <= 0x9F);
    if (control) {
      const size_t len = n == 0 ? 1 : n;
      for (size_t j = 0; j < len; ++j) {
        out += "\\x";
        appendHex(out, static_cast<unsigned char>(s[i + j]), 2);
      }
      i += len;
      continue;
    }
    // Private-use characters and non-characters are not caught here and pass unchanged, unlike in
    // Quote.
    if (isFormatRune(rune) || rune == 0x2028 || rune == 0x2029) {
      out += rune < 0x10000 ? "\\u" : "\\U";
      appendHex(out, rune, rune < 0x10000 ? 4 : 8);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t end = s.find(sep); end != std::string_view::npos; end = s.find(sep, start)) {
    pieces.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  // The rest after the last separator is added even when empty; start is then s.size(), which
  // substr accepts.
  pieces.push_back(s.substr(start));
  return pieces;
}

std::string JoinLines(std::string_view s) {
  std::string joined;
  for (std::string_view line : Split(s, '\n')) {
    line = TrimSpace(line);
    if (line.empty()) continue;
    // Testing the result, not the line number, avoids a leading separator when the first lines are
    // blank: "\n a \n\nb" gives "a; b".
    if (!joined.empty()) joined += "; ";
    joined += line;
  }
  return joined;
}

}  // namespace fenlo::sys
