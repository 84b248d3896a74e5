#pragma once
// Tests: a private $XDG_DATA_HOME (and so a private engine folder and service log), for every test
// of the executable (TestDataHome) or for one test (ScopedDataHome), so that nothing is written
// under the user's own folders.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/service_log.h"

class TestDataHome : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "dllib_core_XXXXXX";
    char* made = mkdtemp(pattern.data());
    ASSERT_NE(made, nullptr);
    root_ = made;
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    ForgetServiceLogPathForTesting();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  static const std::string& Root() { return root_; }

 private:
  static inline std::string root_;
};

// One test's data folder with an empty service log in it; the folder the test found comes back
// when it ends, so the tests of one program never read each other's log lines.
class ScopedDataHome {
 public:
  ScopedDataHome() {
    std::string pattern = ::testing::TempDir() + "dllib_home_XXXXXX";
    const char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    if (made != nullptr) root_ = made;
    if (const char* old = getenv("XDG_DATA_HOME")) old_ = old;
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    ForgetServiceLogPathForTesting();
    ResetServiceLog();
  }
  ~ScopedDataHome() {
    if (old_) {
      setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    ForgetServiceLogPathForTesting();
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  ScopedDataHome(const ScopedDataHome&) = delete;
  ScopedDataHome& operator=(const ScopedDataHome&) = delete;

  const std::string& root() const { return root_; }

  // What the service log holds now.
  static std::string ServiceLog() {
    char path[1024] = {};
    GetServiceLogPath(path, sizeof path);
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string root_;
  std::optional<std::string> old_;
};
