#pragma once
// Fixed names of the fleet and of the files the agent's programs share. Each
// is defined once here and used wherever the agent needs it, so a fleet
// moving host changes one file.
#include <string>
#include <string_view>

#include "internal/sys/path.h"

namespace fenlo::fleet {

inline constexpr const char* MeshDomain = "mesh.fenlo.dev";
inline constexpr const char* DefaultProvisionURL = "https://provision.fenlo.dev";
inline constexpr const char* PackageRegistryHost = "pkg.fenlo.dev";
inline constexpr const char* NpmRegistryHost = "npm.fenlo.dev";
inline constexpr const char* ContainerRegistryHost = "registry.fenlo.dev";
inline constexpr const char* DashboardURL = "https://dashboard.fenlo.dev";
inline constexpr const char* GrafanaAptRepoURL = "https://apt.grafana.com";
inline constexpr const char* GrafanaAptKeyURL = "https://apt.grafana.com/gpg.key";
inline constexpr const char* CollectorDocsURL = "https://grafana.com/docs/alloy/latest/";

// Files the agent's programs share. The CA copies live in the state
// directory, the anchors in the system trust store's anchor directory.
inline constexpr const char* RootCACopyName = "fenlo-root-ca.pem";
inline constexpr const char* RootCAAnchorName = "fenlo-root-ca.crt";
inline constexpr const char* WebRootCACopyName = "fenlo-web-root-ca.pem";
inline constexpr const char* WebRootCAAnchorName = "fenlo-web-root-ca.crt";
inline constexpr const char* PacmanConfPath = "/etc/pacman.conf";
// The fleet repository's section in it, as setup-repo adds it and status looks for it.
inline constexpr const char* PacmanSectionName = "fenloarch";

// Work owed to other software, one marker file each. The file that makes a
// command owed (an anchor, the collector's configuration) is current on
// disk once written, so comparing it again tells a later pass nothing; the
// marker, written atomically before that file is replaced and removed only
// after the command succeeded, is what survives a failed command, a stop or
// a kill, and every pass runs what a marker says first. Fixed paths rather
// than the configured state_dir: the trust store and the collector belong to
// the machine, and `fenlo join` and the daemon must find the same marker
// whatever configuration each of them read.
inline constexpr const char* TrustRefreshOwedPath = "/var/lib/fenlo/trust-refresh.owed";
inline constexpr const char* CollectorReloadOwedPath = "/var/lib/fenlo/collector-reload.owed";
// The anchors (file names, one a line) whose removal the trust store's
// hooks are still to be told of.
inline constexpr const char* TrustHooksOwedPath = "/var/lib/fenlo/trust-hooks.owed";

// What the daemon's last cycle came to, for `fenlo doctor` and anyone who
// asks (0644, no secret in it). Fixed for the same reason as the markers:
// the reader must find it whatever configuration it read.
inline constexpr const char* LastCyclePath = "/var/lib/fenlo/last-cycle.json";

// The directories a bootstrapped configuration names.
inline constexpr const char* DefaultStateDir = "/var/lib/fenlo";
inline constexpr const char* DefaultTLSDir = "/etc/fenlo/tls";
inline constexpr const char* DefaultNebulaDir = "/etc/nebula";

// One key pair's two files.
struct PairFiles {
  std::string Cert;
  std::string Key;
};

// The machine's two key pairs in the TLS directory, the only place their
// names are spelled: the server pair host.crt/host.key and the client pair
// client.crt/client.key. A pair is replaced as one unit by
// certs::WritePair: each half is first written to a temporary file of the
// writer's own beside it, NAME.key.<digits>.tmp and NAME.crt.<digits>.tmp
// (plain NAME.key.tmp from older writers), then the key is renamed into
// place before the certificate; certs::LoadPair finishes a replacement that
// a kill cut short between the two renames.
struct KeyPairPaths {
  PairFiles Server;
  PairFiles Client;
};

// The pairs in tlsDir, each file name joined to it with one separator (an
// empty tlsDir is the root, as everywhere else a directory is joined).
inline KeyPairPaths KeyPairsIn(std::string_view tlsDir) {
  return {{sys::JoinPath(tlsDir, "host.crt"), sys::JoinPath(tlsDir, "host.key")},
          {sys::JoinPath(tlsDir, "client.crt"), sys::JoinPath(tlsDir, "client.key")}};
}

// The agent daemon's unit, as the package installs it.
inline constexpr const char* AgentUnitName = "fenlo-agentd.service";

}  // namespace fenlo::fleet
