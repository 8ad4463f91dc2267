#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "env_scope.hpp"
#include "repl/command_context.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace tarvik::fixtures {

/// A stream the commands print to, read back as text.
class CapturedOut {
 public:
  CapturedOut() : file_(open_memstream(&buffer_, &size_)) {}
  CapturedOut(const CapturedOut&) = delete;
  CapturedOut& operator=(const CapturedOut&) = delete;
  ~CapturedOut() {
    std::fclose(file_);
    std::free(buffer_);
  }
  std::FILE* file() { return file_; }
  /// What was printed since the last call.
  std::string take() {
    std::fflush(file_);
    std::string text(buffer_ + taken_, size_ - taken_);
    taken_ = size_;
    return text;
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::size_t taken_ = 0;
  std::FILE* file_;
};

/// Output of a command the test runs itself; fails the test when it fails.
inline std::string run_ok(const std::filesystem::path& cwd, std::vector<std::string> argv) {
  support::Command command;
  command.argv = std::move(argv);
  command.cwd = cwd;
  auto result = support::run_process(command);
  EXPECT_TRUE(result) << (result ? "" : result.error().message);
  if (!result) return "";
  EXPECT_EQ(result->exit_code, 0) << command.argv[0] << " " << command.argv[1] << ": " << result->err;
  return result->out;
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(support::write_file_atomic(path, text));
}

/// An executable shell script at `path`.
inline void write_script(const std::filesystem::path& path, std::string_view body) {
  write_text(path, "#!/bin/sh\n" + std::string(body));
  ::chmod(path.c_str(), 0755);
}

/// Stages everything in the repository at `dir` and commits it as `message`.
inline void commit_all(const std::filesystem::path& dir, const std::string& message) {
  run_ok(dir, {"git", "add", "-A"});
  run_ok(dir, {"git", "commit", "-q", "-m", message});
}

/// Makes `dir` a repository on branch "main" with README.md committed as
/// "initial commit", by an author set in `env` so no configuration of the
/// machine's decides who commits.
inline void init_git_repo(const std::filesystem::path& dir, testing_support::EnvScope& env) {
  env.set("GIT_AUTHOR_NAME", "Test")
      .set("GIT_AUTHOR_EMAIL", "test@example.com")
      .set("GIT_COMMITTER_NAME", "Test")
      .set("GIT_COMMITTER_EMAIL", "test@example.com")
      .set("GIT_CONFIG_NOSYSTEM", "1");
  run_ok(dir, {"git", "init", "-q", "-b", "main"});
  write_text(dir / "README.md", "hello\n");
  commit_all(dir, "initial commit");
}

/// A temp directory holding a git repository with one commit ("repo") and
/// a directory of programs put first on PATH ("bin").
class GitRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = support::TempDir::create("repl-cmd");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    std::filesystem::create_directories(repo());
    std::filesystem::create_directories(bin());
    // Only the programs a test puts in bin() and the ones linked here are
    // found, so a `gh` installed on the machine never answers for the stand-in.
    // bwrap keeps git to an untrusted workspace.
    for (const char* program : {"git", "which", "rg", "bwrap"}) {
      for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const std::filesystem::path found = std::filesystem::path(dir) / program;
        std::error_code ec;
        if (std::filesystem::exists(found, ec)) {
          std::filesystem::create_symlink(found, bin() / program, ec);
          break;
        }
      }
    }
    // The configuration home is the home's, wherever the tests are run.
    env_.set("PATH", bin().string()).set("HOME", root().string()).unset("TARVIK_CONFIG_HOME");
    init_git_repo(repo(), env_);
    ctx_.cwd = repo();
    ctx_.out = out_.file();
  }

  std::filesystem::path root() const { return dir_->path(); }
  std::filesystem::path repo() const { return root() / "repo"; }
  std::filesystem::path bin() const { return root() / "bin"; }

  /// Keeps the prompts the command starts turns with in turns_, as if each
  /// turn had run.
  void record_turns() {
    ctx_.turn = [this](const std::string& prompt) -> CommandResult<> {
      turns_.push_back(prompt);
      return {};
    };
  }

  testing_support::EnvScope env_;
  std::optional<support::TempDir> dir_;
  CapturedOut out_;
  CommandContext ctx_;
  std::vector<std::string> turns_;
};

}  // namespace tarvik::fixtures
