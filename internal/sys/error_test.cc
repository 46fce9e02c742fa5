/*
 * Exercises error chains, joins and redaction, and the early return of TRY, using small helpers
 * that fail on numbers below one. The helpers' error has a kind local to this test, so finding it
 * again shows that the kind survived the wrapping or the propagation.
 */
#include <gtest/gtest.h>

#include "internal/sys/result.h"

namespace fenlo::sys {
namespace {

const ErrorKind ErrTestKind{"test kind"};

Result<int> parsePositive(int v) {
  if (v <= 0) return Error("not positive", ErrTestKind);
  return v;
}

// For 3 both TRYs yield 3 and the sum is 6; for -1 the first TRY returns the error and the second
// is not reached.
Result<int> doubled(int v) {
  int x = TRY(parsePositive(v));
  int y = TRY(parsePositive(x));  // nested TRYs must not shadow each other
  return x + y;
}

Status checkBoth(int a, int b) {
  TRY(parsePositive(a).wrap_error("first"));
  TRY(parsePositive(b).wrap_error("second"));
  return Ok();
}

TEST(ErrorTest, WrapKeepsCauseReachableAndPrefixesText) {
  Error e = Error::Wrap("outer", Error::Wrap("middle", Error("inner", ErrTestKind)));
  EXPECT_EQ(e.text(), "outer: middle: inner");
  EXPECT_TRUE(e.Is(ErrTestKind));
  EXPECT_FALSE(e.Is(ErrNotExist));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "middle: inner");
}

TEST(ErrorTest, JoinGivesOneLinePerErrorAndKeepsKinds) {
  Error e = Error::Join({Error("tls-server: a"), Error::Wrap("tls-client", Error("b", ErrTestKind))});
  EXPECT_EQ(e.text(), "tls-server: a\ntls-client: b");
  // The kind sits on the cause inside the second entry, so the search must pass through both the
  // join and the wrap.
  EXPECT_TRUE(e.Is(ErrTestKind));
  EXPECT_EQ(e.joined().size(), 2u);
  EXPECT_EQ(e.cause(), nullptr);
}

TEST(ErrorTest, FromErrnoMapsKinds) {
  EXPECT_TRUE(Error::FromErrno("open", "/x", ENOENT).Is(ErrNotExist));
  EXPECT_TRUE(Error::FromErrno("open", "/x", EACCES).Is(ErrPermission));
  EXPECT_EQ(Error::FromErrno("open", "/x", ENOENT).text(), "open /x: No such file or directory");
}

TEST(ErrorTest, RedactedKeepsChainAndKinds) {
  // The secret is in the inner message, not in "enrol", so redaction has to reach down the chain.
  Error e = Error::Wrap("enrol", Error("provision: conflict: token claim-123456 already used", ErrTestKind));
  Error r = e.Redacted("claim-123456");
  EXPECT_EQ(r.text(), "enrol: provision: conflict: token [redacted] already used");
  EXPECT_TRUE(r.Is(ErrTestKind));
  EXPECT_EQ(Redact("token T in TLS", "T"), "token T in TLS");  // too short to tell from words
}

TEST(ResultTest, TryPropagatesFirstFailure) {
  EXPECT_EQ(*doubled(3), 6);
  Result<int> bad = doubled(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrTestKind));

  // The first check passes, so the text must carry the prefix of the second one.
  Status both = checkBoth(1, -2);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text(), "second: not positive");
  EXPECT_TRUE(checkBoth(1, 2).has_value());
}

}  // namespace
}  // namespace fenlo::sys
