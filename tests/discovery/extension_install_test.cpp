/*
 * Exercises installing, listing, updating and uninstalling extensions on real directories and with
 * the real git command. Each test works through an ExtensionStore rooted at home/extensions
 * beneath a temporary directory; the sources are plain folders or bare repositories built beside
 * it by make_repo. Refused calls are compared by their exact message, and then the disk is checked
 * for anything left behind or wrongly removed. TMPDIR points into the same tree, so a clone that
 * was not cleared away can be seen.
 */
#include "discovery/extension_install.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "env_scope.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace runtime::extension_install {
namespace {

namespace fs = std::filesystem;

// Runs git with a fixed identity; fails the test when git fails.
void git(const std::vector<std::string>& args) {
  support::Command command;
  // The -c options have to come before the subcommand. They let commits work on a machine with no
  // git identity, and the fixed branch name is what the update test relies on when it pushes to
  // main.
  command.argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.com", "-c", "init.defaultBranch=main"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  auto result = support::run_process(command);
  // Ends only this helper on failure; the calling test goes on with the failure recorded.
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->exit_code, 0) << result->err;
}

class ExtensionInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = support::TempDir::create("tarvik-ext-install-test");
    // A fatal failure in SetUp keeps the test body from running, so root() is not reached with an
    // empty dir_.
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    // Has to exist before any test runs: fs::is_empty reports an error for a path that is not
    // there.
    fs::create_directories(temp());
    // Clones go to a private directory under TMPDIR; watch that they go.
    env_.set("TMPDIR", temp().string());
  }
  fs::path root() const { return dir_->path(); }
  fs::path temp() const { return root() / "tmp"; }
  // Not created by SetUp, so tests can tell whether a failed install left it behind.
  fs::path ext_root() const { return root() / "home" / "extensions"; }
  // The null stream means that git's output is not collected; one test passes a real stream
  // instead.
  ExtensionStore store() const { return ExtensionStore{ext_root(), nullptr}; }
  static void write(const fs::path& path, std::string_view text) {
    ASSERT_TRUE(support::write_file_atomic(path, text));
  }
  // Doubled braces print as single ones. Name and version go in without JSON escaping, so they
  // must not hold quotes or backslashes.
  static std::string manifest(std::string_view name, std::string_view version) {
    return fmt::format(R"({{"name":"{}","version":"{}","description":"Test extension"}})", name, version);
  }
  // A working repository at `work` with the manifest committed, and a bare
  // clone of it at `bare` (a path ending in ".git").
  void make_repo(const fs::path& work, const fs::path& bare, std::string_view manifest_text) {
    fs::create_directories(work);
    git({"init", "-q", work.string()});
    // An empty manifest text means no manifest at all. The README gives the commit something to
    // hold in that case.
    if (!manifest_text.empty()) write(work / "tarvik-extension.json", manifest_text);
    write(work / "README.md", "readme");
    git({"-C", work.string(), "add", "."});
    git({"-C", work.string(), "commit", "-q", "-m", "first"});
    // Cloned after the commit, since a clone carries only committed history. It is bare because
    // git by default refuses a push to the checked-out branch of a normal repository.
    git({"clone", "-q", "--bare", work.string(), bare.string()});
  }
  bool temp_is_empty() const { return fs::is_empty(temp()); }

  testing_support::EnvScope env_;
  // Empty until SetUp has created the directory, because creation can fail; root() and the paths
  // built on it need it filled.
  std::optional<support::TempDir> dir_;
};

TEST_F(ExtensionInstallTest, GitInstallClonesOnceAndForceReplaces) {
  const fs::path bare = root() / "voice.git";
  make_repo(root() / "work", bare, manifest("voice", "1.0.0"));

  auto installed = install_git(store(), bare.string(), false);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, (InstalledExtension{"voice", "1.0.0", "Test extension", ext_root() / "voice", true}));
  EXPECT_TRUE(fs::exists(ext_root() / "voice" / "README.md"));
  EXPECT_TRUE(temp_is_empty()) << "the clone moved, its directory went";

  // A file that the repository does not have. It survives the refused install and is gone after
  // the forced one, which shows that force replaces the directory instead of merging into it.
  write(ext_root() / "voice" / "local-change", "x");
  auto again = install_git(store(), bare.string(), false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "extension `voice` is already installed at `" + (ext_root() / "voice").string() +
                               "`. Use `--force` to overwrite.");
  EXPECT_TRUE(fs::exists(ext_root() / "voice" / "local-change")) << "the first install is left alone";
  EXPECT_TRUE(temp_is_empty());

  auto forced = install_git(store(), bare.string(), true);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_FALSE(fs::exists(ext_root() / "voice" / "local-change"));
}

TEST_F(ExtensionInstallTest, GitSourcesThatFail) {
  // Would come into being only if git took the first URL below as an option and ran its touch
  // command.
  const fs::path marker = root() / "pwned";
  make_repo(root() / "no-manifest", root() / "plain.git", "");
  // Joined to the extensions folder, this name would lead to home/evil, the path checked after the
  // loop.
  make_repo(root() / "evil", root() / "evil.git", manifest("../evil", "1"));
  struct Case {
    const char* name;
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"git option as URL", "--upload-pack=touch " + marker.string(),
       "extension source `--upload-pack=touch " + marker.string() + "` must not start with `-`"},
      {"option ending in .git", "-uinstall.git", "extension source `-uinstall.git` must not start with `-`"},
      {"not a repository", (root() / "nope.git").string(),
       "`git clone " + (root() / "nope.git").string() + "` exited with status exit status: 128"},
      {"repository without manifest", (root() / "plain.git").string(),
       "cloned repo at `" + (root() / "plain.git").string() +
           "` is missing `tarvik-extension.json` (No such file or directory (os error 2)). Is this really an "
           "Tarvik extension?"},
      {"name that climbs out", (root() / "evil.git").string(),
       "extension name `../evil` is not a single directory name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto installed = install_git(store(), c.url, false);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    // Holds for each way to fail: refused before cloning, failed while cloning, and cloned but
    // then turned down for its manifest.
    EXPECT_TRUE(temp_is_empty());
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(ext_root().parent_path() / "evil"));
  // Even the extensions folder is not created when no install succeeds.
  EXPECT_FALSE(fs::exists(ext_root()));
}

TEST_F(ExtensionInstallTest, GitOutputGoesToTheGivenStream) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // The stream still belongs to the test: it is read and closed here after the call.
  const auto result = install_git(ExtensionStore{ext_root(), out}, (root() / "nope.git").string(), false);
  ASSERT_FALSE(result);
  // The position stands after the text git wrote; without going back to the start the read would
  // find nothing.
  std::rewind(out);
  char buf[512] = {};
  // One byte less than the buffer, so at most 511 bytes are read; `got` bounds the string,
  // whatever the output's length.
  const auto got = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  EXPECT_NE(std::string(buf, got).find("nope.git"), std::string::npos) << std::string(buf, got);
}

TEST_F(ExtensionInstallTest, LocalInstallCopiesFilesButNoLinks) {
  const fs::path source = root() / "src";
  // The blanks are part of the name and are not trimmed: the directory, the listed name and the
  // messages keep them. Only a name made of nothing but blanks counts as empty, as the next test
  // shows.
  write(source / "tarvik-extension.json", manifest(" spaced ", "0.1"));
  write(source / "skills" / "s" / "SKILL.md", "skill");
  write(source / "run.sh", "#!/bin/sh\n");
  // Set by chmod so that the bits are exactly 0750 whatever the umask; the copy must keep them, or
  // the script could no longer be run.
  ASSERT_EQ(::chmod((source / "run.sh").c_str(), 0750), 0);
  fs::create_symlink("/etc/passwd", source / "link");
  // An empty .git folder is enough to make the last field of the result true, even though this
  // install comes from a local path.
  fs::create_directories(source / ".git");

  auto installed = install_local(store(), source, false);
  ASSERT_TRUE(installed) << installed.error();
  const fs::path dest = ext_root() / " spaced ";
  EXPECT_EQ(*installed, (InstalledExtension{" spaced ", "0.1", "Test extension", dest, true}));
  EXPECT_EQ(support::read_file(dest / "skills" / "s" / "SKILL.md").value(), "skill");
  EXPECT_EQ(fs::status(dest / "run.sh").permissions() & fs::perms::all, fs::perms(0750));
  // symlink_status looks at the entry itself. A plain exists() would follow the link and answer
  // for its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "link")));
  EXPECT_TRUE(fs::exists(source / "link")) << "the source is not changed";

  auto again = install_local(store(), source, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "extension ` spaced ` is already installed at `" + dest.string() + "`. Use `--force` to overwrite.");
}

TEST_F(ExtensionInstallTest, LocalSourcesThatAreRefused) {
  write(root() / "empty-name" / "tarvik-extension.json", R"({"name":"  "})");
  write(root() / "dot" / "tarvik-extension.json", R"({"name":".."})");
  write(root() / "slash" / "tarvik-extension.json", R"({"name":"a/b"})");
  write(root() / "absolute" / "tarvik-extension.json", R"({"name":"/tmp/x"})");
  write(root() / "broken" / "tarvik-extension.json", "{");
  // Installing an install over itself, or a folder that holds the root.
  write(ext_root() / "self" / "tarvik-extension.json", R"({"name":"self"})");
  // Its destination would be home/extensions/home, inside the source, so the copy would reach into
  // itself. For self, source and destination are the same folder, and replacing it would delete
  // the files to be copied.
  write(root() / "home" / "tarvik-extension.json", R"({"name":"home"})");
  struct Case {
    fs::path source;
    std::string error;
  };
  const Case cases[] = {
      {root() / "missing",
       "can't read manifest at `" + (root() / "missing" / "tarvik-extension.json").string() +
           "`: No such file or directory (os error 2)"},
      {root() / "empty-name",
       "manifest at `" + (root() / "empty-name" / "tarvik-extension.json").string() + "` has empty `name` field"},
      {root() / "dot", "extension name `..` is not a single directory name"},
      {root() / "slash", "extension name `a/b` is not a single directory name"},
      {root() / "absolute", "extension name `/tmp/x` is not a single directory name"},
      {root() / "broken", "extension manifest at `" + (root() / "broken" / "tarvik-extension.json").string() +
                              "` failed to parse: EOF while parsing an object at line 1 column 1"},
      {ext_root() / "self", "extension source `" + (ext_root() / "self").string() +
                                "` overlaps the install destination `" + (ext_root() / "self").string() + "`"},
      {root() / "home", "extension source `" + (root() / "home").string() +
                            "` overlaps the install destination `" + (ext_root() / "home").string() + "`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.string());
    // Force lifts only the refusal of an extension that is already installed; these errors stay
    // the same with it.
    for (bool force : {false, true}) {
      auto installed = install_local(store(), c.source, force);
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error(), c.error);
    }
  }
  // Still there after the forced attempt, so the overlap is noticed before anything is removed.
  EXPECT_TRUE(fs::exists(ext_root() / "self" / "tarvik-extension.json"));
  EXPECT_FALSE(fs::exists(ext_root() / "home"));

  // A valid source, so the error can only come from the store having no root.
  write(root() / "ok" / "tarvik-extension.json", R"({"name":"ok"})");
  const auto no_home = install_local(ExtensionStore{std::nullopt, nullptr}, root() / "ok", false);
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(), "user config home not resolvable");
}

TEST_F(ExtensionInstallTest, ListSortsByNameAndLeavesOutBrokenOnes) {
  // A folder that does not exist and a store without a root both give an empty list, not an error.
  EXPECT_TRUE(list_installed(store()).empty());
  EXPECT_TRUE(list_installed(ExtensionStore{std::nullopt, nullptr}).empty());
  // Folder names and manifest names run in opposite order: z-dir holds alpha and a-dir holds beta.
  // Sorting by folder would therefore put beta first.
  write(ext_root() / "z-dir" / "tarvik-extension.json", manifest("alpha", "2"));
  write(ext_root() / "a-dir" / "tarvik-extension.json", manifest("beta", "1"));
  // `[` does not parse and the folder is left out, while `{}` parses and stays as a row with empty
  // fields. Four folders thus give three rows, and the empty name sorts first.
  write(ext_root() / "broken" / "tarvik-extension.json", "[");
  write(ext_root() / "unnamed" / "tarvik-extension.json", "{}");
  fs::create_directories(ext_root() / "z-dir" / ".git");

  const auto rows = list_installed(store());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (InstalledExtension{"", "", "", ext_root() / "unnamed", false}));
  EXPECT_EQ(rows[1], (InstalledExtension{"alpha", "2", "Test extension", ext_root() / "z-dir", true}));
  EXPECT_EQ(rows[2].name, "beta");
}

TEST_F(ExtensionInstallTest, UpdatePullsAGitInstall) {
  const fs::path work = root() / "work";
  const fs::path bare = root() / "voice.git";
  make_repo(work, bare, manifest("voice", "1.0.0"));
  ASSERT_TRUE(install_git(store(), bare.string(), false));

  write(work / "tarvik-extension.json", manifest("voice", "2.0.0"));
  git({"-C", work.string(), "commit", "-q", "-am", "second"});
  // The work folder was made by init and has no remote, so the target is spelled out. The push
  // matters because the installed copy was cloned from the bare repository and sees new commits
  // only there.
  git({"-C", work.string(), "push", "-q", bare.string(), "HEAD:main"});

  auto updated = update(store(), "voice");
  ASSERT_TRUE(updated) << updated.error();
  // The version is the one read after the pull, 2.0.0, not the one first installed.
  EXPECT_EQ(*updated, (InstalledExtension{"voice", "2.0.0", "Test extension", ext_root() / "voice", true}));

  // Written without a .git folder, so it counts as a local install and there is nothing to pull
  // from.
  write(ext_root() / "local" / "tarvik-extension.json", manifest("local", "1"));
  struct Case {
    std::string name;
    std::string error;
  };
  // The names with dots are turned down as names, with another message than `absent`, which is
  // well formed but not there.
  const Case cases[] = {
      {"local", "extension `local` was installed from a local path; uninstall and reinstall to update"},
      {"absent", "extension `absent` is not installed"},
      {"..", "extension name `..` is not a single directory name"},
      {"../home", "extension name `../home` is not a single directory name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = update(store(), c.name);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(ExtensionInstallTest, UninstallRemovesOnlyItsOwnDirectory) {
  write(ext_root() / "x" / "tarvik-extension.json", manifest("x", "1"));
  // Sits beside the extensions folder, exactly where `../keep` would lead.
  write(root() / "home" / "keep" / "file", "keep");

  // True means that a directory was removed. False means there was nothing to remove, which is no
  // error, and a store without a root answers the same.
  EXPECT_EQ(uninstall(store(), "x"), true);
  EXPECT_FALSE(fs::exists(ext_root() / "x"));
  EXPECT_EQ(uninstall(store(), "x"), false);
  EXPECT_EQ(uninstall(ExtensionStore{std::nullopt, nullptr}, "x"), false);
  // Joined to the root, "." and "" would name the extensions folder itself, and "/tmp" would
  // replace the root altogether, since an absolute right-hand side wins when paths are joined.
  for (const char* name : {"../keep", "..", ".", "", "a/b", "/tmp"}) {
    SCOPED_TRACE(name);
    auto removed = uninstall(store(), name);
    // Asks for an error, not for the value false: a call that merely found nothing would hold a
    // value and fail this check.
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), fmt::format("extension name `{}` is not a single directory name", name));
  }
  EXPECT_TRUE(fs::exists(root() / "home" / "keep" / "file"));
}

}  // namespace
}  // namespace runtime::extension_install
