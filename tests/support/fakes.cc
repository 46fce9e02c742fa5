/*
 * In-memory doubles of the file system, command runner, service manager, clock and name service.
 * Tests fill the maps and sets first; the fakes answer from them and append what was asked or
 * changed to lists such as journal and calls, which tests compare in order. File operations look
 * for a planned failure before they look at the maps, and journal a change once it has succeeded.
 * FakeSystemd knows nothing of FakeRunner: a test joins the two through the runner's hook.
 */
#include "tests/support/fakes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace fenlo::testing {
namespace {

// The mask drops the file type, so S_IFREG | 0640 gives "0640"; four digits always fit the buffer.
std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

// ---- FakeFileSystem ----

FakeFileSystem::FakeFileSystem() { dirs.insert("/"); }

// Adds the parents as well: "/a/b/c" inserts itself, "/a/b" and "/a". The root comes from the
// constructor, so the walk can stop there.
void FakeFileSystem::AddDir(const std::string& path) {
  for (std::string p = path; p != "/" && p != "." && !p.empty(); p = sys::Dir(p)) dirs.insert(p);
}

// For setting the scene: it skips planned failures and the journal, and an existing file takes the
// new data and mode.
void FakeFileSystem::Add(const std::string& path, std::string data, mode_t mode) {
  AddDir(sys::Dir(path));
  files[path] = File{std::move(data), mode};
}

void FakeFileSystem::AddLink(const std::string& path, const std::string& target) {
  AddDir(sys::Dir(path));
  links[path] = target;
}

void FakeFileSystem::AddSpecial(const std::string& path, mode_t type) {
  AddDir(sys::Dir(path));
  specials[path] = type;
}

// Whole paths are looked up, so a link in a parent directory is not followed, and a target is used
// as written, without being joined to the link's directory.
std::string FakeFileSystem::resolve(std::string path) const {
  for (int hops = 0; hops < 40; ++hops) {  // the kernel's limit; a loop stays unresolved
    auto it = links.find(path);
    if (it == links.end()) break;
    path = it->second;
  }
  return path;
}

// Keyed by the path as the caller passes it, before links are resolved. Some operations share a
// name: AtomicReplace and Symlink fail under "write", ReadLink under "read" and MakePrivateDir
// under "mkdir". CreateTemp is keyed by its directory and Rename by its source.
void FakeFileSystem::Fail(const std::string& op, const std::string& path, sys::Error err) {
  failures_.insert_or_assign({op, path}, std::move(err));
}

const FakeFileSystem::File* FakeFileSystem::Find(const std::string& path) const {
  auto it = files.find(path);
  return it == files.end() ? nullptr : &it->second;
}

std::optional<sys::Error> FakeFileSystem::failure(const std::string& op, const std::string& path) const {
  auto it = failures_.find({op, path});
  if (it == failures_.end()) return std::nullopt;
  // A copy is returned and the plan stays, so the same call fails again the next time.
  return it->second;
}

// Behaves like opening a file for writing: the parent must exist, and a file already there keeps
// its mode and gets new data. openPath serves the error text alone, so that AtomicReplace can
// report its temporary name.
sys::Status FakeFileSystem::put(const std::string& path, std::string_view data, mode_t mode,
                                const std::string& openPath) {
  if (dirs.count(path) != 0) return sys::Error::FromErrno("open", openPath, EISDIR);
  if (dirs.count(sys::Dir(path)) == 0) return sys::Error::FromErrno("open", openPath, ENOENT);
  auto it = files.find(path);
  if (it == files.end()) {
    files.emplace(path, File{std::string(data), mode});
  } else {
    it->second.data = std::string(data);
  }
  return sys::Ok();
}

// The mutex covers reads and nothing else; the maps must not change while other threads are
// reading.
void FakeFileSystem::recordRead(const std::string& path) {
  const std::lock_guard lock(readsMu_);
  reads.push_back(path);
}

sys::Result<std::string> FakeFileSystem::ReadRegularFile(const std::string& given, size_t maxBytes) {
  // Recorded before the failure check, so attempts that fail are listed too.
  recordRead(given);
  if (auto err = failure("read", given)) return *err;
  const std::string path = resolve(given);
  if (dirs.count(path) != 0 || specials.count(path) != 0) return sys::NotRegularError(given);
  const File* f = Find(path);
  if (f == nullptr) return sys::Error::FromErrno("open", given, ENOENT);
  // A file of exactly maxBytes is still returned. Errors name the path that was given, not the
  // link's target.
  if (f->data.size() > maxBytes) return sys::TooLargeError(given, maxBytes);
  return f->data;
}

sys::Result<std::string> FakeFileSystem::ReadStream(const std::string& given, size_t maxBytes) {
  return ReadRegularFile(given, maxBytes);
}

sys::Status FakeFileSystem::WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  if (auto err = failure("write", path)) return *err;
  TRY(put(path, data, mode, path));
  // Shows the mode that was asked for, even where put left an existing file's mode alone.
  journal.push_back("write " + path + " " + octal(mode));
  return sys::Ok();
}

sys::Status FakeFileSystem::AtomicReplace(const std::string& given, std::string_view data,
                                          const sys::ReplaceOptions& options) {
  if (auto err = failure("write", given)) return *err;
  // With kFollow the link survives and its target is replaced; otherwise the link itself gives way
  // to the new file.
  const std::string path = options.links == sys::Links::kFollow ? resolve(given) : given;
  links.erase(path);
  // No entry of this name is ever made; it appears in error texts alone.
  const std::string tmp = path + ".tmp";
  // Uses the full MkdirAll, so a planned "mkdir" failure applies here and a created directory gets
  // its own journal line ahead of the replace line.
  if (options.parents == sys::Parents::kCreate) TRY(MkdirAll(sys::Dir(path)));
  if (dirs.count(sys::Dir(path)) == 0) return sys::Error::FromErrno("open", tmp, ENOENT);
  if (dirs.count(path) != 0) return sys::Error::FromErrno("rename " + tmp, path, EISDIR);
  mode_t mode = options.mode;
  // The old mode has to be copied now, since the entry is erased before put runs.
  if (const File* old = Find(path); old != nullptr && options.modeRule == sys::ModeRule::kKeep) mode = old->mode;
  // A replacement is a new file: it takes the new mode unless told to keep.
  files.erase(path);
  TRY(put(path, data, mode, tmp));
  journal.push_back("replace " + path + " " + octal(mode));
  return sys::Ok();
}

sys::Result<std::string> FakeFileSystem::CreateTemp(const std::string& dir, std::string_view pattern,
                                                    std::string_view data, mode_t mode, sys::Durability durability) {
  if (auto err = failure("create", dir)) return *err;
  std::string name(pattern);
  const size_t star = name.find('*');
  // The number takes the place of the first star, or goes at the end without one: "key-*.tmp"
  // becomes "key-1.tmp" and "key" becomes "key2" on the next call. The counter is shared by all
  // directories, so names do not repeat.
  const std::string number = std::to_string(++tempCounter_);
  if (star == std::string::npos) {
    name += number;
  } else {
    name.replace(star, 1, number);
  }
  const std::string path = sys::JoinPath(dir, name);
  TRY(put(path, data, mode, path));
  journal.push_back("create " + path + " " + octal(mode) + (durability == sys::Durability::kSync ? " sync" : ""));
  return path;
}

sys::Status FakeFileSystem::SyncDir(const std::string& dir) {
  if (auto err = failure("syncdir", dir)) return *err;
  if (dirs.count(dir) == 0) return sys::Error::FromErrno("open", dir, ENOENT);
  journal.push_back("syncdir " + dir);
  return sys::Ok();
}

namespace {

// Ownership of a lock is the lifetime of this object: destroying it takes the path out of the file
// system's held set. It keeps a reference to that set, so it must not outlive the FakeFileSystem,
// and it cannot be copied because the first copy destroyed would release the lock.
class fakeLock final : public sys::FileLock {
 public:
  fakeLock(std::set<std::string>& held, std::string path) : held_(held), path_(std::move(path)) {}
  ~fakeLock() override { held_.erase(path_); }
  fakeLock(const fakeLock&) = delete;
  fakeLock& operator=(const fakeLock&) = delete;

 private:
  std::set<std::string>& held_;
  std::string path_;
};

}  // namespace

// The wait time is ignored: a held path fails at once with ErrLocked. held has the current locks,
// while locks keeps the history and does not shrink on release.
sys::Result<std::unique_ptr<sys::FileLock>> FakeFileSystem::Lock(const std::string& path, std::chrono::milliseconds) {
  if (auto err = failure("lock", path)) return *err;
  if (dirs.count(sys::Dir(path)) == 0) return sys::Error::FromErrno("open", path, ENOENT);
  if (held.count(path) != 0) return sys::Error("lock " + path + ": held by another process", sys::ErrLocked);
  held.insert(path);
  locks.push_back(path);
  return std::unique_ptr<sys::FileLock>(std::make_unique<fakeLock>(held, path));
}

sys::Result<sys::FileInfo> FakeFileSystem::Stat(const std::string& given) {
  if (auto err = failure("stat", given)) return *err;
  const std::string path = resolve(given);
  // Directories are stored as bare paths, so each reports the same mode and size.
  if (dirs.count(path) != 0) return sys::FileInfo{S_IFDIR | 0755, 4096};
  if (auto special = specials.find(path); special != specials.end()) {
    return sys::FileInfo{static_cast<mode_t>(special->second | 0644), 0};
  }
  const File* f = Find(path);
  if (f == nullptr) return sys::Error::FromErrno("stat", path, ENOENT);
  // The type bit is added to the stored permissions: 0640 becomes 0100640.
  return sys::FileInfo{static_cast<mode_t>(S_IFREG | (f->mode & 07777)), static_cast<int64_t>(f->data.size())};
}

sys::Status FakeFileSystem::MkdirAll(const std::string& path) {
  if (auto err = failure("mkdir", path)) return *err;
  // An existing directory is a success without a journal line, so a line means that something was
  // created.
  if (path.empty() || dirs.count(path) != 0) return sys::Ok();
  // A regular file anywhere on the way up, the path itself included, blocks the call before a
  // directory is added.
  for (std::string p = path; p != "/" && p != "."; p = sys::Dir(p)) {
    if (files.count(p) != 0) return sys::Error::FromErrno("mkdir", p, ENOTDIR);
  }
  AddDir(path);
  // One line covers the call, however many parents were created with it.
  journal.push_back("mkdir " + path);
  return sys::Ok();
}

sys::Status FakeFileSystem::MakePrivateDir(const std::string& path) {
  if (auto err = failure("mkdir", path)) return *err;
  if (files.count(path) != 0) return sys::Error::FromErrno("private dir: mkdir", path, EEXIST);
  AddDir(path);
  // The 0700 appears in the journal alone, as dirs holds no modes. An existing directory is
  // accepted and journalled again.
  journal.push_back("mkdir " + path + " 0700");
  return sys::Ok();
}

sys::Status FakeFileSystem::Remove(const std::string& path) {
  if (auto err = failure("remove", path)) return *err;
  // The chain stops at the first match, so one entry goes per call; for a link that is the link
  // and not its target.
  if (links.erase(path) == 0 && files.erase(path) == 0 && specials.erase(path) == 0) {
    if (dirs.count(path) == 0) return sys::Error::FromErrno("remove", path, ENOENT);
    // A directory has to be empty by List's account before it can go.
    if (!List(path)->empty()) return sys::Error::FromErrno("remove", path, ENOTEMPTY);
    dirs.erase(path);
  }
  journal.push_back("remove " + path);
  return sys::Ok();
}

sys::Status FakeFileSystem::Rename(const std::string& from, const std::string& to) {
  if (auto err = failure("rename", from)) return *err;
  auto it = files.find(from);
  if (it == files.end()) return sys::Error::FromErrno("rename " + from, to, ENOENT);
  if (dirs.count(sys::Dir(to)) == 0) return sys::Error::FromErrno("rename " + from, to, ENOENT);
  // Taken out before the target is assigned, so the mode travels along, an existing target is
  // replaced, and renaming a file to its own name keeps it.
  File moved = std::move(it->second);
  files.erase(it);
  files[to] = std::move(moved);
  journal.push_back("rename " + from + " " + to);
  return sys::Ok();
}

sys::Result<std::vector<std::string>> FakeFileSystem::List(const std::string& dir) {
  if (auto err = failure("list", dir)) return *err;
  if (dirs.count(dir) == 0) {
    return sys::Error::FromErrno("open", dir, files.count(dir) != 0 ? ENOTDIR : ENOENT);
  }
  // A set gives the names sorted and without duplicates, whichever map they come from.
  std::set<std::string> names;
  const auto collect = [&](const std::string& path) {
    // Direct children pass: for "/a", "/a/b" gives "b", while "/a/b/c" has another parent. The
    // first test keeps "/" out of its own listing.
    if (path != dir && sys::Dir(path) == dir) names.insert(path.substr(path.find_last_of('/') + 1));
  };
  for (const auto& [path, file] : files) collect(path);
  for (const auto& [path, type] : specials) collect(path);
  for (const std::string& path : dirs) collect(path);
  return std::vector<std::string>(names.begin(), names.end());
}

sys::Status FakeFileSystem::Chown(const std::string& path, uid_t uid, gid_t gid) {
  if (auto err = failure("chown", path)) return *err;
  if (Find(path) == nullptr && dirs.count(path) == 0) return sys::Error::FromErrno("chown", path, ENOENT);
  // The owner is not stored, so this line is the one place where a test can see it.
  journal.push_back("chown " + path + " " + std::to_string(uid) + ":" + std::to_string(gid));
  return sys::Ok();
}

sys::Result<std::string> FakeFileSystem::ReadLink(const std::string& path) {
  recordRead(path);
  if (auto err = failure("read", path)) return *err;
  if (auto it = links.find(path); it != links.end()) return it->second;
  if (Find(path) != nullptr || dirs.count(path) != 0) {
    // ErrNotLink lets a caller tell an existing path that is no link from a missing one, which
    // gets ENOENT.
    return sys::Error("readlink " + path + ": not a symbolic link", sys::ErrNotLink);
  }
  return sys::Error::FromErrno("readlink", path, ENOENT);
}

sys::Status FakeFileSystem::Symlink(const std::string& target, const std::string& path) {
  if (auto err = failure("write", path)) return *err;
  if (dirs.count(sys::Dir(path)) == 0) return sys::Error::FromErrno("symlink", path, ENOENT);
  // Whatever file or link was at the path gives way. The target is not checked, so a dangling link
  // is possible.
  files.erase(path);
  links[path] = target;
  journal.push_back("symlink " + path + " " + target);
  return sys::Ok();
}

std::vector<std::string> OutsideLedger(const std::vector<std::string>& journal) {
  std::vector<std::string> out;
  for (const std::string& line : journal) {
    // The first two match anywhere in a line, which catches temporary names and renames as well.
    // The directory must match as a whole line, so changes to other files below it stay in the
    // result.
    const bool ledger = line.find("/var/lib/fenlo/owned.json") != std::string::npos ||
                        line.find("/var/lib/fenlo/originals") != std::string::npos ||
                        line == "mkdir /var/lib/fenlo";
    if (!ledger) out.push_back(line);
  }
  return out;
}

// ---- FakeRunner ----

void FakeRunner::On(const std::string& key, std::string output, sys::Status status) {
  // The key is a full command line or a program name alone; a second call with the same key
  // replaces the first.
  answers.insert_or_assign(key, Answer{std::move(output), std::move(status)});
}

sys::Status FakeRunner::ExitStatus(int code) {
  return sys::Error::FromExitStatus(code);
}

// The nearest answer wins: the hook, then the exact command line, then the program, then fallback.
// A hook that returns nullopt can therefore watch a command and leave its answer to the table.
FakeRunner::Answer FakeRunner::answer(const sys::Context& ctx, const sys::Command& cmd) const {
  if (hook) {
    if (std::optional<Answer> a = hook(ctx, cmd)) return *a;
  }
  if (auto it = answers.find(sys::CommandLine(cmd)); it != answers.end()) return it->second;
  if (auto it = answers.find(cmd.program); it != answers.end()) return it->second;
  return fallback;
}

sys::ProcessOutput FakeRunner::Run(const sys::Context& ctx, const sys::Command& cmd, sys::Capture capture) {
  {
    const std::lock_guard lock(mu_);
    // The lock ends before the hook runs, so a hook may itself call the runner. Recording comes
    // ahead of the context check, so a cancelled command is listed although it never got an
    // answer.
    calls.push_back(sys::CommandLine(cmd));
  }
  // Checked once, up front: a hook that cancels the context still has its own answer returned.
  if (ctx.Done()) return {"", ctx.Err()};
  Answer a = answer(ctx, cmd);
  if (capture == sys::Capture::kNone) a.output.clear();
  return {std::move(a.output), std::move(a.status)};
}

sys::Status FakeRunner::Start(const sys::Command& cmd) {
  {
    const std::lock_guard lock(mu_);
    started.push_back(sys::CommandLine(cmd));
  }
  // Started commands go to their own list, not to calls, and run under a background context, so no
  // cancellation reaches them.
  return answer(sys::Context::Background(), cmd).status;
}

sys::Result<std::string> FakeRunner::LookPath(const std::string& program) {
  {
    const std::lock_guard lock(mu_);
    lookups.push_back(program);
  }
  // A bare name is placed in /usr/bin, so "nebula" gives "/usr/bin/nebula"; a name with a slash is
  // returned as it is.
  if (installed.count(program) != 0) return program.find('/') == std::string::npos ? "/usr/bin/" + program : program;
  return sys::Error("exec: \"" + program + "\": executable file not found in $PATH", sys::ErrNotExist);
}

// ---- FakeSystemd ----

std::optional<FakeRunner::Answer> FakeSystemd::Answer(const sys::Command& cmd) {
  // nullopt leaves the command to the runner's table.
  if (cmd.program != "systemctl" || cmd.args.empty()) return std::nullopt;
  const std::string& verb = cmd.args[0];
  // The last argument is taken as the unit, so "enable --now wazuh-agent" acts on wazuh-agent, and
  // of several units just the last counts.
  const std::string& unit = cmd.args.back();
  const auto yes = [](bool b) { return FakeRunner::Answer{"", b ? sys::Ok() : FakeRunner::ExitStatus(3)}; };
  const bool quiet = std::find(cmd.args.begin(), cmd.args.end(), "--quiet") != cmd.args.end();
  if (verb == "is-active") return yes(active.count(unit) != 0);
  if (verb == "is-enabled" && quiet) return yes(enabled.count(unit) != 0);
  if (verb == "is-enabled") {
    // Masked is tested first, because a unit can be in both sets and masking hides that it is
    // enabled.
    if (masked.count(unit) != 0) return FakeRunner::Answer{"masked\n", FakeRunner::ExitStatus(1)};
    return enabled.count(unit) != 0 ? FakeRunner::Answer{"enabled\n"} : FakeRunner::Answer{"disabled\n", FakeRunner::ExitStatus(1)};
  }
  const bool now = std::find(cmd.args.begin(), cmd.args.end(), "--now") != cmd.args.end();
  if (verb == "enable") enabled.insert(unit);
  if (verb == "enable" && now) active.insert(unit);
  if (verb == "disable") enabled.erase(unit);
  if (verb == "start" || verb == "restart") active.insert(unit);
  if (verb == "stop" || (verb == "disable" && now)) active.erase(unit);
  if (verb == "mask") masked.insert(unit);
  if (verb == "unmask") masked.erase(unit);
  // Verbs that change state fall through to here: the sets are updated, and the status comes from
  // the runner's table or fallback.
  return std::nullopt;
}

// ---- FakeClock ----

FakeClock::FakeClock(sys::TimePoint start) : now(start) {}

sys::TimePoint FakeClock::DefaultStart() {
  return sys::TimePoint(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z
}

// Returns at once and moves now forward instead of waiting. With cancelAfter 2, two sleeps succeed
// and the third is recorded, cancels ctx and returns false with now unchanged; a negative value
// never cancels.
bool FakeClock::SleepUntil(const sys::Context& ctx, sys::TimePoint until) {
  if (ctx.Done()) return false;
  sleeps.push_back(until);
  if (cancelAfter >= 0 && static_cast<int>(sleeps.size()) > cancelAfter) {
    ctx.Cancel();
    return false;
  }
  // A time already past counts as a sleep but does not turn the clock back.
  if (until > now) now = until;
  return true;
}


sys::Result<sys::Account> FakeNameService::LookupUser(const std::string& name) {
  auto it = users.find(name);
  if (it == users.end()) return sys::Error("user: unknown user " + name);
  return it->second;
}

sys::Status FakeNameService::LookupHost(const sys::Context& ctx, const std::string& name) {
  lookups.push_back(name);
  if (lookupHook) {
    // The hook comes before the context check, so one that cancels ctx and returns nullopt makes
    // the lookup end with ctx's error.
    if (std::optional<sys::Status> answer = lookupHook(ctx, name)) return *answer;
  }
  if (ctx.Done()) return ctx.Err();
  if (resolvable.count(name) == 0) return sys::Error("lookup " + name + ": no such host");
  return sys::Ok();
}

}  // namespace fenlo::testing
