/*
 * Wraps a runner, a file system and a clock behind calls that take plain program names and paths,
 * and builds such a wrapper from a host.
 */
#include <cstdlib>

#include "internal/status/status.h"

namespace fenlo::status {

// Keeps pointers to the three services, so they must outlive this object; the path is held by
// value.
Probes::Probes(sys::Runner& runner, sys::FileSystem& files, sys::Clock& clock, std::string npmrcPath)
    : npmrcPath(std::move(npmrcPath)), runner_(&runner), files_(&files), clock_(&clock) {}

sys::Result<std::string> Probes::lookPath(const std::string& program) const { return runner_->LookPath(program); }

sys::Result<std::string> Probes::runCommand(const std::string& program, const std::vector<std::string>& args) const {
  sys::ProcessOutput out =
      runner_->Run(sys::Context::Background(), sys::Command{program, args}, sys::Capture::kStdout);
  if (!out.status) return std::move(out.status).error();
  return std::move(out.output);
}

// Keeps only success or the error, which still carries its kind for the caller to test.
sys::Status Probes::statFile(const std::string& path) const {
  sys::Result<sys::FileInfo> info = files_->Stat(path);
  if (!info) return std::move(info).error();
  return sys::Ok();
}

sys::Result<std::string> Probes::readFile(const std::string& path) const { return files_->ReadFile(path); }

sys::TimePoint Probes::now() const { return clock_->Now(); }

Probes SystemProbes(sys::Host& host) {
  const char* home = std::getenv("HOME");
  // Building a string from a null pointer is undefined, so an unset HOME becomes empty and the
  // path "/.npmrc".
  return Probes(host.runner, host.files, host.clock, std::string(home != nullptr ? home : "") + "/.npmrc");
}

}  // namespace fenlo::status
