#include <cstdlib>

#include "internal/status/status.h"
#include "internal/sys/context.h"
#include "internal/sys/files.h"
#include "internal/sys/process.h"

namespace fenlo::status {

Probes SystemProbes() {
  Probes p;
  p.lookPath = [](const std::string& program) { return sys::LookPath(program); };
  p.runCommand = [](const std::string& program,
                    const std::vector<std::string>& args) -> sys::Result<std::string> {
    sys::ProcessOutput out =
        sys::RunProcess(sys::Context::Background(), sys::Command{program, args}, sys::Capture::kStdout);
    if (!out.status) return std::move(out.status).error();
    return std::move(out.output);
  };
  p.statFile = [](const std::string& path) -> sys::Status {
    sys::Result<struct stat> st = sys::Stat(path);
    if (!st) return std::move(st).error();
    return sys::Ok();
  };
  p.readFile = [](const std::string& path) { return sys::ReadFile(path); };
  p.now = [] { return std::chrono::system_clock::now(); };
  const char* home = std::getenv("HOME");
  p.npmrcPath = std::string(home != nullptr ? home : "") + "/.npmrc";
  return p;
}

}  // namespace fenlo::status
