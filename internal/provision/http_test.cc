// The HTTP client on its own, where no server is needed; exchanges with a
// server are in client_test.cc.
#include "internal/provision/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/testpki.h"

namespace fenlo::provision {
namespace {

std::vector<std::string> subjects(const std::vector<certs::Certificate>& roots) {
  std::vector<std::string> out;
  for (const certs::Certificate& c : roots) out.push_back(c.Subject());
  return out;
}

TEST(ParseRoots, KeepsEveryCertificateThatParsesInOrder) {
  const std::string first = testing::NewCA("First CA").certPEM;
  const std::string second = testing::NewCA("Second CA").certPEM;
  const std::string junk = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name;
    std::string pem;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", {}},
      {"two certificates", first + second, {"CN=First CA", "CN=Second CA"}},
      // A block that does not parse must not hide the ones after it.
      {"bad blocks between", "text\n" + first + junk + testing::NewEd25519KeyPEM() + second,
       {"CN=First CA", "CN=Second CA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subjects(parseRoots(c.pem)), c.want);
  }
}

TEST(HTTPClient, RefusedOptionIsAnErrorNamingIt) {
  // libcurl refuses any text option longer than 8,000,000 bytes. The
  // exchange must stop there (rather than reach the closed port) and say
  // which option it was.
  const std::string huge(8000001, 'x');
  const std::string url = "https://127.0.0.1:1/v2/ca/root.crt";
  struct Case {
    std::string option;
    std::string method;
    std::string systemRootsFile;
  } cases[] = {
      {"CURLOPT_CUSTOMREQUEST", huge, ""},
      {"CURLOPT_CAINFO", "GET", "/" + huge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    HTTPClient client;
    client.systemRootsFile = c.systemRootsFile;
    sys::Result<HTTPResponse> got = client.Do(sys::Context::Background(), HTTPRequest{c.method, url, {}, {}});
    ASSERT_FALSE(got);
    // Compared in two parts so a failure does not print the huge method.
    const std::string text = got.error().text();
    const std::string request = c.method + " \"" + url + "\": ";
    ASSERT_TRUE(text.starts_with(request));
    EXPECT_EQ(text.substr(request.size()), "curl setup: " + c.option + ": A libcurl function was given a bad argument");
  }
}

}  // namespace
}  // namespace fenlo::provision
