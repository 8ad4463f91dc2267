/*
 * Runs real shell commands as hooks and checks both directions: what a command is given, and how
 * its exit status and output become messages, a denial or changes to the tool call. A helper files
 * the commands under one event, and the matching run call then starts them with a JSON payload on
 * standard input and HOOK_ variables in the environment. Commands that must prove what they saw
 * write it to files in the fixture's temporary folder, which the test reads back after the run
 * returns. The last test also sets a process-wide and a per-thread folder, which have to be
 * cleared again before other tests run.
 */
#include "engine/hooks.hpp"

#include <gtest/gtest.h>

#include "support/beneath.hpp"
#include "support/files.hpp"

namespace runtime {
namespace {

// The event's numeric value is the index into the lists, so the other events keep empty lists and
// a run call for a different event than the one given here would start nothing.
HookRunner runner(HookEvent event, std::vector<std::string> commands) {
  HookCommandLists lists;
  lists[static_cast<std::size_t>(event)] = std::move(commands);
  return HookRunner(std::move(lists));
}

struct HooksTest : ::testing::Test {
  // A fatal assertion in SetUp makes GoogleTest skip the test body, so no test dereferences an
  // empty dir.
  void SetUp() override {
    auto d = support::TempDir::create("tarvik-hooks-test");
    ASSERT_TRUE(d);
    dir.emplace(std::move(*d));
  }
  std::string path(const char* name) { return (dir->path() / name).string(); }
  // Reading gives a result that wraps an optional: value() unwraps the first, and an empty
  // optional becomes "<missing>", so a hook that never wrote its file shows up as a readable
  // mismatch.
  std::string slurp(const char* name) { return support::read_file(path(name)).value().value_or("<missing>"); }
  std::optional<support::TempDir> dir;
};

TEST_F(HooksTest, NothingConfiguredRunsNothing) {
  HookRunner none;
  auto r = none.run_pre_tool_use("bash", "{}");
  EXPECT_TRUE(r.messages.empty());
  EXPECT_FALSE(r.denied);
  EXPECT_FALSE(r.tool_input_override || r.tail_tool_call || r.additional_context);
  EXPECT_TRUE(none.run_before_model("x", 1).messages.empty());
}

// The first command copies standard input to a file and prints the variables to another.
// ${HOOK_TOOL_OUTPUT-unset}, without a colon, falls back only when the variable does not exist, so
// the result tells an absent output from an empty one. Before a tool runs there is no output: null
// in the payload, no variable in the environment.
TEST_F(HooksTest, PayloadAndEnvironment) {
  auto r = runner(HookEvent::PreToolUse,
                  {"cat > " + path("payload") + "; printf '%s|%s|%s|%s' \"$HOOK_EVENT\" \"$HOOK_TOOL_NAME\" "
                   "\"$HOOK_TOOL_IS_ERROR\" \"${HOOK_TOOL_OUTPUT-unset}\" > " + path("env")})
               .run_pre_tool_use("read_file", "{\"path\":\"a\"}");
  EXPECT_TRUE(r.messages.empty());
  EXPECT_EQ(slurp("payload"),
            "{\"hook_event_name\":\"PreToolUse\",\"tool_input\":{\"path\":\"a\"},\"tool_input_json\":\"{\\\"path\\\":"
            "\\\"a\\\"}\",\"tool_name\":\"read_file\",\"tool_output\":null,\"tool_result_is_error\":false}");
  EXPECT_EQ(slurp("env"), "PreToolUse|read_file|0|unset");

  // "abc" does not parse as JSON, so tool_input wraps it as {"raw":"abc"} while tool_input_json
  // keeps the text as it came. The error flag true reaches the shell as 1.
  runner(HookEvent::PostToolUse, {"cat > " + path("post") + "; printf '%s|%s' \"$HOOK_TOOL_IS_ERROR\" "
                                  "\"$HOOK_TOOL_OUTPUT\" > " + path("post-env")})
      .run_post_tool_use("bash", "abc", "it broke", true);
  EXPECT_EQ(slurp("post"),
            "{\"hook_event_name\":\"PostToolUse\",\"tool_input\":{\"raw\":\"abc\"},\"tool_input_json\":\"abc\","
            "\"tool_name\":\"bash\",\"tool_output\":\"it broke\",\"tool_result_is_error\":true}");
  EXPECT_EQ(slurp("post-env"), "1|it broke");
}

TEST_F(HooksTest, InputNestedTooDeepIsSentRaw) {
  // 100,000 nested arrays read as a value would be copied and written
  // level by level, deeper than any stack; the payload carries the text.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The 60 bytes kept are 53 bytes of payload up to the opening quote of the raw text, then seven
  // brackets. The second cat drains the rest; without it the engine could be left writing to a
  // closed pipe and report that as a message.
  auto r = runner(HookEvent::PreToolUse, {"head -c 60 > " + path("payload") + "; cat > /dev/null"})
               .run_pre_tool_use("read_file", deep);
  EXPECT_TRUE(r.messages.empty());
  EXPECT_EQ(slurp("payload"), "{\"hook_event_name\":\"PreToolUse\",\"tool_input\":{\"raw\":\"[[[[[[[");
}

// There is no tool at this event, so the tool name is the fixed word "model" and the input is an
// object built from the two arguments.
TEST_F(HooksTest, BeforeModelSeesTheIteration) {
  runner(HookEvent::BeforeModel, {"printf '%s %s' \"$HOOK_TOOL_NAME\" \"$HOOK_TOOL_INPUT\" > " + path("bm")})
      .run_before_model("sys", 2);
  EXPECT_EQ(slurp("bm"), "model {\"iteration\":2,\"system_prompt\":\"sys\"}");
}

// Status 0 allows and turns standard output into a message, without its final newline. Status 2
// denies, with standard output as the reason or a default sentence if there is none. Other
// statuses warn, quote standard error and let the tool run. In the signal case $$ is the shell's
// own process id, so the shell itself dies and the JSON it had already printed is ignored. An
// object that sets no known field to a usable value is passed on as plain text, but an empty
// message string does count as structured.
TEST_F(HooksTest, ExitStatuses) {
  struct Case { const char* name; std::string command; bool denied; std::vector<std::string> messages; };
  const Case cases[] = {
      {"ok", "echo ok", false, {"ok"}},
      {"silent", "true", false, {}},
      {"deny bare", "exit 2", true, {"PreToolUse hook denied tool `bash`"}},
      {"deny with text", "echo not allowed; exit 2", true, {"not allowed"}},
      {"warn stderr", "echo boom >&2; exit 1", false,
       {"Hook `echo boom >&2; exit 1` exited with status 1; allowing tool execution to continue: boom"}},
      {"missing program", "tarvik-no-such-program-xyz", false, {}},  // checked below
      {"signal", "echo '{\"message\":\"m\"}'; kill -9 $$", false,
       {"PreToolUse hook `echo '{\"message\":\"m\"}'; kill -9 $$` terminated by signal while handling `bash`"}},
      {"empty object is text", "echo '{}'", false, {"{}"}},
      {"null override is text", "echo '{\"toolInputOverride\":null}'", false, {"{\"toolInputOverride\":null}"}},
      {"empty message", "echo '{\"message\":\"\"}'", false, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runner(HookEvent::PreToolUse, {c.command}).run_pre_tool_use("bash", "{}");
    EXPECT_EQ(r.denied, c.denied);
    // The shell words its own "not found" error, and that differs between shells, so this case
    // compares the start of the message: rfind with position 0 is a prefix test.
    if (std::string(c.name) == "missing program") {
      ASSERT_EQ(r.messages.size(), 1u);
      EXPECT_EQ(r.messages[0].rfind("Hook `tarvik-no-such-program-xyz` exited with status 127; allowing tool "
                                    "execution to continue: ", 0),
                0u);
      continue;
    }
    EXPECT_EQ(r.messages, c.messages);
  }
}

// Three hooks contribute to one result, and each field folds by its own rule. The first input
// override wins, the last tail call wins, and contexts are joined by an empty line with blank ones
// left out. A tail call may be an object with a name or a [name, input] array.
TEST_F(HooksTest, StructuredOutputsFold) {
  auto r = runner(HookEvent::PostToolUse,
                  {"echo '{\"message\":\"m\",\"toolInputOverride\":{\"x\":1},\"additionalContext\":\"A\","
                   "\"tailToolCall\":{\"name\":\"first\"}}'",
                   "echo '{\"toolInputOverride\":{\"x\":2},\"additionalContext\":\"  \","
                   "\"tailToolCall\":[\"second\",{\"k\":1}]}'",
                   "echo '{\"additionalContext\":\"B\"}'"})
               .run_post_tool_use("t", "{}", "out", false);
  EXPECT_FALSE(r.denied);
  EXPECT_EQ(r.messages, std::vector<std::string>{"m"});
  EXPECT_EQ(r.tool_input_override, nlohmann::json({{"x", 1}}));
  ASSERT_TRUE(r.tail_tool_call);
  EXPECT_EQ(r.tail_tool_call->name, "second");
  EXPECT_EQ(r.tail_tool_call->input, nlohmann::json({{"k", 1}}));
  EXPECT_EQ(r.additional_context, std::optional<std::string>("A\n\nB"));
}

// A tail call without a name, a repeated key and broken JSON all fail to read as structured
// output, so the whole text becomes the message. printf '%s' hands it over byte for byte, with no
// newline added.
TEST_F(HooksTest, UnreadableStructuredOutputIsPlainText) {
  for (const char* text : {"{\"tailToolCall\":{}}", "{\"message\":\"a\",\"message\":\"b\"}", "{not json"}) {
    SCOPED_TRACE(text);
    auto r = runner(HookEvent::PreToolUse, {std::string("printf '%s' '") + text + "'"}).run_pre_tool_use("t", "{}");
    EXPECT_EQ(r.messages, std::vector<std::string>{text});
    EXPECT_FALSE(r.tool_input_override);
  }
}

// The second command's denial keeps the first one's message but discards its input override, and
// it stops the sequence: the third command would create the file that must not exist.
TEST_F(HooksTest, DenialDropsEarlierContributions) {
  auto r = runner(HookEvent::PreToolUse, {"echo '{\"message\":\"first\",\"toolInputOverride\":{\"x\":1}}'",
                                          "exit 2", "touch " + path("never")})
               .run_pre_tool_use("bash", "{}");
  EXPECT_TRUE(r.denied);
  EXPECT_EQ(r.messages, (std::vector<std::string>{"first", "PreToolUse hook denied tool `bash`"}));
  EXPECT_FALSE(r.tool_input_override);
  EXPECT_FALSE(std::filesystem::exists(path("never")));
}

TEST_F(HooksTest, HookThatIgnoresItsInputOnlyWarns) {
  // 1 MiB of input that the command never reads: the engine must survive.
  const std::string big(1 << 20, 'x');
  // The shell exits with most of the input still unwritten, since 1 MiB is more than a default
  // pipe holds. The write then fails with a broken pipe, whose signal would by default end the
  // process. It is reported as a failed start, yet the result is not a denial.
  auto r = runner(HookEvent::PostToolUse, {"exit 0"}).run_post_tool_use("t", "{}", big, false);
  EXPECT_FALSE(r.denied);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0], "PostToolUse hook `exit 0` failed to start for `t`: write to sh: Broken pipe");
}

// The payload is 1,048,576 bytes of output plus 134 bytes of JSON around it. The variable is cut
// to 65,536 bytes because Linux refuses to start a program with a single environment string as
// long as 1 MiB.
TEST_F(HooksTest, LargeOutputStillStartsTheHook) {
  // The whole output reaches standard input; the variable holds a prefix.
  const std::string big(1 << 20, 'o');
  auto r = runner(HookEvent::PostToolUse, {"wc -c < /dev/stdin | tr -d ' '; printf '%s' \"$HOOK_TOOL_OUTPUT\" | wc -c | tr -d ' '"})
               .run_post_tool_use("t", "{}", big, false);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0], std::to_string(big.size() + 134) + "\n65536");
}

// The hook writes 2,000,000 bytes to standard error before it reads anything, so both pipes fill
// up. The engine has to drain output while it is still writing input, or each side would wait for
// the other. With status 0 the standard error text stays out of the messages.
TEST_F(HooksTest, LargeOutputBeforeReadingInputDoesNotDeadlock) {
  const std::string big(1 << 20, 'y');
  auto r = runner(HookEvent::PostToolUse, {"head -c 2000000 /dev/zero | tr '\\0' z >&2; cat >/dev/null; echo done"})
               .run_post_tool_use("t", "{}", big, false);
  EXPECT_EQ(r.messages, std::vector<std::string>{"done"});
}

// Hooks are the user's or the operator's own programs. With no folder given
// they start in the folder the process holds (a command-line front end's
// workspace), even while the calling thread holds a turn's folder of its
// own; given one (a server's own folder), they start there and are told the
// turn's folder as "cwd", the payload's first member. A folder that cannot
// be reached any more fails the start rather than falling back to another.
TEST_F(HooksTest, CommandsStartInTheFolderTheyAreGivenNeverInTheThreadsTurnFolder) {
  const auto make = [&](const char* name) {
    std::filesystem::create_directories(dir->path() / name);
    auto door = support::Beneath::open(dir->path() / name);
    EXPECT_TRUE(door) << door.error().message;
    return std::make_shared<const support::Beneath>(std::move(*door));
  };
  const auto process_folder = make("process");
  const auto turn_folder = make("turn");
  const auto own_folder = make("own");
  const auto real = [](const char* sub, const std::filesystem::path& root) {
    return std::filesystem::canonical(root / sub).string();
  };
  // pwd -P prints the path with symbolic links resolved, which is why the expected paths go
  // through canonical(). Both files lie outside the start folders, so those stay empty.
  const std::string record = "pwd -P > " + path("pwd") + "; cat > " + path("input");

  support::hold_process_folder(process_folder);
  support::hold_folder_on_thread(turn_folder);
  auto held = runner(HookEvent::PreToolUse, {record});
  EXPECT_TRUE(held.run_pre_tool_use("read_file", "{}").messages.empty());
  EXPECT_EQ(slurp("pwd"), real("process", dir->path()) + "\n");
  EXPECT_EQ(slurp("input").rfind("{\"hook_event_name\":", 0), 0u) << slurp("input");

  auto given = runner(HookEvent::PreToolUse, {record});
  // The start folder and the reported "cwd" are separate values: the command runs in own_folder,
  // while the path it is told is just text here and need not exist.
  given.set_folder(HookFolder{own_folder, std::filesystem::path("/srv/tenant/proj")});
  EXPECT_TRUE(given.run_pre_tool_use("read_file", "{}").messages.empty());
  // Both holds are released before the remaining checks, because they outlive the test body and
  // would change where later hooks start.
  support::hold_folder_on_thread(nullptr);
  support::hold_process_folder(nullptr);
  EXPECT_EQ(slurp("pwd"), real("own", dir->path()) + "\n");
  EXPECT_EQ(slurp("input").rfind("{\"cwd\":\"/srv/tenant/proj\",\"hook_event_name\":", 0), 0u) << slurp("input");

  // remove() deletes a directory only when it is empty. The runner still holds its handle to the
  // deleted folder, and the next run must fail to start.
  std::filesystem::remove(dir->path() / "own");
  auto gone = given.run_pre_tool_use("read_file", "{}");
  ASSERT_EQ(gone.messages.size(), 1u);
  EXPECT_NE(gone.messages[0].find("PreToolUse hook `" + record + "` failed to start for `read_file`"),
            std::string::npos)
      << gone.messages[0];
}

}  // namespace
}  // namespace runtime
