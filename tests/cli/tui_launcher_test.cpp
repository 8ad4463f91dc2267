// Finding the terminal UI's entry and running it with `node` (a fake entry
// script stands in for the UI).
#include "cli/tui_launcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "env_scope.hpp"
#include "support/files.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvScope;

// Records its arguments and the two engine variables, then ends as told.
const char* const kFakeUi = R"js(
const fs = require('fs');
fs.writeFileSync(process.env.FAKE_UI_OUT, JSON.stringify({
  args: process.argv.slice(2),
  qx: process.env.QX_ENGINE_PATH ?? null,
  tarvik: process.env.TARVIK_ENGINE_PATH ?? null,
}));
if (process.env.FAKE_UI_SIGNAL) process.kill(process.pid, 'SIGKILL');
process.exit(Number(process.env.FAKE_UI_STATUS || 0));
)js";

// Returns everything written to the stream since it was opened, not just the newest part, so one
// call can cover several launches. The flush and rewind are required between writing and reading
// the same stream.
std::string stream_text(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, file)) out.append(buf, n);
  return out;
}

// Each test has its own directory, environment scope and error stream. The fake UI is a child
// process, so what is set through `env_` reaches it by inheritance, and it answers through a JSON
// file in the directory.
class TuiLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values from the developer's own shell would otherwise redirect the entry lookup or make the
    // fake UI kill itself.
    env_.unset("TARVIK_TUI_ENTRY").unset("QX_TUI_ENTRY").unset("FAKE_UI_SIGNAL");
    env_.set("FAKE_UI_OUT", (root() / "ui-out.json").string());
  }
  void TearDown() override { std::fclose(err_); }
  fs::path root() const { return dir_.path(); }
  fs::path touch(const fs::path& path, const std::string& content = "") {
    EXPECT_TRUE(support::write_file_atomic(path, content));
    return path;
  }
  // A file that does not exist reads as JSON null, so a UI that never ran fails the comparison
  // instead of the parse.
  nlohmann::json ui_record() const {
    return nlohmann::json::parse(support::read_file(root() / "ui-out.json").value().value_or("null"));
  }

  support::TempDir dir_ = support::TempDir::create("cli-tui-test").value();
  EnvScope env_;
  std::FILE* err_ = std::tmpfile();
};

TEST_F(TuiLauncherTest, ConfiguredEntry) {
  const fs::path entry = touch(root() / "ui.js");
  EXPECT_EQ(configured_tui_entry(), std::nullopt);

  // The first variable names a missing file, so the lookup moves on to the second.
  env_.set("TARVIK_TUI_ENTRY", (root() / "missing.js").string()).set("QX_TUI_ENTRY", entry.string());
  EXPECT_EQ(configured_tui_entry(), entry);

  // The second variable still names a valid file here, so this also shows that the first wins when
  // both are usable. Blanks around the path are trimmed.
  env_.set("TARVIK_TUI_ENTRY", "  " + root().string() + "\t");  // a directory counts too
  EXPECT_EQ(configured_tui_entry(), root());

  // A value of blanks alone counts as unset.
  env_.set("TARVIK_TUI_ENTRY", "   ").unset("QX_TUI_ENTRY");
  EXPECT_EQ(configured_tui_entry(), std::nullopt);
}

TEST_F(TuiLauncherTest, SearchesTheExecutablesDirectoryAndSevenAncestors) {
  // root/1/2/3/4/5/6/7/8/bin: bin and its 7 nearest ancestors reach up to 2.
  fs::path bin = root();
  for (int i = 1; i <= 8; ++i) bin /= std::to_string(i);
  bin /= "bin";
  fs::create_directories(bin);

  touch(root() / "1" / "ink-tui" / "dist" / "index.js");  // eight levels up: too far
  EXPECT_EQ(locate_tui_entry_from(bin), std::nullopt);
  // Going up from bin, the parents are 8, 7, 6, 5, 4, 3 and 2, so this directory is the seventh
  // and the last one searched.
  const fs::path seven = touch(root() / "1" / "2" / "ink-tui" / "dist" / "index.js");
  EXPECT_EQ(locate_tui_entry_from(bin), seven);
  // Two levels up, in directory 7. The entry in directory 2 still exists, so the nearest one must
  // win.
  const fs::path two = touch(bin.parent_path().parent_path() / "ink-tui" / "dist" / "index.js");
  EXPECT_EQ(locate_tui_entry_from(bin), two);

  // The ink-tui entries made above are not package entries, so this search ignores them.
  EXPECT_EQ(find_package_tui_entry(bin), std::nullopt);
  touch(bin.parent_path() / "package.json", "{}");  // no bin/cli.js beside it: passed over
  EXPECT_EQ(find_package_tui_entry(bin), std::nullopt);
  // Six levels above bin. The bare package.json in directory 8 is met first and must not end the
  // climb.
  const fs::path upper = root() / "1" / "2" / "3";
  touch(upper / "package.json", "{}");
  const fs::path cli = touch(upper / "bin" / "cli.js");
  EXPECT_EQ(find_package_tui_entry(bin), cli);
}

TEST_F(TuiLauncherTest, RunsNodeWithOurArgumentsAndPassesItsStatus) {
  const fs::path entry = touch(root() / "ui.js", kFakeUi);
  env_.set("FAKE_UI_STATUS", "3");
  // The last two fields are the name of the engine variable to set for the UI and its value.
  const int status = launch_tui({entry, {"--model", "m", "two words", ""}, "QX_ENGINE_PATH", "/x/tarvik"}, err_);
  EXPECT_EQ(status, 3);
  // The argument with a space and the empty one arrive whole, so the arguments must not be joined
  // and split again on the way. Null is what the script records for an unset variable.
  EXPECT_EQ(ui_record(), nlohmann::json::parse(
                             R"({"args":["--model","m","two words",""],"qx":"/x/tarvik","tarvik":null})"));
  EXPECT_EQ(stream_text(err_), "");
}

// A repository's own `node` (its `node_modules/.bin` on a relative PATH
// entry, or a `node` in the folder itself) never runs: the UI's `node` is
// found on the absolute entries only, and the UI is given only those.
TEST_F(TuiLauncherTest, ARelativePathEntryNeverSuppliesNode) {
  const fs::path entry = touch(root() / "ui.js", R"js(
require('fs').writeFileSync(process.env.FAKE_UI_OUT, JSON.stringify({path: process.env.PATH}));
)js");
  const fs::path marker = root() / "planted-ran";
  const std::string planted = "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 9\n";
  // One planted `node` for each place the relative entries below lead to; the root serves both the
  // empty entry and the dot.
  for (const fs::path& dir : {root() / "node_modules" / ".bin", root() / "bin", root()}) {
    fs::create_directories(dir);
    touch(dir / "node", planted);
    fs::permissions(dir / "node", fs::perms::owner_all);
  }
  // Copied into a string before PATH is set, because the pointer from getenv may not survive the
  // change.
  const std::string absolute = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // An empty entry, here between the two colons, means the current directory, just as the dot
  // does.
  env_.set("PATH", "./node_modules/.bin:bin::.:" + absolute);
  const fs::path before = fs::current_path();
  // Relative entries resolve against the working directory, so the planted programs are within
  // reach only from here. It is put back before the checks, which may leave the test early.
  fs::current_path(root());
  const int status = launch_tui({entry, {}, "TARVIK_ENGINE_PATH", "/x/tarvik"}, err_);
  fs::current_path(before);

  // A planted `node` would have given 9.
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(marker));
  const std::string seen = ui_record().value("path", std::string());
  EXPECT_EQ(seen.find("node_modules"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("::"), std::string::npos) << seen;
  // The short names are matched as whole entries, since a plain search for "bin" would also hit
  // /usr/bin.
  EXPECT_FALSE(seen.starts_with("bin:") || seen.find(":bin:") != std::string::npos || seen.find(":.:") != std::string::npos)
      << seen;
  EXPECT_EQ(stream_text(err_), "");
}

// The script writes its record before it kills itself, so the record exists although the status 5
// is never reached. A UI ended by a signal has no exit status, and the launcher reports 0.
TEST_F(TuiLauncherTest, UiEndedBySignalGivesZero) {
  const fs::path entry = touch(root() / "ui.js", kFakeUi);
  env_.set("FAKE_UI_SIGNAL", "1").set("FAKE_UI_STATUS", "5");
  EXPECT_EQ(launch_tui({entry, {}, "TARVIK_ENGINE_PATH", "/x/tarvik"}, err_), 0);
  EXPECT_EQ(ui_record()["tarvik"], "/x/tarvik");
}

TEST_F(TuiLauncherTest, ConfiguredEntryRunsWithTheEnginePath) {
  const fs::path entry = touch(root() / "ui.js", kFakeUi);
  env_.set("TARVIK_TUI_ENTRY", (root() / "missing.js").string())
      .set("QX_TUI_ENTRY", entry.string())
      .set("FAKE_UI_STATUS", "0");
  const RunResult result = run_tui({"--model", "m"}, err_);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 0);
  const auto record = ui_record();
  EXPECT_EQ(record["args"], nlohmann::json::parse(R"(["--model","m"])"));
  // The engine path is that of the running program, which here is the test binary itself.
  EXPECT_EQ(record["qx"], current_executable().value().string());
  EXPECT_EQ(record["tarvik"], nullptr);
}

TEST_F(TuiLauncherTest, SearchedEntriesNameTheirEngineVariable) {
  // Only the directory is created, never the executable: the search works from the path alone.
  const fs::path exe = root() / "pkg" / "bin" / "tarvik";
  fs::create_directories(exe.parent_path());
  touch(root() / "pkg" / "package.json", "{}");
  touch(root() / "pkg" / "bin" / "cli.js", kFakeUi);
  auto result = run_tui_for(exe, {"x"}, err_);
  ASSERT_TRUE(result);
  // An entry found through package.json gets its engine path in TARVIK_ENGINE_PATH, where an
  // ink-tui entry gets it in QX_ENGINE_PATH.
  EXPECT_EQ(ui_record(), nlohmann::json::parse(
                             R"({"args":["x"],"qx":null,"tarvik":")" + exe.string() + R"("})"));

  // An ink-tui entry comes before the package search.
  touch(root() / "ink-tui" / "dist" / "index.js", kFakeUi);
  // The ink-tui entry lies two levels above bin and the package only one, so the kind of entry
  // decides before the distance does. This run overwrites the first one's record.
  result = run_tui_for(exe, {}, err_);
  ASSERT_TRUE(result);
  EXPECT_EQ(ui_record()["qx"], exe.string());
  EXPECT_EQ(ui_record()["tarvik"], nullptr);
  EXPECT_EQ(stream_text(err_), "");
}

TEST_F(TuiLauncherTest, NothingFoundPrintsTheInstallHint) {
  const fs::path exe = root() / "bin" / "tarvik";
  fs::create_directories(exe.parent_path());
  const auto result = run_tui_for(exe, {}, err_);
  ASSERT_TRUE(result);
  // A missing UI is not an error: the hint is printed and the status is 0.
  EXPECT_EQ(*result, 0);
  // Compared byte for byte, colour codes and version included, so a change to the hint or the
  // version must be made here too.
  EXPECT_EQ(stream_text(err_),
            "\n"
            "  \x1b[38;2;255;140;0m\x1b[1mTarvik CLI v2.0.44\x1b[0m\n"
            "\n"
            "  Install the full package to launch the TUI:\n"
            "    \x1b[1mnpm install -g @tarvikinc/tarvik-cli\x1b[0m\n"
            "    \x1b[1mtarvik\x1b[0m\n"
            "\n");
}

TEST_F(TuiLauncherTest, EntryWithoutOurOwnPathIsAnError) {
  // The entry is valid, so the missing executable path is the only thing that can fail.
  env_.set("TARVIK_TUI_ENTRY", touch(root() / "ui.js", kFakeUi).string());
  const auto result = run_tui_for(std::nullopt, {}, err_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "cannot determine the path of the running executable");
  // No record means the error came before the UI was started.
  EXPECT_FALSE(fs::exists(root() / "ui-out.json"));
}

TEST_F(TuiLauncherTest, LaunchFailureWithoutNode) {
  const fs::path empty_bin = root() / "empty-bin";
  fs::create_directories(empty_bin);
  // The entry is absolute, so it is searched, but the directory holds no `node`.
  env_.set("PATH", empty_bin.string());
  // A failed launch also gives 0; only the printed text tells it from a UI that ended normally.
  EXPECT_EQ(launch_tui({touch(root() / "ui.js", kFakeUi), {}, "QX_ENGINE_PATH", "/x"}, err_), 0);
  EXPECT_EQ(stream_text(err_),
            "\n"
            "  \x1b[31mCould not launch the TUI: No such file or directory\x1b[0m\n"
            "  Make sure Node.js 20+ is installed and on PATH.\n"
            "  Install Node from https://nodejs.org then run `tarvik` again.\n"
            "\n");
}

}  // namespace
}  // namespace tarvik
