#pragma once
// A temporary directory for the certs tests, removed with the fixture.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fenlo::certs {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fenlo-certs-XXXXXX";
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

}  // namespace fenlo::certs
