// provserver: the loopback provisioning server as a program, for black-box
// tests of fenlo and fenlo-agentd and, with --nebula, as the development
// provisioning server of the demo.
//
//   provserver --dir DIR [--lifetime-hours H] [--claim-token TOKEN]
//              [--listen ADDRESS:PORT] [--name HOST]... [--script PATH=STATUS]...
//              [--file PATH=FILE]... [--huge PATH=BYTES]... [--nebula]
//              [--nebula-keep-ca] [--nebula-lighthouse ADDRESS:PORT]
//
// Writes the fleet CA as DIR/ca.crt and DIR/ca.key (so testcert can issue
// machine certificates the server accepts, and the agent can trust the
// server through its stored root CA), the web root CA it serves as
// DIR/web-root.crt, then DIR/url last, as the sign that it is serving. On SIGTERM or SIGINT it writes every request it saw to
// DIR/requests, one "METHOD PATH CLIENT-SUBJECT" line each, the serial
// numbers of the client certificates presented to DIR/serials, one
// "METHOD PATH SERIAL" line each ("-" for none), and those of the
// certificates it issued, in order, to DIR/issued; then it exits.
//
//   --claim-token  the only claim token /v2/enrol accepts
//   --listen       a loopback address and port (default 127.0.0.1, a free port)
//   --name         a further DNS name for the server certificate, so a
//                  sandbox whose /etc/hosts maps the fleet's provisioning
//                  host to the address reaches this server
//   --script       every request to PATH answers STATUS with a JSON error
//   --file         every request to PATH answers 200 with FILE's bytes (read
//                  at start), e.g. the package registry's signing keys
//   --huge         every request to PATH answers 500 with a body of BYTES
//                  bytes, streamed
//   --nebula       enrol answers carry a real Nebula bundle from nebula-cert,
//                  every machine's signed by one overlay CA made at start
//   --nebula-keep-ca  also writes that CA as DIR/nebula-ca.crt and
//                  DIR/nebula-ca.key, so a test can sign a lighthouse that
//                  the enrolled machines accept
//   --nebula-lighthouse  the lighthouse's underlay address the bundles
//                  name (default 127.0.0.1:4242)
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "internal/sys/filesystem.h"
#include "tests/support/nebula_bundle.h"
#include "tests/support/provision_server.h"

namespace {

using fenlo::testing::NebulaCA;
using fenlo::testing::NebulaFiles;
using fenlo::testing::NebulaMesh;

int usage(const std::string& why) {
  std::fprintf(stderr, "provserver: %s\n", why.c_str());
  return 2;
}

// Every enrolled machine gets the same overlay address: tests enrol one.
std::function<NebulaFiles(const std::string&)> realNebulaBundles(const NebulaCA& ca, const NebulaMesh& mesh) {
  return [ca, mesh](const std::string& machineID) -> NebulaFiles {
    auto made = fenlo::testing::SignNebulaHost(ca, machineID.substr(0, 60), "100.64.0.10/10", mesh);
    if (!made) {
      std::fprintf(stderr, "provserver: %s\n", made.error().text().c_str());
      return {};
    }
    return {made->CA, made->Cert, made->Key, made->Config};
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  double lifetimeHours = 24 * 90;
  fenlo::testing::ProvisionServerOptions options;
  std::vector<std::pair<std::string, int>> scripts;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::pair<std::string, size_t>> huge;
  bool nebula = false;
  bool keepNebulaCA = false;
  NebulaMesh mesh;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--nebula" || a == "--nebula-keep-ca") {
      (a == "--nebula" ? nebula : keepNebulaCA) = true;
      continue;
    }
    if (i + 1 >= argc) return usage(a + " needs a value");
    const std::string v = argv[++i];
    if (a == "--dir") {
      dir = v;
    } else if (a == "--lifetime-hours") {
      lifetimeHours = std::strtod(v.c_str(), nullptr);
    } else if (a == "--claim-token") {
      options.claimToken = v;
    } else if (a == "--listen") {
      const size_t colon = v.rfind(':');
      if (colon == std::string::npos) return usage("--listen wants ADDRESS:PORT");
      options.address = v.substr(0, colon);
      options.port = std::atoi(v.c_str() + colon + 1);
    } else if (a == "--nebula-lighthouse") {
      mesh.lighthouse = v;
    } else if (a == "--name") {
      options.serverNames.push_back(v);
    } else if (a == "--script") {
      const size_t eq = v.find('=');
      if (eq == std::string::npos) return usage("--script wants PATH=STATUS");
      scripts.emplace_back(v.substr(0, eq), std::atoi(v.c_str() + eq + 1));
    } else if (a == "--huge") {
      const size_t eq = v.find('=');
      if (eq == std::string::npos) return usage("--huge wants PATH=BYTES");
      huge.emplace_back(v.substr(0, eq), std::strtoull(v.c_str() + eq + 1, nullptr, 10));
    } else if (a == "--file") {
      const size_t eq = v.find('=');
      if (eq == std::string::npos) return usage("--file wants PATH=FILE");
      files.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else {
      return usage("unknown argument " + a);
    }
  }
  if (dir.empty()) return usage("--dir is required");
  fenlo::sys::RealFileSystem fs;
  if (nebula) {
    fenlo::sys::Result<NebulaCA> ca = fenlo::testing::MakeNebulaCA();
    if (!ca) return usage(ca.error().text());
    if (keepNebulaCA && (!fs.AtomicReplace(dir + "/nebula-ca.crt", ca->Cert, 0644) ||
                         !fs.AtomicReplace(dir + "/nebula-ca.key", ca->Key, 0600))) {
      return usage("cannot write to " + dir);
    }
    options.nebulaBundle = realNebulaBundles(*ca, mesh);
  }
  // Block the stop signals before the server starts its threads, so they
  // all inherit the mask and sigwait below receives the signal.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  options.certLifetime = std::chrono::seconds(static_cast<long long>(lifetimeHours * 3600));
  fenlo::testing::ProvisionServer server(options);
  for (const auto& [path, status] : scripts) {
    fenlo::testing::ServerResponse reply;
    reply.status = status;
    reply.body = fenlo::testing::ErrorBody("scripted answer");
    server.Script(path, reply);
  }
  for (const auto& [path, bytes] : huge) {
    fenlo::testing::ServerResponse reply;
    reply.status = 500;
    reply.body = "e";
    reply.streamBytes = bytes;
    server.Script(path, reply);
  }
  for (const auto& [path, file] : files) {
    // Packages too, so a larger cap than a configuration file's.
    fenlo::sys::Result<std::string> bytes = fs.ReadRegularFile(file, size_t{256} << 20);
    if (!bytes) return usage(bytes.error().text());
    server.Script(path, fenlo::testing::ServerResponse{200, *bytes, {}});
  }
  if (!fs.AtomicReplace(dir + "/ca.crt", server.FleetCA().certPEM, 0644) ||
      !fs.AtomicReplace(dir + "/web-root.crt", server.WebRootCA().certPEM, 0644) ||
      !fs.AtomicReplace(dir + "/ca.key", server.FleetCA().keyPEM, 0600) ||
      !fs.AtomicReplace(dir + "/url", server.URL() + "\n", 0644)) {
    return usage("cannot write to " + dir);
  }
  int sig = 0;
  sigwait(&stop, &sig);
  std::string log, serials, issued;
  for (const fenlo::testing::ServerRequest& r : server.Requests()) {
    log += r.method + " " + r.Path() + " " + r.clientSubject + "\n";
    const std::string serial = fenlo::testing::InspectCert(r.clientCertPEM).serial;
    serials += r.method + " " + r.Path() + " " + (serial.empty() ? "-" : serial) + "\n";
  }
  for (const std::string& cert : server.IssuedCerts()) issued += fenlo::testing::InspectCert(cert).serial + "\n";
  return fs.AtomicReplace(dir + "/requests", log, 0644) && fs.AtomicReplace(dir + "/serials", serials, 0644) &&
                 fs.AtomicReplace(dir + "/issued", issued, 0644)
             ? 0
             : 1;
}
