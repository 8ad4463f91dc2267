/*
 * Runs small shell scripts through PluginTool::execute and checks the text or error message that
 * comes back. The fixture makes a fresh plugin directory for each test, write_script fills bin/run
 * in it, and tool() builds a PluginTool rooted there. From there the tests follow a call from
 * starting the command, through the JSON input on stdin and in the environment, to the output,
 * exit status or signal that decides the result.
 */
#include "plugins/plugin_tool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using plugins::PluginTool;

// A plugin directory with one executable script, bin/run.
class PluginToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = support::TempDir::create("plugin-tool-test");
    ASSERT_TRUE(dir);
    temp_.emplace(std::move(*dir));
    // Resolve symlinks, because scripts report their working directory and the tests compare that
    // text with root_ exactly.
    root_ = fs::canonical(temp_->path());
    fs::create_directories(root_ / "bin");
  }

  void write_script(const std::string& body) {
    const fs::path script = root_ / "bin" / "run";
    ASSERT_TRUE(support::write_file_atomic(script, "#!/bin/sh\n" + body));
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  }

  PluginTool tool(std::string command, std::vector<std::string> args = {}) const {
    PluginTool t;
    t.plugin_id = "demo@external";
    t.plugin_name = "demo";
    // The name "t" comes back in TARVIK_TOOL_NAME and in error messages, so the exact expectations
    // depend on it.
    t.definition = {"t", "A tool.", nlohmann::json::object()};
    t.command = std::move(command);
    t.args = std::move(args);
    t.root = root_;
    return t;
  }

  // Joining paths does not normalize them, so the command keeps its "/./", and error messages must
  // quote it in that form.
  std::string script_command() const { return (root_ / "./bin/run").string(); }

  std::optional<support::TempDir> temp_;
  fs::path root_;
};

TEST_F(PluginToolTest, PathCommandRunsDirectlyInThePluginDirectory) {
  write_script(
      "printf '%s|' \"$PWD\" \"$@\" \"$TARVIK_PLUGIN_ID\" \"$TARVIK_PLUGIN_NAME\" \"$TARVIK_TOOL_NAME\" "
      "\"$TARVIK_PLUGIN_ROOT\"\n");
  // "a b" must arrive as one argument; word splitting by a shell would print "a|b|c|".
  auto out = tool(script_command(), {"a b", "c"}).execute(nlohmann::json::object());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, root_.string() + "|a b|c|demo@external|demo|t|" + root_.string() + "|");
}

TEST_F(PluginToolTest, OtherCommandsRunThroughTheShellWithArgsFromDollarZero) {
  // `sh -c` assigns the first argument after the command string to $0, so "zero" is $0 and "one"
  // is $1.
  auto out = tool("printf '%s|' \"$0\" \"$1\"; pwd", {"zero", "one"}).execute(nlohmann::json::object());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "zero|one|" + root_.string());
}

TEST_F(PluginToolTest, InputArrivesAsSortedCompactJsonOnStdinAndInTheEnvironment) {
  write_script("cat; printf '|%s' \"$TARVIK_TOOL_INPUT\"\n");
  // The keys are given as b, a; nlohmann::json keeps object keys sorted, so the tool sees a first.
  const auto input = nlohmann::json::parse(R"({"b":1,"a":"x"})");
  auto out = tool(script_command()).execute(input);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, R"({"a":"x","b":1}|{"a":"x","b":1})");
}

TEST_F(PluginToolTest, ResultsAndFailures) {
  struct Case {
    const char* name;
    std::string script;
    bool ok;
    std::string text;
  };
  const std::string prefix = "plugin tool `t` from `demo@external` failed for `" + script_command() + "`: ";
  // The byte \377 is never valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. The expected
  // literal is split before "b" because b is a hex digit and would extend the \xBD escape.
  const Case cases[] = {
      {"stdout trimmed", "printf '  ok\\n'\n", true, "ok"},
      {"invalid utf-8 replaced", "printf 'a\\377b'\n", true,
       "a\xEF\xBF\xBD"
       "b"},
      {"stderr is the detail", "echo out; echo ' bad ' >&2; exit 1\n", false, prefix + "bad"},
      {"silent exit", "exit 2\n", false, prefix + "exit status: 2"},
      {"killed", "kill -9 $$\n", false, prefix + "signal: 9 (SIGKILL)"},
      {"ignores stdin", "echo done\n", true, "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_script(c.script);
    // None of these scripts reads stdin, and 100008 bytes overfill a usual 64 KiB pipe, so an
    // unfinished input write must not change the result.
    auto out = tool(script_command()).execute(nlohmann::json{{"k", std::string(100000, 'x')}});
    ASSERT_EQ(out.has_value(), c.ok) << (out ? *out : out.error().message);
    EXPECT_EQ(out ? *out : out.error().message, c.text);
  }
}

TEST_F(PluginToolTest, AToolThatWritesMegabytesBeforeReadingFinishes) {
  // Input and output both outgrow a pipe's buffer, and the tool writes all
  // its output before it reads: the input must be written while the output
  // is drained. (The input also travels in the environment, where one
  // variable may not exceed 128 KiB.)
  write_script("head -c 4194304 /dev/zero | tr '\\0' x; printf '|'; wc -c | tr -d ' '\n");
  const nlohmann::json input{{"k", std::string(120000, 'y')}};
  auto out = tool(script_command()).execute(input);
  ASSERT_TRUE(out) << out.error().message;
  // The 8 extra bytes are the JSON around the value: {"k":""}.
  EXPECT_EQ(*out, std::string(4194304, 'x') + "|" + std::to_string(120000 + 8));
}

TEST_F(PluginToolTest, AnInputTooLongForTheEnvironmentStillStartsTheTool) {
  // One environment string may not exceed 128 KiB; the variable gets the
  // input's start and stdin the whole of it.
  write_script("printf '%s|' \"${#TARVIK_TOOL_INPUT}\"; wc -c | tr -d ' '\n");
  const nlohmann::json input{{"k", std::string(300000, 'y')}};
  auto out = tool(script_command()).execute(input);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "65536|" + std::to_string(300000 + 8));
}

TEST_F(PluginToolTest, ACommandThatCannotStartIsAnError) {
  // The file gets no chmod, unlike bin/run, so executing it is refused.
  const fs::path plain = root_ / "not-executable";
  ASSERT_TRUE(support::write_file_atomic(plain, "echo hi\n"));
  auto out = tool(plain.string()).execute(nlohmann::json::object());
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message.find("Permission denied"), std::string::npos) << out.error().message;
}

}  // namespace
