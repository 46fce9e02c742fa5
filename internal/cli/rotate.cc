/*
 * Runs one certificate rotation pass on demand and prints what became of each certificate. The
 * command loads the configuration, hands it to the runner with the caller's context, prints the
 * report if there is one and returns the runner's error. Report and error travel together in
 * rotateResult, so a pass that fails can still show what it did. A caller may supply its own
 * runner in place of the default one.
 */
#include "internal/cli/rotate.h"

#include <fmt/format.h>

#include "internal/daemon/run_cycle.h"
#include "internal/sys/text.h"
#include "internal/sys/timetext.h"

namespace fenlo::cli {
namespace {

// The calendar date of a certificate time (always UTC), "2025-01-31".
std::string dateText(const std::optional<sys::TimePoint>& t) {
  // A certificate without a known time still gets a date of the usual shape, so the report line
  // keeps its form.
  if (!t) return "0001-01-01";
  return sys::FormatUTCDate(*t);
}

}  // namespace

rotateResult defaultRotateRunner(sys::Host& host, const sys::Context& ctx, const config::Config& cfg) {
  sys::Result<std::shared_ptr<daemon::MachineClient>> client = daemon::NewMachineClient(host.files, cfg);
  // No pass has run at this point, so there is no report: nothing is printed and only the error is
  // shown.
  if (!client) return {std::nullopt, sys::Error::Wrap("loading client cert", std::move(client).error())};
  const daemon::Rotator rotator(cfg, *client, host.clock, host.files);
  daemon::RotationReport report;
  // The report is filled in through the reference, so it is returned even when the pass ends in an
  // error.
  sys::Status err = rotator.RotateOnce(ctx, report);
  return {std::move(report), std::move(err)};
}

std::string printRotationReport(const daemon::RotationReport* report, const Styles& styles) {
  if (report == nullptr) return "";
  std::string out = "\n" + styles.headerStyle.Render("fenlo rotate") + "\n\n";
  for (const daemon::CertStatus& c : report->Checked) {
    const std::string kind = styles.dimStyle.Render(c.Kind);
    switch (c.Outcome) {
      case daemon::RotationOutcome::kRotated:
        out += fmt::format("  {} {} {} (expires {})\n", styles.tickMark, kind, styles.successStyle.Render("rotated"),
                           dateText(c.NotAfter));
        break;
      case daemon::RotationOutcome::kFailed:
        // The reason is escaped, line breaks included, so each certificate keeps to one line.
        out += fmt::format("  {} {} {}: {}\n", styles.crossMark, kind, styles.failureStyle.Render("failed"),
                           sys::EscapeControls(c.Reason, sys::LineBreaks::kEscape));
        break;
      case daemon::RotationOutcome::kNotDue: {
        // Plain grey, whatever the shared dim style turns into.
        sys::Style grey = styles.dimStyle;
        grey.Bold(false).Underline(false).Foreground("245");
        out += fmt::format("  {} {} {} ({})\n", grey.Render("○"), kind, "not rotated",
                           sys::EscapeControls(c.Reason, sys::LineBreaks::kEscape));
        break;
      }
    }
  }
  return out + "\n";
}

Command newRotateCmd(const Styles& styles, sys::Host& host, rotateRunner runner) {
  if (!runner) {
    // Holds the host by reference, as the command's own lambda below does, so the host must
    // outlive the command.
    runner = [&host](const sys::Context& ctx, const config::Config& cfg) {
      return defaultRotateRunner(host, ctx, cfg);
    };
  }
  Command cmd = newCommand("rotate", "Trigger a one-shot certificate rotation check");
  cmd.app->footer("Checks all managed certificates and re-issues any that are within their renew window.");
  // Shared with the lambda below, because the parser writes the path after this function has
  // returned and run reads it after that.
  auto configPath = std::make_shared<std::string>(config::DefaultPath);
  cmd.app->add_option("--config", *configPath, "path to fenlo.yaml")->capture_default_str();
  ignorePositionals(cmd);
  cmd.run = [configPath, styles, runner = std::move(runner), &host](const Invocation& io) -> sys::Status {
    sys::Result<std::unique_ptr<config::Config>> cfg = config::Load(host.files, *configPath, host.env);
    if (!cfg) return sys::Error::Wrap("load config " + *configPath, std::move(cfg).error());
    // The tool sets no time limit of its own: each signing call is bounded
    // by the provisioning client.
    rotateResult result = runner(io.ctx, **cfg);
    // A missing report becomes a null pointer, which prints as nothing. The flush puts the report
    // out before the caller writes the error to another stream.
    io.out << printRotationReport(result.report ? &*result.report : nullptr, styles) << std::flush;
    // The error is a member of result, which a plain return would copy, so it is moved explicitly.
    return std::move(result.err);
  };
  return cmd;
}

}  // namespace fenlo::cli
