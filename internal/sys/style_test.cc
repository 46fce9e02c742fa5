/*
 * Checks the exact bytes that Render produces for attributes and for the basic, bright and
 * 256-colour ranges, and that plain mode and a stream that is not a terminal give no colour.
 */
#include <gtest/gtest.h>

#include <map>

#include "internal/sys/style.h"

namespace fenlo::sys {
namespace {

TEST(StyleTest, RendersAttributesAndColours) {
  EXPECT_EQ(Style(ColorMode::kColor).Bold().Foreground("212").Render("t"), "\x1b[1;38;5;212mt\x1b[0m");
  EXPECT_EQ(Style(ColorMode::kColor).Foreground("2").Render("t"), "\x1b[32mt\x1b[0m");
  EXPECT_EQ(Style(ColorMode::kColor).Foreground("9").Render("t"), "\x1b[91mt\x1b[0m");
  EXPECT_EQ(Style(ColorMode::kColor).Bold().Underline().Render("t"), "\x1b[1;4mt\x1b[0m");
  EXPECT_EQ(Style(ColorMode::kColor).Render("t"), "t");
}

TEST(StyleTest, PlainModeNeverEmitsEscapes) {
  EXPECT_EQ(Style(ColorMode::kPlain).Bold().Underline().Foreground("212").Render("t"), "t");
}

TEST(StyleTest, NonTerminalIsPlain) {
  std::FILE* f = std::tmpfile();
  // TERM is set to a capable terminal, so only the stream itself can make the result plain.
  EXPECT_EQ(DetectColorMode(f, Environment{{"TERM", "xterm"}}), ColorMode::kPlain);
  std::fclose(f);
}

}  // namespace
}  // namespace fenlo::sys
