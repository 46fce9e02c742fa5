#include "internal/leave/steps.h"

#include <fmt/format.h>

#include "internal/certs/certs.h"
#include "internal/fleet/fleet.h"
#include "internal/repo/repo.h"
#include "internal/sys/path.h"

namespace fenlo::leave {
namespace {

Step removed(std::string name, const std::vector<std::string>& what, std::string_view more = "") {
  if (what.empty() && more.empty()) return {std::move(name), Outcome::kNothing, "nothing to remove"};
  std::string detail = what.empty() ? "" : fmt::format("removed {}", fmt::join(what, ", "));
  if (!more.empty()) detail += (detail.empty() ? "" : "; ") + std::string(more);
  return {std::move(name), Outcome::kRemoved, std::move(detail)};
}

Step failed(std::string name, const std::vector<std::string>& done, const std::string& why) {
  std::string detail = why;
  if (!done.empty()) detail = fmt::format("removed {}; then {}", fmt::join(done, ", "), why);
  return {std::move(name), Outcome::kFailed, std::move(detail)};
}

// Removes each path that exists; the base names of those removed.
sys::Status removeEach(sys::FileSystem& files, const std::vector<std::string>& paths, std::vector<std::string>& done) {
  for (const std::string& path : paths) {
    if (!files.Exists(path)) continue;
    TRY(files.Remove(path));
    done.push_back(std::string(sys::Base(path)));
  }
  return sys::Ok();
}

// A unit change must not be cut short half-way by a stop signal.
sys::Status systemctl(const sys::Context& ctx, const sys::Host& host, std::vector<std::string> args) {
  return host.runner.RunQuiet(ctx.WithoutCancel(), "systemctl", std::move(args));
}

}  // namespace

Step stopAgent(const sys::Context& ctx, const sys::Host& host) {
  const std::string name = "Agent daemon";
  if (!systemctl(ctx, host, {"is-active", "--quiet", fleet::AgentUnitName})) {
    return {name, Outcome::kNothing, "not running"};
  }
  if (sys::Status stopped = systemctl(ctx, host, {"stop", fleet::AgentUnitName}); !stopped) {
    return failed(name, {}, "stop " + std::string(fleet::AgentUnitName) + ": " + stopped.error().text());
  }
  return {name, Outcome::kRemoved, "stopped " + std::string(fleet::AgentUnitName)};
}

Step removeAnchors(const sys::Context& ctx, const sys::Host& host) {
  const std::string name = "Trust anchors";
  std::vector<std::string> done;
  for (const char* anchor : {fleet::RootCAAnchorName, fleet::WebRootCAAnchorName}) {
    sys::Result<bool> gone = certs::RemoveTrustAnchorNamed(host, anchor);
    if (!gone) return failed(name, done, gone.error().text());
    if (*gone) done.emplace_back(anchor);
  }
  // A refresh an earlier run could not finish is still recorded as owed.
  const bool owed = !done.empty() || host.files.Exists(fleet::TrustRefreshOwedPath);
  if (!owed) return removed(name, done);
  if (sys::Status refreshed = certs::RefreshTrustStore(ctx, host); !refreshed) {
    return failed(name, done, "trust store refresh failed: " + refreshed.error().text());
  }
  return removed(name, done, "trust store refreshed");
}

Step removeUnit(const sys::Context& ctx, const sys::Host& host, std::string name, const std::string& unit,
                const std::string& unitPath, const std::vector<std::string>& alsoRemove) {
  std::vector<std::string> done;
  std::string disabled;
  if (host.files.Exists(unitPath)) {
    if (sys::Status off = systemctl(ctx, host, {"disable", "--now", unit}); !off) {
      return failed(std::move(name), done, "disable " + unit + ": " + off.error().text());
    }
    disabled = "disabled " + unit;
    sys::Status gone = removeEach(host.files, {unitPath}, done);
    // Only systemd's view of the unit is stale now; its answer changes nothing.
    if (!done.empty()) static_cast<void>(systemctl(ctx, host, {"daemon-reload"}));
    if (!gone) return {std::move(name), Outcome::kFailed, disabled + "; then " + gone.error().text()};
  }
  if (sys::Status gone = removeEach(host.files, alsoRemove, done); !gone) {
    return failed(std::move(name), done, gone.error().text());
  }
  if (disabled.empty()) return removed(std::move(name), done);
  return {std::move(name), Outcome::kRemoved, fmt::format("{}; removed {}", disabled, fmt::join(done, ", "))};
}

Step removeRepository(const sys::Host& host) {
  const std::string name = "Repository";
  std::vector<std::string> done;
  // The list first: apt refuses every update while a source names a
  // keyring that is gone.
  if (sys::Status gone = removeEach(host.files, {repo::AptSourcePath, repo::AptKeyringPath}, done); !gone) {
    return failed(name, done, gone.error().text());
  }
  sys::Result<std::string> conf = host.files.ReadFile(fleet::PacmanConfPath);
  if (!conf) {
    if (conf.error().Is(sys::ErrNotExist)) return removed(name, done);
    return failed(name, done, conf.error().text());
  }
  auto [text, had] = repo::RemoveBlock(*conf);
  if (!had) return removed(name, done);
  sys::Status written =
      host.files.AtomicReplace(fleet::PacmanConfPath, text, {.mode = 0644, .modeRule = sys::ModeRule::kKeep});
  if (!written) return failed(name, done, written.error().text());
  done.push_back(fmt::format("[{}] from {}", repo::SectionName, fleet::PacmanConfPath));
  return removed(name, done, "the signing key stays in pacman's keyring");
}

Step removeFiles(const sys::Host& host, std::string name, const std::vector<std::string>& paths) {
  std::vector<std::string> done;
  if (sys::Status gone = removeEach(host.files, paths, done); !gone) {
    return failed(std::move(name), done, gone.error().text());
  }
  return removed(std::move(name), done);
}

}  // namespace fenlo::leave
