/*
 * Drives the `nebula-cert` program to make an overlay CA and to sign host certificates with it.
 * Both entry points create a scratch directory, run the tool on files inside it and read the
 * results back as strings, so nothing they return refers to the disk. The CA travels between the
 * two calls as text and is written out afresh for each signing.
 */
#include "tests/support/nebula_bundle.h"

#include <cstdlib>
#include <filesystem>

#include "internal/sys/filesystem.h"
#include "internal/sys/runner.h"

namespace fenlo::testing {
namespace {

std::string configFor(const NebulaMesh& mesh) {
  return "pki:\n"
         "  ca: /etc/nebula/ca.crt\n"
         "  cert: /etc/nebula/host.crt\n"
         "  key: /etc/nebula/host.key\n"
         "static_host_map:\n"
         "  \"100.64.0.1\": [\"" +
         mesh.lighthouse +
         "\"]\n"
         "lighthouse:\n"
         "  am_lighthouse: false\n"
         "  hosts:\n"
         "    - \"100.64.0.1\"\n"
         "listen:\n"
         "  host: 0.0.0.0\n"
         "  port: 0\n"
         "tun:\n"
         "  dev: " +
         mesh.iface +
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

// args[0] is the subcommand and must exist, since the error text names it. Standard output and
// error are captured together, so a failure carries the tool's own message.
sys::Status run(const std::vector<std::string>& args) {
  sys::ProcessOutput out =
      sys::RealRunner().Run(sys::Context::Background(), sys::Command{"nebula-cert", args}, sys::Capture::kCombined);
  if (!out.status) return sys::Error::Wrap("nebula-cert " + args.front() + ": " + out.output, out.status.error());
  return sys::Ok();
}

// A scratch directory for nebula-cert's files, removed with the object.
class scratchDir {
 public:
  scratchDir() {
    char tmpl[] = "/tmp/fenlo-nebula-cert-XXXXXX";
    // mkdtemp fills in the X's in place; on failure path_ stays empty, which callers must check
    // and which keeps the destructor from removing anything.
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~scratchDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  // A copy would delete the directory while the other object still uses it.
  scratchDir(const scratchDir&) = delete;
  scratchDir& operator=(const scratchDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

sys::Result<NebulaCA> MakeNebulaCA() {
  scratchDir dir;
  if (dir.path().empty()) return sys::Error("mkdtemp failed");
  TRY(run({"ca", "-name", "Fenlo Demo Mesh", "-duration", "8760h", "-out-crt", dir.path() + "/ca.crt", "-out-key",
           dir.path() + "/ca.key"}));
  sys::RealFileSystem fs;
  sys::Result<std::string> cert = fs.ReadFile(dir.path() + "/ca.crt");
  sys::Result<std::string> key = fs.ReadFile(dir.path() + "/ca.key");
  // Checked apart from the exit status: the tool may succeed and a file still be unreadable.
  if (!cert || !key) return sys::Error("nebula-cert left no CA");
  return NebulaCA{*cert, *key};
}

sys::Result<NebulaBundleFiles> SignNebulaHost(const NebulaCA& ca, const std::string& hostName, const std::string& ip,
                                              const NebulaMesh& mesh) {
  scratchDir dir;
  if (dir.path().empty()) return sys::Error("mkdtemp failed");
  sys::RealFileSystem fs;
  TRY(fs.AtomicReplace(dir.path() + "/ca.crt", ca.Cert, 0644));
  TRY(fs.AtomicReplace(dir.path() + "/ca.key", ca.Key, 0600));
  TRY(run({"sign", "-name", hostName, "-ip", ip, "-ca-crt", dir.path() + "/ca.crt", "-ca-key", dir.path() + "/ca.key",
           "-out-crt", dir.path() + "/host.crt", "-out-key", dir.path() + "/host.key"}));
  sys::Result<std::string> cert = fs.ReadFile(dir.path() + "/host.crt");
  sys::Result<std::string> key = fs.ReadFile(dir.path() + "/host.key");
  if (!cert || !key) return sys::Error("nebula-cert left no host certificate");
  return NebulaBundleFiles{ca.Cert, *cert, *key, configFor(mesh)};
}

}  // namespace fenlo::testing
