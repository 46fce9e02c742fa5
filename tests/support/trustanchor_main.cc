// trustanchor: drives the trust-anchor functions for black-box tests, since
// no fenlo command installs an anchor on its own.
//
//   trustanchor install NAME PEMFILE   install PEMFILE's bytes as NAME
//   trustanchor refresh                run the trust store refresh still owed
//   trustanchor read NAME              print the anchor's bytes
//   trustanchor dir                    print the anchor directory
//
// Errors go to standard error with exit status 1.
#include <cstdio>
#include <string>

#include "internal/certs/certs.h"
#include "internal/sys/host.h"

namespace {

int fail(const fenlo::sys::Error& e) {
  std::fprintf(stderr, "%s\n", e.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  fenlo::sys::RealHost real;
  const fenlo::sys::Host& host = real.host;
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "install" && argc == 4) {
    fenlo::sys::Result<std::string> pem = host.files.ReadFile(argv[3]);
    if (!pem) return fail(pem.error());
    fenlo::sys::Result<std::string> st =
        fenlo::certs::InstallTrustAnchorNamed(fenlo::sys::Context::Background(), host, argv[2], *pem);
    return st ? 0 : fail(st.error());
  }
  if (cmd == "refresh" && argc == 2) {
    fenlo::sys::Result<bool> ran = fenlo::certs::RunOwedRefresh(fenlo::sys::Context::Background(), host);
    if (!ran) return fail(ran.error());
    std::printf("%s\n", *ran ? "refreshed" : "nothing owed");
    return 0;
  }
  if (cmd == "read" && argc == 3) {
    fenlo::sys::Result<std::string> data = fenlo::certs::ReadTrustAnchor(host, argv[2]);
    if (!data) return fail(data.error());
    std::fwrite(data->data(), 1, data->size(), stdout);
    return 0;
  }
  if (cmd == "dir" && argc == 2) {
    std::printf("%s\n", fenlo::certs::trustDir(host).c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: trustanchor install NAME PEMFILE | refresh | read NAME | dir\n");
  return 2;
}
