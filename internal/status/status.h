#pragma once
// The status module takes one local snapshot of the machine's fleet state:
// the overlay interface, the two TLS certificates, the Wazuh agent and the
// fleet registries. It reads no configuration and sends no network traffic.
// Every probe that fails answers "no"; gathering itself never fails.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/sys/host.h"
#include "internal/sys/result.h"

namespace fenlo::status {

struct NebulaStatus {
  bool Up = false;
  std::string Interface;
};

struct CertInfo {
  bool Valid = false;
  int64_t DaysRemaining = 0;
  std::string NotAfter;  // RFC 3339, whole seconds, UTC ("Z"); empty when unknown
};

struct CertStatus {
  CertInfo Client;
  CertInfo Host;
};

struct WazuhStatus {
  bool Installed = false;
  bool Connected = false;
};

struct ReposStatus {
  bool Pacman = false;
  bool Npmrc = false;
  bool Docker = false;
};

struct StatusReport {
  NebulaStatus Nebula;
  CertStatus Certs;
  WazuhStatus Wazuh;
  ReposStatus Repos;

  // One line of compact JSON, keys in declaration order.
  [[nodiscard]] std::string JSON() const;
};

// The ways the package reaches the system: the shared seams, and the
// operations gathering names as thin uses of them. Copies share the seams,
// which must outlive every copy.
class Probes {
 public:
  Probes(sys::Runner& runner, sys::FileSystem& files, sys::Clock& clock, std::string npmrcPath);

  // Full path of a program found in PATH, or an error.
  [[nodiscard]] sys::Result<std::string> lookPath(const std::string& program) const;
  // Runs a program to its end with no time limit; its standard output, or an
  // error for a program that cannot start or exits non-zero.
  [[nodiscard]] sys::Result<std::string> runCommand(const std::string& program,
                                                    const std::vector<std::string>& args) const;
  // File-status query; the error keeps its kind (ErrPermission, ErrNotExist).
  [[nodiscard]] sys::Status statFile(const std::string& path) const;
  [[nodiscard]] sys::Result<std::string> readFile(const std::string& path) const;
  [[nodiscard]] sys::TimePoint now() const;

  // "${HOME}/.npmrc", expanded once when the probes are made.
  std::string npmrcPath;

 private:
  sys::Runner* runner_;
  sys::FileSystem* files_;
  sys::Clock* clock_;
};

// The host's probes, with HOME read now.
Probes SystemProbes(sys::Host& host);

StatusReport Gather(const Probes& probes);

// Exposed for tests: one certificate file's CertInfo at the given time.
CertInfo certInfo(const Probes& probes, const std::string& path);

// Whether `ip link show` output carries the UP flag in its flag list.
bool linkIsUp(std::string_view ipLinkOutput);

}  // namespace fenlo::status
