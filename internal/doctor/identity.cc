// The machine's identity as files: the TLS directory, the two key pairs and
// their certificates, judged against the clock and the renewal window.
#include <fmt/format.h>
#include <sys/stat.h>

#include "internal/certs/certificate.h"
#include "internal/certs/keypair.h"
#include "internal/daemon/run_cycle.h"
#include "internal/doctor/checks.h"
#include "internal/sys/path.h"
#include "internal/sys/timetext.h"

namespace fenlo::doctor {
namespace {

struct pair {
  const char* label;  // "client", "server"
  std::string certPath;
  std::string keyPath;
};

std::vector<pair> pairsOf(const config::Config& cfg) {
  const fleet::KeyPairPaths pairs = fleet::KeyPairsIn(cfg.TLSDir);
  return {{"client", pairs.Client.Cert, pairs.Client.Key}, {"server", pairs.Server.Cert, pairs.Server.Key}};
}

// What is wrong with one path that only root may change (and, for a key,
// read), if anything.
std::optional<std::string> modeProblem(const examination& e, const std::string& path, bool secret) {
  // Only the first problem of a path is reported, in the order below; a path that cannot be
  // examined is itself a problem.
  sys::Result<sys::FileInfo> info = e.host.files.Stat(path);
  if (!info) return info.error().text();
  // Keeps the permission bits with setuid, setgid and sticky and drops the file type: 0100644
  // becomes 0644.
  const mode_t perms = info->mode & 07777;
  if (info->owner != 0) return fmt::format("{} is owned by user {}, not root", path, info->owner);
  // Any bit for group or others counts on a key: 0640 & 077 is 040, so it is reported. Below, only
  // the write bits count: 0644 & 022 is 0 and passes, 0666 & 022 is 022 and does not.
  if (secret && (perms & 077) != 0) return fmt::format("{} has mode {:04o}; others may read the key", path, perms);
  if ((perms & 022) != 0) return fmt::format("{} has mode {:04o}; others may change it", path, perms);
  return std::nullopt;
}

Check filesCheck(const examination& e, const std::vector<pair>& pairs) {
  const std::string& dir = e.cfg->TLSDir;
  std::vector<std::string> problems;
  if (std::optional<std::string> why = modeProblem(e, dir, false)) problems.push_back(*why);
  for (const pair& p : pairs) {
    if (std::optional<std::string> why = modeProblem(e, p.keyPath, true)) problems.push_back(*why);
    // A certificate others can replace lets them choose whom this machine
    // says it is; a missing one is the pair check's to report.
    if (!e.host.files.Exists(p.certPath)) continue;
    if (std::optional<std::string> why = modeProblem(e, p.certPath, false)) problems.push_back(*why);
  }
  if (problems.empty()) return pass("tls files", dir + ", its keys and certificates are root's alone");
  return fail("tls files", fmt::format("{}", fmt::join(problems, "; ")),
              fmt::format("chown root:root {0} {0}/*.key {0}/*.crt && chmod 0755 {0} && chmod 0600 {0}/*.key && "
                          "chmod 0644 {0}/*.crt",
                          dir));
}

Check pairCheck(const pair& p, sys::FileSystem& files) {
  const std::string name = std::string(p.label) + " key pair";
  sys::Result<certs::KeyPair> loaded = certs::KeyPair::Load(files, p.certPath, p.keyPath);
  if (loaded) return pass(name, fmt::format("{} matches {}", p.keyPath, p.certPath));
  std::string hint = "enrol again with fenlo join to get a new pair";
  // A mismatch is singled out because a renewal stopped between its two files can leave one, and
  // that can be finished without enrolling again.
  if (loaded.error().Is(certs::ErrKeyMismatch)) {
    hint = "if a renewal was cut short, fenlo rotate finishes it; otherwise enrol again with fenlo join";
  }
  return fail(name, loaded.error().text(), hint);
}

std::string date(sys::TimePoint t) { return sys::FormatRFC3339(t); }

long long daysBetween(sys::TimePoint from, sys::TimePoint to) {
  // Rounds down twice, to whole hours and then to whole days: 47 hours give 1 and the last 23 give
  // 0.
  return std::chrono::duration_cast<std::chrono::hours>(to - from).count() / 24;
}

struct validity {
  sys::TimePoint notBefore;
  sys::TimePoint notAfter;
};

sys::Result<validity> readValidity(sys::FileSystem& files, const std::string& path) {
  // The first step that fails ends the function with its error, so a missing file, bad PEM and an
  // unreadable date all reach the callers as one failed Result.
  const std::string pem = TRY(files.ReadFile(path));
  const certs::Certificate cert = TRY(certs::Certificate::ParsePEM(pem));
  return validity{TRY(cert.NotBefore()), TRY(cert.NotAfter())};
}

Check certCheck(const pair& p, const sys::Result<validity>& v, sys::TimePoint now, std::chrono::nanoseconds window) {
  const std::string name = std::string(p.label) + " certificate";
  if (!v) return fail(name, v.error().text(), "enrol again with fenlo join");
  // The order matters: unreadable, not yet valid and expired come before the renewal window, since
  // an expired certificate also satisfies the window's test and would get only a warning.
  if (now < v->notBefore) {
    return fail(name, fmt::format("not valid before {}", date(v->notBefore)), "set the clock (see the clock check)");
  }
  // The end itself already counts as expired.
  if (now >= v->notAfter) {
    return fail(name, fmt::format("expired {}", date(v->notAfter)),
                "an expired certificate cannot be renewed with itself: enrol again with fenlo join");
  }
  const long long days = daysBetween(now, v->notAfter);
  // With a window of 30 days and 10 days left, now + window lies 20 days past the end, so this
  // warns; with 31 left it does not.
  if (now + window >= v->notAfter) {
    return warn(name, fmt::format("expires {} ({} days), inside the renewal window", date(v->notAfter), days),
                "the daemon renews it in its next cycle; fenlo rotate renews it now");
  }
  return pass(name, fmt::format("valid until {} ({} days)", date(v->notAfter), days));
}

// A clock before a certificate's start fails every TLS exchange, and a
// wrong clock is the usual reason for that.
Check clockCheck(const std::vector<pair>& pairs, const std::vector<sys::Result<validity>>& validities,
                 sys::TimePoint now) {
  // Both lists must be in the same order, as the index joins them. An unreadable certificate is
  // passed over here; its own check has reported it.
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (validities[i] && now < validities[i]->notBefore) {
      return fail("clock",
                  fmt::format("the clock says {}, before the {} certificate's start {}", date(now), pairs[i].label,
                              date(validities[i]->notBefore)),
                  "set the clock: timedatectl set-ntp true (or timedatectl set-time)");
    }
  }
  return pass("clock", fmt::format("{}, after every certificate's start", date(now)));
}

}  // namespace

// Reads the files itself and shares no result with identityChecks, so neither has to wait for the
// other. Without a configuration or a readable certificate there is no answer; otherwise the
// earlier start wins.
std::optional<sys::TimePoint> certificateStart(const examination& e) {
  if (e.cfg == nullptr) return std::nullopt;
  std::optional<sys::TimePoint> earliest;
  for (const pair& p : pairsOf(*e.cfg)) {
    const sys::Result<validity> v = readValidity(e.host.files, p.certPath);
    if (v && (!earliest || v->notBefore < *earliest)) earliest = v->notBefore;
  }
  return earliest;
}

std::vector<Check> identityChecks(const examination& e) {
  // Without a configuration the directory is unknown; the group adds nothing and the report shows
  // the failed load.
  if (e.cfg == nullptr) return {};
  const std::vector<pair> pairs = pairsOf(*e.cfg);
  // Read once, so that all the checks below judge the same instant.
  const sys::TimePoint now = e.host.clock.Now();
  const std::chrono::nanoseconds window = daemon::ConfiguredRenewWindow(*e.cfg);
  std::vector<Check> checks{filesCheck(e, pairs)};
  std::vector<sys::Result<validity>> validities;
  for (const pair& p : pairs) {
    checks.push_back(pairCheck(p, e.host.files));
    validities.push_back(readValidity(e.host.files, p.certPath));
    checks.push_back(certCheck(p, validities.back(), now, window));
  }
  // Comes last because it needs the validity of both certificates.
  checks.push_back(clockCheck(pairs, validities, now));
  return checks;
}

}  // namespace fenlo::doctor
