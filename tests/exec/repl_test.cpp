#include "exec/repl.hpp"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "env_scope.hpp"
#include "support/files.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvScope;

nlohmann::ordered_json run_ok(ReplInput in) {
  auto out = run_repl(std::move(in));
  EXPECT_TRUE(out) << out.error();
  return out ? nlohmann::ordered_json::parse(*out) : nlohmann::ordered_json();
}

TEST(Repl, LanguageIsMatchedLooselyAndEchoedAsGiven) {
  const auto out = run_ok({"import sys; print('out'); print('err', file=sys.stderr)", " PY ", std::nullopt});
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"language", "stdout", "stderr", "exitCode", "durationMs"}));
  EXPECT_EQ(out["language"], " PY ");
  EXPECT_EQ(out["stdout"], "out\n");
  EXPECT_EQ(out["stderr"], "err\n");
  EXPECT_EQ(out["exitCode"], 0);
}

TEST(Repl, EachInterpreterWithItsOption) {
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

TEST(Repl, NonZeroExitIsAResult) {
  const auto out = run_ok({"echo problem >&2; exit 2", "bash", std::nullopt});
  EXPECT_EQ(out["exitCode"], 2);
  EXPECT_EQ(out["stderr"], "problem\n");
  EXPECT_EQ(run_ok({"kill -9 $$", "bash", std::nullopt})["exitCode"], 1);
}

TEST(Repl, StdinIsTheNullDevice) {
  EXPECT_EQ(run_ok({"cat; readlink /proc/self/fd/0", "sh", std::nullopt})["stdout"], "/dev/null\n");
}

TEST(Repl, TimeoutStopsTheRun) {
  const auto start = std::chrono::steady_clock::now();
  // A descendant holds the pipes open; the limit leaves a loaded machine
  // time to print first.
  const auto out = run_ok({"console.error('begun');"
                           "require('child_process').spawn('sleep', ['999'], {stdio: 'inherit'});"
                           "setTimeout(() => {}, 5000);",
                           "node", 1500});
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
            3000);
  EXPECT_EQ(out["exitCode"], 124);
  EXPECT_EQ(out["stderr"], "begun\nCommand exceeded timeout of 1500 ms");
}

TEST(Repl, BothPipesAreDrained) {
  const auto out =
      run_ok({"import sys; sys.stderr.write('e' * 300000); sys.stdout.write('o' * 300000)", "python", 20000});
  EXPECT_EQ(out["stdout"].get<std::string>().size(), 300000u);
  EXPECT_EQ(out["stderr"].get<std::string>().size(), 300000u);
  EXPECT_EQ(out["exitCode"], 0);
}

TEST(Repl, Refusals) {
  auto empty = support::TempDir::create("tarvik-repl-test");
  ASSERT_TRUE(empty);
  EnvScope env;
  env.set("PATH", empty->path().string());
  struct Case {
    const char* name;
    ReplInput input;
    const char* error;
  };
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
