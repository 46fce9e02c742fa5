#pragma once
// pacman's configuration, read the way pacman reads it, and the one way the
// agent edits it: a section appended whole and taken out again by the exact
// text that was appended, so every byte the administrator wrote stays.
//
// pacman reads it this way: everything from a '#' on is a comment, white
// space around a line is dropped, and an `Include = PATTERN` line reads
// every file the glob pattern names (nested up to pacman's limit of ten
// files deep). A section declared twice stops every pacman command, so a
// section is added only when pacman would not see one already.
//
// Every read is of a regular file of at most 1 MiB and never
// waits (`FileSystem::ReadRegularFile`), so a FIFO put in place of an
// included file cannot hold up the tray's status or the daemon.
#include <string>
#include <string_view>

#include "internal/ledger/ledger.h"
#include "internal/sys/filesystem.h"
#include "internal/sys/host.h"
#include "internal/sys/result.h"

namespace fenlo::pacmanconf {

// The file at path: "read PATH: cause" when it is not a regular file of at
// most 1 MiB.
sys::Result<std::string> Read(sys::FileSystem& files, const std::string& path);

// Whether conf, the text of the configuration file at path, or a file it
// includes declares [name]. An included file that cannot be read is an
// error, as it is for pacman: "read PATH: cause".
sys::Result<bool> DeclaresSection(sys::FileSystem& files, const std::string& path, std::string_view conf,
                                  std::string_view name);
// The same for the file at path, read first.
sys::Result<bool> Declares(sys::FileSystem& files, const std::string& path, std::string_view name);

// The exact text to append to conf for section: the section itself, after
// a line feed when conf's last line has none. This is what the ledger
// records, so that removal finds it again.
std::string Addition(std::string_view conf, std::string_view section);

// Writes conf with addition appended to path, replaced whole: through a
// symbolic link (the link stays), with the file's mode and owner.
sys::Status Append(sys::FileSystem& files, const std::string& path, std::string_view conf,
                   std::string_view addition);

// Undoes a section entry of the ledger (Kind::kSection: Target the file as
// recorded, Written the exact text added): its text is taken out of the
// file, through a symbolic link, with the file's mode and owner, and every
// other byte kept. A file that no longer holds that exact text was edited
// since and is left alone (kLeft); a missing file, or a begun entry whose
// text never reached the file, leaves nothing to undo (kNothing).
sys::Result<ledger::Undone> RemoveSection(const sys::Host& host, const ledger::Entry& entry);

}  // namespace fenlo::pacmanconf
