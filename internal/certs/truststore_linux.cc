// Trust anchors: the fleet CAs as files in the system trust store's anchor
// directory, refreshed with the distribution's tool.
#include <sys/stat.h>

#include <algorithm>

#include "internal/certs/anchor.h"
#include "internal/certs/certs.h"
#include "internal/fleet/fleet.h"
#include "internal/ledger/ledger.h"
#include "internal/sys/path.h"
#include "internal/sys/text.h"

namespace fenlo::certs {
namespace {

// Anchor directories in order of preference: the p11-kit layout of Arch and
// Fedora, then Debian's.
constexpr const char* kAnchorDirs[] = {
    "/etc/ca-certificates/trust-source/anchors",
    "/usr/local/share/ca-certificates",
};

constexpr const char* kRefreshTools[] = {"update-ca-trust", "update-ca-certificates"};

// The bundles the refresh tools build, in the same order of families.
constexpr const char* kSystemBundles[] = {
    "/etc/ca-certificates/extracted/tls-ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/certs/ca-certificates.crt",
};

sys::Status oweRefresh(const sys::Host& host) {
  return host.files
      .AtomicReplace(fleet::TrustRefreshOwedPath, "the system trust store is to be refreshed\n",
                     {.mode = 0644, .parents = sys::Parents::kCreate})
      .wrap_error("certs: recording the owed trust store refresh");
}

}  // namespace

std::string trustDir(const sys::Host& host) {
  for (const char* dir : kAnchorDirs) {
    if (host.files.Exists(dir)) return dir;
  }
  return "";
}

std::string SystemBundle(const sys::Host& host) {
  for (const char* bundle : kSystemBundles) {
    if (host.files.Exists(bundle)) return bundle;
  }
  return "";
}

sys::Result<std::string> InstallTrustAnchorNamed(const sys::Context& ctx, const sys::Host& host,
                                                 const std::string& name, std::string_view answer) {
  std::string pem = TRY(CheckTrustAnchor(answer, host.clock.Now()));
  const std::string dir = trustDir(host);
  if (dir.empty()) return sys::Error("certs: no known trust anchor directory");
  TRY(oweRefresh(host));
  // Recorded with its folder, so leaving removes it from where it went.
  TRY(ledger::Ledger(host)
          .WriteFile(sys::JoinPath(dir, name), pem, {.mode = 0644, .kind = ledger::Kind::kAnchor})
          .wrap_error("certs: writing trust anchor"));
  TRY(RefreshTrustStore(ctx, host));
  return pem;
}

sys::Result<bool> RunOwedRefresh(const sys::Context& ctx, const sys::Host& host) {
  if (!host.files.Exists(fleet::TrustRefreshOwedPath)) return false;
  TRY(RefreshTrustStore(ctx, host));
  return true;
}

sys::Status OweTrustRefresh(const sys::Host& host) { return oweRefresh(host); }

// The first refresh tool found, run to its end whatever the caller's
// context says: a refresh cut short leaves the system bundle half rebuilt.
// Only its success clears what is owed; no tool is a failure like any other.
sys::Status RefreshTrustStore(const sys::Context& ctx, const sys::Host& host, Refresh how) {
  const auto found = std::find_if(std::begin(kRefreshTools), std::end(kRefreshTools),
                                  [&](const char* tool) { return host.runner.LookPath(tool).has_value(); });
  // Without a tool nothing was refreshed: the anchor file alone is not in
  // the bundle TLS clients read (a search path without /usr/sbin, as
  // cron's, finds none).
  if (found == std::end(kRefreshTools)) {
    return sys::Error(
        "certs: no trust store refresh tool found on the search path (looked for update-ca-trust, "
        "update-ca-certificates)",
        ErrNoRefreshTool);
  }
  const std::string tool = *found;
  std::vector<std::string> args;
  // Debian's tool leaves the links of a removed local anchor dangling in
  // /etc/ssl/certs unless it rebuilds them all.
  if (how == Refresh::kFresh && tool == "update-ca-certificates") args.emplace_back("--fresh");
  TRY(host.runner.Run(ctx.WithoutCancel(), sys::Command{tool, std::move(args)}, sys::Capture::kNone).status);
  // A marker left behind only costs one more refresh.
  (void)host.files.Remove(fleet::TrustRefreshOwedPath);
  return sys::Ok();
}

namespace {

std::vector<std::string> owedNews(const sys::Host& host) {
  const std::string text = host.files.ReadFile(fleet::TrustHooksOwedPath).value_or("");
  std::vector<std::string> names;
  for (std::string_view line : sys::Split(text, '\n')) {
    if (!line.empty()) names.emplace_back(line);
  }
  return names;
}

sys::Status saveNews(const sys::Host& host, const std::vector<std::string>& names) {
  if (names.empty()) return host.files.Remove(fleet::TrustHooksOwedPath);
  std::string text;
  for (const std::string& n : names) text += n + "\n";
  return host.files.AtomicReplace(fleet::TrustHooksOwedPath, text, {.mode = 0644, .parents = sys::Parents::kCreate});
}

}  // namespace

sys::Status OweHooksNews(const sys::Host& host, const std::string& anchorName) {
  std::vector<std::string> names = owedNews(host);
  if (std::find(names.begin(), names.end(), anchorName) != names.end()) return sys::Ok();
  names.push_back(anchorName);
  return saveNews(host, names);
}

sys::Status ForgetHooksNews(const sys::Host& host, const std::string& anchorName) {
  std::vector<std::string> names = owedNews(host);
  const auto kept = std::remove(names.begin(), names.end(), anchorName);
  if (kept == names.end()) return sys::Ok();
  names.erase(kept, names.end());
  sys::Status saved = saveNews(host, names);
  if (!saved && saved.error().Is(sys::ErrNotExist)) return sys::Ok();
  return saved;
}

sys::Result<bool> TellHooksRemoved(const sys::Context& ctx, const sys::Host& host) {
  constexpr const char* kHookDir = "/etc/ca-certificates/update.d";
  const std::vector<std::string> anchorNames = owedNews(host);
  if (anchorNames.empty()) return false;
  // Without hooks nobody is owed the news.
  const auto cleared = [&host]() -> sys::Result<bool> {
    TRY(saveNews(host, {}));
    return false;
  };
  sys::Result<std::vector<std::string>> hooks = host.files.List(kHookDir);
  if (!hooks && hooks.error().Is(sys::ErrNotExist)) return cleared();
  if (!hooks) return sys::Error::Wrap("certs: trust store hooks", std::move(hooks).error());
  std::string lines;
  for (const std::string& name : anchorNames) {
    std::string_view stem = name;
    if (stem.ends_with(".crt")) stem.remove_suffix(4);
    lines += "-/etc/ssl/certs/" + std::string(stem) + ".pem\n";
  }
  bool ran = false;
  std::vector<sys::Error> failed;
  for (const std::string& hook : *hooks) {
    const bool runPartsName = std::all_of(hook.begin(), hook.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    const std::string path = sys::JoinPath(kHookDir, hook);
    sys::Result<sys::FileInfo> info = host.files.Stat(path);
    if (!runPartsName || !info || !S_ISREG(info->mode) || (info->mode & 0111) == 0) continue;
    // A hook cut short leaves its store half updated.
    sys::Status told = host.runner.Run(ctx.WithoutCancel(), sys::Command{path, {}, lines}, sys::Capture::kNone).status;
    if (!told) failed.push_back(sys::Error::Wrap("certs: hook " + path, std::move(told).error()));
    ran = true;
  }
  if (!failed.empty()) return sys::Error::Join(std::move(failed));
  TRY(saveNews(host, {}));
  return ran;
}

sys::Result<std::string> ReadTrustAnchor(const sys::Host& host, const std::string& name) {
  const std::string dir = trustDir(host);
  if (dir.empty()) return std::string();
  sys::Result<std::string> data = host.files.ReadFile(sys::JoinPath(dir, name));
  if (!data && data.error().Is(sys::ErrNotExist)) return std::string();
  return data;
}

}  // namespace fenlo::certs
