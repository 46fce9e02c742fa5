#include "internal/certs/pem.h"

#include <gtest/gtest.h>

namespace fenlo::certs {
namespace {

// "ABC" and "DEF" in Base64.
constexpr const char* kA = "-----BEGIN A-----\nQUJD\n-----END A-----\n";
constexpr const char* kB = "-----BEGIN B-----\nREVG\n-----END B-----\n";

std::vector<std::string> describe(const std::vector<PEMBlock>& blocks) {
  std::vector<std::string> out;
  for (const PEMBlock& b : blocks) out.push_back(b.type + ":" + b.bytes);
  return out;
}

TEST(DecodePEMBlocksTest, LenientAboutTextStrictAboutBlocks) {
  const std::string a = kA;
  const std::string b = kB;
  struct Case {
    std::string name;
    std::string pem;
    std::vector<std::string> want;
  } cases[] = {
      {"one block", a, {"A:ABC"}},
      {"text before, between and after", "intro\n" + a + "middle\n" + b + "outro", {"A:ABC", "B:DEF"}},
      {"no final line feed", a.substr(0, a.size() - 1), {"A:ABC"}},
      {"CRLF lines", "-----BEGIN A-----\r\nQUJD\r\n-----END A-----\r\n", {"A:ABC"}},
      {"blanks after the markers", "-----BEGIN A----- \t\nQUJD\n-----END A-----  \n", {"A:ABC"}},
      {"body over several lines", "-----BEGIN A-----\nQUJD\nREVG\n-----END A-----\n", {"A:ABCDEF"}},
      {"header lines skipped", "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: X,01\n\nQUJD\n-----END A-----\n",
       {"A:ABC"}},
      {"one and two pad characters", "-----BEGIN A-----\nQUI=\n-----END A-----\n-----BEGIN B-----\nQQ==\n-----END B-----\n",
       {"A:AB", "B:A"}},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n" + b, {"A:", "B:DEF"}},
      {"blank body", "-----BEGIN A-----\n\n-----END A-----\n" + b, {"A:", "B:DEF"}},
      {"label with spaces", "-----BEGIN X509 CRL-----\nQUJD\n-----END X509 CRL-----\n", {"X509 CRL:ABC"}},
      {"bad character: passed over", "-----BEGIN A-----\nQU*D\n-----END A-----\n" + b, {"B:DEF"}},
      {"missing padding: passed over", "-----BEGIN A-----\nQUI\n-----END A-----\n" + b, {"B:DEF"}},
      {"data after padding: passed over", "-----BEGIN A-----\nQQ==QUJD\n-----END A-----\n" + b, {"B:DEF"}},
      {"END of another label: passed over", "-----BEGIN A-----\nQUJD\n-----END C-----\n" + b, {"B:DEF"}},
      {"no END at all: passed over", "-----BEGIN A-----\nQUJD\n" + b, {"B:DEF"}},
      {"text after END on its line", "-----BEGIN A-----\nQUJD\n-----END A----- and more\n", {}},
      {"BEGIN not at the start of a line", "x " + a, {}},
      {"BEGIN line without its dashes", "-----BEGIN A\nQUJD\n-----END A-----\n", {}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(DecodePEMBlocks(c.pem)), c.want);
  }
}

TEST(DecodeFirstPEMBlockTest, FirstGoodBlockOrEmptyType) {
  const PEMBlock first = DecodeFirstPEMBlock(std::string("-----BEGIN A-----\n!!\n-----END A-----\n") + kB + kA);
  EXPECT_EQ(first.type, "B");
  EXPECT_EQ(first.bytes, "DEF");
  EXPECT_EQ(DecodeFirstPEMBlock("no block here").type, "");
}

}  // namespace
}  // namespace fenlo::certs
