/*
 * Checks LookupHost with a name that resolves, one that cannot, and a context that ended
 * beforehand.
 */
#include "internal/sys/lookup.h"

#include <gtest/gtest.h>

namespace fenlo::sys {
namespace {

TEST(LookupHostTest, ResolvesThroughTheSystemResolverAndHonoursTheContext) {
  // localhost comes from /etc/hosts (or nss-myhostname) without any network.
  EXPECT_TRUE(LookupHost(Context::Background(), "localhost"));

  const Status bad = LookupHost(Context::Background(), "no such host..invalid");
  ASSERT_FALSE(bad);
  // Only the prefix is compared, since the reason after it is the resolver's own wording.
  EXPECT_TRUE(bad.error().text().starts_with("lookup no such host..invalid: ")) << bad.error().text();

  const Context ended = Context::Background().WithCancel();
  ended.Cancel();
  // localhost would resolve, so this error can only come from the context.
  const Status cancelled = LookupHost(ended, "localhost");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace fenlo::sys
