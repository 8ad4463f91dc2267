/*
 * Runs tools::run_config against real JSON settings files and checks both the reply and what is
 * left on disk. The fixture makes a workspace, names a configuration home without creating it, and
 * enters both as the hosted context before a test body starts. A test then calls the tool through
 * call, or through ok and error, which also assert how the call ended. User settings such as
 * verbose and theme live under the home, model and permissions.defaultMode under the workspace.
 * The last two tests do without the fixture and cover the home lookup and the nested path helpers.
 */
#include "tools/config_tool.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "env_scope.hpp"
#include "config/execution_context.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using tools::ConfigInput;
using tools::ConfigValue;

// The result has two layers, the outcome of the read and an optional inside it, and both must hold
// before the double dereference. If either is empty the failure is recorded and an empty string
// comes back, so the caller's comparison still runs.
std::string read_text(const fs::path& path) {
  auto text = support::read_file(path);
  EXPECT_TRUE(text && *text) << path;
  return text && *text ? **text : std::string();
}

// A fatal assertion leaves just the function it stands in, so after a failed write the test body
// carries on with the file as it was.
void write_text(const fs::path& path, const std::string& text) {
  ASSERT_TRUE(support::write_file_atomic(path, text));
}

// A working directory and a configuration home under one temp dir, entered
// as the thread's hosted context so the tool finds both there.
class ConfigToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = support::TempDir::create("config-tool-test");
    ASSERT_TRUE(dir);
    temp_.emplace(std::move(*dir));
    ws_ = temp_->path() / "ws";
    // Left uncreated on purpose: tests check that a read or a refused write does not bring it into
    // being, and that a good write does.
    home_ = temp_->path() / "home" / ".tarvik";
    fs::create_directories(ws_);
    // The guard cannot move, so it is built in place from the call's result.
    guard_.reset(new runtime::HostedExecutionContextGuard(runtime::enter_hosted_execution_context(context())));
  }

  // Built afresh for each caller because the context belongs to a thread: SetUp enters it for the
  // test's own thread, and the parallel writers enter it again for theirs.
  runtime::HostedExecutionContext context() const {
    runtime::HostedExecutionContext ctx;
    ctx.working_dir = ws_;
    ctx.config_home = home_;
    return ctx;
  }

  fs::path user_file() const { return home_ / "settings.json"; }
  fs::path local_file() const { return ws_ / ".tarvik" / "settings.local.json"; }

  // Without a value the tool reads the setting, with one it writes it. This can be static because
  // the tool finds its directories through the thread's context, not through the fixture.
  static runtime::ToolOutcome call(std::string setting, std::optional<ConfigValue> value = std::nullopt) {
    return tools::run_config(ConfigInput{std::move(setting), std::move(value)});
  }
  // For calls expected to succeed. If one fails, the fallback text "null" still parses, so the
  // failure shows up as the recorded error message and not as a parse exception.
  static nlohmann::json ok(std::string setting, std::optional<ConfigValue> value = std::nullopt) {
    auto out = call(std::move(setting), std::move(value));
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
    return nlohmann::json::parse(out.value_or("null"));
  }
  // The mirror of ok: an unexpected success is recorded along with its output, and an empty string
  // is returned in place of a message.
  static std::string error(std::string setting, std::optional<ConfigValue> value = std::nullopt) {
    auto out = call(std::move(setting), std::move(value));
    EXPECT_FALSE(out.has_value()) << out.value_or("");
    return out ? std::string() : out.error().message;
  }

  // Declared before the guard, and so destroyed after it: the hosted context is left while the
  // directory it points into still exists.
  std::optional<support::TempDir> temp_;
  fs::path ws_;
  fs::path home_;
  std::unique_ptr<runtime::HostedExecutionContextGuard> guard_;
};

TEST_F(ConfigToolTest, SetWritesSortedIndentedUserFileAndReportsBothValues) {
  // Padding is trimmed from both the name and the value, and the word matches in any case, so "
  // TRUE " becomes the boolean true. The reply is compared as text because its members keep a
  // declared order, unlike the sorted file.
  EXPECT_EQ(call("  verbose ", ConfigValue{" TRUE "}).value(),
            "{\n"
            "  \"success\": true,\n"
            "  \"operation\": \"set\",\n"
            "  \"setting\": \"verbose\",\n"
            "  \"value\": true,\n"
            "  \"previousValue\": null,\n"
            "  \"newValue\": true,\n"
            "  \"error\": null\n"
            "}");
  EXPECT_EQ(read_text(user_file()), "{\n  \"verbose\": true\n}");

  // The second write has to read the file the first one left, so the previous value is now true
  // and no longer null.
  const auto again = ok("verbose", ConfigValue{false});
  EXPECT_EQ(again["previousValue"], true);
  EXPECT_EQ(again["newValue"], false);
}

TEST_F(ConfigToolTest, RewriteKeepsOtherMembersAndFileMode) {
  fs::create_directories(home_);
  // The members are out of order at both levels and the layout is uneven, so the comparison below
  // shows that a rewrite sorts and indents the whole document, not just the changed member.
  write_text(user_file(), "{\"zeta\": {\"b\": 1, \"a\": [true]},\n \"alpha\": \"x\", \"theme\": \"dark\"}\n");
  ASSERT_EQ(::chmod(user_file().c_str(), 0600), 0);

  const auto out = ok("theme", ConfigValue{"light"});
  EXPECT_EQ(out["previousValue"], "dark");
  EXPECT_EQ(read_text(user_file()),
            "{\n  \"alpha\": \"x\",\n  \"theme\": \"light\",\n  \"zeta\": {\n    \"a\": [\n      true\n    ],\n"
            "    \"b\": 1\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(user_file().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions. A rewrite that put a new file in
  // place without carrying the mode over could widen access to the user's settings.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigToolTest, ReadOfMissingFileIsNullAndCreatesNothing) {
  EXPECT_EQ(ok("model"), nlohmann::json::parse(R"({"success":true,"operation":"get","setting":"model","value":null,
                                                    "previousValue":null,"newValue":null,"error":null})"));
  // Looking up a setting must not create directories as a side effect, in the workspace or in the
  // home.
  EXPECT_FALSE(fs::exists(ws_ / ".tarvik"));
  EXPECT_FALSE(fs::exists(home_));
}

TEST_F(ConfigToolTest, ReadReturnsStoredValueOfAnyKind) {
  fs::create_directories(local_file().parent_path());
  write_text(local_file(), R"({"model": {"tier": "big"}, "permissions": {"defaultMode": "plan"}})");
  // Reads hand back what is stored without checking its kind, so an object comes out whole. The
  // dotted name below is followed as a path, from permissions to its member defaultMode.
  EXPECT_EQ(ok("model")["value"], nlohmann::json::parse(R"({"tier":"big"})"));
  EXPECT_EQ(ok("permissions.defaultMode")["value"], "plan");
}

// Names are matched by exact case, so "Verbose" is not verbose. The call itself succeeds and
// carries the refusal inside its reply, whereas a name that is blank after trimming fails the
// call.
TEST_F(ConfigToolTest, UnknownNameIsASuccessfulResultWithSuccessFalse) {
  EXPECT_EQ(call("Verbose", ConfigValue{true}).value(),
            "{\n"
            "  \"success\": false,\n"
            "  \"operation\": null,\n"
            "  \"setting\": null,\n"
            "  \"value\": null,\n"
            "  \"previousValue\": null,\n"
            "  \"newValue\": null,\n"
            "  \"error\": \"Unknown setting: \\\"Verbose\\\"\"\n"
            "}");
  EXPECT_FALSE(fs::exists(home_));
  EXPECT_EQ(error(" \t "), "setting must not be empty");
}

TEST_F(ConfigToolTest, ValueNormalisationAndValidation) {
  struct Case {
    const char* name;
    const char* setting;
    ConfigValue value;
    std::optional<nlohmann::json> stored;  // none: the call fails with `failure`
    const char* failure;
  };
  // Order matters, as the cases share the two files. theme is stored first as the text "false" and
  // then as 3.0, so 3.0 is what remains, and the refused "VIM" comes after "vim" and must leave it
  // in place.
  const Case cases[] = {
      {"boolean from bool", "autoCompactEnabled", {false}, false, ""},
      {"boolean from padded word", "showTurnDuration", {"\tFalse "}, false, ""},
      {"boolean refuses yes", "verbose", {"yes"}, std::nullopt, "setting requires true or false"},
      {"boolean refuses a number", "verbose", {1.0}, std::nullopt, "setting requires true or false"},
      {"string from bool", "theme", {false}, "false", ""},
      {"string keeps a number", "theme", {3.0}, 3.0, ""},
      {"string not trimmed", "preferredNotifChannel", {" bell "}, " bell ", ""},
      {"option matched exactly", "editorMode", {"vim"}, "vim", ""},
      {"option case matters", "editorMode", {"VIM"}, std::nullopt,
       "Invalid value \"VIM\". Options: default, vim, emacs"},
      {"option needs a string", "editorMode", {1.0}, std::nullopt, "setting requires a string value"},
      {"option from bool is a string", "teammateMode", {true}, std::nullopt,
       "Invalid value \"true\". Options: tmux, in-process, auto"},
      {"permission mode", "permissions.defaultMode", {"dontAsk"}, "dontAsk", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.stored) {
      EXPECT_EQ(error(c.setting, c.value), c.failure);
      continue;
    }
    const auto out = ok(c.setting, c.value);
    EXPECT_EQ(out["value"], *c.stored);
    // A separate read shows that the value reached the file and was not just echoed in the reply
    // to the write.
    EXPECT_EQ(ok(c.setting)["value"], *c.stored);
  }
  // Nothing failed half-way: only the successful writes reached the files.
  EXPECT_EQ(read_text(user_file()),
            "{\n  \"autoCompactEnabled\": false,\n  \"editorMode\": \"vim\",\n  \"preferredNotifChannel\": \" bell \",\n"
            "  \"showTurnDuration\": false,\n  \"theme\": 3.0\n}");
  // This setting goes to the workspace file, and its dotted name becomes an object inside an
  // object, not one key with a dot in it.
  EXPECT_EQ(read_text(local_file()), "{\n  \"permissions\": {\n    \"defaultMode\": \"dontAsk\"\n  }\n}");
}

TEST_F(ConfigToolTest, NestedSettingReplacesNonObjectParentAndKeepsSiblings) {
  fs::create_directories(local_file().parent_path());
  write_text(local_file(), R"({"permissions": "ask"})");
  const auto out = ok("permissions.defaultMode", ConfigValue{"plan"});
  // The parent is a string and has no members, so there is no previous value to report. The write
  // then replaces "ask" with an object.
  EXPECT_TRUE(out["previousValue"].is_null());
  EXPECT_EQ(read_text(local_file()), "{\n  \"permissions\": {\n    \"defaultMode\": \"plan\"\n  }\n}");

  write_text(local_file(), R"({"permissions": {"allow": ["bash"], "defaultMode": "default"}})");
  EXPECT_EQ(ok("permissions.defaultMode", ConfigValue{"auto"})["previousValue"], "default");
  // The sibling allow must outlive the change. Comparing parsed values leaves layout out of it, as
  // that is covered elsewhere.
  EXPECT_EQ(nlohmann::json::parse(read_text(local_file())),
            nlohmann::json::parse(R"({"permissions": {"allow": ["bash"], "defaultMode": "auto"}})"));
}

TEST_F(ConfigToolTest, BadFilesFailReadsAndWritesAndAreNeverOverwritten) {
  struct Case {
    const char* name;
    std::string content;
    std::string failure;
  };
  // The first two are valid JSON of the wrong kind, the others cannot be parsed. In the syntax
  // case the word tru fills columns 13 to 15, so the error points at the closing brace in column
  // 16.
  const Case cases[] = {
      {"array", "[1, 2]", "config file must contain a JSON object"},
      {"string", "\"x\"", "config file must contain a JSON object"},
      {"syntax", "{\"verbose\": tru}", "expected ident at line 1 column 16"},
      {"not UTF-8", "{\"theme\": \"\xff\"}", "stream did not contain valid UTF-8"},
  };
  fs::create_directories(home_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(user_file(), c.content);
    EXPECT_EQ(error("verbose"), c.failure);
    // A write first reads the file so as to keep its other members, and so it fails with the same
    // text as a read. Starting over from an empty object would wipe out the user's settings.
    EXPECT_EQ(error("verbose", ConfigValue{true}), c.failure);
    EXPECT_EQ(read_text(user_file()), c.content);
  }
}

// Whitespace alone is not valid JSON, yet it is taken as a file with no settings, so reads give
// null and a write puts a proper object in its place.
TEST_F(ConfigToolTest, BlankFileCountsAsEmptyObject) {
  fs::create_directories(home_);
  write_text(user_file(), " \n\t ");
  EXPECT_TRUE(ok("verbose")["value"].is_null());
  EXPECT_EQ(ok("verbose", ConfigValue{"true"})["newValue"], true);
  EXPECT_EQ(read_text(user_file()), "{\n  \"verbose\": true\n}");
}

TEST_F(ConfigToolTest, UnreadableFileGivesSystemText) {
  fs::create_directories(user_file());  // a directory where the file should be
  EXPECT_EQ(error("verbose"), "Is a directory (os error 21)");
}

TEST_F(ConfigToolTest, HomeThatCannotBeCreatedFailsTheWrite) {
  write_text(temp_->path() / "home", "a file where a directory should be");
  // With a plain file in the path, the settings file cannot exist, and a read treats that as a
  // missing file. A write has to create the directory and so reports the system error.
  EXPECT_TRUE(ok("theme")["value"].is_null());
  EXPECT_EQ(error("theme", ConfigValue{"dark"}), "Not a directory (os error 20)");
}

TEST_F(ConfigToolTest, ParallelWritersToOneFileKeepEveryChange) {
  const char* settings[] = {"verbose", "autoCompactEnabled", "showTurnDuration", "todoFeatureEnabled",
                            "fileCheckpointingEnabled", "terminalProgressBarEnabled"};
  std::vector<std::thread> writers;
  for (const char* setting : settings) {
    writers.emplace_back([this, setting] {
      // The context entered in SetUp does not reach other threads, so each writer enters its own
      // and holds it for all of its calls.
      auto guard = runtime::enter_hosted_execution_context(context());
      for (int i = 0; i < 20; ++i) {
        // Even rounds write true and odd ones false, so the last round, 19, leaves false.
        auto out = tools::run_config(ConfigInput{setting, ConfigValue{i % 2 == 0}});
        EXPECT_TRUE(out.has_value());
      }
    });
  }
  for (auto& writer : writers) writer.join();
  const auto stored = nlohmann::json::parse(read_text(user_file()));
  // If one writer saved a stale copy over another's change, a key could be missing or still true.
  // The default of true makes a missing key fail as well.
  for (const char* setting : settings) EXPECT_EQ(stored.value(setting, true), false) << setting;
}

// No hosted context is entered here, so the home has to come from the environment. With all three
// variables gone even a read fails.
TEST(ConfigToolHome, UserSettingWithoutHomeFails) {
  testing_support::EnvScope env;
  env.unset("TARVIK_CONFIG_HOME").unset("HOME").unset("USERPROFILE");
  auto out = tools::run_config(ConfigInput{"theme", std::nullopt});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "neither HOME nor USERPROFILE is set");
}

TEST(NestedValue, GetAndSetAlongAPath) {
  using Path = std::vector<std::string_view>;
  const auto root = nlohmann::json::parse(R"({"a": {"b": null}, "s": "text"})");
  // A stored null is a value and differs from nullopt, which stands for a path that leads nowhere,
  // either through a missing key or through something that is not an object.
  EXPECT_EQ(tools::get_nested_value(root, Path{"a", "b"}), nlohmann::json(nullptr));
  EXPECT_EQ(tools::get_nested_value(root, Path{"a"}), nlohmann::json::parse(R"({"b": null})"));
  EXPECT_EQ(tools::get_nested_value(root, Path{"s", "x"}), std::nullopt);
  EXPECT_EQ(tools::get_nested_value(root, Path{"missing"}), std::nullopt);

  auto changed = root;
  // Setting walks the path and makes room as it goes: the text under s gives way to an object, n
  // is created, and a loses its member b when it is overwritten.
  tools::set_nested_value(changed, Path{"s", "x"}, 1);
  tools::set_nested_value(changed, Path{"n", "m"}, true);
  tools::set_nested_value(changed, Path{"a"}, "flat");
  EXPECT_EQ(changed, nlohmann::json::parse(R"({"a": "flat", "s": {"x": 1}, "n": {"m": true}})"));
}

}  // namespace
