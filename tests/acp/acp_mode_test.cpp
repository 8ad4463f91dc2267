#include "acp/acp_mode.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/acp_server.hpp"
#include "agent_test_support.hpp"
#include "process_table.hpp"
#include "store/session_store.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/sqlite.hpp"

namespace tarvik {
namespace {

using nlohmann::json;

// Splits at each newline and keeps empty lines, but drops a tail that has no newline: "a\nb" gives
// just "a". A reply therefore counts only once its line is complete.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// `tarvik --acp` as a child, fed whole request lines and then end of input,
// against the stand-in gateway in a private home.
class AcpModeTest : public ::testing::Test {
 protected:
  // The workspace is the child's working directory, so it has to exist before a command is
  // started.
  void SetUp() override { std::filesystem::create_directories(workspace()); }

  std::filesystem::path workspace() const { return gateway_.root() / "workspace"; }
  std::filesystem::path db() const { return gateway_.root() / "sessions.db"; }

  // Joins the requests into one input, each closed by a newline, and runs the child to its end
  // within 60 seconds. If the run itself fails, that is recorded as a test failure and an empty
  // result is returned, so the caller's later checks still execute. A test that must react to
  // output while the child runs uses acp_command with a spawned child instead.
  support::ProcessResult acp(std::vector<std::string> args, const std::vector<std::string>& requests,
                             const std::map<std::string, std::string>& extra_env = {}) {
    support::RunOptions options;
    options.deadline = std::chrono::seconds(60);
    std::string input;
    for (const auto& r : requests) input += r + "\n";
    // With no requests the input option keeps its default rather than being set to an empty
    // string.
    if (!input.empty()) options.input = input;
    auto result = support::run_process(acp_command(std::move(args), extra_env), options);
    EXPECT_TRUE(result) << result.error().message;
    return result.value_or(support::ProcessResult{});
  }

  // Builds the command line and environment shared by acp() and the tests that spawn the child
  // themselves. The gateway must already be started, because its base URL is read here.
  support::Command acp_command(std::vector<std::string> args, const std::map<std::string, std::string>& extra_env = {}) {
    support::Command command;
    command.argv = {TARVIK_EXE, "--acp"};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.cwd = workspace();
    // The environment is replaced, not extended, so even HOME and PATH have to be listed; the
    // scripted shell commands need PATH to find tools such as touch and sleep.
    command.env.replace = true;
    command.env.set = {{"HOME", gateway_.home().string()},
                       {"TARVIK_CONFIG_HOME", (gateway_.home() / ".tarvik").string()},
                       {"TARVIK_SECRET_KEY", "acp-test-key"},
                       {"TARVIK_RELEASE_API_BASE", "http://127.0.0.1:9"},
                       {"TARVIK_BASE_URL", gateway_.server().base_url()},
                       {"TARVIK_API_KEY", "demo-key"},
                       {"TARVIK_SESSIONS_DB", db().string()},
                       {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    // Applied last, so an extra entry wins over a default of the same name.
    for (const auto& [name, value] : extra_env) command.env.set[name] = value;
    return command;
  }

  // Opens the store anew on each call and reads what the child left behind. An open or load error
  // is recorded as a test failure and gives nullopt; a load that succeeds without a session also
  // gives nullopt, but records nothing, so callers assert on the value.
  std::optional<session_store::StoredSession> row(const std::string& id) {
    auto store = session_store::SessionStore::open(db());
    EXPECT_TRUE(store);
    if (!store) return std::nullopt;
    auto loaded = store->load_session(id);
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : std::nullopt;
  }

  // Lives as long as one test, so its request log and the files under its root span several child
  // runs within that test.
  agent_test::IsolatedGateway gateway_;
};

// The first run uses up two of the three replies, the tool call and the answer after it; the third
// is left for the restarted process. The second reply's text is an array of pieces.
TEST_F(AcpModeTest, APromptWithAToolCallStreamsItsUpdatesAndIsStored) {
  gateway_.start(R"({"replies":[
    {"kind":"turn","content":[{"type":"text","text":"Checking."},
      {"type":"tool_use","id":"toolu_1","name":"bash","input":"{\"command\":\"echo hi-from-tool\"}"}]},
    {"kind":"turn","content":[{"type":"text","text":["All ","done."]}]},
    {"kind":"turn","content":[{"type":"text","text":"Second answer."}]}]})");
  // Just the first request carries a "jsonrpc" member; the other two leave it out and must be
  // answered all the same. The ids 7, 1 and 2 show that each reply echoes its own request.
  auto run = acp({"--session-id", "S"},
                 {R"({"jsonrpc":"2.0","id":7,"method":"initialize"})", R"({"id":1,"method":"newSession"})",
                  R"({"id":2,"method":"prompt","params":{"content":[{"type":"text","text":"run it"}]}})"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto lines = lines_of(run.out);
  // Stops the test before the fixed indexes below could reach past the end.
  ASSERT_GE(lines.size(), 3u) << run.out;
  // Compared as raw text, not parsed JSON, so member order and spacing are part of what is
  // checked.
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","id":7,"result":{"agent":{"name":"Tarvik CLI","version":"2.0.44"},)"
            R"("capabilities":{"cancel":true,"prompts":true,"sessionTypes":["interactive"],"streaming":true,"tools":true}}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":1,"result":{"conversationId":"S","sessionId":"S"}})");
  EXPECT_EQ(lines.back(), R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"S","stopReason":"end_turn"}})");

  std::string text;
  std::vector<std::string> kinds;
  json tool_result;
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
    const auto note = json::parse(lines[i]);
    ASSERT_EQ(note["method"], "session_update") << lines[i];
    EXPECT_EQ(note["params"]["sessionId"], "S");
    const auto& update = note["params"]["update"];
    kinds.push_back(update["type"]);
    // Chunks are joined without a separator, which is why the expected text reads "Checking.All
    // done." with no space after the first full stop.
    if (update["type"] == "agent_message_chunk") text += update["content"][0]["text"].get<std::string>();
    if (update["type"] == "tool_result") tool_result = update;
  }
  EXPECT_EQ(text, "Checking.All done.");
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "tool_call"), kinds.end());
  EXPECT_EQ(kinds.back(), "agent_turn_end");
  EXPECT_EQ(tool_result["callId"], "toolu_1");
  EXPECT_EQ(tool_result["isError"], false);
  EXPECT_NE(tool_result["output"].get<std::string>().find("hi-from-tool"), std::string::npos);

  auto stored = row("S");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "completed");
  // Four messages: the prompt, the assistant's tool call, the tool's result and the final answer.
  EXPECT_EQ(stored->message_count, 4);

  // A restart on the same session restores the conversation before the
  // next prompt reaches the model.
  auto again = acp({"--session-id", "S"}, {R"({"id":1,"method":"prompt","params":{"text":"and now?"}})"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("Second answer."), std::string::npos) << again.out;
  const auto requests = gateway_.server().requests();
  // The log covers both runs: two model calls from the first process and one from the second, so
  // index 2 is the restarted process's request.
  ASSERT_EQ(requests.size(), 3u);
  // The second process was sent neither the old prompt nor the tool output as input, so finding
  // both in its model request shows they came from the store.
  EXPECT_NE(requests[2].body.find("run it"), std::string::npos);
  EXPECT_NE(requests[2].body.find("hi-from-tool"), std::string::npos);
  // The restored four messages plus the new prompt and its answer.
  EXPECT_EQ(row("S")->message_count, 6);
}

// Full access is granted on purpose: the permission mode then cannot be the cause of the refusal,
// which leaves the allowed tools list. The denial by mode has its own test further down, with a
// different message.
TEST_F(AcpModeTest, AToolOutsideTheAllowedToolsIsRefusedAndNothingRuns) {
  // The scripted command touches a relative path, which would land in the workspace because that
  // is the child's working directory.
  const auto made = workspace() / "made-by-bash";
  gateway_.start(R"({"replies":[
    {"kind":"turn","content":[{"type":"tool_use","id":"toolu_1","name":"bash",
      "input":"{\"command\":\"touch made-by-bash\"}"}]},
    {"kind":"turn","content":[{"type":"text","text":"Understood."}]}]})");
  auto run = acp({"--allowedTools", "read_file", "--permission-mode", "danger-full-access"},
                 {R"({"id":1,"method":"prompt","params":{"text":"make the file"}})"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_NE(run.out.find("Understood."), std::string::npos) << run.out;

  const auto requests = gateway_.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  // The refusal goes back to the model as the last message of its second request, marked as an
  // error, so the run carries on to the scripted "Understood." instead of breaking off.
  const auto second = json::parse(requests[1].body);
  const auto& result = second["messages"].back()["content"][0];
  EXPECT_EQ(result["type"], "tool_result");
  EXPECT_EQ(result["is_error"], true);
  EXPECT_EQ(result["content"][0]["text"], "tool `bash` is not enabled by the current --allowedTools setting");
}

TEST_F(AcpModeTest, ANewSessionIdCreatesAnIdleRowAndEndOfInputEndsTheMode) {
  // No replies are scripted, as no prompt is sent.
  gateway_.start(std::nullopt);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string id;
    std::string conversation;
  };
  // Both cases write to the same database, one after the other, so their session ids have to
  // differ.
  const Case cases[] = {
      {"conversation id from the session id", {"--session-id", "S1"}, "S1", "S1"},
      {"conversation id given", {"--session-id", "S2", "--conversation-id", "C2"}, "S2", "C2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = acp(c.args, {});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    auto stored = row(c.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->conversation_id, c.conversation);
    EXPECT_EQ(stored->status, "idle");
    EXPECT_EQ(stored->message_count, 0);
    EXPECT_EQ(stored->session_json, R"({"messages":[],"version":1})");
    // The expected path is made canonical because the stored one is resolved; a temporary
    // directory reached through a symbolic link would otherwise not match.
    EXPECT_EQ(stored->cwd, std::filesystem::canonical(workspace()).string());
    // The workspace is not trusted: the note closes the stored prompt.
    const std::string note = "Note: This workspace is untrusted. Hooks and skills are disabled. Run /trust to enable.";
    // Guards the subtraction below: sizes are unsigned, so a prompt shorter than the note would
    // wrap to a huge offset and substr would throw.
    ASSERT_GE(stored->system_prompt.size(), note.size());
    EXPECT_EQ(stored->system_prompt.substr(stored->system_prompt.size() - note.size()), note);
  }
}

TEST_F(AcpModeTest, WithoutASessionIdTheStoreIsNotOpened) {
  gateway_.start(std::nullopt);
  // An empty session id must behave just like a missing one.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--session-id", ""}}) {
    auto run = acp(args, {R"({"id":1,"method":"loadSession","params":{"sessionId":"x"}})"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The whole output is compared, so the error is the single line written. The failed request
    // does not change the exit code, which stays 0.
    EXPECT_EQ(run.out,
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"session persistence is not configured for this ACP server"}})"
              "\n");
  }
  // Opening the store would create this file, so its absence shows that neither run did.
  EXPECT_FALSE(std::filesystem::exists(db()));
}

// The model hands a task to a process-isolated sub-agent: a child
// `tarvik --acp` of the running executable, served by the same gateway
// while the parent's shell call waits for the store to hold its answer.
TEST_F(AcpModeTest, AProcessIsolatedSubagentIsAChildEngineWhoseAnswerReachesTheModel) {
  // The same path is given to the engine through its environment and written into the shell
  // command, so both look at one directory.
  const std::string store = (gateway_.root() / "agents").string();
  const json agent_input = {{"description", "Ask the child"}, {"prompt", "Say something"}, {"isolation", "process"}};
  // Polls up to 200 times at 0.05 seconds, about 10 seconds, for a line starting with "## Result".
  // The path is quoted but the wildcard is not, so the shell can expand it, and `-s` keeps grep
  // quiet while no file exists yet. The files are printed even after a timeout, so a late child
  // shows up as a failed text check below rather than a hang.
  const json wait_input = {{"command", "for i in $(seq 200); do grep -qs '^## Result' '" + store +
                                           "'/*.md && break; sleep 0.05; done; cat '" + store + "'/*.md"}};
  // Both calls are in one turn. The shell call holds back the parent's next model request until
  // the child has answered.
  const json parent_calls = {
      {"kind", "turn"},
      {"content", json::array({{{"type", "tool_use"}, {"id", "toolu_agent"}, {"name", "Agent"},
                                {"input", agent_input.dump()}},
                               {{"type", "tool_use"}, {"id", "toolu_wait"}, {"name", "bash"},
                                {"input", wait_input.dump()}}})}};
  const json child_answers = {{"kind", "turn"}, {"content", json::array({{{"type", "text"}, {"text", "Child answer."}}})}};
  const json parent_answers = {{"kind", "turn"}, {"content", json::array({{{"type", "text"}, {"text", "Done."}}})}};
  // Parent and child draw from this one list, so the order matters: parent, child, parent. Without
  // the wait the parent could ask first and receive the child's answer.
  gateway_.start(json{{"replies", {parent_calls, child_answers, parent_answers}}}.dump());

  auto run = acp({}, {R"({"id":1,"method":"prompt","params":{"text":"ask a child engine"}})"},
                 {{"TARVIK_AGENT_STORE", store}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(R"("stopReason":"end_turn")"), std::string::npos) << run.out;

  const auto requests = gateway_.server().requests();
  // Follows the same order as the replies: index 1 is the child's request and index 2 the parent's
  // second one.
  ASSERT_EQ(requests.size(), 3u);
  // The child's conversation is the task alone, with the whole catalogue
  // of its own front end.
  const auto child_first = json::parse(requests[1].body);
  EXPECT_NE(child_first["messages"][0].dump().find("Say something"), std::string::npos) << child_first.dump();
  const auto parent_last = json::parse(requests[2].body);
  // Found by its tool use id rather than by position, as the same request also carries the result
  // of the Agent call. It stays empty if no such block exists.
  std::optional<std::string> waited;
  for (const auto& message : parent_last["messages"]) {
    for (const auto& block : message["content"]) {
      if (block.value("tool_use_id", "") == "toolu_wait") waited = block["content"][0]["text"].get<std::string>();
    }
  }
  ASSERT_TRUE(waited) << requests[2].body;
  EXPECT_NE(waited->find("- status: completed"), std::string::npos) << *waited;
  EXPECT_NE(waited->find("Child answer."), std::string::npos) << *waited;
}

// A client that sends its prompts without waiting for the replies: each
// prompt ends on the end of its own run, none is taken for a follow-up of
// the one before, and the end of input ends the server once all are
// answered.
TEST_F(AcpModeTest, BackToBackPromptsAllGetTheirReplies) {
  // Sets the number of scripted replies, of requests and of expected answers alike, so it can be
  // changed in this one place.
  constexpr int kPrompts = 200;
  json replies = json::array();
  for (int i = 1; i <= kPrompts; ++i) {
    replies.push_back({{"kind", "turn"}, {"content", json::array({{{"type", "text"}, {"text", "answer " + std::to_string(i)}}})}});
  }
  gateway_.start(json{{"replies", replies}}.dump());
  std::vector<std::string> requests;
  for (int i = 1; i <= kPrompts; ++i) {
    requests.push_back(json{{"id", i}, {"method", "prompt"}, {"params", {{"text", "question " + std::to_string(i)}}}}.dump());
  }
  auto run = acp({}, requests);
  // Cuts the error text to 2000 characters to keep a failure report readable.
  EXPECT_EQ(run.exit_code, 0) << run.err.substr(0, 2000);
  std::map<int, std::string> stop_reasons;
  for (const auto& line : lines_of(run.out)) {
    const auto message = json::parse(line);
    // Replies carry an id; the session updates between them do not and are passed over.
    if (message.contains("id")) {
      const int id = message["id"];
      EXPECT_FALSE(stop_reasons.contains(id)) << "answered twice: " << id;
      // A result without a stop reason is stored as an empty string: the prompt still counts as
      // answered but fails the comparison below.
      stop_reasons[id] = message["result"].value("stopReason", "");
    }
  }
  ASSERT_EQ(stop_reasons.size(), static_cast<std::size_t>(kPrompts));
  for (const auto& [id, reason] : stop_reasons) EXPECT_EQ(reason, "end_turn") << id;
  // One model call per prompt. A prompt absorbed into the run before it would make this count fall
  // short.
  EXPECT_EQ(gateway_.model_requests().size(), static_cast<std::size_t>(kPrompts));
}

// A client that asks for a long answer, then shutdown, closes its input and
// never reads: the engine gives up the stalled output and ends.
TEST_F(AcpModeTest, AClientThatReadsNothingCannotHoldTheEngine) {
  // 3000 pieces of 200 characters make 600,000 characters, well beyond the 64 KiB a Linux pipe
  // holds by default, so the child's writes must stall when nobody reads.
  json chunks = json::array();
  for (int i = 0; i < 3000; ++i) chunks.push_back(std::string(200, 'a' + i % 26));
  gateway_.start(json{{"replies", {{{"kind", "turn"}, {"content", {{{"type", "text"}, {"text", chunks}}}}}}}}.dump());
  // Errors go to null so that an unread error pipe cannot be what blocks the child; the stall has
  // to come from standard output.
  auto child = support::Child::spawn(acp_command({}), support::ChildInput::pipe, support::ChildErrors::null);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(child->write_all(R"({"id":1,"method":"prompt","params":{"text":"say a lot"}})"
                               "\n"
                               R"({"id":2,"method":"shutdown"})"
                               "\n",
                               std::chrono::seconds(5)));
  child->close_stdin();
  const auto status = child->wait_for(std::chrono::seconds(30));
  EXPECT_TRUE(status) << "the engine waits for ever on a client that reads nothing";
  // Stops the child when the wait failed, so that a failing test does not leave it running.
  if (!status) child->terminate(std::chrono::milliseconds(500));
}

TEST_F(AcpModeTest, ABlockedWorkspaceIsRefusedBeforeAnythingIsTouched) {
  gateway_.start(std::nullopt);
  // Parents are created because a fresh workspace has no `.tarvik` directory. The test stops if
  // the write fails, since the run would then not be a blocked one.
  ASSERT_TRUE(support::write_file_atomic(workspace() / ".tarvik" / "trust.json", R"({"blocked": true})",
                                         {.create_parents = true}));
  auto run = acp({"--session-id", "S"}, {R"({"id":1,"method":"initialize"})"});
  EXPECT_EQ(run.exit_code, 1);
  // Not even `initialize` gets a reply; the refusal is reported on the error stream alone.
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("[acp] Workspace is blocked by trust policy: Explicitly blocked in .tarvik/trust.json\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("Blocked workspace"), std::string::npos) << run.err;
  // A session id was given, which would otherwise create the database and a row in it.
  EXPECT_FALSE(std::filesystem::exists(db()));
}

// The `tool_result` updates for `call_id` among the lines, in order.
std::vector<json> tool_results_for(const std::vector<std::string>& lines, const std::string& call_id) {
  std::vector<json> out;
  for (const auto& line : lines) {
    // Parsing without exceptions turns a malformed line into a value that is not an object, which
    // the next check skips.
    const auto message = json::parse(line, nullptr, false);
    if (!message.is_object() || message.value("method", "") != "session_update") continue;
    const auto& update = message["params"]["update"];
    if (update.value("type", "") == "tool_result" && update.value("callId", "") == call_id) out.push_back(update);
  }
  return out;
}

// A call that never reaches its tool still ends for the client: a failed
// result with the policy's reason, after its `tool_call` and before the
// prompt's reply.
TEST_F(AcpModeTest, ADeniedToolCallGetsAFailedResultWithTheReason) {
  // Here bash is not excluded by a tool list; the read-only mode is what denies it.
  gateway_.start(R"({"replies":[
    {"kind":"turn","content":[{"type":"tool_use","id":"toolu_1","name":"bash",
      "input":"{\"command\":\"touch made-by-bash\"}"}]},
    {"kind":"turn","content":[{"type":"text","text":"Understood."}]}]})");
  auto run = acp({"--permission-mode", "read-only"}, {R"({"id":1,"method":"prompt","params":{"text":"make it"}})"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_FALSE(std::filesystem::exists(workspace() / "made-by-bash"));
  const auto lines = lines_of(run.out);
  const auto results = tool_results_for(lines, "toolu_1");
  ASSERT_EQ(results.size(), 1u) << run.out;
  EXPECT_EQ(results[0]["isError"], true);
  EXPECT_EQ(results[0]["output"], "tool 'bash' requires danger-full-access permission; current mode is read-only");
  // Empty means not found, which an index of 0 could not express. The search is on raw text and so
  // relies on the compact output having no space after the colon.
  std::optional<std::size_t> call_at;
  std::optional<std::size_t> result_at;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(R"("type":"tool_call")") != std::string::npos) call_at = i;
    if (lines[i].find(R"("type":"tool_result")") != std::string::npos) result_at = i;
  }
  ASSERT_TRUE(call_at && result_at) << run.out;
  EXPECT_LT(*call_at, *result_at);
  ASSERT_FALSE(lines.empty());
  // Without a `--session-id` the server answers under an id of its own.
  EXPECT_EQ(lines.back(), R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"acp-session-1","stopReason":"end_turn"}})");
}

// Lines of a running `tarvik --acp`, read as they come.
class LineReader {
 public:
  // Keeps a reference, so the child must outlive the reader.
  explicit LineReader(support::Child& child) : child_(child) {}

  // Reads until a line satisfies `done`; false when the output ended or
  // `limit` passed first.
  bool until(const std::function<bool(const json&)>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Buffered lines are examined before the end and the deadline are tested, so a match that
      // arrived with the last read still counts. Just JSON objects are passed to `done`, which may
      // therefore look up members without checking the type first.
      for (; checked_ < lines.size(); ++checked_) {
        const auto message = json::parse(lines[checked_], nullptr, false);
        if (message.is_object() && done(message)) {
          // Steps past the match, so that the next call starts with the line after it and cannot
          // return the same one twice.
          ++checked_;
          return true;
        }
      }
      if (closed_ || std::chrono::steady_clock::now() >= deadline) return false;
      // Reads in short steps so that the deadline is looked at about every 50 milliseconds even
      // when the child is silent.
      pump(std::chrono::milliseconds(50));
    }
  }

  // Reads what comes within `wait`, leaving it for `until` to look at.
  void pump(std::chrono::milliseconds wait) {
    if (closed_) return;
    auto got = child_.read_some(wait);
    // A failed read is treated as the end of output, which keeps callers from looping on a broken
    // pipe.
    if (!got) {
      closed_ = true;
      return;
    }
    partial_ += got->out;
    closed_ = got->out_closed;
    // Moves out complete lines and leaves the rest for the next read: "a\nb\nc" adds "a" and "b"
    // and keeps "c". This also runs on the read that reports the end, so its text is not lost.
    for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
  }

  bool closed() const { return closed_; }

  // Everything received so far, including lines `until` has passed, so a test can count results
  // over the whole conversation.
  std::vector<std::string> lines;

 private:
  support::Child& child_;
  std::string partial_;
  // Index in `lines` of the first one `until` has not yet looked at.
  std::size_t checked_ = 0;
  bool closed_ = false;
};

// A cancel ends the call the client was shown, once: the run's end gives it
// its failed result, and the tool's own late end is not sent again. The
// command is stopped, the next prompt runs at once, and a cancel with
// nothing running says it cancelled nothing.
TEST_F(AcpModeTest, ACancelledToolCallGetsOneFailedResult) {
  // A sleep time that doubles as a process tag: process id 4321 gives "30.20004321", a little over
  // 30 seconds and recognisable among other commands.
  const std::string marker = fmt::format("30.2{:07}", ::getpid());
  // With `; true` after it, sleep is not the shell's last command, so the shell stays alive as its
  // parent and the cancel has to end both.
  gateway_.start(json{{"replies",
                       {{{"kind", "turn"},
                         {"content", {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "bash"},
                                       {"input", json{{"command", "sleep " + marker + "; true"}}.dump()}}}}},
                        {{"kind", "turn"}, {"content", {{{"type", "text"}, {"text", {"after the cancel"}}}}}}}}}
                     .dump());
  // Spawned rather than run through acp(), because the cancel may be sent only after the tool call
  // has been seen.
  auto child = support::Child::spawn(acp_command({"--permission-mode", "danger-full-access"}), support::ChildInput::pipe,
                                     support::ChildErrors::null);
  ASSERT_TRUE(child) << child.error().message;
  LineReader reader(*child);
  ASSERT_TRUE(child->write_all(R"({"id":1,"method":"prompt","params":{"text":"wait"}})"
                               "\n",
                               std::chrono::seconds(5)));
  ASSERT_TRUE(reader.until([](const json& m) {
    return m.value("method", "") == "session_update" && m["params"]["update"].value("type", "") == "tool_call";
  }));
  // The command runs before the cancel comes.
  for (int i = 0; i < 600 && testing_support::live_processes_with(marker).empty(); ++i) {
    // Serves as the pause between looks at the process table while still taking in output; 600
    // rounds of 50 milliseconds allow about 30 seconds.
    reader.pump(std::chrono::milliseconds(50));
  }
  // If the command never started, the cancel would have nothing to stop and the rest would prove
  // little.
  ASSERT_FALSE(testing_support::live_processes_with(marker).empty());

  ASSERT_TRUE(child->write_all(R"({"id":2,"method":"cancel"})"
                               "\n",
                               std::chrono::seconds(5)));
  // Waits for the end of the prompt, id 1, and not for the reply to the cancel itself, id 2.
  ASSERT_TRUE(reader.until([](const json& m) { return m.contains("id") && m["id"] == 1; }));
  const auto& reply = json::parse(reader.lines.back());
  EXPECT_EQ(reply["result"]["stopReason"], "error: Cancelled by user") << reply.dump();
  auto results = tool_results_for(reader.lines, "toolu_1");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["isError"], true);
  EXPECT_EQ(results[0]["output"], "Cancelled by user");

  // The command's own end, whenever it comes, is not a second result.
  for (int i = 0; i < 600 && !testing_support::live_processes_with(marker).empty(); ++i) {
    reader.pump(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(testing_support::live_processes_with(marker).empty());

  // Answered while the cancelled command would still be sleeping.
  ASSERT_TRUE(child->write_all(R"({"id":3,"method":"prompt","params":{"text":"and now?"}})"
                               "\n",
                               std::chrono::seconds(5)));
  // The limit is shorter than the sleep of over 30 seconds, so a prompt queued behind the full
  // command would run out of time.
  ASSERT_TRUE(reader.until([](const json& m) { return m.contains("id") && m["id"] == 3; },
                           std::chrono::seconds(20)));
  EXPECT_EQ(json::parse(reader.lines.back())["result"]["stopReason"], "end_turn") << reader.lines.back();
  ASSERT_TRUE(child->write_all(R"({"id":4,"method":"cancel"})"
                               "\n",
                               std::chrono::seconds(5)));
  ASSERT_TRUE(reader.until([](const json& m) { return m.contains("id") && m["id"] == 4; }));
  EXPECT_EQ(json::parse(reader.lines.back())["result"]["cancelled"], false) << reader.lines.back();
  child->close_stdin();
  // Reads to the end of output before counting again, so that a late second result would be among
  // the lines.
  for (int i = 0; i < 600 && !reader.closed(); ++i) reader.pump(std::chrono::milliseconds(50));
  EXPECT_EQ(tool_results_for(reader.lines, "toolu_1").size(), 1u);
  EXPECT_TRUE(child->wait_for(std::chrono::seconds(30)));
}

// A prompt whose conversation could not be stored is answered with an
// error, not as if it had been: a later load would give the old one.
TEST_F(AcpModeTest, AFailedCheckpointIsAnErrorOnThePrompt) {
  gateway_.start(R"({"replies":[{"kind":"turn","content":[{"type":"text","text":"Answer."}]}]})");
  // Opened once just to create the database with its `sessions` table, which the trigger below
  // needs.
  ASSERT_TRUE(session_store::SessionStore::open(db()));
  {
    auto database = support::sqlite::Database::open(db().string());
    ASSERT_TRUE(database);
    // The trigger fires on updates of `session_json` alone, so the session row can still be
    // inserted and the failure comes when the conversation is saved.
    ASSERT_TRUE(database->exec("CREATE TRIGGER store_full BEFORE UPDATE OF session_json ON sessions "
                               "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END;"));
  }
  auto run = acp({"--session-id", "S"}, {R"({"id":1,"method":"prompt","params":{"text":"hello"}})"});
  // The failure belongs to the one request: the process still ends normally, and the answer has
  // already been streamed.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto lines = lines_of(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(run.out.find("Answer."), std::string::npos) << run.out;
  const auto reply = json::parse(lines.back());
  EXPECT_EQ(reply["id"], 1);
  EXPECT_FALSE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(reply["error"]["code"], runtime::acp_server::kCheckpointFailed);
  const std::string message = reply["error"]["message"];
  // Searching backwards from position 0 can match just at the start, which makes this a prefix
  // test.
  EXPECT_EQ(message.rfind("session checkpoint failed for S: ", 0), 0u) << message;
  EXPECT_NE(message.find("database or disk is full"), std::string::npos) << message;
  EXPECT_NE(run.err.find("[acp] session checkpoint failed for S: "), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tarvik
