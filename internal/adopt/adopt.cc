/*
 * Builds a ledger for a host that has none, from changes found already in place. EarlierEnrolment
 * passes one adopter through the trust anchors, mesh, resolver, repository and collector steps,
 * which compare what is on the host with what the agent would have written and record the matches.
 * A mismatch merely leaves an entry out, while a ledger failure is kept in the adopter, stops
 * further recording and is returned before the ledger is created.
 */
#include "internal/adopt/adopt.h"

#include "internal/certs/anchor.h"
#include "internal/certs/certs.h"
#include "internal/fleet/fleet.h"
#include "internal/ledger/ledger.h"
#include "internal/nebula/config.h"
#include "internal/nebula/resolve.h"
#include "internal/repo/repo.h"
#include "internal/sys/osrelease.h"
#include "internal/sys/path.h"
#include "internal/sys/services.h"
#include "internal/telemetry/reconcile.h"
#include "internal/trust/reconcile.h"

namespace fenlo::adopt {
namespace {

using ledger::Entry;
using ledger::Kind;

constexpr size_t kFileLimit = 1 << 20;

// Keeps references to the context and host, so it must not outlive either.
class adopter {
 public:
  adopter(const sys::Context& ctx, const sys::Host& host)
      : ctx_(ctx), host_(host), ledger_(host), services_(host.runner) {}

  // The file at path, when its bytes are want (any bytes when want is empty).
  bool file(const std::string& path, const std::string& want, Kind kind = Kind::kFile) {
    sys::Result<std::string> bytes = host_.files.ReadRegularFile(path, kFileLimit);
    // An unreadable or different file is no error: status() stays as it was and the caller sees
    // false.
    if (!bytes || (!want.empty() && *bytes != want)) return false;
    Entry e = Entry::Of(kind, path);
    // The digest is of the bytes found, which matters when want is empty and nothing else pins the
    // content.
    e.Written = ledger::Digest(*bytes);
    return record(e);
  }

  // An entry whose change this caller has proven.
  void proven(const Entry& e) { record(e); }

  void unitEnabled(const std::string& unit) {
    if (services_.IsEnabled(ctx_, unit)) record(Entry::Of(Kind::kUnitEnabled, unit));
  }
  void unitStarted(const std::string& unit) {
    if (services_.IsActive(ctx_, unit)) record(Entry::Of(Kind::kUnitStarted, unit));
  }
  void unitMasked(const std::string& unit) {
    if (services_.IsMasked(ctx_, unit)) record(Entry::Of(Kind::kUnitMasked, unit));
  }

  sys::Status status() const { return status_; }
  ledger::Ledger& ledger() { return ledger_; }

 private:
  // After the first failure nothing more reaches the ledger, so status() still holds that first
  // error and file() returns false from then on.
  bool record(const Entry& e) {
    if (!status_) return false;
    status_ = ledger_.Adopt(e);
    return status_.has_value();
  }

  const sys::Context& ctx_;
  const sys::Host& host_;
  ledger::Ledger ledger_;
  sys::Services services_;
  sys::Status status_ = sys::Ok();
};

void anchors(adopter& a, const sys::Host& host, const config::Config& cfg) {
  const std::string dir = certs::trustDir(host);
  if (dir.empty()) return;
  const std::pair<const char*, const char*> pairs[] = {{fleet::RootCAAnchorName, fleet::RootCACopyName},
                                                       {fleet::WebRootCAAnchorName, fleet::WebRootCACopyName}};
  for (const auto& [anchor, copy] : pairs) {
    sys::Result<std::string> copied = host.files.ReadRegularFile(sys::JoinPath(cfg.StateDir, copy), kFileLimit);
    if (!copied) continue;
    // The anchor is the copy as the check re-encodes it.
    sys::Result<std::string> pem = certs::CheckTrustAnchor(*copied, host.clock.Now());
    if (pem) a.file(sys::JoinPath(dir, anchor), *pem, Kind::kAnchor);
  }
}

void mesh(adopter& a, const config::Config& cfg) {
  if (!cfg.ManageNebulaEffective()) return;
  bool any = false;
  // The call stands left of || so that it runs for every name; with any first, the files after the
  // first match would go unrecorded.
  for (const char* name : nebula::BundleFileNames) any = a.file(sys::JoinPath(cfg.NebulaDir, name), "") || any;
  if (!any) return;
  a.unitEnabled(cfg.NebulaServiceEffective());
  a.unitStarted(cfg.NebulaServiceEffective());
}

void resolver(adopter& a, const config::Config& cfg) {
  if (cfg.NebulaIface.empty()) return;
  const std::string text =
      nebula::GenerateResolverUnit({cfg.NebulaIface, cfg.CoreDNSIPEffective(), cfg.NebulaServiceEffective()});
  // An empty text has to be ruled out before the call, since file() takes an empty want as a match
  // for any bytes.
  if (text.empty() || !a.file(sys::JoinPath(trust::ResolverUnitDir, nebula::ResolverUnitName), text)) return;
  a.unitEnabled(nebula::ResolverUnitName);
  a.unitStarted(nebula::ResolverUnitName);
}

void collector(adopter& a, const sys::Host& host) {
  // A release that cannot be read counts as an empty one, and the layout is then chosen for
  // whatever family that gives.
  const sys::OSRelease release = sys::ReadOSRelease(host.files).value_or(sys::OSRelease{});
  const telemetry::AlloyLayout layout = telemetry::alloyLayoutFor(sys::FamilyOf(release));
  if (!a.file(telemetry::UnitPath, telemetry::renderUnit(layout.binPath, telemetry::DefaultConfigPath))) return;
  a.unitEnabled(telemetry::UnitName);
  a.unitMasked(telemetry::DistroUnitName);
}

void repository(adopter& a, const sys::Host& host) {
  const repo::AptSource source = repo::DebianSource();
  // The keyring is taken with any content, but only once the source list has matched exactly.
  if (a.file(source.ListPath, source.Line)) a.file(source.KeyringPath, "");
  // The section as the agent appends it, found whole in the file.
  sys::Result<std::string> conf = host.files.ReadRegularFile(fleet::PacmanConfPath, kFileLimit);
  if (conf && conf->find(repo::SectionText()) != std::string::npos) a.proven(repo::SectionEntry());
}

}  // namespace

sys::Status EarlierEnrolment(const sys::Context& ctx, const sys::Host& host, const config::Config& cfg) {
  adopter a(ctx, host);
  // An existing ledger is left untouched, so a repeated call adds nothing.
  if (a.ledger().Exists()) return sys::Ok();
  // Oldest first, as the changes were made: leaving undoes newest first.
  anchors(a, host, cfg);
  mesh(a, cfg);
  resolver(a, cfg);
  repository(a, host);
  collector(a, host);
  TRY(a.status());
  return a.ledger().Create();
}

}  // namespace fenlo::adopt
