#pragma once
// Tests: a private $XDG_DATA_HOME (and so a private engine folder and service log) for every test
// of the executable, so that nothing is written under the user's own folders.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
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
