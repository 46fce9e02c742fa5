/*
 * Checks the identity file's exact text, what loading forgives and what it refuses, on a fake
 * filesystem. Content gets there through SaveIdentity or fs_.Add and is read back with
 * LoadIdentity. The fake's journal shows which file operations ran and in what order.
 */
#include "internal/telemetry/identity.h"

#include <gtest/gtest.h>

#include "tests/support/fakes.h"

namespace fenlo::telemetry {
namespace {

class IdentityTest : public ::testing::Test {
 protected:
  testing::FakeFileSystem fs_;
  const std::string dir_ = "/var/lib/fenlo";
};

TEST_F(IdentityTest, SaveWritesExactLayoutAndRoundTrips) {
  const std::string state = dir_;
  // The empty tenant must still be written as a key, and the quotes in owner must survive escaping
  // and loading.
  ASSERT_TRUE(SaveIdentity(fs_, state, {"h", "r", "", "o \"quoted\""}));
  EXPECT_EQ(fs_.Find(state + "/identity.json")->data,
            "{\n  \"host\": \"h\",\n  \"role\": \"r\",\n  \"tenant\": \"\",\n  \"owner\": \"o \\\"quoted\\\"\"\n}\n");
  EXPECT_EQ(fs_.journal, (std::vector<std::string>{"mkdir /var/lib/fenlo", "replace /var/lib/fenlo/identity.json 0644"}));
  sys::Result<Identity> back = LoadIdentity(fs_, state);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Owner, "o \"quoted\"");
  EXPECT_EQ(back->Host, "h");
}

TEST_F(IdentityTest, LoadIsLenient) {
  struct Case {
    std::string content;
    Identity want;
  } cases[] = {
      {R"({"HOST":"a","Role":"b","extra":1})", {"a", "b", "", ""}},
      {R"({"owner":null,"tenant":"t"})", {"", "", "t", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Takes the place of the previous case's file, so one fixture serves both rows.
    fs_.Add(dir_ + "/identity.json", c.content);
    sys::Result<Identity> id = LoadIdentity(fs_, dir_);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(id->Host, c.want.Host);
    EXPECT_EQ(id->Role, c.want.Role);
    EXPECT_EQ(id->Tenant, c.want.Tenant);
    EXPECT_EQ(id->Owner, c.want.Owner);
  }
}

TEST_F(IdentityTest, MissingFileIsEmptyAndBadFilesFail) {
  sys::Result<Identity> missing = LoadIdentity(fs_, dir_ + "/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Host, "");
  // One sample for each refusal in decodeIdentity: text that does not parse, valid JSON that is an
  // array, and a host that is a number.
  for (const char* bad : {"{", "[1]", R"({"host":5})"}) {
    SCOPED_TRACE(bad);
    fs_.Add(dir_ + "/identity.json", bad);
    EXPECT_FALSE(LoadIdentity(fs_, dir_));
  }
}

}  // namespace
}  // namespace fenlo::telemetry
