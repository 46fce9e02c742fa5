#pragma once
// The status module takes one local snapshot of the machine's fleet state:
// the overlay interface, the two TLS certificates, the Wazuh agent and the
// fleet registries. It reads no configuration and sends no network traffic.
// Every probe that fails answers "no"; gathering itself never fails.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// The ways the package reaches the system; replaced by fakes in tests.
struct Probes {
  // Full path of a program found in PATH, or an error.
  std::function<sys::Result<std::string>(const std::string& program)> lookPath;
  // Runs a program to its end; its standard output, or an error for a
  // program that cannot start or exits non-zero.
  std::function<sys::Result<std::string>(const std::string& program, const std::vector<std::string>& args)>
      runCommand;
  // File-status query; the error keeps its kind (ErrPermission, ErrNotExist).
  std::function<sys::Status(const std::string& path)> statFile;
  std::function<sys::Result<std::string>(const std::string& path)> readFile;
  std::function<std::chrono::system_clock::time_point()> now;
  // "${HOME}/.npmrc", expanded once when the probes are made.
  std::string npmrcPath;
};

// The real system, with HOME read now.
Probes SystemProbes();

StatusReport Gather(const Probes& probes);

// Exposed for tests: one certificate file's CertInfo at the given time.
CertInfo certInfo(const Probes& probes, const std::string& path);

}  // namespace fenlo::status
