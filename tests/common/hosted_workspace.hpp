#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "config/execution_context.hpp"
#include "support/files.hpp"

namespace testing_support {

/// A fixture whose tests work in a fresh private directory, installed as the
/// hosted working directory (and configuration home) for the length of each
/// test: relative paths resolve there, so the tests never change the
/// process's own directory.
class HostedWorkspaceTest : public ::testing::Test {
 protected:
  explicit HostedWorkspaceTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    auto dir = support::TempDir::create(prefix_);
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    root_ = std::filesystem::canonical(dir_->path());
    scope_.emplace(runtime::HostedExecutionContext{root_, root_, {}, std::nullopt});
  }
  void TearDown() override { scope_.reset(); }

  /// Writes `content` to `name` below the root, making its folders.
  void put(const std::string& name, std::string_view content) const {
    const std::filesystem::path p = root_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  std::optional<support::TempDir> dir_;
  std::filesystem::path root_;

 private:
  // Holds the context (the guard itself cannot be moved into place).
  struct ContextScope {
    explicit ContextScope(runtime::HostedExecutionContext context)
        : guard(runtime::enter_hosted_execution_context(std::move(context))) {}
    runtime::HostedExecutionContextGuard guard;
  };

  std::string prefix_;
  std::optional<ContextScope> scope_;
};

}  // namespace testing_support
