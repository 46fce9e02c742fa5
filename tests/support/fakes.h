#pragma once
// Recording fakes of the sys seams, shared by every unit test: an in-memory
// file system, a command runner that answers from a table, and a settable
// clock. Each records what was asked of it, so one assertion can check the
// whole order of effects.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/sys/clock.h"
#include "internal/sys/filesystem.h"
#include "internal/sys/host.h"
#include "internal/sys/runner.h"

namespace fenlo::testing {

// A mutex for the records of a fake, so that tests can still copy and move
// fakes: a copy or a moved-to fake gets a mutex of its own.
class RecordMutex {
 public:
  RecordMutex() = default;
  RecordMutex(const RecordMutex&) {}
  RecordMutex& operator=(const RecordMutex&) { return *this; }
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Files and directories in maps. Errors carry the texts and kinds of the real
// file system ("open /p: No such file or directory", ErrNotExist); writing
// into a directory that does not exist fails as it would on disk. Reads and
// Stat may come from several threads at once (status runs its probes
// concurrently); changes and the test's own setup come from one thread.
class FakeFileSystem : public sys::FileSystem {
 public:
  struct File {
    std::string data;
    mode_t mode = 0644;  // the mode asked for at creation, before any umask
  };

  FakeFileSystem();

  // Puts a file (and its parent directories) in place without recording it.
  void Add(const std::string& path, std::string data, mode_t mode = 0644);
  void AddDir(const std::string& path);
  // A symbolic link at path to the absolute path target: reads and Stat
  // follow it, AtomicReplace replaces it or (Links::kFollow) its target.
  void AddLink(const std::string& path, const std::string& target);
  // Something other than a regular file at path, of type S_IFIFO, S_IFCHR
  // (a device such as /dev/zero) or S_IFSOCK: Stat tells its type,
  // ReadRegularFile refuses it as the real one does, and ReadStream (which
  // would wait or read for ever) fails with ErrNotRegular too.
  void AddSpecial(const std::string& path, mode_t type);
  // Makes every later `op` on path fail with err. op is one of "read",
  // "write" (WriteFile and AtomicReplace), "stat", "mkdir", "remove",
  // "rename" (by source path), "list", "chown", "create" (CreateTemp, by
  // directory).
  void Fail(const std::string& op, const std::string& path, sys::Error err);

  // The file at path, or nullptr.
  [[nodiscard]] const File* Find(const std::string& path) const;

  std::map<std::string, File> files;
  std::set<std::string> dirs;
  std::map<std::string, std::string> links;  // path -> target
  std::map<std::string, mode_t> specials;    // path -> S_IFIFO, S_IFCHR, ...
  // Every change in order: "write /p 0644", "replace /p 0600",
  // "mkdir /d", "remove /p", "rename /a /b",
  // "chown /p 1:2", "symlink /p TARGET". Reads are not changes and are not recorded here.
  std::vector<std::string> journal;
  std::vector<std::string> reads;  // every path read, in order

  using sys::FileSystem::AtomicReplace;
  // Every file in the map is a regular one; a directory or a special file
  // is not. Fails as "read".
  sys::Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes) override;
  // A file in the map, capped; fails as "read".
  sys::Result<std::string> ReadStream(const std::string& path, size_t maxBytes) override;
  sys::Status WriteFile(const std::string& path, std::string_view data, mode_t mode) override;
  // Journals "replace /p 0644" with the mode the file ends up with, after
  // the "mkdir" of a parent it creates.
  sys::Status AtomicReplace(const std::string& path, std::string_view data,
                            const sys::ReplaceOptions& options) override;
  sys::Result<sys::FileInfo> Stat(const std::string& path) override;
  sys::Status MkdirAll(const std::string& path) override;
  // Journals "mkdir /d 0700" on every call; fails as "mkdir".
  sys::Status MakePrivateDir(const std::string& path) override;
  sys::Status Remove(const std::string& path) override;
  sys::Status Rename(const std::string& from, const std::string& to) override;
  sys::Result<std::vector<std::string>> List(const std::string& dir) override;
  sys::Status Chown(const std::string& path, uid_t uid, gid_t gid) override;
  sys::Result<std::string> ReadLink(const std::string& path) override;
  // Journals "symlink /p TARGET"; fails as "write".
  sys::Status Symlink(const std::string& target, const std::string& path) override;
  // Names its files with a counter ("fenloarch-1.key", then "-2", ...) so
  // tests can name them; journals "create /tmp/fenloarch-1.key 0600" (with
  // " sync" when flushed). Fails as "create" on the directory.
  using sys::FileSystem::CreateTemp;
  sys::Result<std::string> CreateTemp(const std::string& dir, std::string_view pattern, std::string_view data,
                                      mode_t mode, sys::Durability durability) override;
  // Journals "syncdir /d"; fails as "syncdir".
  sys::Status SyncDir(const std::string& dir) override;
  // Held until the returned object goes; a second Lock of a held path fails
  // at once with ErrLocked, as a real one would after its wait. Every lock
  // taken is listed in `locks`.
  sys::Result<std::unique_ptr<sys::FileLock>> Lock(const std::string& path, std::chrono::milliseconds wait) override;
  std::vector<std::string> locks;
  std::set<std::string> held;

 private:
  std::optional<sys::Error> failure(const std::string& op, const std::string& path) const;
  void recordRead(const std::string& path);
  // path with the links along it followed.
  [[nodiscard]] std::string resolve(std::string path) const;
  sys::Status put(const std::string& path, std::string_view data, mode_t mode, const std::string& openPath);
  std::map<std::pair<std::string, std::string>, sys::Error> failures_;
  int tempCounter_ = 0;
  RecordMutex readsMu_;  // reads from concurrent readers
};

// Answers commands from a table: by the full command line ("ip link show
// nebula0") first, then by the program name alone; anything else gets
// `fallback` (success with no output unless changed). A command whose
// context has ended fails with the context's error, as a killed child would.
// Run and LookPath may be called from several threads at once, and then so
// may the hook; the tables are set up before.
class FakeRunner : public sys::Runner {
 public:
  struct Answer {
    std::string output;
    sys::Status status = sys::Ok();
  };

  // Shorthand for answers[key] = {output, status}.
  void On(const std::string& key, std::string output, sys::Status status = sys::Ok());
  // An answer that fails with "exit status N", as a real non-zero exit does.
  static sys::Status ExitStatus(int code);

  std::map<std::string, Answer> answers;
  Answer fallback;
  // Consulted before the table; an answer from it wins. Lets a test act when
  // a command runs (write a file, cancel a context).
  std::function<std::optional<Answer>(const sys::Context&, const sys::Command&)> hook;
  // Programs LookPath finds, by bare name ("ip" is found as "/usr/bin/ip").
  std::set<std::string> installed;

  std::vector<std::string> calls;    // command line of every Run, in order
  std::vector<std::string> started;  // command line of every Start, in order
  std::vector<std::string> lookups;  // every program looked up, in order

  sys::ProcessOutput Run(const sys::Context& ctx, const sys::Command& cmd, sys::Capture capture) override;
  sys::Status Start(const sys::Command& cmd) override;
  sys::Result<std::string> LookPath(const std::string& program) override;

 private:
  Answer answer(const sys::Context& ctx, const sys::Command& cmd) const;
  RecordMutex mu_;  // the records, written by concurrent callers
};

// A service manager as three sets of units, for a FakeRunner's hook: the
// questions (is-active, is-enabled) answer from the sets and each change
// (enable [--now], disable [--now], start, stop, restart, mask, unmask)
// moves a unit in or out of them, so a test sees the state a flow leaves.
// Other commands get no answer from it (std::nullopt).
struct FakeSystemd {
  std::set<std::string> enabled, active, masked;
  std::optional<FakeRunner::Answer> Answer(const sys::Command& cmd);
};

// A clock that stands still until a test moves it, and jumps to the wake-up
// time instead of sleeping.
class FakeClock : public sys::Clock {
 public:
  // 2026-01-01T00:00:00Z unless a start is given.
  explicit FakeClock(sys::TimePoint start = DefaultStart());
  static sys::TimePoint DefaultStart();

  sys::TimePoint now;
  std::vector<sys::TimePoint> sleeps;  // every wake-up time asked for
  // After this many sleeps the next one cancels its context instead, as a
  // stop signal would; negative: never.
  int cancelAfter = -1;

  sys::TimePoint Now() override { return now; }
  bool SleepUntil(const sys::Context& ctx, sys::TimePoint until) override;
};

// Name look-ups from tables. Unknown accounts and names fail as the real
// ones do ("user: unknown user NAME", "lookup NAME: no such host"); a lookup
// whose context has ended fails with the context's error.
class FakeNameService : public sys::NameService {
 public:
  std::map<std::string, sys::Account> users;
  sys::Result<std::string> hostname = std::string("host1");
  std::set<std::string> resolvable;
  // Consulted first when set: lets a test act when a name is looked up.
  std::function<std::optional<sys::Status>(const sys::Context&, const std::string&)> lookupHook;
  std::vector<std::string> lookups;  // every name looked up, in order

  sys::Result<sys::Account> LookupUser(const std::string& name) override;
  sys::Result<std::string> Hostname() override { return hostname; }
  sys::Status LookupHost(const sys::Context& ctx, const std::string& name) override;
};

// A journal without the ledger's own bookkeeping (its record, lock and
// kept originals under /var/lib/fenlo), for tests about the files a flow
// writes for other software.
std::vector<std::string> OutsideLedger(const std::vector<std::string>& journal);

// The fakes as one host, for flows that take a sys::Host, with an empty
// environment a test fills as it needs. The clock starts at `start`
// (FakeClock's default unless given).
struct FakeHost {
  explicit FakeHost(sys::TimePoint start = FakeClock::DefaultStart()) : clock(start) {}
  FakeRunner runner;
  FakeFileSystem files;
  FakeClock clock;
  FakeNameService names;
  sys::Environment env;
  sys::Host host{runner, files, clock, names, env};
};

}  // namespace fenlo::testing
