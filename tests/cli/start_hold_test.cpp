// Where the built `tarvik` starts: a front end holds the folder it runs in
// or refuses with the reason, and what runs no turn (the version, the help,
// a subcommand's usage) starts wherever it is, folder or not.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "in_child.hpp"
#include "run_unprivileged.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "syscall_trace.hpp"
#include "tarvik_exe.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TarvikExeTest;

class StartHoldTest : public TarvikExeTest {
 protected:
  support::Command command(const std::vector<std::string>& args) const {
    support::Command c;
    c.argv = {TARVIK_EXE};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env.replace = true;
    c.env.set = base_env();
    return c;
  }
};

// What a start printed and how it ended, passed out of a forked child.
std::string packed(const support::ProcessResult& r) {
  return std::to_string(r.exit_code.value_or(-1)) + '\0' + r.out + '\0' + r.err;
}

support::ProcessResult unpacked(const std::string& text) {
  support::ProcessResult r;
  const auto first = text.find('\0');
  const auto second = text.find('\0', first + 1);
  if (first == std::string::npos || second == std::string::npos) return r;
  r.exit_code = std::stoi(text.substr(0, first));
  r.out = text.substr(first + 1, second - first - 1);
  r.err = text.substr(second + 1);
  return r;
}

struct Start {
  const char* name;
  std::vector<std::string> args;
  bool runs_a_turn;
};

const Start kStarts[] = {
    {"--version", {"--version"}, false},
    {"--help", {"--help"}, false},
    {"a subcommand's usage", {"jail", "help"}, false},
    {"the system prompt", {"system-prompt"}, true},
};

TEST_F(StartHoldTest, WhatRunsNoTurnStartsInAFolderThatWasDeleted) {
  for (const auto& start : kStarts) {
    SCOPED_TRACE(start.name);
    const auto expected = tarvik(start.args);
    ASSERT_EQ(expected.exit_code, 0) << expected.err;
    const fs::path gone = dir_.path() / "gone";
    fs::create_directories(gone);
    // A shell in the folder deletes it, then becomes `tarvik` there.
    auto c = command(start.args);
    c.cwd = gone;
    c.argv.insert(c.argv.begin(), {"sh", "-c", "rm -rf \"$1\" && shift && exec \"$@\"", "sh", gone.string()});
    auto result = support::run_process(c, {.deadline = std::chrono::seconds(60)});
    ASSERT_TRUE(result) << result.error().message;
    if (start.runs_a_turn) {
      EXPECT_EQ(result->exit_code, 1);
      EXPECT_EQ(result->out, "");
      EXPECT_EQ(result->err, "[tarvik] cannot start here: the working directory is gone: it was deleted\n");
    } else {
      EXPECT_EQ(result->exit_code, 0) << result->err;
      EXPECT_EQ(result->out, expected.out);
      EXPECT_EQ(result->err, "");
    }
  }
}

// As after `sudo -u nobody` in a folder of root's: the process is in the
// folder, which it may enter, but not pass the folder above it by name.
TEST_F(StartHoldTest, WhatRunsNoTurnStartsInAFolderItCannotReachByName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
  const fs::path above = dir_.path() / "above";
  const fs::path ws = above / "ws";
  fs::create_directories(ws);
  ASSERT_EQ(::chmod(above.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(ws.c_str(), 0755), 0);
  for (const auto& start : kStarts) {
    SCOPED_TRACE(start.name);
    const auto expected = tarvik(start.args);
    ASSERT_EQ(expected.exit_code, 0) << expected.err;
    const auto c = command(start.args);
    const auto ran = testing_support::run_in_child(
        [&]() -> std::string {
          if (::chdir(ws.c_str()) != 0 || ::setgroups(0, nullptr) != 0 ||
              ::setgid(testing_support::kUnprivilegedId) != 0 || ::setuid(testing_support::kUnprivilegedId) != 0) {
            ::_exit(2);
          }
          auto result = support::run_process(c, {.deadline = std::chrono::seconds(60)});
          return result ? packed(*result) : std::string();
        },
        std::chrono::minutes(1));
    ASSERT_TRUE(ran);
    const auto result = unpacked(*ran);
    if (start.runs_a_turn) {
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "[tarvik] cannot start here: the working directory cannot be reached by its name " +
                                ws.string() + ": Permission denied\n");
    } else {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(result.out, expected.out);
      EXPECT_EQ(result.err, "");
    }
  }
}

// The user's shell names the folder through a link of theirs (PWD): the
// start takes the folder's own name at once, looking at the name no more
// often than a start by the folder's own name does. A start that asked the
// name again and again, giving the processor away each time, waited its
// turn behind every busy program on the machine as often.
TEST_F(StartHoldTest, AStartThroughTheUsersLinkLooksAtTheNameAsOftenAsAStartByItsOwnName) {
  const auto tracer = syscall_trace::find_tracer(dir_.path());
  if (!tracer.strace) GTEST_SKIP() << tracer.unavailable;
  const fs::path ws = fs::canonical(workspace());
  const fs::path link = dir_.path() / "link";
  fs::create_directory_symlink(ws, link);
  // The calls a start makes that read the folder's name or give the
  // processor away.
  const auto looks = [&](const fs::path& pwd) {
    const fs::path log = dir_.path() / "looks.trace";
    auto c = command({"--version"});
    c.argv.insert(c.argv.begin(), {tracer.strace->string(), "-f", "-qq", "-e", "trace=getcwd,sched_yield", "-o",
                                   log.string()});
    c.cwd = ws;
    c.env.set["PWD"] = pwd.string();
    auto result = support::run_process(c, {.deadline = std::chrono::seconds(120)});
    EXPECT_TRUE(result) << result.error().message;
    if (result) {
      EXPECT_EQ(result->exit_code, 0) << result->err;
    }
    const std::string text = support::read_file(log).value().value_or("");
    std::size_t n = 0;
    for (const std::string_view call : {"getcwd(", "sched_yield("}) {
      for (auto at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) ++n;
    }
    return n;
  };
  const std::size_t own = looks(ws);
  const std::size_t through_link = looks(link);
  EXPECT_LE(through_link, own + 2) << "by its own name " << own << ", through the link " << through_link;
}

}  // namespace
