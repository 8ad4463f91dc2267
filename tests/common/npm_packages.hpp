#pragma once

// Pinned npm packages that tests run (reference servers, protocol clients),
// installed once per build tree by tests/mcp/npm/install.sh from a folder
// holding package.json and its package-lock.json. Under ctest a fixture runs
// the install first, with a time limit of its own, and a test finds the
// stamp; run alone, a test installs them itself. A test that needs them
// skips only when npm could not reach its registry.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/process.hpp"

namespace testing_support {

struct NpmPackages {
  /// Where package.json, node_modules and the folder's scripts are.
  std::filesystem::path dir;
  /// Set when npm had no network: the reason to skip.
  std::optional<std::string> skip;
  /// Set when the install failed otherwise: the reason to fail.
  std::optional<std::string> failure;
};

/// Installs the packages of `src` into `dest` (later calls cost a stamp
/// check); `what` names them in the skip and failure texts.
inline NpmPackages install_npm_packages(const std::string& install_script, const std::string& dest,
                                        const std::optional<std::string>& src, const std::string& what) {
  NpmPackages p;
  p.dir = dest;
  support::RunOptions options;
  options.deadline = std::chrono::minutes(5);
  std::vector<std::string> argv{"bash", install_script, dest};
  if (src) argv.push_back(*src);
  auto run = support::run_process(support::Command{argv, std::nullopt, {}}, options);
  if (!run) {
    p.failure = run.error().message;
  } else if (run->exit_code == 3) {
    p.skip = "npm could not reach its registry to install " + what + ": " + run->err;
  } else if (run->exit_code != 0) {
    p.failure = "installing " + what + " failed (" + support::exit_status_text(*run) + "): " + run->err;
  }
  return p;
}

}  // namespace testing_support

/// Skips the test when npm had no network, fails it on any other install
/// failure.
#define REQUIRE_NPM_PACKAGES(packages)                        \
  do {                                                        \
    if ((packages).skip) GTEST_SKIP() << *(packages).skip;    \
    ASSERT_FALSE((packages).failure) << *(packages).failure; \
  } while (0)
