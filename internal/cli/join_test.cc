/*
 * Exercises the join command at three levels against a fake host: loading or bootstrapping the
 * configuration, the printed text blocks, and whole command runs. The configuration tests call
 * detail::loadOrBootstrapConfig directly and use the fake file system's journal to see what was
 * written. The command tests replace the enrolment step with a runner that records the token and
 * context it receives, so they check what reaches enrolment without performing one. Each TEST_F
 * gets a new fixture, but state carries over between the cases looped over inside one test.
 */
#include "internal/cli/join.h"

#include "internal/cli/detail.h"

#include <gtest/gtest.h>

#include "internal/cli/root.h"
#include "internal/cli/run_test.h"
#include "internal/fleet/fleet.h"
#include "tests/support/fakes.h"

namespace fenlo::cli {
namespace {

class JoinConfigTest : public ::testing::Test {
 protected:
  // A failed read becomes the text "<missing>", so a comparison reports it as a difference instead
  // of dereferencing an empty result.
  std::string read() { return fs_.ReadFile(path_).value_or("<missing>"); }
  testing::FakeHost fake_;
  // Refers into fake_, so it must stay declared after it: members are initialised in declaration
  // order.
  testing::FakeFileSystem& fs_ = fake_.files;
  const std::string path_ = "/etc/fenlo/fenlo.yaml";
};

TEST_F(JoinConfigTest, BootstrapsTheEightLineFileForAValidRole) {
  sys::Result<std::unique_ptr<config::Config>> cfg = detail::loadOrBootstrapConfig(fake_.host, path_, "cabinet");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ((*cfg)->Role, "cabinet");
  // The whole journal is compared, so an extra write fails here, as does placing the file before
  // its directory has been made.
  EXPECT_EQ(fs_.journal, (std::vector<std::string>{"mkdir /etc/fenlo", "replace /etc/fenlo/fenlo.yaml 0644"}));
  EXPECT_EQ(read(), std::string("provision_url: ") + fleet::DefaultProvisionURL +
                                       "\nrole: cabinet\nstate_dir: /var/lib/fenlo\ntls_dir: /etc/fenlo/tls\n"
                                       "nebula_dir: /etc/nebula\nnebula_iface: fenlo0\ncoredns_ip: 100.64.0.1\n"
                                       "nebula_service: nebula-fenlo.service\n");
}

// The role passed in differs from the file's, so getting "server" back shows that the argument was
// not merged in. The unchanged text, its comment line included, shows that the file was not
// rewritten.
TEST_F(JoinConfigTest, ExistingFileWinsOverRole) {
  const std::string text = "# mine\nrole: server\nprovision_url: https://p.example\n";
  fs_.Add(path_, text);
  sys::Result<std::unique_ptr<config::Config>> cfg = detail::loadOrBootstrapConfig(fake_.host, path_, "laptop");
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)->Role, "server");
  EXPECT_EQ(read(), text);
}

// "Laptop" shows that roles are matched case-sensitively, and "desk\n" that a refused role is
// quoted with its line break escaped, which keeps the error on one line. In the last case a valid
// role is passed, yet the existing file without one is still refused.
TEST_F(JoinConfigTest, RefusalsWriteNothing) {
  struct Case {
    std::string existing;  // empty: no file
    std::string role;
    std::string want;
  } cases[] = {
      {"", "", "no config at " + path_ + " — pass --role <laptop|server|cabinet> to bootstrap one"},
      {"", "Laptop", "unknown role \"Laptop\"; must be one of [server cabinet laptop]"},
      {"", "desk\n", "unknown role \"desk\\n\"; must be one of [server cabinet laptop]"},
      {"provision_url: x\n", "laptop", "load config " + path_ + ": config: role is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Each case gets its own host, so a file added for one case cannot decide the result of
    // another.
    testing::FakeHost fake;
    testing::FakeFileSystem& fs = fake.files;
    if (!c.existing.empty()) fs.Add(path_, c.existing);
    sys::Result<std::unique_ptr<config::Config>> cfg = detail::loadOrBootstrapConfig(fake.host, path_, c.role);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().text(), c.want);
    EXPECT_TRUE(fs.journal.empty());
    // A missing file reads as "" here and so matches the cases that start without one; the journal
    // check above is what rules out a newly created empty file.
    EXPECT_EQ(fs.ReadFile(path_).value_or(""), c.existing);
  }
}

TEST(JoinOutputTest, BlocksInPlainText) {
  // Plain mode keeps colour sequences out of the text, so whole blocks can be compared with
  // literals.
  const Styles styles = NewStyles(sys::ColorMode::kPlain);
  config::Config cfg;
  cfg.ProvisionURL = "https://p.example";
  cfg.Role = "laptop";
  EXPECT_EQ(detail::printStart(cfg, "/etc/fenlo/fenlo.yaml", styles),
            "\nfenlo join\n\n  provision:  https://p.example\n  role:  laptop\n  config:  /etc/fenlo/fenlo.yaml\n\n"
            "→ enrolling...\n");
  // The name in the welcome line is the role, a dot and the mesh domain: role "laptop" gives
  // "laptop." followed by fleet::MeshDomain.
  EXPECT_EQ(detail::printSuccess(cfg, styles), std::string("✓ enrolled successfully\n\nwelcome to the fleet, laptop.") +
                                           fleet::MeshDomain + " (´∀｀)♡\n\n");
  EXPECT_EQ(detail::printError(sys::Error("enrol: boom"), styles), "✗ enrolment failed: enrol: boom\n\n");
}

// An empty tokens_ is how a test tells that enrolment was not reached. Both vectors keep growing
// over the runs of one test unless it clears them.
class JoinCmdTest : public ::testing::Test {
 protected:
  // Runs `fenlo join ARGS` with a runner that records the claim token and
  // its context; returns the exit status and keeps standard error.
  int run(std::vector<std::string> args, const sys::Context& ctx = sys::Context::Background()) {
    Command join = newJoinCmd(NewStyles(sys::ColorMode::kPlain), fake_.host,
                              [this](const sys::Context& c, const config::Config*, const std::string& token) {
                                tokens_.push_back(token);
                                // Keeps a context beyond the run, so that a test can look at its
                                // deadline and cancellation after the command has returned.
                                contexts_.push_back(c);
                                return sys::Ok();
                              });
    const cmdRun r = runCommand(std::move(join), std::move(args), ctx);
    err_ = r.err;
    return r.code;
  }

  // With a configuration already in place the runs need no --role; without one, join would refuse
  // before reaching the runner.
  void SetUp() override { fake_.files.Add("/etc/fenlo/fenlo.yaml", "role: laptop\nprovision_url: https://p.example\n"); }

  testing::FakeHost fake_;
  std::vector<std::string> tokens_;
  std::vector<sys::Context> contexts_;
  std::string err_;
};

TEST_F(JoinCmdTest, TokenFromTheCommandLineAFileOrStandardInput) {
  fake_.files.Add("/root/token", "file-token\n", 0600);
  // The command reads standard input through the file system under this path, so a fake file can
  // supply it. The spaces and the line ending around the word must not reach the runner.
  fake_.files.Add("/dev/stdin", "  stdin-token \r\n");
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--token", "T"}, "T"},
      {{"--token-file", "/root/token"}, "file-token"},
      {{"--token=-"}, "stdin-token"},
      {{"--token", "-"}, "stdin-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Cleared for each case, so the comparison below also proves that the runner was called
    // exactly once.
    tokens_.clear();
    ASSERT_EQ(run(c.args), 0) << err_;
    EXPECT_EQ(tokens_, std::vector<std::string>{c.want});
  }
}

TEST_F(JoinCmdTest, UnusableTokensAreRefusedBeforeEnrolment) {
  const std::string secret = "s3cret-claim";
  fake_.files.Add("/root/empty", " \n");
  // Both words contain the secret, so the search of standard error below notices either of them
  // being quoted.
  fake_.files.Add("/root/two", secret + "\n" + secret + "-2\n");
  fake_.files.Add("/dev/stdin", "");
  const struct {
    std::vector<std::string> args;
    std::string want;  // the last line on standard error
  } cases[] = {
      {{}, "--token is required"},
      {{"--token", ""}, "--token is required"},
      {{"--token-file", "/root/missing"},
       "read claim token: open /root/missing: No such file or directory"},
      {{"--token-file", "/root/empty"}, "no claim token in /root/empty"},
      {{"--token", "-"}, "no claim token in standard input"},
      {{"--token-file", "/root/two"}, "/root/two holds more than one word; expected the claim token alone"},
      {{"--token", secret, "--token-file", "/root/two"}, "--token excludes --token-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(run(c.args), 1);
    // The usage text comes before the message, so only the end is compared; the leading line break
    // makes the message match as a whole last line.
    EXPECT_TRUE(err_.ends_with("\n" + c.want + "\n")) << err_;
    EXPECT_EQ(err_.find(secret), std::string::npos) << err_;
    EXPECT_TRUE(tokens_.empty());
  }
}

TEST_F(JoinCmdTest, EnrolsWithinTheProgramsContextAndATimeLimit) {
  const sys::Context program = sys::Context::Background().WithCancel();
  const sys::Deadline before = std::chrono::steady_clock::now();
  ASSERT_EQ(run({"--token", "T"}, program), 0) << err_;
  ASSERT_EQ(contexts_.size(), 1u);
  const sys::Context& enrol = contexts_[0];
  ASSERT_TRUE(enrol.Deadline());
  // The time limit is set at some moment between the two clock readings, so the deadline must lie
  // between before + 120 s and the later reading + 120 s. Neither bound needs a tolerance.
  EXPECT_GE(*enrol.Deadline(), before + std::chrono::seconds(120));
  EXPECT_LE(*enrol.Deadline(), std::chrono::steady_clock::now() + std::chrono::seconds(120));
  // Checked before the cancellation, so that Done turning true below shows the link to the
  // program's context and not a context that had already ended.
  EXPECT_FALSE(enrol.Done());
  program.Cancel();  // a stop signal, as the program's own context sees it
  EXPECT_TRUE(enrol.Done());
}

TEST_F(JoinCmdTest, HelpSaysWhichWayIsSafer) {
  // Only the help text is rendered and the command is never run, so leaving out the runner starts
  // no enrolment.
  Command join = newJoinCmd(NewStyles(sys::ColorMode::kPlain), fake_.host);
  const std::string help = join.app->help();
  EXPECT_NE(help.find("--token TEXT"), std::string::npos) << help;
  EXPECT_NE(help.find("safer than --token TEXT"), std::string::npos) << help;
}

}  // namespace
}  // namespace fenlo::cli
