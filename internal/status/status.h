#pragma once
// The status module takes one local snapshot of the machine's fleet state:
// the overlay interface, the two TLS certificates, the Wazuh agent and the
// fleet registries. It reads no configuration and sends no network traffic.
// Every probe that fails answers "no"; gathering itself never fails.
#include <chrono>
#include <cstddef>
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

// What a certificate file gave: its end date (then Valid says whether it
// has passed), no file at all (after a leave, before a join), or a file
// that is no readable certificate.
enum class CertFile { kUnreadable, kMissing, kRead };

struct CertInfo {
  bool Valid = false;
  int64_t DaysRemaining = 0;
  std::string NotAfter;  // RFC 3339, whole seconds, UTC ("Z"); empty when unknown
  CertFile File = CertFile::kUnreadable;  // not in the JSON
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

// Each probe's command ends after this long; a hung systemctl or pacman
// then answers "no" like a failed one, so a snapshot always finishes.
inline constexpr std::chrono::seconds kProbeLimit{5};
// What a probe reads is a regular file of at most this size; anything else
// (a FIFO, a device, a bigger file) answers "no" without waiting.
inline constexpr size_t kFileLimit = size_t{1} << 20;

// The snapshot of this machine, through the host's seams; HOME comes from
// the host's environment. The probes run concurrently, so the host's runner
// and file system are called from several threads. Probes end early when
// ctx ends.
StatusReport Gather(const sys::Context& ctx, const sys::Host& host);

// Exposed for tests: one certificate file's CertInfo at the given time.
CertInfo certInfo(sys::FileSystem& files, sys::TimePoint now, const std::string& path);

}  // namespace fenlo::status
