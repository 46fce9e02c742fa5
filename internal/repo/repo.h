#pragma once
// The repo module points the system package manager at the fleet's package
// repository: on pacman machines a [fenloarch] section in /etc/pacman.conf
// and the registry's signing key in pacman's keyring, on apt machines a
// keyring file and a source list entry. Configure is idempotent: once the
// entry is present it changes nothing and says "already configured".
//
// The entry is only ever written after its signing key is in place, so a key
// that cannot be fetched, is not an OpenPGP public key (pgpkey.h) or cannot
// be imported leaves the machine as it was, Configure fails, and the next run
// tries again; an entry without a trusted key would break every later
// package update. On apt, an entry whose keyring is missing or holds no key
// counts as missing, so a broken keyring is repaired.
//
// Every change goes through the ledger, so `fenlo leave` undoes exactly
// it: the section by its exact text (pacmanconf::RemoveSection takes it out
// again), each key that was not in pacman's keyring before, the apt keyring
// and list as files written for apt.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/fleet/fleet.h"
#include "internal/ledger/ledger.h"
#include "internal/repo/aptsource.h"
#include "internal/sys/context.h"
#include "internal/sys/host.h"
#include "internal/sys/osrelease.h"
#include "internal/sys/result.h"

namespace fenlo::repo {

inline constexpr std::string_view SectionName = fleet::PacmanSectionName;
inline constexpr const char* AptKeyringPath = "/etc/apt/keyrings/fenloarch.asc";
inline constexpr const char* AptSourcePath = "/etc/apt/sources.list.d/fenloarch.list";
// The copy of the pacman key that pacman-key reads, in a directory only root
// can enter: a shared temporary directory would let another user swap it.
inline constexpr const char* KeyStagingDir = "/var/lib/fenlo/repo-keys";

// The outcome of one Configure call.
struct Report {
  bool Skipped = false;       // no supported package manager; nothing done
  bool BlockChanged = false;  // the pacman section was appended in this call
  bool SourceAdded = false;   // the apt source list was written in this call
  bool KeyImported = false;   // the key was imported (pacman) or stored (apt) in this call
  // One line. Also set with an error when nothing could be configured
  // (the key failed), so the caller can show why; else empty on an error.
  std::string Reason;
  // apt: the source is in place, but the machine's apt-get update failed
  // afterwards (another source's failure; the call still succeeds).
  bool UpdateFailed = false;
};

// The section's text as Configure appends it to a pacman.conf that ends in
// a line feed: an empty line, a comment, the header and its settings.
std::string SectionText();
// Its ledger entry, for a section added before there was a record.
ledger::Entry SectionEntry();

// The one line of the apt source list, line feed included.
std::string DebianSourceLine();
// The fleet's apt source: that line with its keyring and list paths.
AptSource DebianSource();

// Downloads a signing key: one GET with a 20 s limit for the whole exchange,
// the system's roots and the environment's proxy settings; any status but
// 200 is an error, and so is a body longer than MaxKeyBytes (pgpkey.h; the
// download stops there). systemRootsFile stands in for
// the system's roots when given (tests).
sys::Result<std::string> fetchKeyFromURL(const sys::Context& ctx, const std::string& url,
                                         const std::string& systemRootsFile = "");

using KeyFetcher = std::function<sys::Result<std::string>(const sys::Context& ctx, const std::string& url)>;

class Configurer {
 public:
  // Without a fetcher, keys are downloaded with fetchKeyFromURL.
  explicit Configurer(const sys::Host& host, KeyFetcher fetchKey = nullptr);

  // Configures pacman when it is installed, else apt, else reports Skipped.
  // The report is filled also when an error is returned, with what was
  // already done.
  sys::Status Configure(const sys::Context& ctx, Report& report);

  // What Configure would find, read only: the package manager it would
  // configure, by its family (kArch for pacman, kDebian for apt, kUnknown
  // for neither), and whether the fleet repository is in place for it, as
  // Configure decides "already configured".
  struct Presence {
    sys::DistroFamily family = sys::DistroFamily::kUnknown;
    bool configured = false;
  };
  sys::Result<Presence> Inspect();

 private:
  sys::Status configureArch(const sys::Context& ctx, Report& report);
  sys::Status configureDebianSource(const sys::Context& ctx, Report& report);
  sys::Result<bool> pacmanHasSection();
  sys::Status appendSection(Report& report);
  sys::Status importKey(const sys::Context& ctx);
  // The fingerprints whose keys this import adds: not in pacman's keyring
  // now, or recorded already by an import that did not finish.
  sys::Result<std::vector<std::string>> newKeys(const sys::Context& ctx, const std::vector<std::string>& fingerprints);
  // Runs add with every key of fingerprints recorded as begun first, and
  // confirms them after it succeeded.
  sys::Status recordKeys(std::span<const std::string> fingerprints, const std::function<sys::Status()>& add);
  // Drops a recorded section whose text is not what is about to be added.
  sys::Status forgetOtherSection(std::string_view addition);
  sys::Status checkDebianSource(const sys::Context& ctx);
  sys::Status withdraw(const sys::Context& ctx, std::initializer_list<std::string> paths);
  sys::Status addAndSignKey(const sys::Context& ctx, const std::string& keyPath,
                            const std::vector<std::string>& fingerprints);

  // Combined standard output and error, and the outcome.
  sys::ProcessOutput runCommand(const sys::Context& ctx, const std::string& program, std::vector<std::string> args);

  const sys::Host& host_;
  KeyFetcher fetchKey_;
  ledger::Ledger ledger_;
};

}  // namespace fenlo::repo
