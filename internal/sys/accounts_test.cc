/*
 * Looks up accounts in the machine's real database: root must have IDs 0 and 0, and an absent name
 * must appear in the error.
 */
#include "internal/sys/accounts.h"

#include <gtest/gtest.h>

namespace fenlo::sys {
namespace {

TEST(LookupUserTest, FindsRootAndNamesAMissingAccount) {
  Result<Account> root = LookupUser("root");
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(root->gid, 0u);

  Result<Account> missing = LookupUser("fenlo-no-such-user");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "user: unknown user fenlo-no-such-user");
}

}  // namespace
}  // namespace fenlo::sys
