#include <gtest/gtest.h>

#include "internal/sys/text.h"

namespace fenlo::sys {
namespace {

TEST(QuoteTest, EscapesLikeGoQuote) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\x7f", R"("\x7f")"},
      {"bad \xff byte", R"("bad \xff byte")"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Format and tag characters are invisible but can reorder or hide the text
// around them, so they are always shown escaped; their neighbours in the
// code charts stay as they are.
TEST(QuoteTest, EscapesFormatAndTagCharacters) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\xc2\xad", R"("\u00ad")"},                    // U+00AD soft hyphen
      {"\xd8\x80", R"("\u0600")"},                    // U+0600 Arabic number sign
      {"\xd8\x9c", R"("\u061c")"},                    // U+061C Arabic letter mark
      {"\xe1\xa0\x8e", R"("\u180e")"},                // U+180E Mongolian vowel separator
      {"\xe2\x80\x8b", R"("\u200b")"},                // U+200B zero width space
      {"\xe2\x80\x8f", R"("\u200f")"},                // U+200F right-to-left mark
      {"\xe2\x81\xa0", R"("\u2060")"},                // U+2060 word joiner
      {"\xe2\x81\xa6", R"("\u2066")"},                // U+2066 left-to-right isolate
      {"\xef\xbb\xbf", R"("\ufeff")"},                // U+FEFF byte order mark
      {"\xef\xbf\xb9", R"("\ufff9")"},                // U+FFF9 interlinear annotation anchor
      {"\xef\xbf\xbb", R"("\ufffb")"},                // U+FFFB interlinear annotation terminator
      {"\xf0\x91\x82\xbd", R"("\U000110bd")"},        // U+110BD Kaithi number sign
      {"\xf0\x93\x90\xb0", R"("\U00013430")"},        // U+13430 Egyptian hieroglyph vertical joiner
      {"\xf0\x9b\xb2\xa0", R"("\U0001bca0")"},        // U+1BCA0 shorthand format letter overlap
      {"\xf0\x9d\x85\xb3", R"("\U0001d173")"},        // U+1D173 musical symbol begin beam
      {"\xf0\x9d\x85\xba", R"("\U0001d17a")"},        // U+1D17A musical symbol end phrase
      {"\xf3\xa0\x80\x80", R"("\U000e0000")"},        // U+E0000, first of the tag block
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // U+E0001 language tag
      {"\xf3\xa0\x81\x81", R"("\U000e0041")"},        // U+E0041 tag latin capital letter a
      {"\xf3\xa0\x81\xbf", R"("\U000e007f")"},        // U+E007F cancel tag
      {"ab\xe2\x80\xae" "cd", R"("ab\u202ecd")"},     // U+202E right-to-left override inside text
      {"role\xf3\xa0\x81\xb3", R"("role\U000e0073")"},  // a tag letter hidden after a word
      // Printable neighbours of the ranges above.
      {"\xd8\x86", "\"\xd8\x86\""},                   // U+0606 Arabic-Indic cube root
      {"\xef\xbf\xbc", "\"\xef\xbf\xbc\""},           // U+FFFC object replacement character
      {"\xf0\x91\x82\xbe", "\"\xf0\x91\x82\xbe\""},   // U+110BE, Kaithi punctuation
      {"\xf0\x9d\x85\xbb", "\"\xf0\x9d\x85\xbb\""},   // U+1D17B musical symbol combining accent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(FormatListTest, BracketsAndBlanks) {
  EXPECT_EQ(FormatList({"server", "cabinet", "laptop"}), "[server cabinet laptop]");
  EXPECT_EQ(FormatList({}), "[]");
}

TEST(TrimSpaceTest, TrimsBothEnds) {
  EXPECT_EQ(TrimSpace("  down \n"), "down");
  EXPECT_EQ(TrimSpace(" \t\n"), "");
}

// Every case both ways: only the line breaks differ between them.
TEST(EscapeControlsTest, OnlyWhatATerminalWouldObeyOrHide) {
  const struct {
    std::string name;
    std::string text;
    std::string keep;    // LineBreaks::kKeep
    std::string escape;  // LineBreaks::kEscape
  } cases[] = {
      {"printable text and tabs stay", "caf\u00e9 \u2014 \u05e9\u05dc\u05d5\u05dd\tok", "caf\u00e9 \u2014 \u05e9\u05dc\u05d5\u05dd\tok",
       "caf\u00e9 \u2014 \u05e9\u05dc\u05d5\u05dd\tok"},
      {"line feed", "one\ntwo", "one\ntwo", "one\\x0atwo"},
      {"CR LF pair", "one\r\ntwo", "one\r\ntwo", "one\\x0d\\x0atwo"},
      {"lone carriage return", "done\rfake", "done\\x0dfake", "done\\x0dfake"},
      {"escape sequences and bell", "\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07",
       "\\x1b[2J\\x1b]0;owned\\x07"},
      {"NUL", std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
      {"DEL, C1 and a byte that is not UTF-8", "del\x7f c1\xc2\x9b bad\xff", "del\\x7f c1\\xc2\\x9b bad\\xff",
       "del\\x7f c1\\xc2\\x9b bad\\xff"},
      {"right-to-left override", "ok \u202egnp.exe", "ok \\u202egnp.exe", "ok \\u202egnp.exe"},
      {"embeddings and pop", "\u202a\u202b\u202c\u202d", "\\u202a\\u202b\\u202c\\u202d",
       "\\u202a\\u202b\\u202c\\u202d"},
      {"marks", "\u200e\u200f\u061c", "\\u200e\\u200f\\u061c", "\\u200e\\u200f\\u061c"},
      {"isolates", "\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069", "\\u2066\\u2067\\u2068\\u2069"},
      {"zero width and byte-order mark", "a\u200bb\ufeff", "a\\u200bb\\ufeff", "a\\u200bb\\ufeff"},
      {"line and paragraph separators", "a\u2028b\u2029", "a\\u2028b\\u2029", "a\\u2028b\\u2029"},
      {"tag characters", "x\U000E0041", "x\\U000e0041", "x\\U000e0041"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeControls(c.text), c.keep);
    EXPECT_EQ(EscapeControls(c.text, LineBreaks::kEscape), c.escape);
  }
}

TEST(IsPrintableTest, OnlyPrintableUTF8) {
  const struct {
    std::string text;
    bool printable;
  } cases[] = {
      {"", true},
      {"ops@acme.test \"quoted\" back\\slash", true},  // quoting is the caller's business
      {"caf\u00e9 \u2014 \U0001F600", true},
      {std::string("a\0b", 3), false},
      {"\xEF\xBB\xBF" "bom", false},
      {"tab\there", false},
      {"del\x7F", false},
      {"c1\xC2\x85", false},
      {"cut\xC3", false},
      {"overlong\xC0\xAF", false},
      {"surrogate\xED\xA0\x80", false},
      {"zero\u200Bwidth", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.text));
    EXPECT_EQ(IsPrintable(c.text), c.printable);
  }
}

TEST(SplitTest, KeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("a\nb\n", '\n'), (V{"a", "b", ""}));
  EXPECT_EQ(Split("", '\n'), (V{""}));
  EXPECT_EQ(Split("fpr:::x", ':'), (V{"fpr", "", "", "x"}));
}

}  // namespace
}  // namespace fenlo::sys
