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

TEST(FormatListTest, BracketsAndBlanks) {
  EXPECT_EQ(FormatList({"server", "cabinet", "laptop"}), "[server cabinet laptop]");
  EXPECT_EQ(FormatList({}), "[]");
}

TEST(TrimSpaceTest, TrimsBothEnds) {
  EXPECT_EQ(TrimSpace("  down \n"), "down");
  EXPECT_EQ(TrimSpace(" \t\n"), "");
}

}  // namespace
}  // namespace fenlo::sys
