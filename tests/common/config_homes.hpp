#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "env_scope.hpp"
#include "support/files.hpp"

namespace testing_support {

/// A fixture whose managed home, user configuration home, home folder and
/// workspace all live in one fresh temp directory, with the variables that
/// name them set for the length of each test (USERPROFILE unset). The
/// managed home exists; the others are made by the tests that need them.
class ConfigHomesTest : public ::testing::Test {
 protected:
  explicit ConfigHomesTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    auto dir = support::TempDir::create(prefix_);
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    std::filesystem::create_directories(managed());
    env_.set("TARVIK_MANAGED_CONFIG", managed().string())
        .set("TARVIK_CONFIG_HOME", user().string())
        .set("HOME", home().string())
        .unset("USERPROFILE");
  }

  std::filesystem::path root() const { return dir_->path(); }
  std::filesystem::path managed() const { return root() / "managed"; }
  std::filesystem::path user() const { return root() / "user"; }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path workspace() const { return root() / "ws"; }
  static void write(const std::filesystem::path& path, std::string_view text) {
    ASSERT_TRUE(support::write_file_atomic(path, text));
  }

  EnvScope env_;
  std::optional<support::TempDir> dir_;

 private:
  std::string prefix_;
};

}  // namespace testing_support
