// testcert: writes a key and certificate for black-box tests.
//
//   testcert --cn NAME --hours H --cert OUT [--key OUT] [--dns NAME]...
//            [--ca-cert PEM --ca-key PEM] [--ca]
//
// H is the validity end relative to now in hours and may be negative. Without
// --ca-cert the certificate is self-signed.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/sys/filesystem.h"

#include "tests/support/testpki.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keys private, as the agent writes them.
void spit(const std::string& path, const std::string& data, mode_t mode = 0644) {
  fenlo::sys::RealFileSystem fs;
  (void)fs.Remove(path);
  if (!fs.WriteFile(path, data, mode)) std::fprintf(stderr, "testcert: cannot write %s\n", path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  fenlo::testing::CertTemplate tmpl;
  std::string certOut, keyOut, caCert, caKey;
  double hours = 24 * 365;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "testcert: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--cn") tmpl.commonName = next();
    else if (a == "--hours") hours = std::strtod(next().c_str(), nullptr);
    else if (a == "--cert") certOut = next();
    else if (a == "--key") keyOut = next();
    else if (a == "--dns") tmpl.dnsNames.push_back(next());
    else if (a == "--ca-cert") caCert = next();
    else if (a == "--ca-key") caKey = next();
    else if (a == "--ca") tmpl.isCA = true;
    else {
      std::fprintf(stderr, "testcert: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (certOut.empty()) {
    std::fprintf(stderr, "testcert: --cert is required\n");
    return 2;
  }
  auto now = std::chrono::system_clock::now();
  tmpl.notBefore = now - std::chrono::hours(24 * 400);
  tmpl.notAfter = now + std::chrono::seconds(static_cast<long long>(hours * 3600));
  std::optional<fenlo::testing::PEMPair> issuer;
  if (!caCert.empty()) issuer = fenlo::testing::PEMPair{slurp(caKey), slurp(caCert)};
  fenlo::testing::PEMPair pair = fenlo::testing::IssueCert(tmpl, issuer);
  spit(certOut, pair.certPEM);
  if (!keyOut.empty()) spit(keyOut, pair.keyPEM, 0600);
  return 0;
}
