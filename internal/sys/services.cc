/*
 * Turns questions about systemd units and changes to them into systemctl runs through the shared
 * runner. Yes/no questions are answered from the exit status where that suffices, and from the
 * printed word where it doesn't. Changes all pass through one helper that detaches them from the
 * caller's cancellation. No unit state is cached, so each answer comes from a fresh run.
 */
#include "internal/sys/services.h"

#include "internal/sys/text.h"

namespace fenlo::sys {

bool Services::IsActive(const Context& ctx, const std::string& unit) {
  // False also covers a systemctl that could not start or was killed when ctx ended.
  return runner_.RunQuiet(ctx, "systemctl", {"is-active", "--quiet", unit}).has_value();
}

Result<bool> Services::QueryActive(const Context& ctx, const std::string& unit) {
  const Status answer = runner_.RunQuiet(ctx, "systemctl", {"is-active", "--quiet", unit});
  // Only an ended context becomes an error; a systemctl that cannot start still reads as false. A
  // success that arrived first stands even if ctx has ended since.
  if (!answer && ctx.Done()) return Error::Wrap("systemctl is-active " + unit, ctx.Err());
  return answer.has_value();
}

Result<std::string> Services::ActiveState(const Context& ctx, const std::string& unit) {
  ProcessOutput out = runner_.Run(ctx, Command{"systemctl", {"is-active", unit}}, Capture::kStdout);
  // Output is checked before the status because an inactive unit prints "inactive" yet exits
  // non-zero.
  if (std::string said(TrimSpace(out.output)); !said.empty()) return said;
  if (!out.status) return Error::Wrap("systemctl is-active", std::move(out.status).error());
  return Error("systemctl is-active gave no answer");
}

// Static units count as enabled too, since is-enabled exits zero for them.
bool Services::IsEnabled(const Context& ctx, const std::string& unit) {
  return runner_.RunQuiet(ctx, "systemctl", {"is-enabled", "--quiet", unit}).has_value();
}

bool Services::IsMasked(const Context& ctx, const std::string& unit) {
  // is-enabled exits non-zero for a masked unit, so its words decide.
  const ProcessOutput out = runner_.Run(ctx, Command{"systemctl", {"is-enabled", unit}}, Capture::kStdout);
  const std::string_view state = TrimSpace(out.output);
  return state == "masked" || state == "masked-runtime";
}

Result<bool> Services::IsLoaded(const Context& ctx, const std::string& unit) {
  ProcessOutput out =
      runner_.Run(ctx, Command{"systemctl", {"show", "--property=LoadState", "--value", unit}}, Capture::kStdout);
  // An unknown unit still exits zero, printing "not-found", so a failure here means the question
  // itself failed.
  TRY(std::move(out.status));
  return TrimSpace(out.output) == "loaded";
}

Status Services::change(const Context& ctx, std::vector<std::string> args) {
  // WithoutCancel also makes this a must-finish command, which RealRunner announces to its notice.
  return runner_.RunQuiet(ctx.WithoutCancel(), "systemctl", std::move(args));
}

Status Services::Enable(const Context& ctx, const std::string& unit, Now now) {
  if (now == Now::kYes) return change(ctx, {"enable", "--now", unit});
  return change(ctx, {"enable", unit});
}

Status Services::Disable(const Context& ctx, const std::string& unit, Now now) {
  if (now == Now::kYes) return change(ctx, {"disable", "--now", unit});
  return change(ctx, {"disable", unit});
}

Status Services::Start(const Context& ctx, const std::string& unit) { return change(ctx, {"start", unit}); }
Status Services::Stop(const Context& ctx, const std::string& unit) { return change(ctx, {"stop", unit}); }
Status Services::Restart(const Context& ctx, const std::string& unit) { return change(ctx, {"restart", unit}); }
Status Services::ReloadOrRestart(const Context& ctx, const std::string& unit) {
  return change(ctx, {"reload-or-restart", unit});
}
Status Services::Mask(const Context& ctx, const std::string& unit) { return change(ctx, {"mask", unit}); }
Status Services::Unmask(const Context& ctx, const std::string& unit) { return change(ctx, {"unmask", unit}); }
Status Services::DaemonReload(const Context& ctx) { return change(ctx, {"daemon-reload"}); }

}  // namespace fenlo::sys
