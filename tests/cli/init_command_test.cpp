// `tarvik init`: the files it writes, byte for byte, and what a rerun and an
// existing .gitignore get.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/init_command.hpp"
#include "repl/session_files.hpp"
#include "support/files.hpp"
#include "tarvik_exe.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Takes a string rather than a char because the box-drawing pieces are several bytes each in
// UTF-8, so std::string(count, c) cannot build them. A count of zero or less gives an empty
// string.
std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// Written out by hand instead of taken from the command, so that a change to a single byte of the
// generated file fails the comparison. The two dash counts share no common width: the first
// heading comes to 24 + 39 = 63 columns, the second to 35 + 33 = 68. Neither can be computed from
// the other or from the 69-column rule.
std::string expected_env_template() {
  const std::string rule = "# " + repeat("═", 67) + "\n";
  return rule +
         "#  Tarvik CLI — Project Environment Configuration\n" + rule +
         "#\n"
         "#  Project-level Tarvik credentials. These take priority over ~/.tarvik/.env.\n"
         "#  This file is gitignored — safe to store keys here.\n"
         "#  You can also use `tarvik login` for interactive setup.\n"
         "#\n"
         "#  Docs: https://docs.tarvik.dev\n" +
         rule + "\n# ── Tarvik Credentials " + repeat("─", 39) +
         "\n"
         "# Uncomment and add your Tarvik credentials when you want a project override.\n"
         "\n"
         "# Tarvik (default provider — free tier available)\n"
         "# TARVIK_API_KEY=\n"
         "# TARVIK_AUTH_TOKEN=\n"
         "\n"
         "\n"
         "# ── Base URL Overrides (optional) " +
         repeat("─", 33) +
         "\n"
         "# Use these to point to custom/proxy endpoints.\n"
         "\n"
         "# TARVIK_BASE_URL=\n";
}

// The order is that of the report lines, and it counts: .gitignore sits at index 11, the position
// the merge test reads from the artifacts.
const char* const kLabels[] = {".tarvik/",  "sessions/",     "user-skills/", "skills/",      "commands/",
                               "rules/",    "agents/",       "hooks/",       "output-styles/", ".env",
                               ".tarvik.json", ".gitignore", "TARVIK.md"};

// Gives every label the same status, so it fits only a run that created everything or skipped
// everything. Labels are padded to 18 columns: ".gitignore" has 10 characters and gets 8 spaces,
// plus the one in the format, before its status.
std::string expected_report(const fs::path& root, std::string_view status) {
  std::string out = "Init\n  Project          " + root.string() + "\n";
  for (const char* label : kLabels) out += fmt::format("  {:<18} {}\n", label, status);
  return out + "  Next step        Review and tailor the generated guidance\n";
}

using InitTest = testing_support::TarvikExeTest;

TEST_F(InitTest, AnEmptyFolderGetsEveryFileAndARerunSkipsThemAll) {
  auto result = tarvik({"init"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, expected_report(workspace(), "created"));

  // The report only says what was made; this looks on disk. The names are the folder labels below
  // .tarvik/ without their slash.
  for (const char* dir : {"sessions", "user-skills", "skills", "commands", "rules", "agents", "hooks", "output-styles"}) {
    EXPECT_TRUE(fs::is_directory(workspace() / ".tarvik" / dir)) << dir;
  }
  const auto read = [&](const char* name) { return support::read_file(workspace() / name).value().value_or("<none>"); };
  EXPECT_EQ(read(".tarvik/.env"), expected_env_template());
  EXPECT_EQ(read(".tarvik.json"), "{\n  \"permissions\": {\n    \"defaultMode\": \"dontAsk\"\n  }\n}\n");
  EXPECT_EQ(read(".gitignore"),
            "# Tarvik CLI local artifacts\n.tarvik/settings.local.json\n.tarvik/sessions/\n.tarvik/.env\nTARVIK.local.md\n");
  EXPECT_EQ(read("TARVIK.md"),
            "# TARVIK.md\n"
            "\n"
            "This file provides guidance to Tarvik CLI (tarvik.dev) when working with code in this repository.\n"
            "\n"
            "## Detected stack\n"
            "- No specific language markers were detected yet; document the primary language and verification "
            "commands once the project structure settles.\n"
            "- Frameworks: none detected from the supported starter markers.\n"
            "\n"
            "## Working agreement\n"
            "- Prefer small, reviewable changes and keep generated bootstrap files aligned with actual repo workflows.\n"
            "- Keep shared defaults in `.tarvik.json`; reserve `.tarvik/settings.local.json` for machine-local "
            "overrides.\n"
            "- Do not overwrite existing `TARVIK.md` content automatically; update it intentionally when repo "
            "workflows change.\n");

  const std::string md_before = read("TARVIK.md");
  // A root Cargo.toml would change the detected stack if the guidance were rendered again. Without
  // it, a rerun that overwrote TARVIK.md with the same text would look just like one that left it
  // alone.
  ASSERT_TRUE(support::write_file_atomic(workspace() / "Cargo.toml", "[package]\n"));
  result = tarvik({"init"});
  EXPECT_EQ(result.out, expected_report(workspace(), "skipped (already exists)"));
  EXPECT_EQ(read("TARVIK.md"), md_before);
}

// Every entry below `root`: its relative path, its permission bits and, for
// a file, its contents.
std::vector<std::string> tree_of(const fs::path& root) {
  // Modification times are not recorded, so touching an entry does not show up here; a caller that
  // cares must check the time itself.
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The permissions are printed in octal, so a private folder reads like ".tarvik/sessions 700".
    // symlink_status describes a link itself, not its target.
    std::string line = fmt::format("{} {:o}", fs::relative(entry.path(), root).string(),
                                   static_cast<unsigned>(entry.symlink_status().permissions()));
    if (entry.is_regular_file()) line += " " + support::read_file(entry.path()).value().value_or("");
    entries.push_back(std::move(line));
  }
  // Directory iteration has no specified order, and changes() searches these lists with
  // binary_search, which needs them sorted.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The entries found in only one of two trees, each marked "-" or "+".
std::vector<std::string> changes(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  // Both lists must be sorted. An entry whose mode or contents changed appears twice, once as "-"
  // and once as "+". Whole entries are compared; the cut to 80 bytes only keeps the failure output
  // short.
  std::vector<std::string> out;
  for (const auto& e : before)
    if (!std::binary_search(after.begin(), after.end(), e)) out.push_back("- " + e.substr(0, 80));
  for (const auto& e : after)
    if (!std::binary_search(before.begin(), before.end(), e)) out.push_back("+ " + e.substr(0, 80));
  return out;
}

// The sessions folder is private and keeps its conversations out of the
// repository from the start, so a rerun, or the first session, finds
// nothing to change.
TEST_F(InitTest, TheSessionsFolderIsMadeAsTheSessionStoreMakesItAndARerunChangesNothing) {
  ASSERT_EQ(tarvik({"init"}).exit_code, 0);
  const fs::path sessions = workspace() / ".tarvik" / "sessions";
  // An exact match with 0700: a single group or other bit fails it.
  EXPECT_EQ(fs::status(sessions).permissions(), fs::perms::owner_all);
  // The pattern "*" ignores everything in the folder, this .gitignore included, whatever the
  // repository's own .gitignore says.
  EXPECT_EQ(support::read_file(sessions / ".gitignore").value().value_or("<none>"), "*\n");
  const auto first = tree_of(workspace());
  ASSERT_EQ(tarvik({"init"}).exit_code, 0);
  // Comparing the difference with an empty list, rather than the two trees, makes a failure print
  // just the entries that changed.
  EXPECT_EQ(changes(first, tree_of(workspace())), std::vector<std::string>{});
  // Asked for again, the folder is not written to at all: not even for a
  // moment, as a start that ends under it would leave the write's traces.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  // Adding, renaming or removing an entry sets a folder's modification time to the present, even
  // if the entry is gone again afterwards. Moving the time back a day makes such a write visible
  // however soon it follows. The first snapshot stays valid, as it holds no times.
  fs::last_write_time(sessions, old);
  ASSERT_TRUE(sessions_dir(workspace()));
  EXPECT_EQ(fs::last_write_time(sessions), old);
  EXPECT_EQ(changes(first, tree_of(workspace())), std::vector<std::string>{});
}

TEST(InitGitignore, MergesOnlyMissingLines) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    InitStatus status;
  };
  // The same five lines a fresh .gitignore gets; missing ones are appended in this order.
  const std::string block =
      "# Tarvik CLI local artifacts\n.tarvik/settings.local.json\n.tarvik/sessions/\n.tarvik/.env\nTARVIK.local.md\n";
  // The skipped case keeps its missing final newline, which shows that a file with nothing to add
  // is not normalised either. In the last case the block loses its newline and gains two spaces,
  // so "TARVIK.local.md  " does not match while the other four lines do, and only that one is
  // appended. An empty file that exists counts as updated, not created.
  const Case cases[] = {
      {"one line without a final newline", "node_modules", "node_modules\n" + block, InitStatus::Updated},
      {"empty file", "", block, InitStatus::Updated},
      {"crlf becomes lf", "a\r\nb\r\n", "a\nb\n" + block, InitStatus::Updated},
      {"all present in another order", "x\nTARVIK.local.md\n.tarvik/.env\n# Tarvik CLI local artifacts\ny\n"
                                        ".tarvik/sessions/\n.tarvik/settings.local.json",
       "x\nTARVIK.local.md\n.tarvik/.env\n# Tarvik CLI local artifacts\ny\n.tarvik/sessions/\n"
       ".tarvik/settings.local.json",
       InitStatus::Skipped},
      {"trailing spaces do not count", block.substr(0, block.size() - 1) + "  \n",
       block.substr(0, block.size() - 1) + "  \nTARVIK.local.md\n", InitStatus::Updated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so every other artifact is absent and the .gitignore is the only
    // thing the case sets up.
    auto dir = support::TempDir::create("init-test").value();
    ASSERT_TRUE(support::write_file_atomic(dir.path() / ".gitignore", c.before));
    auto report = initialize_repo(dir.path());
    ASSERT_TRUE(report) << report.error();
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(report->artifacts.at(11), (InitArtifact{".gitignore", c.status}));
    EXPECT_EQ(support::read_file(dir.path() / ".gitignore").value(), c.after);
  }
}

TEST(InitStack, DetectsLanguagesAndFrameworks) {
  auto dir = support::TempDir::create("init-test").value();
  // "next-auth" must not count as the Next framework, so names are not matched by prefix, while
  // "TypeScript" must count despite its capitals.
  ASSERT_TRUE(support::write_file_atomic(dir.path() / "package.json",
                                         R"({"dependencies":{"next-auth":"1","react":"18","TypeScript":"5"}})"));
  // Empty files are enough here: the presence of Cargo.toml marks Rust, not its contents. With one
  // in rust/ and one at the root, the advice must name rust/ and leave the root out.
  ASSERT_TRUE(support::write_file_atomic(dir.path() / "rust" / "Cargo.toml", ""));
  ASSERT_TRUE(support::write_file_atomic(dir.path() / "Cargo.toml", ""));
  const std::string md = render_tarvik_md(dir.path());
  // Matching from the dash to the full stop and newline rules out further languages on the line;
  // the next check does the same for frameworks.
  EXPECT_NE(md.find("- Languages: Rust, TypeScript.\n"), std::string::npos) << md;
  EXPECT_NE(md.find("- Frameworks/tooling markers: React.\n"), std::string::npos) << md;
  EXPECT_NE(md.find("- Run Rust verification from `rust/`"), std::string::npos);
  EXPECT_EQ(md.find("from the repo root"), std::string::npos);
  EXPECT_NE(md.find("## Framework notes\n- React detected"), std::string::npos);
}

// The markers are read beneath the workspace: markers that link out of it
// (a package.json, a rust folder, a Cargo.toml) count for nothing.
TEST(InitStack, MarkersThatLinkOutAreNotRead) {
  auto dir = support::TempDir::create("init-test").value();
  const auto ws = dir.path() / "ws";
  const auto outside = dir.path() / "outside";
  // The contents would yield the very words searched for below if a link were followed.
  ASSERT_TRUE(support::write_file_atomic(outside / "package.json", R"({"dependencies":{"react":"18","vite":"5"}})"));
  ASSERT_TRUE(support::write_file_atomic(outside / "Cargo.toml", ""));
  ASSERT_TRUE(support::write_file_atomic(outside / "rust" / "Cargo.toml", ""));
  std::filesystem::create_directories(ws);
  std::filesystem::create_symlink(outside / "package.json", ws / "package.json");
  std::filesystem::create_symlink(outside / "Cargo.toml", ws / "Cargo.toml");
  // Here the link is a folder in the middle of the path: rust/Cargo.toml is itself a regular file,
  // so checking only the last component would miss it.
  std::filesystem::create_directory_symlink(outside / "rust", ws / "rust");
  const std::string md = render_tarvik_md(ws);
  EXPECT_EQ(md.find("Rust"), std::string::npos) << md;
  EXPECT_EQ(md.find("React"), std::string::npos) << md;
  EXPECT_EQ(md.find("Vite"), std::string::npos) << md;
  EXPECT_EQ(md.find("JavaScript"), std::string::npos) << md;
}

TEST(InitFailure, ATarvikFileStopsBeforeAnythingIsMade) {
  auto dir = support::TempDir::create("init-test").value();
  // A regular file takes the name the folder needs. .gitignore and TARVIK.md come late in the
  // artifact list, and their absence shows that the failure came before them.
  ASSERT_TRUE(support::write_file_atomic(dir.path() / ".tarvik", "not a folder"));
  EXPECT_FALSE(initialize_repo(dir.path()));
  EXPECT_FALSE(fs::exists(dir.path() / ".gitignore"));
  EXPECT_FALSE(fs::exists(dir.path() / "TARVIK.md"));
}

// A write init cannot make stops it, names the file and leaves the user's
// .gitignore as it was: here the merge would grow it past the file-size
// limit, with everything before it small enough to be written.
TEST(InitFailure, AWriteItCannotMakeNamesTheFileAndLeavesItAsItWas) {
  auto dir = support::TempDir::create("init-limit").value();
  const fs::path ws = dir.path();
  // 49152 + 8 = 49160 bytes. The merge would add the 104 bytes of the ignore block, giving 49264,
  // which is over a limit set to the present size.
  const std::string ignore = std::string(48 << 10, '#') + "\nbuild/\n";
  ASSERT_TRUE(support::write_file_atomic(ws / ".gitignore", ignore));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Only the soft limit is lowered. An unprivileged process cannot raise its hard limit again, so
  // the old value is kept to allow the restore.
  const rlimit limit{static_cast<rlim_t>(ignore.size()), before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // The limit holds for the whole process, so it is put back before any assertion can return early
  // and leave later tests under it. Passing it also raises SIGXFSZ, which ends a process by
  // default; the error text can be seen only where that signal is ignored or handled.
  auto report = initialize_repo(ws);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().starts_with(".gitignore: File too large")) << report.error();
  EXPECT_EQ(support::read_file(ws / ".gitignore").value().value_or(""), ignore);
}

}  // namespace
}  // namespace tarvik
