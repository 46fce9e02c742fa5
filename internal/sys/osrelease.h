#pragma once
// Which distribution this machine runs, read from os-release(5) once and
// answered as one family, so every module that picks a package manager or
// a file layout decides the same way.
#include <string>
#include <string_view>
#include <vector>

#include "internal/sys/filesystem.h"

namespace fenlo::sys {

struct OSRelease {
  std::string ID;                   // "debian", "arch", ...; empty when absent
  std::vector<std::string> IDLike;  // ID_LIKE split on blanks, closest first
};

// The package families the agent knows how to drive.
enum class DistroFamily { kUnknown, kArch, kDebian, kFedora };

// Reads ID and ID_LIKE from os-release text: KEY=VALUE lines, the value
// bare or in single or double quotes (backslash escapes inside double
// quotes), comments and anything else skipped; a later assignment wins.
OSRelease ParseOSRelease(std::string_view text);

// /etc/os-release, else /usr/lib/os-release; the first one's read error
// when neither can be read.
Result<OSRelease> ReadOSRelease(FileSystem& files);

// The family of ID when it names one of the distributions each family is
// known by (arch; debian, ubuntu; fedora, rhel, centos, rocky, almalinux);
// otherwise the first ID_LIKE entry that does, so a derivative such as
// Linux Mint (ID_LIKE="ubuntu debian") is driven like its parent.
DistroFamily FamilyOf(const OSRelease& release);

}  // namespace fenlo::sys
