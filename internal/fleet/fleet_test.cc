/*
 * Checks how KeyPairsIn joins a directory to the four certificate and key names, with or without a
 * trailing slash.
 */
#include "internal/fleet/fleet.h"

#include <gtest/gtest.h>

namespace fenlo::fleet {
namespace {

TEST(KeyPairsIn, NamesBothPairsInTheDirectory) {
  // The separator is added only where missing; an empty directory gives paths at the root, such as
  // "/host.crt".
  struct Case {
    const char* dir;
    const char* prefix;  // what each file name is joined to
  } cases[] = {
      {"/etc/fenlo/tls", "/etc/fenlo/tls/"},
      {"/etc/fenlo/tls/", "/etc/fenlo/tls/"},
      {"", "/"},
      {"tls", "tls/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string p = c.prefix;
    const KeyPairPaths pairs = KeyPairsIn(c.dir);
    EXPECT_EQ(pairs.Server.Cert, p + "host.crt");
    EXPECT_EQ(pairs.Server.Key, p + "host.key");
    EXPECT_EQ(pairs.Client.Cert, p + "client.crt");
    EXPECT_EQ(pairs.Client.Key, p + "client.key");
  }
}

}  // namespace
}  // namespace fenlo::fleet
