/*
 * Runs snippets through run_repl with the interpreters of the machine running the tests, and
 * checks the JSON text it returns or the error it refuses with. Tests that expect a run go through
 * run_ok, which parses that text; the refusal test calls run_repl itself. Each input gives the
 * code, the language and an optional limit in milliseconds, in that order. The fixture points HOME
 * at an empty folder before a test body starts its first interpreter.
 */
#include "exec/repl.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "env_scope.hpp"
#include "start_allowance.hpp"
#include "support/files.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvScope;

nlohmann::ordered_json run_ok(ReplInput in) {
  // A refusal is recorded as a failure but does not end the test: the caller then gets a null JSON
  // value. The error is read only when the expectation fails.
  auto out = run_repl(std::move(in));
  EXPECT_TRUE(out) << out.error();
  return out ? nlohmann::ordered_json::parse(*out) : nlohmann::ordered_json();
}

// The shell runs as a login shell, which reads the profile in HOME; an empty
// private home keeps the user's own start-up files (which may take seconds)
// out of the tests.
class Repl : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = support::TempDir::create("tarvik-repl-test");
    ASSERT_TRUE(d) << d.error().message;
    home_.emplace(std::move(*d));
    env_.set("HOME", home_->path().string());
  }

  // Optional because create can fail, so the folder is made in SetUp. Members are destroyed in
  // reverse order, so the folder outlives env_, which names it.
  std::optional<support::TempDir> home_;
  EnvScope env_;
};

TEST_F(Repl, LanguageIsMatchedLooselyAndEchoedAsGiven) {
  const auto out = run_ok({"import sys; print('out'); print('err', file=sys.stderr)", " PY ", std::nullopt});
  // ordered_json iterates in the order of the parsed text, so this comparison pins the order of
  // the fields as well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"language", "stdout", "stderr", "exitCode", "durationMs"}));
  EXPECT_EQ(out["language"], " PY ");
  EXPECT_EQ(out["stdout"], "out\n");
  EXPECT_EQ(out["stderr"], "err\n");
  EXPECT_EQ(out["exitCode"], 0);
}

TEST_F(Repl, EachInterpreterWithItsOption) {
  struct Case {
    const char* language;
    const char* code;
    const char* out;
  };
  const Case cases[] = {
      {"javascript", "console.log(process.argv.length)", "1\n"},  // -e leaves no script argument
      {"sh", "echo \"$0\"", "bash\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    EXPECT_EQ(run_ok({c.code, c.language, std::nullopt})["stdout"], c.out);
  }
}

TEST_F(Repl, NonZeroExitIsAResult) {
  const auto out = run_ok({"echo problem >&2; exit 2", "bash", std::nullopt});
  EXPECT_EQ(out["exitCode"], 2);
  EXPECT_EQ(out["stderr"], "problem\n");
  // A shell killed by a signal has no exit code of its own. The result is a plain 1, not the 128 +
  // 9 = 137 a shell would report.
  EXPECT_EQ(run_ok({"kill -9 $$", "bash", std::nullopt})["exitCode"], 1);
}

TEST_F(Repl, StdinIsTheNullDevice) {
  // `cat` ends at once because the null device is at end of file; with an inherited terminal it
  // would wait, and no limit is given here.
  EXPECT_EQ(run_ok({"cat; readlink /proc/self/fd/0", "sh", std::nullopt})["stdout"], "/dev/null\n");
}

TEST_F(Repl, TimeoutStopsTheRun) {
  // The limit leaves node time to print first.
  const std::uint64_t limit = testing_support::limit_with_room_to_start([] { run_ok({"0", "node", std::nullopt}); });
  // Taken after the limit has been measured, so the trial run of node does not count towards the
  // elapsed time.
  const auto start = std::chrono::steady_clock::now();
  // A descendant holds the pipes open.
  const auto out = run_ok({"console.error('begun');"
                           "require('child_process').spawn('sleep', ['999'], {stdio: 'inherit'});"
                           "setTimeout(() => {}, 100000);",
                           "node", limit});
  // Far below the timer, with room for a loaded machine.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
            static_cast<std::int64_t>(limit) + 20000);
  EXPECT_EQ(out["exitCode"], 124);
  // What was printed before the stop is kept: "begun" and its newline, then the message, which has
  // no newline after it.
  EXPECT_EQ(out["stderr"], fmt::format("begun\nCommand exceeded timeout of {} ms", limit));
}

TEST_F(Repl, BothPipesAreDrained) {
  // Both sizes exceed the 64 KiB a Linux pipe holds by default. The child fills stderr first, so a
  // reader that waited for stdout to end before reading stderr would block both sides until the
  // limit.
  const auto out =
      run_ok({"import sys; sys.stderr.write('e' * 300000); sys.stdout.write('o' * 300000)", "python", 20000});
  EXPECT_EQ(out["stdout"].get<std::string>().size(), 300000u);
  EXPECT_EQ(out["stderr"].get<std::string>().size(), 300000u);
  EXPECT_EQ(out["exitCode"], 0);
}

TEST_F(Repl, Refusals) {
  auto empty = support::TempDir::create("tarvik-repl-test");
  ASSERT_TRUE(empty);
  EnvScope env;
  env.set("PATH", empty->path().string());
  struct Case {
    const char* name;
    ReplInput input;
    const char* error;
  };
  // PATH holds no programs here, yet the blank code row names python and still gets the code
  // error, so that check comes before the lookup. " Ruby" is reported trimmed and in lower case,
  // unlike the echoed language of a result.
  const Case cases[] = {
      {"blank code", {" \n", "python", std::nullopt}, "code must not be empty"},
      {"unknown language", {"x", " Ruby", std::nullopt}, "unsupported REPL language: ruby"},
      {"no powershell", {"x", "ps", std::nullopt}, "powershell runtime not found"},
      {"no python", {"x", "python", std::nullopt}, "python runtime not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_repl(c.input);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error);
  }
}

}  // namespace
}  // namespace tools
