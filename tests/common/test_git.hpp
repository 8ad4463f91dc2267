#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

// git as the tests run it to make their repositories: a fixed author, no
// system configuration, no background upkeep started after a commit (one
// more program per commit, which a loaded machine makes each test wait
// on), and a failure of the test where git fails.
namespace test_git {

inline void run(const std::filesystem::path& repo, std::vector<std::string> args) {
  support::Command command;
  command.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "maintenance.auto=false"};
  command.argv.insert(command.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  command.cwd = repo;
  command.env.set = {{"GIT_CONFIG_NOSYSTEM", "1"}};
  auto result = support::run_process(command);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->exit_code, 0) << result->err;
}

}  // namespace test_git
