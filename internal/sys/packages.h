#pragma once
// Whether a package is installed, as the distribution's package manager
// records it (dpkg's database, pacman's, rpm's), never guessed from a file
// it ships: a package whose install was cut short can leave its program in
// place while its configuration never ran.
#include <string>

#include "internal/sys/context.h"
#include "internal/sys/osrelease.h"
#include "internal/sys/result.h"
#include "internal/sys/runner.h"

namespace fenlo::sys {

struct PackageState {
  enum class Kind {
    kAbsent,     // never installed, removed, or only its configuration files left
    kInstalled,  // installed and configured
    kBroken,     // left half way (half-installed, unpacked, half-configured, ...)
  };
  Kind kind = Kind::kAbsent;
  // The package manager's own words for a broken package (dpkg's status
  // letters, such as "iF"); empty otherwise.
  std::string status;
};

// Asks the family's package manager about one package: `dpkg-query -W`
// (the status letters of dpkg's database), `pacman -Q` or `rpm -q`, whose
// exit status 1 means the package is not there. Any other failure (the
// tool missing, the database unreadable) is an error, and so is a family
// without a package manager.
Result<PackageState> QueryPackage(const Context& ctx, Runner& runner, DistroFamily family, const std::string& name);

// Installs one package with the family's package manager (`pacman -S
// --needed --noconfirm`, `apt-get install -y`, `dnf install -y`). Not begun
// once ctx has ended; once begun it runs to its end whatever ctx says, since
// a package manager stopped half way leaves a half-installed package. A
// family without a package manager is an error.
Status InstallPackage(const Context& ctx, Runner& runner, DistroFamily family, const std::string& name);

// dpkg's status letters (desired action, current state, error flag; "ii "
// for a package installed whole) as a state.
PackageState FromDpkgStatus(std::string_view letters);

}  // namespace fenlo::sys
