#pragma once
// Small text helpers shared by messages and output.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fenlo::sys {

// A double-quoted string with backslash escapes, the form messages call %q:
// printable UTF-8 stays as it is; \a \b \f \n \r \t \v \\ \" use their short
// escapes; other control bytes and invalid UTF-8 bytes become \xNN; other
// non-printable code points, format and tag characters among them, become
// \uNNNN, or \UNNNNNNNN above U+FFFF.
std::string Quote(std::string_view s);

// Decodes the UTF-8 sequence at s[i] into rune and returns its length, or 0
// when the bytes there are not valid UTF-8 (overlong forms and surrogates
// included).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& rune);

// Whether s is valid UTF-8 made of printable characters only: no control
// characters (C0, DEL, C1), no format characters (a byte-order mark among
// them), no separators beyond the blank, no private use or non-characters.
// Exactly the text that Quote leaves as it is, apart from its escapes.
bool IsPrintable(std::string_view s);

// "[a b c]", the list form messages call %v.
std::string FormatList(const std::vector<std::string>& items);

// s without leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

bool Contains(std::string_view haystack, std::string_view needle);

// Whether EscapeControls leaves line breaks as they are (text of several
// lines: an error, a file) or escapes them too (one line of a report, which
// text from outside must not be able to end and follow with one of its own).
enum class LineBreaks { kKeep, kEscape };

// The one form of outside text (servers, files, the daemon's record) for a
// terminal: C0 controls (but tab, and with LineBreaks::kKeep line feed and
// the carriage return of a CR LF pair), DEL, C1 and bytes that are not UTF-8
// become \xNN, so the text cannot move the cursor, clear the screen or
// retitle the window; Unicode's format characters (the bidi embeddings,
// overrides, isolates and marks, zero-width ones, the byte-order mark,
// tags) and the line and paragraph separators become \uNNNN (\UNNNNNNNN
// above U+FFFF), so the text cannot reorder or hide what is around it.
std::string EscapeControls(std::string_view s, LineBreaks breaks = LineBreaks::kKeep);

// The pieces of s between each sep; "a\n" gives "a" and "", "" gives one "".
std::vector<std::string_view> Split(std::string_view s, char sep);

// A program's output or a text of several lines as one line: each line
// trimmed, the empty ones dropped, the rest joined with "; ".
std::string JoinLines(std::string_view s);

}  // namespace fenlo::sys
