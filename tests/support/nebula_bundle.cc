#include "tests/support/nebula_bundle.h"

#include <cstdlib>
#include <filesystem>

#include "internal/sys/filesystem.h"
#include "internal/sys/runner.h"

namespace fenlo::testing {
namespace {

std::string configFor(const std::string& iface) {
  return "pki:\n"
         "  ca: /etc/nebula/ca.crt\n"
         "  cert: /etc/nebula/host.crt\n"
         "  key: /etc/nebula/host.key\n"
         "static_host_map:\n"
         "  \"100.64.0.1\": [\"127.0.0.1:4242\"]\n"
         "lighthouse:\n"
         "  am_lighthouse: false\n"
         "  hosts:\n"
         "    - \"100.64.0.1\"\n"
         "listen:\n"
         "  host: 0.0.0.0\n"
         "  port: 0\n"
         "tun:\n"
         "  dev: " +
         iface +
         "\n"
         "  mtu: 1300\n"
         "firewall:\n"
         "  outbound:\n"
         "    - port: any\n"
         "      proto: any\n"
         "      host: any\n"
         "  inbound:\n"
         "    - port: any\n"
         "      proto: any\n"
         "      host: any\n";
}

sys::Status run(const std::vector<std::string>& args) {
  sys::ProcessOutput out =
      sys::RealRunner().Run(sys::Context::Background(), sys::Command{"nebula-cert", args}, sys::Capture::kCombined);
  if (!out.status) return sys::Error::Wrap("nebula-cert " + args.front() + ": " + out.output, out.status.error());
  return sys::Ok();
}

}  // namespace

sys::Result<NebulaBundleFiles> MakeNebulaBundle(const std::string& hostName, const std::string& ip,
                                                const std::string& iface) {
  char tmpl[] = "/tmp/fenlo-nebula-cert-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return sys::Error("mkdtemp failed");
  const std::string dir = tmpl;
  auto cleanup = [&dir] { std::filesystem::remove_all(dir); };
  sys::Status made = run({"ca", "-name", "Fenlo Demo Mesh", "-duration", "8760h", "-out-crt", dir + "/ca.crt",
                          "-out-key", dir + "/ca.key"});
  if (made) {
    made = run({"sign", "-name", hostName, "-ip", ip, "-ca-crt", dir + "/ca.crt", "-ca-key", dir + "/ca.key",
                "-out-crt", dir + "/host.crt", "-out-key", dir + "/host.key"});
  }
  if (!made) {
    cleanup();
    return std::move(made).error();
  }
  sys::RealFileSystem fs;
  sys::Result<std::string> ca = fs.ReadFile(dir + "/ca.crt");
  sys::Result<std::string> cert = fs.ReadFile(dir + "/host.crt");
  sys::Result<std::string> key = fs.ReadFile(dir + "/host.key");
  cleanup();
  if (!ca || !cert || !key) return sys::Error("nebula-cert left no bundle");
  return NebulaBundleFiles{*ca, *cert, *key, configFor(iface)};
}

}  // namespace fenlo::testing
