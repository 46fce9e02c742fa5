#include "internal/cli/join.h"

#include "internal/cli/detail.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ostream>

#include "internal/enrol/enrol.h"
#include "internal/fleet/fleet.h"
#include "internal/sys/text.h"

namespace fenlo::cli {
namespace {

constexpr std::chrono::seconds kEnrolTimeLimit{120};

bool validRole(const std::string& role) {
  return std::find(config::ValidRoles.begin(), config::ValidRoles.end(), role) != config::ValidRoles.end();
}

// Where --token - reads from, through the file seam like any other file.
constexpr const char* kStdinPath = "/dev/stdin";
constexpr size_t kClaimTokenLimit = 64 << 10;

struct joinFlags {
  std::string token;
  std::string tokenFile;
  std::string configPath = config::DefaultPath;
  std::string role;
};

}  // namespace

sys::Result<std::string> readClaimToken(sys::FileSystem& fs, const std::string& path) {
  const std::string source = path == kStdinPath ? "standard input" : path;
  // What the user names here is read as a stream, so a pipe or standard
  // input works; a token is short, so the cap is small.
  std::string text = TRY(fs.ReadStream(path, kClaimTokenLimit).wrap_error("read claim token"));
  const std::string_view token = sys::TrimSpace(text);
  // Messages name the source only: whatever the file holds may be a token.
  if (token.empty()) return sys::Error(fmt::format("no claim token in {}", source));
  if (std::any_of(token.begin(), token.end(), [](unsigned char c) { return std::isspace(c); })) {
    return sys::Error(fmt::format("{} holds more than one word; expected the claim token alone", source));
  }
  return std::string(token);
}

sys::Status writeDefaultConfig(sys::FileSystem& fs, const std::string& path, const std::string& role) {
  TRY(fs.MkdirAll(sys::Dir(path)));
  const std::string text = fmt::format(
      "provision_url: {}\nrole: {}\nstate_dir: {}\ntls_dir: {}\nnebula_dir: {}\n"
      "nebula_iface: fenlo0\ncoredns_ip: {}\nnebula_service: nebula-fenlo.service\n",
      fleet::DefaultProvisionURL, role, fleet::DefaultStateDir, fleet::DefaultTLSDir, fleet::DefaultNebulaDir,
      config::DefaultCoreDNSIP);
  // Whole or not at all: an empty file left by a kill would make the next
  // `fenlo join --role ...` refuse for want of a role.
  return fs.AtomicReplace(path, text, 0644);
}

sys::Result<std::unique_ptr<config::Config>> detail::loadOrBootstrapConfig(const sys::Host& host,
                                                                           const std::string& path,
                                                                           const std::string& role) {
  sys::FileSystem& fs = host.files;
  sys::Result<std::unique_ptr<config::Config>> loaded = config::Load(fs, path, host.env);
  if (loaded) return loaded;
  if (!loaded.error().Is(sys::ErrNotExist)) {
    return sys::Error::Wrap(fmt::format("load config {}", path), std::move(loaded).error());
  }
  if (role.empty()) {
    return sys::Error(fmt::format("no config at {} — pass --role <laptop|server|cabinet> to bootstrap one", path));
  }
  if (!validRole(role)) {
    return sys::Error(
        fmt::format("unknown role {}; must be one of {}", sys::Quote(role), sys::FormatList(config::ValidRoles)));
  }
  TRY(writeDefaultConfig(fs, path, role).wrap_error("bootstrap config"));
  return config::Load(fs, path, host.env);
}

std::string detail::printStart(const config::Config& cfg, const std::string& path, const Styles& s) {
  return fmt::format("\n{}\n\n  {}  {}\n  {}  {}\n  {}  {}\n\n{} enrolling...\n", s.headerStyle.Render("fenlo join"),
                     s.dimStyle.Render("provision:"),
                     sys::EscapeControls(cfg.ProvisionURL, sys::LineBreaks::kEscape), s.dimStyle.Render("role:"), cfg.Role,
                     s.dimStyle.Render("config:"), path, s.arrowMark);
}

std::string detail::printSuccess(const config::Config& cfg, const Styles& s) {
  return fmt::format("{} enrolled successfully\n\nwelcome to the fleet, {}.{} (´∀｀)♡\n\n", s.tickMark, cfg.Role,
                     fleet::MeshDomain);
}

std::string detail::printError(const sys::Error& err, const Styles& s) {
  return fmt::format("{} enrolment failed: {}\n\n", s.crossMark, sys::EscapeControls(err.text()));
}

namespace {

constexpr const char* kJoinHelp =
    "Enrol this machine into the Fenlo fleet. This is a one-shot operation that:\n"
    "  1. Exchanges the claim token for a Nebula identity + Fenlo root CA.\n"
    "  2. Installs the Fenlo root CA into the OS trust store.\n"
    "  3. Writes Nebula config files and starts the VPN.\n"
    "  4. Requests and installs a TLS server cert and mTLS client identity.\n"
    "  5. Registers this machine with the Wazuh manager and installs the agent.\n\n"
    "On a brand-new machine with no config, pass --role to bootstrap a default\n"
    "{} (laptop|server|cabinet).";

void addJoinFlags(CLI::App& app, joinFlags& flags) {
  app.add_option("--token", flags.token, "claim token from provision admin");
  // The claim token on the command line is in the process list, readable by
  // every local user for the whole enrolment; a file or standard input is not.
  app.add_option("--token-file", flags.tokenFile,
                 "read the claim token from this file, or from standard input with --token - "
                 "(safer than --token TEXT, which every local user can see in the process list)");
  app.add_option("--config", flags.configPath, "path to fenlo.yaml");
  app.add_option("--role", flags.role,
                 "machine role for a fresh enrol (laptop|server|cabinet); bootstraps the config if missing");
}

// The claim token as given, or read from the file or standard input.
sys::Result<std::string> claimTokenOf(const joinFlags& flags, sys::FileSystem& fs) {
  // Checked here rather than by the parser, which would also annotate the
  // --token line of the help.
  if (!flags.token.empty() && !flags.tokenFile.empty()) return sys::Error("--token excludes --token-file");
  std::string token = flags.token;
  if (!flags.tokenFile.empty() || token == "-") {
    token = TRY(readClaimToken(fs, flags.tokenFile.empty() ? kStdinPath : flags.tokenFile));
  }
  if (token.empty()) return sys::Error("--token is required");
  return token;
}

sys::Status runJoin(const joinFlags& flags, const Styles& styles, sys::Host& host, const cmdRunner& runner,
                    const Invocation& io) {
  const std::string claimToken = TRY(claimTokenOf(flags, host.files));
  std::unique_ptr<config::Config> cfg = TRY(detail::loadOrBootstrapConfig(host, flags.configPath, flags.role));
  // An interrupt cancels the enrolment instead of ending the process, so
  // the failure line still gets printed.
  const sys::Context ctx = io.ctx.WithTimeout(kEnrolTimeLimit);
  io.out << detail::printStart(*cfg, flags.configPath, styles) << std::flush;
  sys::Status st = runner(ctx, cfg.get(), claimToken);
  if (!st) {
    io.out << detail::printError(st.error(), styles);
    return st;
  }
  io.out << detail::printSuccess(*cfg, styles);
  return sys::Ok();
}

}  // namespace

Command newJoinCmd(const Styles& styles, sys::Host& host, cmdRunner runner) {
  Command cmd = newCommand("join", "Enrol this machine into the Fenlo fleet");
  cmd.app->footer(fmt::format(kJoinHelp, config::DefaultPath));
  auto flags = std::make_shared<joinFlags>();
  addJoinFlags(*cmd.app, *flags);
  ignorePositionals(cmd);
  if (!runner) {
    runner = [&host](const sys::Context& ctx, const config::Config* cfg, const std::string& token) {
      return enrol::Run(ctx, host, cfg, token);
    };
  }
  cmd.run = [flags, runner, styles, &host](const Invocation& io) {
    return runJoin(*flags, styles, host, runner, io);
  };
  return cmd;
}

}  // namespace fenlo::cli
