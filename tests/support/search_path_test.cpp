#include "support/search_path.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;

TEST(SearchPath, OnlyAbsoluteEntriesCount) {
  struct Case {
    const char* name;
    std::string path;
    std::string absolute;
  };
  const Case cases[] = {
      {"all absolute", "/usr/local/bin:/usr/bin:/bin", "/usr/local/bin:/usr/bin:/bin"},
      {"relative entries dropped", "./node_modules/.bin:/usr/bin:bin:.:/bin", "/usr/bin:/bin"},
      {"empty entries, which mean the current folder", ":/usr/bin::/bin:", "/usr/bin:/bin"},
      {"nothing absolute", "bin:.", ""},
      {"empty", "", ""},
      {"a name that only starts like a path", "~/bin:/bin", "/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::absolute_search_path(c.path), c.absolute);
    std::string joined;
    for (const auto& dir : support::program_search_dirs(c.path)) joined += (joined.empty() ? "" : ":") + dir.string();
    EXPECT_EQ(joined, c.absolute);
  }
}

// A folder with a relative entry of PATH in it (here the child's own
// folder) holds a program the engine would otherwise start: it is passed
// over, and the child's PATH keeps only the absolute entries.
TEST(SearchPath, AProgramOnARelativeEntryIsNeitherStartedNorOnTheChildsPath) {
  auto dir = support::TempDir::create("tarvik-search-path");
  ASSERT_TRUE(dir);
  const fs::path marker = dir->path() / "planted-ran";
  for (const char* folder : {"bin", "."}) {
    const fs::path program = dir->path() / folder / "printenv";
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
    ::chmod(program.c_str(), 0755);
  }
  struct Case {
    const char* name;
    std::string path;
    std::string child_path;
  };
  const Case cases[] = {
      {"relative entries first", "bin::.:/usr/bin:/bin", "/usr/bin:/bin"},
      {"a relative entry between", "/usr/bin:bin:/bin", "/usr/bin:/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::Command command;
    command.argv = {"printenv", "PATH"};
    command.cwd = dir->path();
    command.env.set["PATH"] = c.path;
    auto ran = support::run_process(command);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->out, c.child_path + "\n");
    EXPECT_FALSE(fs::exists(marker));
  }

  // Nothing absolute: the child gets no PATH at all rather than an empty
  // one, which a shell reads as its folder, and the program is looked up as
  // for a child without one, in the system's folders.
  support::Command lost;
  lost.argv = {"printenv", "PATH"};
  lost.cwd = dir->path();
  lost.env.set["PATH"] = "bin:.";
  auto ran = support::run_process(lost);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 1);
  EXPECT_EQ(ran->out, "");
  support::Command shell;
  shell.argv = {"/bin/sh", "-c", "printenv PATH || echo unset"};
  shell.cwd = dir->path();
  shell.env.set["PATH"] = "bin:.";
  auto unset = support::run_process(shell);
  ASSERT_TRUE(unset) << unset.error().message;
  EXPECT_EQ(unset->out, "unset\n");
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
