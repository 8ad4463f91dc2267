// The developer manifest harness: its line scanners on small fixtures and
// the two subcommands on the built executable.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/manifest_harness.hpp"
#include "support/files.hpp"
#include "tarvik_exe.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Feeds short TypeScript fragments to the line scanners and compares the names, sources and phases
// they find, then runs `bootstrap-plan` and `dump-manifests` on the built executable. The scanner
// tests are pure text in, values out; the executable test writes a small source tree and points
// TARVIK_CODE_UPSTREAM at it, so its printed counts come from the same kind of scanning.
TEST(ManifestScanners, ImportsAndAssignments) {
  struct Case {
    const char* line;
    std::vector<std::string> names;
  };
  // A default import gives its own name and hides the braces after it; a renamed import gives the
  // name before `as`, so `x as y` yields `x`. Empty braces and a line that is no import give
  // nothing.
  const Case cases[] = {
      {"import a, { b } from './x'", {"a"}},
      {"import { x as y, z } from './commands/z'", {"x", "z"}},
      {"import type { T } from './t'", {"type { T }"}},
      {"import {  } from './e'", {}},
      {"const x = 1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(imported_symbols(c.line), c.names);
  }
  EXPECT_EQ(first_assignment_identifier("  const Foo = feature('x')"), "const");
  EXPECT_EQ(first_identifier("  ... "), std::nullopt);
}

TEST(ManifestScanners, CommandsToolsAndPhases) {
  const auto commands = extract_commands(
      "import a from './commands/a'\n"
      "import a from './commands/a'\n"
      "export const INTERNAL_ONLY_COMMANDS = [\n"
      "\n"
      "  a,\n"
      "] as const\n"
      "const g = feature('G') ? require('./commands/g') : null\n");
  // The repeated import yields one entry, but `a` appears again under another source: entries are
  // told apart by name and source together. The blank line inside the list adds nothing.
  EXPECT_EQ(commands, (std::vector<CommandManifestEntry>{{"a", CommandSource::Builtin},
                                                         {"a", CommandSource::InternalOnly},
                                                         {"const", CommandSource::FeatureGated}}));
  const auto tools = extract_tools(
      "import { ReadTool, helper } from './tools/read'\n"
      "const SleepTool = feature('S') ? require('./tools/Sleep') : null\n");
  // `helper` is imported beside `ReadTool` but is not listed as a tool.
  EXPECT_EQ(tools, (std::vector<ToolManifestEntry>{{"ReadTool", ToolSource::Base}}));
  // Text without any marker still gives two phases; the markers found in the next text add theirs
  // between `CliEntry` and `MainRuntime`.
  EXPECT_EQ(extract_bootstrap_plan("nothing here").phases.size(), 2u);
  EXPECT_EQ(extract_bootstrap_plan("if (x === '--version') {} args.includes('--bg')").phases,
            (std::vector<BootstrapPhase>{BootstrapPhase::CliEntry, BootstrapPhase::FastPathVersion,
                                         BootstrapPhase::BackgroundSessionFastPath, BootstrapPhase::MainRuntime}));
}

using ManifestExeTest = testing_support::TarvikExeTest;

TEST_F(ManifestExeTest, BootstrapPlanAndDumpManifests) {
  auto result = tarvik({"bootstrap-plan"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.out.starts_with("- CliEntry\n- FastPathVersion\n")) << result.out;
  EXPECT_TRUE(result.out.ends_with("- EnvironmentRunnerFastPath\n- MainRuntime\n"));
  // One line per phase, so twelve phases in all.
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 12);

  // The counts follow from these files: `a`, `b` and `c` make 3 commands, `ReadTool` makes 1 tool,
  // and '--version' adds one phase to the two fixed ones, making 3.
  const fs::path upstream = dir_.path() / "upstream";
  ASSERT_TRUE(support::write_file_atomic(upstream / "src" / "commands.ts",
                                         "import a from './commands/a'\nimport { b, c } from './commands/bc'\n"));
  ASSERT_TRUE(support::write_file_atomic(upstream / "src" / "tools.ts", "import { ReadTool } from './tools/read'\n"));
  ASSERT_TRUE(support::write_file_atomic(upstream / "src" / "entrypoints" / "cli.tsx", "'--version'\n"));
  result = tarvik({"dump-manifests"}, {{"TARVIK_CODE_UPSTREAM", upstream.string()}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "commands: 3\ntools: 1\nbootstrap phases: 3\n");

  // Writing `x` creates the folder, so the upstream path exists but holds none of the sources to
  // scan.
  ASSERT_TRUE(support::write_file_atomic(dir_.path() / "empty" / "x", ""));
  result = tarvik({"dump-manifests"}, {{"TARVIK_CODE_UPSTREAM", (dir_.path() / "empty").string()}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.err.starts_with("failed to extract manifests: ")) << result.err;
}

}  // namespace
}  // namespace tarvik
