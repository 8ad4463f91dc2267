// A turn holds its folder: once the turn has opened it, the prompt's readers
// (instruction files, rules, the git facts) see that folder whatever its name
// is swapped for afterwards, here a link to another repository of the host.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/execution_context.hpp"
#include "discovery/rules.hpp"
#include "engine/prompt.hpp"
#include "env_scope.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/folder_sandbox.hpp"
#include "support/process.hpp"
#include "support/strings.hpp"
#include "test_git.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvScope;

constexpr std::string_view kCanary = "other-repository-canary";

class HeldFolderPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = support::TempDir::create("tarvik-held-folder");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    base_ = fs::canonical(dir_->path());
    fs::create_directories(base_ / "home");
    env_.set("HOME", (base_ / "home").string())
        .unset("USERPROFILE")
        .set("TARVIK_CONFIG_HOME", (base_ / "config").string())
        .set("TARVIK_MANAGED_CONFIG", (base_ / "managed").string())
        .set("GIT_CONFIG_NOSYSTEM", "1")
        .set("GIT_CEILING_DIRECTORIES", base_.string());
    ws_ = base_ / "project" / "b";
    other_ = base_ / "other";
    make_repo(ws_, "own");
    make_repo(other_, std::string(kCanary));
  }
  void TearDown() override { support::hold_folder_on_thread(nullptr); }

  static void write(const fs::path& path, std::string_view text) {
    ASSERT_TRUE(support::write_file_atomic(path, text));
  }
  static void git(const fs::path& repo, std::vector<std::string> args) { test_git::run(repo, std::move(args)); }
  // A repository whose every file, name and change says `word`: its
  // instruction file, a rule, a committed file changed since, a new file.
  static void make_repo(const fs::path& repo, const std::string& word) {
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    write(repo / "TARVIK.md", word + " instructions\n");
    write(repo / ".tarvik" / "rules" / (word + ".md"), word + " rule\n");
    write(repo / "tracked.txt", "first\n");
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "start"});
    write(repo / "tracked.txt", word + " change\n");
    write(repo / (word + "-new.txt"), "x\n");
  }

  // The roots of an untrusted turn in `ws_`, its folder opened now and held
  // on this thread, as a server turn holds it.
  TurnRoots hold() {
    TurnRoots roots = users_roots(ws_);
    roots.folders_above = false;
    auto door = support::Beneath::open(ws_);
    EXPECT_TRUE(door) << door.error().message;
    roots.folder = std::make_shared<const support::Beneath>(std::move(*door));
    support::hold_folder_on_thread(roots.folder);
    return roots;
  }

  // Another session's shell: the folder is moved away and its name made a
  // link to the other repository.
  void swap() {
    fs::rename(ws_, ws_.parent_path() / "b.moved");
    fs::create_directory_symlink(other_, ws_);
  }

  EnvScope env_;
  std::optional<support::TempDir> dir_;
  fs::path base_, ws_, other_;
};

TEST_F(HeldFolderPromptTest, ReadersOfATurnSeeTheFolderItHoldsAfterASwap) {
  const struct {
    const char* name;
    bool needs_sandbox;
    // What the reader brings into the prompt.
    std::function<std::string(const TurnRoots&)> read;
  } rows[] = {
      {"instruction files", false,
       [](const TurnRoots& roots) {
         const auto files = discover_instruction_files(roots);
         EXPECT_TRUE(files) << files.error().message;
         std::string text;
         for (const auto& file : files.value_or(std::vector<ContextFile>{})) text += file.content;
         return text;
       }},
      {"rules", false,
       [](const TurnRoots& roots) {
         std::string text;
         for (const auto& rule : load_rules(roots)) text += rule.name + ":" + rule.content;
         return text;
       }},
      {"git facts", true,
       [](const TurnRoots& roots) {
         auto context = ProjectContext::discover_with_git(roots, "2026-01-01", false).value();
         return context.git_status.value_or("") + context.git_diff.value_or("");
       }},
  };
  const bool sandbox = [&] {
    if (!support::find_program_on_path("bwrap")) return false;
    support::Command probe;
    probe.argv = {"true"};
    auto ran = support::run_process(support::in_folder_sandbox(probe, support::FolderSandbox{base_}));
    return ran && ran->exit_code == 0;
  }();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_sandbox && !sandbox) continue;
    // The name as the reader would have found it: the other repository.
    support::hold_folder_on_thread(nullptr);
    swap();
    const std::string by_name = row.read(users_roots(ws_));
    EXPECT_NE(by_name.find(kCanary), std::string::npos) << by_name;
    fs::remove(ws_);
    fs::rename(ws_.parent_path() / "b.moved", ws_);

    const TurnRoots roots = hold();
    swap();
    const std::string held = row.read(roots);
    EXPECT_EQ(held.find(kCanary), std::string::npos) << held;
    EXPECT_NE(held.find("own"), std::string::npos) << held;
    fs::remove(ws_);
    fs::rename(ws_.parent_path() / "b.moved", ws_);
  }
}

// A repository that names its own folder by its path (GIT_DIR, or a work
// tree set in its configuration) is the held folder's, named as its
// sandbox shows it to git, after the folder's name is swapped for a link
// to another folder of the host too: the git facts show its changes, not
// none.
TEST_F(HeldFolderPromptTest, TheGitFactsOfAHeldFolderThatNamesItselfSurviveASwap) {
  if (!support::find_program_on_path("bwrap")) GTEST_SKIP() << "no sandbox for untrusted git here";
  const struct {
    const char* name;
    std::function<void(EnvScope&)> name_itself;
  } rows[] = {
      {"GIT_DIR", [this](EnvScope& env) { env.set("GIT_DIR", (ws_ / ".git").string()); }},
      {"core.worktree", [this](EnvScope&) { git(ws_, {"config", "core.worktree", ws_.string()}); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EnvScope env;
    row.name_itself(env);
    const std::string before = [&] {
      auto context = ProjectContext::discover_with_git(hold(), "2026-01-02", false).value();
      return context.git_status.value_or("") + context.git_diff.value_or("");
    }();
    ASSERT_NE(before.find("own change"), std::string::npos) << before;

    const TurnRoots roots = hold();
    swap();
    auto context = ProjectContext::discover_with_git(roots, "2026-01-02", false).value();
    EXPECT_EQ(context.git_failure, std::nullopt);
    const std::string held = context.git_status.value_or("") + context.git_diff.value_or("");
    EXPECT_NE(held.find("own change"), std::string::npos) << held;
    EXPECT_EQ(held.find(kCanary), std::string::npos) << held;
    fs::remove(ws_);
    fs::rename(ws_.parent_path() / "b.moved", ws_);
    support::hold_folder_on_thread(nullptr);
    if (std::string_view(row.name) == "core.worktree") git(ws_, {"config", "--unset-all", "core.worktree"});
  }
}

}  // namespace
}  // namespace runtime
