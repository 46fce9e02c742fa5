/*
 * Builds the leave command, which resolves its target from the configuration, gets consent, runs
 * leave::Leave and renders the report. The order matters: a target that cannot be resolved ends
 * the command before the question is asked, and consent comes before leave::Leave is called. The
 * report is printed whether or not steps failed, and a failed step then also becomes the command's
 * error.
 */
#include "internal/cli/leave.h"

#include "internal/cli/detail.h"

#include <fmt/format.h>

#include <istream>
#include <ostream>

#include "internal/config/config.h"
#include "internal/sys/text.h"

namespace fenlo::cli {
namespace {

constexpr const char* kQuestion =
    "This machine will leave the fleet: everything the agent recorded changing on it is undone (the fleet's trust\n"
    "anchors, the mesh and its DNS unit, the collector's unit and configuration, the package repository entry and\n"
    "its key, the Wazuh registration) and its fleet certificates and identity are removed. Continue? [y/N] ";

// Yes only for an explicit "y" or "yes"; anything else, end of input
// included, keeps the machine as it is.
bool confirmed(std::istream& in, std::ostream& out) {
  // The question ends without a line break, so without the flush it could stay in the buffer while
  // getline waits for an answer.
  out << kQuestion << std::flush;
  std::string answer;
  if (!std::getline(in, answer)) return false;
  // Spaces around the word don't matter: " yes " is accepted. Other spellings, such as "YES",
  // count as a no.
  const std::string_view word = sys::TrimSpace(answer);
  return word == "y" || word == "Y" || word == "yes" || word == "Yes";
}

// A tick is the default mark; a failure gets a cross, and a step that found nothing or kept
// something a grey circle. Names are padded to 14 columns: "Collector" has 9 characters, so 5
// spaces of padding and the separating one follow it. A longer name is not cut but pushes its
// detail to the right.
std::string stepLine(const leave::Step& step, const Styles& styles) {
  std::string mark = styles.tickMark;
  if (step.Result == leave::Outcome::kFailed) mark = styles.crossMark;
  if (step.Result == leave::Outcome::kNothing || step.Result == leave::Outcome::kKept) {
    // Works on a copy, so the shared dim style keeps its own look.
    sys::Style grey = styles.dimStyle;
    mark = grey.Bold(false).Underline(false).Foreground("245").Render("○");
  }
  // Line breaks are escaped along with other control characters, so a detail can neither act on
  // the terminal nor spread over several lines.
  return fmt::format("  {} {:<14} {}\n", mark, step.Name, sys::EscapeControls(step.Detail, sys::LineBreaks::kEscape));
}

}  // namespace

std::string detail::printLeaveReport(const leave::Report& report, const Styles& styles) {
  std::string out = "\n" + styles.headerStyle.Render("fenlo leave") + "\n\n";
  for (const leave::Step& step : report.Steps) out += stepLine(step, styles);
  out += "\n  Left in place: the packages the agent installed (remove them with the package manager if\n"
         "  they should go too) and whatever was changed by someone else since the agent wrote it.\n\n";
  // Failure is tested first: one failed step decides the closing line even when other steps did
  // remove something.
  if (report.Failed()) {
    out += fmt::format("{} not everything was removed; run fenlo leave again once the cause is fixed\n\n",
                       styles.crossMark);
  } else if (report.Changed()) {
    out += fmt::format("{} this machine has left the fleet\n\n", styles.tickMark);
  } else {
    out += fmt::format("{} nothing to do: nothing of the fleet was left on this machine\n\n", styles.tickMark);
  }
  return out;
}

Command newLeaveCmd(const Styles& styles, const sys::Host& host) {
  Command cmd = newCommand("leave", "Remove this machine from the Fenlo fleet locally");
  cmd.app->footer(
      "Undoes, newest first, every change the agent recorded making to this machine (trust anchors, units,\n"
      "the Nebula bundle, the collector's configuration, the package repository entry and its key, the Wazuh\n"
      "registration), putting back the files it replaced, then removes the TLS keys and certificates, the\n"
      "identity file and the configuration. A file changed by someone else since stays, and so do installed\n"
      "packages. Safe to run again. Asks first on a terminal; elsewhere pass --yes. Run as root.");
  // The parser fills these two values after this function has returned, and run reads them later
  // still. The copies of the pointers held by the lambda keep the values alive for that.
  auto yes = std::make_shared<bool>(false);
  auto configPath = std::make_shared<std::string>(config::DefaultPath);
  // A refusal, a "no" or a step that failed (shown in the report above) is
  // an answer, not a misuse of the command: one line, no usage.
  cmd.failures = Failures::kOneLine;
  cmd.app->add_flag("--yes,-y", *yes, "do not ask for confirmation");
  cmd.app->add_option("--config", *configPath, "path to fenlo.yaml")->capture_default_str();
  ignorePositionals(cmd);
  // The styles are copied into the lambda but the host is held by reference, so the host must
  // outlive the command.
  cmd.run = [yes, configPath, styles, &host](const Invocation& io) -> sys::Status {
    const leave::Target target = TRY(leave::TargetFor(host, *configPath));
    if (!*yes) {
      // A null terminal means there is nobody to ask. With --yes this is not looked at, so scripts
      // can run the command.
      if (io.terminal == nullptr) {
        return sys::Error("refusing to leave the fleet without --yes: standard input is not a terminal");
      }
      if (!confirmed(*io.terminal, io.out)) return sys::Error("leave cancelled; nothing was changed");
    }
    const leave::Report report = leave::Leave(io.ctx, host, target);
    // Flushed here so that the report is out before the caller writes the error, which says "see
    // above", to another stream.
    io.out << detail::printLeaveReport(report, styles) << std::flush;
    if (report.Failed()) return sys::Error("leave: some steps failed; see above");
    return sys::Ok();
  };
  return cmd;
}

}  // namespace fenlo::cli
