#include "internal/telemetry/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/sys/files.h"
#include "tests/support/tempdir.h"

namespace fenlo::telemetry {
namespace {

using IdentityTest = testing::TempDirTest;

TEST_F(IdentityTest, SaveWritesExactLayoutAndRoundTrips) {
  const std::string state = dir_ + "/var/lib/fenlo";
  ASSERT_TRUE(SaveIdentity(state, {"h", "r", "", "o \"quoted\""}));
  EXPECT_EQ(*sys::ReadFile(state + "/identity.json"),
            "{\n  \"host\": \"h\",\n  \"role\": \"r\",\n  \"tenant\": \"\",\n  \"owner\": \"o \\\"quoted\\\"\"\n}\n");
  EXPECT_FALSE(sys::FileExists(state + "/identity.json.tmp"));
  sys::Result<Identity> back = LoadIdentity(state);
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
    ASSERT_TRUE(sys::WriteFile(dir_ + "/identity.json", c.content, 0644));
    sys::Result<Identity> id = LoadIdentity(dir_);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(id->Host, c.want.Host);
    EXPECT_EQ(id->Role, c.want.Role);
    EXPECT_EQ(id->Tenant, c.want.Tenant);
    EXPECT_EQ(id->Owner, c.want.Owner);
  }
}

TEST_F(IdentityTest, MissingFileIsEmptyAndBadFilesFail) {
  sys::Result<Identity> missing = LoadIdentity(dir_ + "/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Host, "");
  for (const char* bad : {"{", "[1]", R"({"host":5})"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(sys::WriteFile(dir_ + "/identity.json", bad, 0644));
    EXPECT_FALSE(LoadIdentity(dir_));
  }
}

}  // namespace
}  // namespace fenlo::telemetry
