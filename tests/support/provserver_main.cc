// provserver: the loopback provisioning server as a program, for black-box
// tests of fenlo and fenlo-agentd.
//
//   provserver --dir DIR [--lifetime-hours H]
//
// Writes the fleet CA as DIR/ca.crt and DIR/ca.key (so testcert can issue
// machine certificates the server accepts, and the agent can trust the
// server through its stored root CA), then DIR/url last, as the sign that it
// is serving. On SIGTERM or SIGINT it writes every request it saw to
// DIR/requests, one "METHOD PATH CLIENT-SUBJECT" line each, and exits.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/provision_server.h"

namespace {

bool writeFile(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    out << data;
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  double lifetimeHours = 24 * 90;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "provserver: %s needs a value\n", a.c_str());
      return 2;
    }
    if (a == "--dir") dir = argv[++i];
    else if (a == "--lifetime-hours") lifetimeHours = std::strtod(argv[++i], nullptr);
    else {
      std::fprintf(stderr, "provserver: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "provserver: --dir is required\n");
    return 2;
  }
  // Block the stop signals before the server starts its threads, so they
  // all inherit the mask and sigwait below receives the signal.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  fenlo::testing::ProvisionServerOptions options;
  options.certLifetime = std::chrono::seconds(static_cast<long long>(lifetimeHours * 3600));
  fenlo::testing::ProvisionServer server(options);
  if (!writeFile(dir + "/ca.crt", server.FleetCA().certPEM) || !writeFile(dir + "/ca.key", server.FleetCA().keyPEM) ||
      !writeFile(dir + "/url", server.URL() + "\n")) {
    std::fprintf(stderr, "provserver: cannot write to %s\n", dir.c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  std::string log;
  for (const fenlo::testing::ServerRequest& r : server.Requests()) {
    log += r.method + " " + r.Path() + " " + r.clientSubject + "\n";
  }
  return writeFile(dir + "/requests", log) ? 0 : 1;
}
