#include "internal/cli/join.h"

#include <gtest/gtest.h>

#include "internal/fleet/fleet.h"
#include "tests/support/fakes.h"

namespace fenlo::cli {
namespace {

class JoinConfigTest : public ::testing::Test {
 protected:
  std::string read() { return fs_.ReadFile(path_).value_or("<missing>"); }
  testing::FakeFileSystem fs_;
  const std::string path_ = "/etc/fenlo/fenlo.yaml";
};

TEST_F(JoinConfigTest, BootstrapsTheEightLineFileForAValidRole) {
  sys::Result<std::unique_ptr<config::Config>> cfg = loadOrBootstrapConfig(fs_, path_, "cabinet");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ((*cfg)->Role, "cabinet");
  EXPECT_EQ(fs_.journal, (std::vector<std::string>{"mkdir /etc/fenlo", "replace /etc/fenlo/fenlo.yaml 0644 sync"}));
  EXPECT_EQ(read(), std::string("provision_url: ") + fleet::DefaultProvisionURL +
                                       "\nrole: cabinet\nstate_dir: /var/lib/fenlo\ntls_dir: /etc/fenlo/tls\n"
                                       "nebula_dir: /etc/nebula\nnebula_iface: fenlo0\ncoredns_ip: 100.64.0.1\n"
                                       "nebula_service: nebula-fenlo.service\n");
}

TEST_F(JoinConfigTest, ExistingFileWinsOverRole) {
  const std::string text = "# mine\nrole: server\nprovision_url: https://p.example\n";
  fs_.Add(path_, text);
  sys::Result<std::unique_ptr<config::Config>> cfg = loadOrBootstrapConfig(fs_, path_, "laptop");
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)->Role, "server");
  EXPECT_EQ(read(), text);
}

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
    testing::FakeFileSystem fs;
    if (!c.existing.empty()) fs.Add(path_, c.existing);
    sys::Result<std::unique_ptr<config::Config>> cfg = loadOrBootstrapConfig(fs, path_, c.role);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().text(), c.want);
    EXPECT_TRUE(fs.journal.empty());
    EXPECT_EQ(fs.ReadFile(path_).value_or(""), c.existing);
  }
}

TEST(JoinOutputTest, BlocksInPlainText) {
  const Styles styles = newStyles(sys::ColorMode::kPlain);
  config::Config cfg;
  cfg.ProvisionURL = "https://p.example";
  cfg.Role = "laptop";
  EXPECT_EQ(printStart(cfg, "/etc/fenlo/fenlo.yaml", styles),
            "\nfenlo join\n\n  provision:  https://p.example\n  role:  laptop\n  config:  /etc/fenlo/fenlo.yaml\n\n"
            "→ enrolling...\n");
  EXPECT_EQ(printSuccess(cfg, styles), std::string("✓ enrolled successfully\n\nwelcome to the fleet, laptop.") +
                                           fleet::MeshDomain + " (´∀｀)♡\n\n");
  EXPECT_EQ(printError(sys::Error("enrol: boom"), styles), "✗ enrolment failed: enrol: boom\n\n");
}

}  // namespace
}  // namespace fenlo::cli
