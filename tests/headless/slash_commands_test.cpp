// The orchestrator's slash commands driven as the terminal UI drives them:
// `slash_command` actions in, `system_message` and picker events out, and
// what the next model request carries, seen at the stand-in gateway.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/gateway.hpp"
#include "gateway/script.hpp"
#include "headless_client.hpp"
#include "store/knowledge_db.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace headless_test {
namespace {

using nlohmann::json;

// Builds one scripted gateway reply: a model turn with a single text block. The inner braces
// around the text make it a list of pieces, here with one piece.
json text_turn(const std::string& text) {
  return {{"kind", "turn"}, {"content", {{{"type", "text"}, {"text", {text}}}}}};
}

#if defined(__aarch64__)
// Fixed when the test is built, and compared with the last line of the /doctor screen, so the test
// and the executable have to be built for the same architecture.
const std::string kArch = "aarch64";
#else
const std::string kArch = "x86_64";
#endif

json slash(const std::string& command) { return {{"type", "slash_command"}, {"command", command}}; }

// Each test gets its own temporary home and workspace and starts the engine as a child process
// through HeadlessClient. Requests that reach the gateway are read back from gateway_, events from
// the client.
class SlashCommands : public testing::Test {
 protected:
  // The home gets a .tarvik directory and the workspace does not. The /doctor test depends on that
  // difference: it expects the global configuration to be found and the workspace's directory to
  // be reported as missing.
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "home" / ".tarvik");
    std::filesystem::create_directories(workspace());
  }

  std::filesystem::path workspace() const { return dir_.path() / "workspace"; }

  // Call this before env(), which puts the gateway's address into the child's environment. The
  // assertions leave only this helper when they fail, so the calling test runs on with the failure
  // recorded.
  void start_gateway(const json& replies = json::array()) {
    auto script = gateway::parse_script(json{{"replies", replies}}.dump());
    ASSERT_TRUE(script) << script.error().message;
    ASSERT_TRUE(gateway_.start(std::move(*script)));
  }

  std::map<std::string, std::string> env() const {
    const auto home = dir_.path() / "home";
    return headless_env(home, home / ".tarvik", gateway_.base_url());
  }

  // Reads the gateway's record anew at each call, so it can be polled. The path filter matters
  // where other services share the gateway: knowledge queries land in the same record and must not
  // count as model requests.
  std::vector<json> model_requests() const {
    std::vector<json> out;
    for (const auto& request : gateway_.requests()) {
      if (request.path.ends_with("/v1/messages")) out.push_back(json::parse(request.body));
    }
    return out;
  }

  // The system message that follows the `skip`-th one already seen.
  static std::optional<json> next_message(HeadlessClient& ui, std::size_t& seen) {
    // The count starts again at zero in each call, so this relies on until() going through the
    // events already received as well as new ones. The && lets only system messages raise the
    // count: with seen at 2, the first two give 0 and 1 and are passed over, and the third gives 2
    // and matches.
    std::size_t count = 0;
    auto found = ui.until([&](const json& e) { return e.value("type", "") == "system_message" && count++ >= seen; });
    // Moves on only when a message was found, so a wait that failed does not skip one later.
    if (found) ++seen;
    return found;
  }

  // Sends a prompt and waits for its turn to end.
  static void run_turn(HeadlessClient& ui, const std::string& text) {
    // Completions from earlier turns are counted before the prompt is sent. Without that an old
    // agent_completed event would end the wait at once: on a second turn completed is 1, so the
    // first such event (0 >= 1) is passed over and the next (1 >= 1) ends the wait.
    std::size_t completed = 0;
    for (const auto& e : ui.events()) completed += e.value("type", "") == "agent_completed" ? 1 : 0;
    ui.send(json{{"type", "submit_prompt"}, {"text", text}});
    std::size_t count = 0;
    ASSERT_TRUE(ui.until([&](const json& e) {
      return e.value("type", "") == "agent_completed" && count++ >= completed;
    })) << ui.err();
  }

  // The texts of every message of a model request, in order.
  static std::vector<std::string> message_texts(const json& request) {
    std::vector<std::string> out;
    for (const auto& message : request["messages"]) {
      // Message content can be a plain string or a list of blocks, and both are accepted. Blocks
      // other than text are left out, and a message with two text blocks adds two entries, so the
      // size of the result counts texts, not messages.
      if (message["content"].is_string()) {
        out.push_back(message["content"]);
        continue;
      }
      for (const auto& block : message["content"]) {
        if (block.value("type", "") == "text") out.push_back(block["text"]);
      }
    }
    return out;
  }

  // Declared before gateway_, so it is destroyed after it. A directory that cannot be created
  // makes value() fail and the test with it.
  support::TempDir dir_ = support::TempDir::create("slash-test").value();
  gateway::Gateway gateway_;
};

// Spelling of a command: slashes, aliases, case and white space decide what
// runs; an unknown name is named alone in the warning.
TEST_F(SlashCommands, TheCommandTextChoosesTheCommand) {
  struct Case {
    std::string text;
    std::string content;
    std::string level;
  };
  // Read together, the cases fix the parsing. Leading slashes are dropped, names keep their case,
  // and a tab separates name and argument as a space does. An argument is lowercased, so Markdown
  // becomes markdown. No argument at all gives the usage text, while one of blanks only is trimmed
  // to nothing and reported as an unknown style. A slash followed by a space has no name, so the
  // warning shows the slash alone.
  const std::vector<Case> cases = {
      {"version", "Tarvik CLI v2.0.44", "info"},
      {"/version", "Tarvik CLI v2.0.44", "info"},
      {"//version", "Tarvik CLI v2.0.44", "info"},
      {"/v", "Tarvik CLI v2.0.44", "info"},
      {"/Version", "Unknown command: /Version. Type /help for available commands.", "warning"},
      {"/frobnicate now please", "Unknown command: /frobnicate. Type /help for available commands.", "warning"},
      {"/output-style\tMarkdown", "Output style set to: markdown.\n\nFuture responses will use this style preference.",
       "info"},
      {"/style", "Usage: /output-style <style>\n\nOptions: concise, detailed, markdown, plain", "info"},
      {"/style   ", "Unknown style: .\n\nOptions: concise, detailed, markdown, plain", "warning"},
      {"/ version", "Unknown command: /. Type /help for available commands.", "warning"},
      {"/json", "Usage: /json <prompt>\n\nThe AI will respond in structured JSON format.", "warning"},
  };
  HeadlessClient ui(workspace(), env());
  // All commands are written before an answer is read, so the answers have to come back in the
  // order of sending for the loop below to pair them with their cases.
  for (const auto& c : cases) ui.send(slash(c.text));
  std::size_t seen = 0;
  for (const auto& c : cases) {
    auto message = next_message(ui, seen);
    ASSERT_TRUE(message) << c.text << "\n" << ui.err();
    EXPECT_EQ((*message)["content"], c.content) << c.text;
    EXPECT_EQ((*message)["level"], c.level) << c.text;
  }
  // The end of its input is what lets the engine finish; wait_exit() then checks that it does.
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}

TEST_F(SlashCommands, StatusHelpAndSettingsScreens) {
  HeadlessClient ui(workspace(), env());
  ui.send(slash("/status"));
  ui.send(slash("/help"));
  // The long name and its alias have to flip the same switch: the first turns it on, the second
  // turns it off again.
  ui.send(slash("/debug-tool-call"));
  ui.send(slash("/dtc"));
  ui.send(slash("/user-prompt Always answer in French."));
  std::size_t seen = 0;
  auto status = next_message(ui, seen);
  ASSERT_TRUE(status) << ui.err();
  EXPECT_EQ((*status)["content"],
            "Session: 0 messages, ~0 tokens\nModel: tarvik-beta\nPermission mode: DangerFullAccess");
  // Names the dispatcher does not know itself are answered by the shared
  // handler.
  auto help = next_message(ui, seen);
  ASSERT_TRUE(help);
  EXPECT_NE(help->value("content", "").find("/help"), std::string::npos) << *help;
  EXPECT_EQ(help->value("level", ""), "info");
  auto on = next_message(ui, seen);
  auto off = next_message(ui, seen);
  ASSERT_TRUE(on && off);
  EXPECT_EQ((*on)["content"], "Tool call debug: ON. Full input/output will now be shown for tool calls.");
  EXPECT_EQ((*off)["content"], "Tool call debug: OFF. Full input/output will no longer be shown for tool calls.");
  auto added = next_message(ui, seen);
  ASSERT_TRUE(added);
  // The text is matched only up to the total, so the test does not depend on how many system
  // prompts the engine already had.
  EXPECT_NE(added->value("content", "").find("\"Always answer in French.\"\n\nTotal system prompts: "),
            std::string::npos)
      << *added;
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}

// The health check reads the environment and the workspace; a switch set to
// anything but "1" counts as off.
TEST_F(SlashCommands, DoctorAndTheDebugSwitchReadTheEnvironment) {
  auto environment = env();
  environment.erase("TARVIK_API_KEY");
  environment["ARDENT_API_KEY"] = "";
  // If this value counted as on, the first toggle below would report OFF. The expected ON shows
  // that the switch started as off.
  environment["QX_DEBUG_TOOLS"] = "true";
  HeadlessClient ui(workspace(), environment);
  ui.send(slash("/doctor"));
  ui.send(slash("/debug-tool-call"));
  std::size_t seen = 0;
  auto doctor = next_message(ui, seen);
  ASSERT_TRUE(doctor) << ui.err();
  // The whole screen is compared, so a check that is added, dropped or moved has to be changed
  // here too. The git line needs git to be installed where the test runs.
  EXPECT_EQ((*doctor)["content"], "System Health Check\n\n  [OK] git\n  [OK] API key configured\n"
                                  "  [OK] Working directory (" +
                                      workspace().string() +
                                      ")\n  [MISS] .tarvik/ directory\n  [OK] Global config (~/.tarvik/)\n\n"
                                      "  Platform: linux\n  Arch: " + kArch);
  auto toggled = next_message(ui, seen);
  ASSERT_TRUE(toggled);
  EXPECT_EQ((*toggled)["content"], "Tool call debug: ON. Full input/output will now be shown for tool calls.");
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}

// The picker is answered while the command waits (within seconds, not at
// its time-out), and what was sent meanwhile runs after it, in order.
TEST_F(SlashCommands, ModelPickerIsAnsweredWhileTheCommandWaits) {
  start_gateway();
  HeadlessClient ui(workspace(), env());
  ui.send(slash("/model"));
  auto picker = ui.until_type("ask_user_request");
  ASSERT_TRUE(picker) << ui.err();
  EXPECT_EQ((*picker)["question"], "Select a model. Current: tarvik-beta");
  EXPECT_EQ((*picker)["allowFreeText"], true);
  bool offered = false;
  for (const auto& option : (*picker)["options"]) offered = offered || option["value"] == "tarvik-beta";
  EXPECT_TRUE(offered) << *picker;

  const auto asked = std::chrono::steady_clock::now();
  // Sent before the picker is answered, yet its output must come second: the first system message
  // below has to be the model change and the next one the version.
  ui.send(slash("/version"));
  // The request id is copied from the picker event to tie the answer to its question. The blanks
  // around the model name must be trimmed, since the confirmation shows the name without them.
  ui.send(json{{"type", "ask_user_response"}, {"requestId", (*picker)["requestId"]}, {"response", " tarvik-beta "}});
  std::size_t seen = 0;
  auto changed = next_message(ui, seen);
  ASSERT_TRUE(changed) << ui.err();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  EXPECT_EQ((*changed)["content"], "Model changed to: tarvik-beta");
  auto info = ui.until_type("model_info");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["name"], "tarvik-beta");
  EXPECT_EQ((*info)["provider"], "Tarvik Inc");
  auto after = next_message(ui, seen);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["content"], "Tarvik CLI v2.0.44");
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}

// /clear empties what the next request continues; /json wraps the prompt.
TEST_F(SlashCommands, ClearAndJsonChangeTheNextRequest) {
  // One reply for each expected request: two for the plain prompts and one for the prompt that
  // /json sends by itself.
  start_gateway(json::array({text_turn("first answer"), text_turn("second answer"), text_turn("{}")}));
  HeadlessClient ui(workspace(), env());
  run_turn(ui, "remember the word apricot");
  run_turn(ui, "what was the word?");
  ui.send(slash("/clear"));
  ui.send(slash("/json list three fruits"));
  // The predicate ignores the event it is given and asks the gateway instead, so it is evaluated
  // again as events come in.
  ASSERT_TRUE(ui.until([&](const json&) { return model_requests().size() >= 3; })) << ui.err();
  const auto requests = model_requests();
  ASSERT_EQ(requests.size(), 3u);
  // The first prompt, the first answer and the second prompt. This shows that history was being
  // carried before /clear, without which the single text checked below would prove little.
  EXPECT_EQ(message_texts(requests[1]).size(), 3u);  // the conversation so far
  const auto last = message_texts(requests[2]);
  ASSERT_EQ(last.size(), 1u) << requests[2];
  EXPECT_EQ(last[0],
            "Respond to the following in structured JSON format only. Do not include any explanation outside the "
            "JSON:\n\nlist three fruits");
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}

// /undo asks the agent to undo what git reports, or says there is nothing.
TEST_F(SlashCommands, UndoHandsTheUncommittedChangesToTheAgent) {
  start_gateway(json::array({text_turn("stashed")}));
  // The workspace is not a git repository yet, and that too has to count as having nothing to
  // undo.
  HeadlessClient plain(workspace(), env());
  plain.send(slash("/revert"));
  std::size_t seen = 0;
  auto nothing = next_message(plain, seen);
  ASSERT_TRUE(nothing) << plain.err();
  EXPECT_EQ((*nothing)["content"], "No uncommitted changes to undo.");
  plain.close_input();
  EXPECT_TRUE(plain.wait_exit());
  // Checked after the engine has exited, so a late request cannot slip past. It also means that
  // the first request recorded later belongs to the second engine.
  EXPECT_TRUE(model_requests().empty());

  const auto git = [&](std::vector<std::string> args) {
    support::Command command;
    // The identity is passed on the command line so that the commit works on a machine where git
    // has none configured.
    command.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.cwd = workspace();
    auto result = support::run_process(command);
    ASSERT_TRUE(result && result->exit_code == 0) << args[0];
  };
  git({"init", "-q"});
  ASSERT_TRUE(support::write_file_atomic(workspace() / "notes.txt", "one\n"));
  git({"add", "notes.txt"});
  git({"commit", "-q", "-m", "start"});
  // One line is committed and a second is left uncommitted, which git's change summary shows as
  // "notes.txt | 1 +", the text looked for in the prompt.
  ASSERT_TRUE(support::write_file_atomic(workspace() / "notes.txt", "one\ntwo\n"));

  HeadlessClient ui(workspace(), env());
  ui.send(slash("/undo"));
  ASSERT_TRUE(ui.until([&](const json&) { return !model_requests().empty(); })) << ui.err();
  const auto texts = message_texts(model_requests()[0]);
  ASSERT_EQ(texts.size(), 1u);
  // rfind() with position 0 tests for a prefix: it can match only at the start of the text.
  EXPECT_EQ(texts[0].rfind("The user wants to undo recent changes.", 0), 0u) << texts[0];
  EXPECT_NE(texts[0].find("notes.txt | 1 +"), std::string::npos) << texts[0];
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}

// A conversation large enough is compacted: the next request carries the
// summary and the newest messages only.
TEST_F(SlashCommands, CompactShortensWhatTheNextRequestCarries) {
  start_gateway(json::array({text_turn("ok")}));
  json messages = json::array();
  // Twelve messages of a little over 40,000 characters each, some 480,000 in all, put the session
  // above the compaction threshold. Even numbers are the user's and odd ones the assistant's.
  for (int i = 0; i < 12; ++i) {
    const std::string text = "message " + std::to_string(i) + " " + std::string(40'000, 'x');
    messages.push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"blocks", {{{"type", "text"}, {"text", text}}}}});
  }
  HeadlessClient ui(workspace(), env());
  ui.send(slash("/compact"));
  std::size_t seen = 0;
  auto skipped = next_message(ui, seen);
  ASSERT_TRUE(skipped) << ui.err();
  EXPECT_EQ((*skipped)["content"], "Compaction skipped: session is below the compaction threshold.");
  // The session travels as a string that itself holds JSON, hence the inner dump().
  ui.send(json{{"type", "hydrate_session"}, {"sessionJson", json{{"version", 1}, {"messages", messages}}.dump()}});
  ui.send(slash("/compact"));
  auto compacted = next_message(ui, seen);
  ASSERT_TRUE(compacted) << ui.err();
  // The two oldest messages give way to one summary: 12 - 2 + 1 = 11.
  EXPECT_EQ((*compacted)["content"], "Session compacted: 12 -> 11 messages");
  ui.send(json{{"type", "submit_prompt"}, {"text", "go on"}});
  ASSERT_TRUE(ui.until([&](const json&) { return !model_requests().empty(); })) << ui.err();
  const auto texts = message_texts(model_requests()[0]);
  // The summary leads; the two oldest messages are gone from the request
  // (what else the engine trims to fit the window is its own business).
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind("This session is being continued from a previous conversation", 0), 0u) << texts[0];
  for (const auto& text : texts) {
    EXPECT_NE(text.rfind("message 0 ", 0), 0u);
    // The space after the number matters: without it the prefix would also match messages 10 and
    // 11, which may well be kept.
    EXPECT_NE(text.rfind("message 1 ", 0), 0u);
  }
  EXPECT_EQ(texts.back(), "go on");
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}


// The knowledge base's commands through headless mode: feedback is stored in
// the user's learning database; a question goes to the knowledge service
// once, the same question again is answered from the cache, and each time
// the expert's prompt reaches the model.
TEST_F(SlashCommands, FeedbackIsStoredAndKnowledgeIsAskedOnceThenCached) {
  const json answer = {{"kind", "turn"}, {"content", json::array({{{"type", "text"}, {"text", json::array({"ok"})}}})}};
  start_gateway(json::array({answer, answer}));
  auto environment = env();
  // The knowledge service is played by the same gateway as the model, so one record shows the
  // calls to both.
  environment["TARVIK_KB_URL"] = gateway_.base_url() + "/v1/knowledge/query";
  HeadlessClient ui(workspace(), environment);
  ui.send(slash("/feedback good job"));
  std::size_t seen = 0;
  auto recorded = next_message(ui, seen);
  ASSERT_TRUE(recorded) << ui.err();
  EXPECT_NE(recorded->value("content", "").find("Feedback recorded"), std::string::npos) << *recorded;

  // Counts completions as run_turn() does, but sends a slash command instead of a prompt. Waiting
  // for the turn to end means the first answer has been used before the same question is put
  // again.
  auto ask = [&](const std::string& text) {
    std::size_t completed = 0;
    for (const auto& e : ui.events()) completed += e.value("type", "") == "agent_completed" ? 1 : 0;
    ui.send(slash(text));
    std::size_t count = 0;
    ASSERT_TRUE(ui.until([&](const json& e) {
      return e.value("type", "") == "agent_completed" && count++ >= completed;
    })) << ui.err();
  };
  ask("/knowledge how to plan a launch");
  ask("/knowledge how to plan a launch");
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());

  std::size_t service_calls = 0;
  // Each comparison adds 0 or 1. One service call against two model requests shows that the cache
  // spares the lookup but not the model turn.
  for (const auto& request : gateway_.requests()) service_calls += request.path.ends_with("/v1/knowledge/query");
  EXPECT_EQ(service_calls, 1u);
  EXPECT_EQ(model_requests().size(), 2u);

  // Opened only after the engine has exited, so whatever it stored is already written.
  auto db = learning::LearningDb::open({dir_.path() / "home" / ".tarvik", {}});
  ASSERT_TRUE(db) << db.error().message;
  auto feedback = db->general_feedback_count();
  ASSERT_TRUE(feedback);
  EXPECT_EQ(*feedback, 1);
}
}  // namespace
}  // namespace headless_test
