#pragma once
// Services: the one owner of what the agent asks of the service manager
// (systemd's systemctl). Every question and change of a unit goes through
// here, so each command line is written once. Changes (enable, disable,
// start, stop, restart, mask, unmask, daemon-reload) run to their end
// whatever the caller's context says: a unit change cut short leaves links
// half made. Questions follow the context, and one cut short counts as
// "no".
#include <string>

#include "internal/sys/context.h"
#include "internal/sys/result.h"
#include "internal/sys/runner.h"

namespace fenlo::sys {

// Whether `enable` also starts the unit, `disable` also stops it.
enum class Now { kNo, kYes };

class Services {
 public:
  explicit Services(Runner& runner) : runner_(runner) {}

  bool IsActive(const Context& ctx, const std::string& unit);
  // IsActive for a caller that acts on a "no": the context's error
  // (ErrCanceled, ErrDeadlineExceeded) when it ended before the answer, so
  // a stop is never taken for an inactive unit.
  Result<bool> QueryActive(const Context& ctx, const std::string& unit);
  // `is-active`'s own word for the unit ("active", "inactive", "failed",
  // ...), which it prints whatever its exit status; an error when it said
  // nothing.
  Result<std::string> ActiveState(const Context& ctx, const std::string& unit);
  bool IsEnabled(const Context& ctx, const std::string& unit);
  // Masked, as `is-enabled` says (a mask in /run counts too).
  bool IsMasked(const Context& ctx, const std::string& unit);
  // Whether systemd knows the unit (its LoadState is "loaded"); also true for
  // a template's instance, which list-unit-files does not know.
  Result<bool> IsLoaded(const Context& ctx, const std::string& unit);

  Status Enable(const Context& ctx, const std::string& unit, Now now = Now::kNo);
  Status Disable(const Context& ctx, const std::string& unit, Now now = Now::kNo);
  Status Start(const Context& ctx, const std::string& unit);
  Status Stop(const Context& ctx, const std::string& unit);
  Status Restart(const Context& ctx, const std::string& unit);
  Status ReloadOrRestart(const Context& ctx, const std::string& unit);
  Status Mask(const Context& ctx, const std::string& unit);
  Status Unmask(const Context& ctx, const std::string& unit);
  Status DaemonReload(const Context& ctx);

 private:
  Status change(const Context& ctx, std::vector<std::string> args);
  Runner& runner_;
};

}  // namespace fenlo::sys
