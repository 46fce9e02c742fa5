#pragma once
// For the cli module's own files and its tests: what each command prints
// and the steps of `config set` and `join`, tested apart from the command
// that runs them. The program uses root.h.
#include <memory>
#include <string>
#include <vector>

#include "internal/cli/styles.h"
#include "internal/sys/error.h"
#include "internal/sys/filesystem.h"
#include "internal/sys/host.h"
#include "internal/sys/result.h"
#include "internal/sys/style.h"

namespace fenlo {
namespace config {
struct Config;
}  // namespace config
namespace doctor {
struct Report;
}  // namespace doctor
namespace leave {
struct Report;
}  // namespace leave
namespace repo {
struct Report;
}  // namespace repo
namespace status {
struct StatusReport;
}  // namespace status
}  // namespace fenlo

namespace fenlo::cli::detail {

// One parsed KEY=VALUE argument, both sides trimmed.
struct kvPair {
  std::string key;
  std::string value;
};

sys::Result<std::vector<kvPair>> parsePairs(const std::vector<std::string>& args);
// Merges the pairs into the file at path, keeping everything else in it,
// and replaces the file only when the result still decodes.
sys::Status applyConfigSet(sys::FileSystem& files, const std::string& path, const std::vector<kvPair>& pairs);

// Loads path; when it does not exist and role names a valid role, writes
// the bootstrap file for that role first.
sys::Result<std::unique_ptr<config::Config>> loadOrBootstrapConfig(const sys::Host& host, const std::string& path,
                                                                   const std::string& role);

std::string printStart(const config::Config& cfg, const std::string& path, const Styles& styles);
std::string printSuccess(const config::Config& cfg, const Styles& styles);
std::string printError(const sys::Error& err, const Styles& styles);

// The checks as lines, with the marks and title style of the status table.
std::string printDoctorReport(const doctor::Report& report, sys::ColorMode mode);

// The report as printed: header, one line per step, what stays, and a
// closing line that says whether anything changed.
std::string printLeaveReport(const leave::Report& report, const Styles& styles);

enum class SetupRepoOutcome { kDone, kFailed };

// The two-line summary of a report, blank lines around: a tick when done, a
// cross when skipped or failed.
std::string printSetupRepoReport(const repo::Report& report, const Styles& styles,
                                 SetupRepoOutcome outcome = SetupRepoOutcome::kDone);

// The status table, built with its own marks and title style for `mode`.
std::string printStatusTable(const status::StatusReport& report, sys::ColorMode mode);

}  // namespace fenlo::cli::detail
