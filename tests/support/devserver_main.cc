// devserver: a development provisioning server on loopback, for the demo and
// the enrolment black-box tests. It is the loopback test server with a real
// Nebula bundle (made by nebula-cert) in every enrol answer, its own CA for
// the certificates it signs, and one claim token it accepts.
//
//   devserver --dir DIR --claim-token TOKEN [--script PATH=STATUS]...
//             [--lifetime-hours H] [--listen ADDRESS:PORT] [--name HOST]...
//
// Writes DIR/ca.crt (the fleet CA, which also issued the server's TLS
// certificate) and then DIR/url, the sign that it is serving. --listen picks
// a loopback address and port (default 127.0.0.1 and a free port); --name
// adds a DNS name to the server certificate, so a sandbox whose /etc/hosts
// maps the fleet's provisioning host to that address reaches this server. --script makes
// every request to PATH answer STATUS with a JSON error body. On SIGTERM or
// SIGINT it writes DIR/requests, one "METHOD PATH CLIENT-SUBJECT" line per
// request, and exits.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "internal/sys/files.h"
#include "tests/support/nebula_bundle.h"
#include "tests/support/provision_server.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "devserver: %s\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, token;
  double lifetimeHours = 24 * 90;
  std::vector<std::pair<std::string, int>> scripts;
  fenlo::testing::ProvisionServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage("every flag needs a value");
    const std::string v = argv[++i];
    if (a == "--dir") {
      dir = v;
    } else if (a == "--claim-token") {
      token = v;
    } else if (a == "--lifetime-hours") {
      lifetimeHours = std::strtod(v.c_str(), nullptr);
    } else if (a == "--listen") {
      const size_t colon = v.rfind(':');
      if (colon == std::string::npos) return usage("--listen wants ADDRESS:PORT");
      options.address = v.substr(0, colon);
      options.port = std::atoi(v.c_str() + colon + 1);
    } else if (a == "--name") {
      options.serverNames.push_back(v);
    } else if (a == "--script") {
      const size_t eq = v.find('=');
      if (eq == std::string::npos) return usage("--script wants PATH=STATUS");
      scripts.emplace_back(v.substr(0, eq), std::atoi(v.c_str() + eq + 1));
    } else {
      return usage(("unknown flag " + a).c_str());
    }
  }
  if (dir.empty() || token.empty()) return usage("--dir and --claim-token are required");

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  options.claimToken = token;
  options.certLifetime = std::chrono::seconds(static_cast<long long>(lifetimeHours * 3600));
  options.nebulaBundle = [](const std::string& machineID) {
    auto made = fenlo::testing::MakeNebulaBundle(machineID.substr(0, 60), "100.64.0.10/10");
    if (!made) {
      std::fprintf(stderr, "devserver: %s\n", made.error().text().c_str());
      return fenlo::testing::NebulaFiles{};
    }
    return fenlo::testing::NebulaFiles{made->CA, made->Cert, made->Key, made->Config};
  };
  fenlo::testing::ProvisionServer server(options);
  for (const auto& [path, status] : scripts) {
    fenlo::testing::ServerResponse reply;
    reply.status = status;
    reply.body = fenlo::testing::ErrorBody("scripted answer");
    server.Script(path, reply);
  }
  using fenlo::sys::AtomicReplace;
  if (!AtomicReplace(dir + "/ca.crt", server.FleetCA().certPEM, 0644) ||
      !AtomicReplace(dir + "/url", server.URL() + "\n", 0644)) {
    return usage(("cannot write to " + dir).c_str());
  }
  std::printf("devserver: serving %s\n", server.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  std::string log;
  for (const fenlo::testing::ServerRequest& r : server.Requests()) {
    log += r.method + " " + r.Path() + " " + r.clientSubject + "\n";
  }
  return AtomicReplace(dir + "/requests", log, 0644) ? 0 : 1;
}
