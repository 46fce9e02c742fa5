/*
 * Runs RealNameService against the machine's own account database and resolver, without fakes, so
 * the cases use names whose answers are predictable: root, localhost, and ones that should not
 * exist.
 */
#include "internal/sys/names.h"

#include <gtest/gtest.h>

namespace fenlo::sys {
namespace {

TEST(RealNameServiceTest, FindsRootAndNamesAMissingAccount) {
  RealNameService names;
  Result<Account> root = names.LookupUser("root");
  ASSERT_TRUE(root) << root.error().text();
  // root has user ID 0 by definition, which also equals Account's default, so the check on the
  // result above is what shows that the look-up succeeded.
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(root->gid, 0u);

  Result<Account> missing = names.LookupUser("fenlo-no-such-user");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "user: unknown user fenlo-no-such-user");
}

TEST(RealNameServiceTest, ResolvesThroughTheSystemResolverAndHonoursTheContext) {
  RealNameService names;
  // localhost comes from /etc/hosts (or nss-myhostname) without any network.
  EXPECT_TRUE(names.LookupHost(Context::Background(), "localhost"));

  const Status bad = names.LookupHost(Context::Background(), "no such host..invalid");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("lookup no such host..invalid: ")) << bad.error().text();

  const Context ended = Context::Background().WithCancel();
  ended.Cancel();
  // LookupHost tests the context first, so it returns here before a resolver thread is started.
  const Status cancelled = names.LookupHost(ended, "localhost");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace fenlo::sys
