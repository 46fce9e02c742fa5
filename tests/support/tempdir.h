#pragma once
// A fixture with a fresh temporary directory (removed afterwards) and the
// usual umask of 022, so tests can assert file modes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fenlo::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fenlo-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    std::filesystem::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
  mode_t oldMask_ = 0;
};

}  // namespace fenlo::testing
