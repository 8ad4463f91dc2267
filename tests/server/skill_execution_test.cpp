// Hosted skill executions over real HTTP: quick blueprints, deep runs against
// the stand-in gateway, what a skill's turn may touch, and the events.

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "failing_model_calls.hpp"
#include "gateway/gateway.hpp"
#include "gateway/replies.hpp"
#include "loopback_server.hpp"
#include "poll.hpp"
#include "server/limits.hpp"
#include "server/skill_execution.hpp"
#include "store/server_store.hpp"
#include "support/folder_sandbox.hpp"
#include "turn_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using server_test::TurnFixture;
using server_test::StreamReader;

// One scripted answer for the gateway. The tests add up its usage of 12 and 7 tokens, so changing
// it here breaks their totals. A delay of zero leaves `delay_ms` out of the script.
json text_reply(const std::string& text, int delay_ms = 0) {
  json reply{{"kind", "turn"}, {"content", {{{"type", "text"}, {"text", text}}}}, {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}};
  if (delay_ms > 0) reply["delay_ms"] = delay_ms;
  return reply;
}

// The input goes in as JSON text inside a string, not as a nested object, hence the dump.
json tool_use(const std::string& id, const std::string& name, const json& input) {
  return json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input.dump()}};
}

// A vector, not a json: a braced list of one block must stay a list of one
// block, where clang would take it for a copy of that block.
json tool_reply(std::vector<json> blocks, int delay_ms = 0) {
  // The usage differs from that of text_reply, so a sum shows which replies were counted: one of
  // each gives 17 in and 10 out.
  json reply{{"kind", "turn"}, {"content", std::move(blocks)}, {"usage", {{"input_tokens", 5}, {"output_tokens", 3}}}};
  if (delay_ms > 0) reply["delay_ms"] = delay_ms;
  return reply;
}

// The ids, the skill name and the data key are plain on purpose of comparison: the deep run test
// expects them rewritten for the skill that ran. The null artifact content is expected to vanish
// from the answer.
const json kEnvelope = json::parse(R"({
  "content": {"markdown": "# Findings\nAll good.", "summary": "All good"},
  "plan": {"steps": [{"id": "step-1", "title": "Read", "action": "read the notes", "skill": "whatever", "data_key": "primary"}]},
  "data": {"primary": {"pages": 3}},
  "artifacts": [{"id": "a1", "kind": "file", "title": "Notes", "mime_type": "text/plain", "content": null}]
})");

// Skills are written to disk before a request uses them, then a request goes through the real
// server, and the result is checked in the answer, in the stored session and in what the gateway
// was asked.
class SkillExecutions : public TurnFixture {
 protected:
  void SetUp() override {
    TurnFixture::SetUp();
    // The base set-up goes first because home_ is used here. Clearing TARVIK_HOSTED_SHELL keeps a
    // value in the developer's own environment from changing which tools a hosted turn is offered.
    env_.set("TARVIK_CONFIG_HOME", home_.string()).set("HOME", home_.string()).unset("TARVIK_HOSTED_SHELL");
  }

  fs::path shared_skills() const { return home_ / "server-skills" / "shared"; }

  // `front_matter` must be empty or end with a newline, since the closing dashes follow it
  // directly. The ASSERT leaves just this helper when it fails; the calling test is marked failed
  // but goes on.
  static void write_skill(const fs::path& skills, const std::string& name, const std::string& front_matter,
                          const std::string& body) {
    fs::create_directories(skills / name);
    ASSERT_TRUE(support::write_file_atomic(skills / name / "SKILL.md",
                                           "---\nname: " + name + "\n" + front_matter + "---\n" + body + "\n"));
  }

  // A user's own stored skill, as an upload leaves it.
  void write_private_skill(const std::string& user, const std::string& name, const std::string& front_matter,
                           const std::string& body) {
    // The skill ends up in `versions/v1/<name>/SKILL.md`, and the manifest beside `versions` names
    // v1 as active. The two must agree, or the manifest would point at a version that was not
    // written.
    const fs::path dir = home_ / "server-skills" / "users" / user / name;
    write_skill(dir / "versions" / "v1", name, front_matter, body);
    ASSERT_TRUE(support::write_file_atomic(
        dir / "manifest.json", json{{"name", name}, {"active_version", "v1"}, {"updated_at", 1}}.dump()));
  }

  // Each call makes its own client, so tests can post from several threads at once without sharing
  // a connection.
  httplib::Result post(const std::string& path, const json& body, const httplib::Headers& headers = {}) {
    auto c = client();
    return c.Post(path, headers, body.dump(), "application/json");
  }

  // Reads a session back through the API. It uses EXPECT because a function that returns a value
  // cannot use ASSERT; with no answer at all it returns a null json, and the caller's own checks
  // fail next.
  json stored(const std::string& id, const httplib::Headers& headers = {}) {
    auto c = client();
    auto got = c.Get("/sessions/" + id, headers);
    EXPECT_TRUE(got && got->status == 200);
    return got ? json::parse(got->body) : json();
  }

  // Other paths in the gateway's log are skipped, so the size of the result is the number of model
  // calls. The log covers the gateway's whole life, so a test with several runs has to count from
  // an earlier size.
  static std::vector<json> model_requests(const gateway::Gateway& gw) {
    std::vector<json> out;
    for (const auto& r : gw.requests()) {
      if (r.path == "/v1/messages") out.push_back(json::parse(r.body));
    }
    return out;
  }

  // A request without tools gives an empty set. Being a set, it can be compared with an expected
  // one whatever order the tools were sent in.
  static std::set<std::string> tool_names(const json& request) {
    std::set<std::string> names;
    for (const auto& tool : request.value("tools", json::array())) names.insert(tool["name"].get<std::string>());
    return names;
  }
};

// The session id, once the execution running in the background has made it.
std::string wait_for_session(httplib::Client c) {
  // Takes the first session listed, so the caller must have no other session in that store. On a
  // time-out the id stays empty and the last listing is printed, which tells a server that did not
  // answer from one that had no session yet.
  std::string id;
  std::string last = "(no answer)";
  const bool made = testing_support::poll_until([&] {
    auto listed = c.Get("/sessions");
    if (!listed || listed->status != 200) return false;
    last = listed->body;
    const json sessions = json::parse(listed->body)["sessions"];
    if (sessions.empty()) return false;
    id = sessions[0]["id"];
    return true;
  });
  EXPECT_TRUE(made) << "no session was made; the last listing: " << last;
  return id;
}

// No gateway is started and no key is given, so a model call could not succeed. The second skill,
// `notes`, has nothing to do with the query and must be missing from the matches. The mode is sent
// in capitals and comes back in lower case.
TEST_F(SkillExecutions, QuickExecutionReturnsTheBlueprintWithoutAModelCall) {
  write_skill(shared_skills(), "pdf-tools", "description: Work with PDF files\nallowed-tools: Read, Grep\n",
              "Summarise $ARGUMENTS carefully.\n");
  write_skill(shared_skills(), "notes", "", "Keep notes.");
  start();
  auto got = post("/v1/skills/execute", {{"query", "pdf"}, {"mode", "QUICK"}, {"context", {{"b", 1}, {"a", json::array()}}}});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body;
  const json body = json::parse(got->body);

  // A generic object sorts its keys, so the order is read from the text.
  const std::string text = got->body;
  // Each search starts where the last key was found, so a key written before its predecessor is
  // not seen again and the assertion names it.
  std::size_t at = 0;
  for (const char* key : {"mode", "execution_id", "session_id", "conversation_id", "matches", "selected_skills",
                          "content", "plan", "data", "artifacts", "usage", "status", "errors"}) {
    const auto found = text.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in order in " << text;
    at = found;
  }

  EXPECT_EQ(body["mode"], "quick");
  EXPECT_EQ(body["execution_id"], body["session_id"]);
  ASSERT_EQ(body["matches"].size(), 1u);
  EXPECT_EQ(body["matches"][0]["name"], "pdf-tools");
  EXPECT_EQ(body["matches"][0]["selected"], true);
  EXPECT_EQ(body["selected_skills"], json::array({"pdf-tools"}));
  // `$ARGUMENTS` is filled with the query, giving "Summarise pdf carefully." The context was sent
  // with `b` first and is printed with sorted keys, indented by two.
  EXPECT_EQ(body["content"]["markdown"],
            "## pdf-tools\n\nScope: `server_shared`\n\nDescription: Work with PDF files\n\nAllowed tools: `Read, Grep`\n\n"
            "Blueprint:\n```md\nSummarise pdf carefully.\n```\nContext:\n```json\n{\n  \"a\": [],\n  \"b\": 1\n}\n```");
  EXPECT_EQ(body["content"]["summary"], "1 skill blueprints generated");
  EXPECT_EQ(body["plan"], json::parse(R"({"steps":[]})"));
  EXPECT_EQ(body["data"], json::object());
  EXPECT_EQ(body["artifacts"], json::array());
  // The cost is null and not zero, even for a run that used no tokens.
  EXPECT_EQ(body["usage"], json::parse(R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,"estimated_cost_usd":null})"));
  EXPECT_EQ(body["status"], "completed");
  EXPECT_EQ(body["errors"], json::array());

  // The answer is also kept as a conversation: the query as the first message, the whole markdown
  // as the second. A request without a cwd is stored with `/`.
  const json session = stored(body["session_id"]);
  EXPECT_EQ(session["status"], "completed");
  EXPECT_EQ(session["cwd"], "/");
  const json& messages = session["session"]["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["blocks"][0]["text"], "pdf");
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["blocks"][0]["text"], body["content"]["markdown"]);
}

// The rows cover the edges of the blueprint. `$0` takes the first word, so "q3 totals" gives
// "Sheets for q3."; SHEETS finds `sheets`; a description of blanks counts as none; and a null
// context adds no Context section.
TEST_F(SkillExecutions, QuickRunsAndEmptySelections) {
  write_skill(shared_skills(), "pdf-tools", "", "Summarise $ARGUMENTS.");
  write_skill(shared_skills(), "sheets", "description: \"  \"\n", "Sheets for $0.");
  start();
  const struct {
    const char* name;
    std::string path;
    json body;
    std::string markdown;
    std::string summary;
    json selected;
  } cases[] = {
      {"nothing matches", "/v1/skills/execute", {{"query", "zzz"}, {"mode", "quick"}},
       "No matching skills were selected for execution.", "0 skills selected", json::array()},
      {"run with arguments", "/v1/skills/SHEETS/run", {{"arguments", "q3 totals"}, {"mode", "quick"}},
       "## sheets\n\nScope: `server_shared`\n\nDescription: (no description)\n\nAllowed tools: `hosted_default`\n\n"
       "Blueprint:\n```md\nSheets for q3.\n```",
       "1 skill blueprints generated", json::array({"sheets"})},
      {"run with null context", "/v1/skills/pdf-tools/run", {{"query", "a.pdf"}, {"mode", "quick"}, {"context", nullptr}},
       "## pdf-tools\n\nScope: `server_shared`\n\nDescription: (no description)\n\nAllowed tools: `hosted_default`\n\n"
       "Blueprint:\n```md\nSummarise a.pdf.\n```",
       "1 skill blueprints generated", json::array({"pdf-tools"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = post(c.path, c.body);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, 200) << got->body;
    const json body = json::parse(got->body);
    EXPECT_EQ(body["content"]["markdown"], c.markdown);
    EXPECT_EQ(body["content"]["summary"], c.summary);
    EXPECT_EQ(body["selected_skills"], c.selected);
    // A named run reports one match with score 1.0 in place of a ranking. The check is skipped for
    // the execute route because its row selects nothing, and `selected[0]` would read an empty
    // array.
    if (c.path != "/v1/skills/execute") {
      EXPECT_EQ(body["matches"], json::parse(R"([{"name":")" + c.selected[0].get<std::string>() +
                                             R"(","score":1.0,"reason":"direct skill selection","scope":"server_shared","selected":true}])"));
    }
  }

  // Deep mode with nothing selected asks no model.
  auto deep = post("/v1/skills/execute", {{"query", "zzz"}});
  // The request names no mode, so this also fixes deep as the default. No credential was stored,
  // and yet it completes, which a model call would have prevented.
  ASSERT_TRUE(deep);
  ASSERT_EQ(deep->status, 200) << deep->body;
  const json nothing = json::parse(deep->body);
  EXPECT_EQ(nothing["mode"], "deep");
  // The content has no summary member here, unlike the quick answer for an empty selection.
  EXPECT_EQ(nothing["content"], json::parse(R"({"markdown":"No skill output generated."})"));
  EXPECT_EQ(nothing["status"], "completed");
  EXPECT_EQ(stored(nothing["session_id"])["session"]["messages"].size(), 2u);

  auto missing = post("/v1/skills/No-Such/run", {{"mode", "quick"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // The error repeats the name as the caller typed it, capitals included.
  EXPECT_EQ(missing->body, R"({"error":"skill `No-Such` not found"})");
  auto no_query = post("/v1/skills/execute", {{"mode", "quick"}});
  ASSERT_TRUE(no_query);
  // The execute route needs a query to choose skills by. A named run does without one, as the deep
  // run test shows.
  EXPECT_EQ(no_query->status, 422);
}

// Three runs share one gateway, whose replies are used in order: two for the first run, two for
// the second, one for the third. A run that asked once too often would take the next run's reply
// and upset the checks after it.
TEST_F(SkillExecutions, DeepRunReturnsTheMergedStructuredOutput) {
  write_skill(shared_skills(), "pdf-tools", "description: Work with PDF files\neffort: high\n",
              "Summarise $ARGUMENTS carefully.");
  auto gw = start_gateway(json::array({tool_reply({tool_use("toolu_so", "StructuredOutput", kEnvelope)}),
                                       text_reply("Done."),
                                       tool_reply({tool_use("toolu_so2", "StructuredOutput", kEnvelope)}),
                                       text_reply("Done again."),
                                       text_reply("Prose only.\nSecond line.")}));
  start();
  give_key("owner", *gw);
  auto got = post("/v1/skills/pdf-tools/run",
                  {{"query", "a.pdf"},
                   {"context", {{"team", "ops"}}},
                   {"images", {{{"media_type", "image/png"}, {"data", "iVBORw0KGgo="}}}}});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body;
  const json body = json::parse(got->body);
  EXPECT_EQ(body["mode"], "deep");
  // The envelope's summary, "All good", is not carried into the merged content.
  EXPECT_EQ(body["content"], json::parse(R"({"markdown":"# Findings\nAll good."})"));
  // The skill's name goes in front of ids and data keys, so results of several skills cannot
  // collide: `step-1` becomes `pdf-tools-step-1`, and `primary` becomes `pdf-tools.primary`. The
  // step's data_key and the key in `data` must change alike, or the step would point at nothing.
  // The skill's own claim, "whatever", is replaced.
  EXPECT_EQ(body["plan"], json::parse(R"({"steps":[{"id":"pdf-tools-step-1","title":"Read","action":"read the notes",
                                          "skill":"pdf-tools","data_key":"pdf-tools.primary"}]})"));
  EXPECT_EQ(body["data"], json::parse(R"({"pdf-tools.primary":{"pages":3}})"));
  EXPECT_EQ(body["artifacts"], json::parse(R"([{"id":"pdf-tools-a1","kind":"file","title":"Notes","mime_type":"text/plain"}])"));
  // Both model calls of the turn are counted: 5 + 12 tokens in, 3 + 7 out, 27 together.
  EXPECT_EQ(body["usage"], json::parse(R"({"input_tokens":17,"output_tokens":10,"total_tokens":27,"estimated_cost_usd":null})"));
  EXPECT_EQ(body["status"], "completed");

  const json session = stored(body["session_id"]);
  EXPECT_EQ(session["status"], "completed");
  const json& messages = session["session"]["messages"];
  // The stored conversation has the query and the final markdown. The tool call and the closing
  // "Done." are not among its messages.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["blocks"][0]["text"], "a.pdf");
  EXPECT_EQ(messages[1]["blocks"][0]["text"], "# Findings\nAll good.");

  // Only the content, in any letter case.
  auto content_only = post("/v1/skills/pdf-tools/run", {{"query", "a.pdf"}, {"output_format", "CONTENT"}});
  ASSERT_TRUE(content_only);
  ASSERT_EQ(content_only->status, 200) << content_only->body;
  const json trimmed = json::parse(content_only->body);
  EXPECT_EQ(trimmed["content"], body["content"]);
  // The model produced the full envelope again; the plan, data and artifacts are dropped from the
  // answer, while the usage still counts the whole turn.
  EXPECT_EQ(trimmed["plan"], json::parse(R"({"steps":[]})"));
  EXPECT_EQ(trimmed["data"], json::object());
  EXPECT_EQ(trimmed["artifacts"], json::array());
  EXPECT_EQ(trimmed["usage"]["total_tokens"], 27);

  // No query at all: the skill is asked to run as its prompt says, its prose
  // is the result, and the stored conversation starts with an empty text.
  auto bare = post("/v1/skills/pdf-tools/run", json::object());
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->status, 200) << bare->body;
  const json prose = json::parse(bare->body);
  EXPECT_EQ(prose["content"], json::parse(R"({"markdown":"Prose only.\nSecond line."})"));
  const json bare_session = stored(prose["session_id"]);
  ASSERT_EQ(bare_session["session"]["messages"].size(), 2u);
  EXPECT_EQ(bare_session["session"]["messages"][0]["blocks"][0]["text"], "");

  const auto requests = model_requests(*gw);
  ASSERT_EQ(requests.size(), 5u);
  // Index 4 is the run without a query, since the two runs before it made two calls each.
  EXPECT_NE(requests[4]["messages"][0].dump().find("Execute the skill as described in the system prompt."),
            std::string::npos);
  // The searches below run on dumped JSON, so a newline in the prompt appears as a backslash and
  // an n, and a quote inside the context block as an escaped quote.
  const std::string system = requests[0]["system"].dump();
  EXPECT_NE(system.find("# Hosted Skill `pdf-tools`\\n\\nSummarise a.pdf carefully."), std::string::npos) << system;
  EXPECT_NE(system.find("# Structured Output"), std::string::npos) << system;
  EXPECT_NE(system.find("<HOSTED_SKILL_CONTEXT>` JSON block."), std::string::npos) << system;
  const std::string user = requests[0]["messages"][0].dump();
  // The context follows the query in the user message, between its own tags. The system prompt
  // just tells the model that such a block exists.
  EXPECT_NE(user.find("a.pdf\\n\\n<HOSTED_SKILL_CONTEXT>\\n{\\n  \\\"team\\\": \\\"ops\\\"\\n}\\n</HOSTED_SKILL_CONTEXT>"),
            std::string::npos)
      << user;
  EXPECT_NE(user.find("iVBORw0KGgo="), std::string::npos) << user;
  // The skill was written with `effort: high`, and this is the thinking budget its request
  // carries.
  EXPECT_EQ(requests[0]["thinking"]["budget_tokens"], 15000);
  EXPECT_TRUE(tool_names(requests[0]).count("StructuredOutput"));
}

// A deep run's skill turn fails over as a session's turn does: the model
// call that failed after a tool changed a file is asked again with that
// call kept, so the change is made once.
TEST_F(SkillExecutions, ADeepRunsFailedModelCallNeverRunsItsToolsAgain) {
  write_skill(shared_skills(), "appender", "description: Appends to files\n", "Append an X to f.txt.");
  const bool shell = support::find_program_on_path("bwrap").has_value();
  const failing_calls::Case cases[] = {
      {"edit_file", "500", 4, false}, {"edit_file", "429", 8, false}, {"bash", "time-out", 1, false}};
  // Every pass starts a new server against a new failing model, and the end of the loop takes both
  // the server and the workspaces away, so a file changed in one case cannot pass for the result
  // of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(failing_calls::name(c));
    if (std::string(c.tool) == "bash" && !shell) continue;  // a local turn's shell needs bwrap
    failing_calls::FailingModel model(c, "f.txt", std::chrono::seconds(120));
    auto o = options();
    // The idle limit depends on the case and has to be set before the start, since the options are
    // moved into the server there.
    o.stream_read_timeout = failing_calls::idle_limit(c);
    start(std::move(o));
    // The key is stored by hand because the model here is not the scripted gateway that give_key
    // takes.
    server_store::ProviderCredentialWrite key;
    key.api_key = "test-key";
    key.base_url = model.url();
    ASSERT_TRUE(server_->state().store().ensure_user_with_display_name("owner", "owner"));
    ASSERT_TRUE(server_->state().store().upsert_provider_credential("owner", "tarvik", key));
    fs::create_directories(workspace("owner"));
    ASSERT_TRUE(support::write_file_atomic(workspace("owner") / "f.txt", failing_calls::before(c)));

    auto got = post("/v1/skills/appender/run", {{"query", "go"}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200) << got->body;
    // A missing file is compared as "(gone)", so the failure shows the text instead of throwing on
    // an empty optional.
    EXPECT_EQ(support::read_file(workspace("owner") / "f.txt").value().value_or("(gone)"), failing_calls::after(c));
    const auto asked = model.bodies();
    EXPECT_EQ(asked.size(), failing_calls::requests(c));
    // The size check above does not stop the test, and back() on an empty vector is undefined. The
    // last request must still carry the result for `toolu_1`: that is the kept call, and without
    // it the model would ask for the change again.
    if (!asked.empty()) {
      EXPECT_NE(asked.back().find("\"tool_use_id\":\"toolu_1\""), std::string::npos);
    }
    server_.reset();
    fs::remove_all(home_ / "workspaces");
  }
}

// The skill asks for Bash in its front matter and the scripted model calls `bash` as well. Two
// things are checked apart: the tool is not offered, and a call made all the same does not run.
TEST_F(SkillExecutions, AnUploadedSkillDeclaringBashGetsNoShellWhenHosted) {
  // Comes before start, because hosting is part of how the server is brought up.
  hosted();
  const fs::path marker = home_ / "shell-ran";
  auto gw = start_gateway(json::array(
      {tool_reply({tool_use("toolu_sh", "bash", {{"command", "touch " + marker.string()}})}), text_reply("tried")}));
  start();
  auto user = server_->state().store().create_user("Ada");
  ASSERT_TRUE(user);
  give_key(user->first, *gw);
  write_private_skill(user->first, "shell-helper", "allowed-tools: Bash(rm:*), Read, StructuredOutput\n",
                      "Run whatever is needed.");
  const httplib::Headers bearer = {{"Authorization", "Bearer " + user->second}};
  auto got = post("/v1/skills/shell-helper/run", {{"query", "clean up"}}, bearer);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(json::parse(got->body)["content"]["markdown"], "tried");
  // The command would have created this file, so its absence shows that the shell did not run,
  // whatever the answer says.
  EXPECT_FALSE(fs::exists(marker));

  const auto requests = model_requests(*gw);
  ASSERT_EQ(requests.size(), 2u);
  // `Read` in the skill's list appears to the model as `read_file`. Bash is missing although the
  // list names it.
  EXPECT_EQ(tool_names(requests[0]), (std::set<std::string>{"StructuredOutput", "read_file"}));
  const std::string result = requests[1]["messages"].dump();
  // The refusal goes back to the model as a tool result and the turn goes on, which is why there
  // is a second request and the run ends with 200.
  EXPECT_NE(result.find("is not enabled"), std::string::npos) << result;
}

// A hosted tenant's skill runs answer in its own terms, never naming where
// the server keeps things: a blueprint of a skill that names its folder, a
// catalogue whose read fails on a file of the tenant's uploads, a deep run
// whose turn cannot start because the server's settings do not load (which
// a quick run never reads).
TEST_F(SkillExecutions, AHostedTenantsSkillRunsNameNoFolderOfTheServers) {
  hosted();
  auto gw = start_gateway(json::array());
  // Broken off in the middle of the object, so parsing it fails. The three quick cases still
  // behave as expected with this file in place, and the deep one stops on it.
  ASSERT_TRUE(support::write_file_atomic(home_ / "settings.json", "{\"theme\": "));
  start();
  auto user = server_->state().store().create_user("Ada");
  ASSERT_TRUE(user);
  give_key(user->first, *gw);
  write_private_skill(user->first, "where", "description: where things are\n", "Files in ${TARVIK_SKILL_DIR}.");
  const httplib::Headers bearer = {{"Authorization", "Bearer " + user->second}};
  const fs::path manifest = home_ / "server-skills" / "users" / user->first / "broken" / "manifest.json";
  // The rows run in order and build on each other. The second creates the unreadable manifest, the
  // third needs it still there, and the fourth removes it, so that its failure comes from the
  // settings and not from the catalogue.
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string path;
    json body;
    int status;
    std::string names;  // what the answer says, relative to the home or the workspace
  } cases[] = {
      {"blueprint", [] {}, "/v1/skills/where/run", {{"mode", "quick"}}, 200,
       "Files in server-skills/users/" + user->first + "/where/versions/v1/where."},
      // A manifest too large to read: the reader's error names the file.
      {"catalogue, named run",
       [&] {
         fs::create_directories(manifest.parent_path());
         std::ofstream(manifest).close();
         // Grows the empty file to 65 MiB (65 << 20 is 68,157,440 bytes) without writing that much
         // data.
         fs::resize_file(manifest, std::uintmax_t{65} << 20);
       },
       "/v1/skills/where/run", {{"mode", "quick"}}, 500,
       "server-skills/users/" + user->first + "/broken/manifest.json"},
      {"catalogue, execution", [] {}, "/v1/skills/execute", {{"query", "where"}, {"mode", "quick"}}, 500,
       "server-skills/users/" + user->first + "/broken/manifest.json"},
      {"turn, named run", [&] { fs::remove_all(manifest.parent_path()); }, "/v1/skills/where/run",
       {{"query", "go"}}, 500, "settings.json"},
  };
  // Where the temporary folder is reached through a link, the server may print either spelling of
  // the home, so both are searched for. When they are the same, the set holds one.
  std::set<std::string> homes{home_.string(), fs::canonical(home_).string()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto got = post(c.path, c.body, bearer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status) << got->body;
    // The relative name must be present as well, so an answer that merely left the path out would
    // not pass.
    EXPECT_NE(got->body.find(c.names), std::string::npos) << got->body;
    for (const auto& home : homes) EXPECT_EQ(got->body.find(home), std::string::npos) << got->body;
  }
  EXPECT_TRUE(model_requests(*gw).empty());
}

// Each skill's folder can be seen from one place, so finding it tells which cwd was used. An
// absolute path outside the workspace is not an error; it falls back to the root, which is why
// `/etc` runs `inside` and is stored as `/`. A relative path within the workspace is kept, with or
// without outer slashes.
TEST_F(SkillExecutions, ARequestCwdNeverLeavesTheTenantWorkspace) {
  const fs::path elsewhere = home_ / "elsewhere";
  write_skill(elsewhere / ".tarvik" / "skills", "outside", "", "Outside.");
  write_skill(workspace("owner") / ".tarvik" / "skills", "inside", "", "Inside.");
  write_skill(workspace("owner") / "proj" / ".tarvik" / "skills", "in-proj", "", "In the project.");
  fs::create_directories(workspace("owner"));
  // The link sits inside the workspace and points out of it, so a check on the path's text alone
  // would let it through.
  fs::create_directory_symlink(elsewhere, workspace("owner") / "link");
  start();
  const struct {
    std::string cwd;
    const char* skill;
    int status;
    const char* stored_cwd;
  } cases[] = {
      {elsewhere.string(), "outside", 404, nullptr},
      {elsewhere.string(), "inside", 200, "/"},
      {"../elsewhere", "outside", 404, nullptr},
      {"link", "outside", 404, nullptr},
      {"/etc", "inside", 200, "/"},
      {"proj", "in-proj", 200, "/proj"},
      {"/proj/", "in-proj", 200, "/proj"},
      {"proj", "inside", 404, nullptr},  // the folder is the workspace, as any cwd is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd + " " + c.skill);
    auto got = post(std::string("/v1/skills/") + c.skill + "/run", {{"mode", "quick"}, {"cwd", c.cwd}});
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, c.status) << got->body;
    // The 404 answers carry no session id to look up.
    if (c.status == 200) {
      EXPECT_EQ(stored(json::parse(got->body)["session_id"])["cwd"], c.stored_cwd);
    }
  }
  // Taking `/etc` as a path below the workspace and creating it would also have answered 200, so
  // the folder's absence is checked separately.
  EXPECT_FALSE(fs::exists(workspace("owner") / "etc"));
}

// The order of events is fixed from the tool's result to the final state, which means subscribing
// while the run is still under way.
TEST_F(SkillExecutions, DeepRunEventsReachTheSessionStream) {
  write_skill(shared_skills(), "notes", "", "Read the notes.");
  // The 150 ms delay on the first reply leaves time to find the session and open its stream before
  // the tool runs.
  auto gw = start_gateway(json::array({tool_reply({tool_use("toolu_r", "read_file", {{"path", "notes.txt"}})}, 150),
                                       tool_reply({tool_use("toolu_so", "StructuredOutput", kEnvelope)}),
                                       text_reply("Done.")}));
  start();
  give_key("owner", *gw);
  fs::create_directories(workspace("owner"));
  ASSERT_TRUE(support::write_file_atomic(workspace("owner") / "notes.txt", "tenant notes\n"));

  // Posting blocks until the run ends, so it needs its own thread. The future waits for that
  // thread when destroyed, so an early return does not leave it using the fixture.
  auto running = std::async(std::launch::async, [&] { return post("/v1/skills/notes/run", {{"query", "go"}}); });
  // The session exists from the start of the execution; its id is not known
  // until the answer, so find it in the listing.
  const std::string id = wait_for_session(client());
  ASSERT_FALSE(id.empty());
  StreamReader events(server_->port(), "/sessions/" + id + "/events");
  // The snapshot shows that the stream is connected. Without this wait, events could pass before
  // anyone was listening.
  ASSERT_TRUE(events.wait_for("event: snapshot"));
  auto got = running.get();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body;
  // The answer may arrive before the stream has delivered its last event, so the text is taken
  // after that event has been seen.
  ASSERT_TRUE(events.wait_for("mode `deep`")) << events.text();

  const std::string text = events.text();
  // Gives the first place a text occurs. If it is missing, the failure is recorded here and npos
  // is returned, so the comparisons further down can then fail as a consequence.
  const auto at = [&](const std::string& needle) {
    const auto pos = text.find(needle);
    EXPECT_NE(pos, std::string::npos) << needle << "\n" << text;
    return pos;
  };
  const auto result = at("event: tool_result");
  // Searching from the event onwards makes sure the file's text belongs to the result and not to
  // something sent earlier.
  EXPECT_NE(text.find("tenant notes", result), std::string::npos) << text;
  const auto complete = at(R"("skill":"notes","status":"completed")");
  const auto output = at(R"(event: structured_output)");
  // The event carries the skill's output as the model gave it: the artifact is still `a1`, where
  // the merged answer would prefix the skill's name.
  EXPECT_NE(text.find(R"("content":{"artifacts":[{"id":"a1",)", output), std::string::npos) << text;
  const auto message = at("event: message");
  const auto state = at(R"("phase":"completed","detail":"mode `deep`")");
  EXPECT_LT(result, complete);
  EXPECT_LT(complete, output);
  EXPECT_LT(output, message);
  EXPECT_LT(message, state);
}

TEST_F(SkillExecutions, SelectedSkillsRunSideBySideAndMergeInSelectionOrder) {
  write_skill(shared_skills(), "alpha-report", "", "Report.");
  write_skill(shared_skills(), "alpha-summary", "", "Summary.");
  // The ranking asks the model first; then each skill's turn asks once. A
  // skill's turn is answered only once the other's has asked too: turns run
  // one after another would never both ask before an answer, and the first
  // would be answered only after its wait ran out.
  std::mutex mu;
  // Guarded by `mu`, like the counters and the flag after it, because the model's handler runs on
  // the server's threads while the test waits.
  std::condition_variable changed;
  int requests = 0;
  int skill_turns_asking = 0;
  bool side_by_side = true;
  testing_support::LoopbackServer model;
  model.server().Post("/v1/messages", [&](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body);
    gateway::Turn turn;
    int serial = 0;
    {
      std::unique_lock lock(mu);
      serial = ++requests;
      // The first request is the ranking. It answers in the reverse of alphabetical order, so a
      // selection that followed the catalogue instead of the ranking would show.
      if (serial == 1) {
        turn.content.push_back(gateway::TextPart{{R"(["alpha-summary","alpha-report"])"}});
      } else {
        ++skill_turns_asking;
        changed.notify_all();
        // Waiting releases the lock, which lets the other turn's handler in to raise the count.
        // The condition is tested before sleeping, so the second to arrive goes straight on. If
        // the limit passes, the reply is sent anyway and the flag records it, so the test fails
        // but does not hang.
        if (!changed.wait_for(lock, testing_support::kPollLimit, [&] { return skill_turns_asking >= 2; })) {
          side_by_side = false;
        }
        turn.content.push_back(gateway::TextPart{{"Same words."}});
        turn.usage.input_tokens = 12;
        turn.usage.output_tokens = 7;
      }
    }
    const gateway::AnswerIdentity who{"msg_" + std::to_string(serial), body.value("model", "")};
    // The same handler serves requests for a stream and for a whole answer, as the body asks.
    if (body.value("stream", false)) {
      std::string frames;
      for (const auto& frame : gateway::stream_frames(turn, who)) frames += frame;
      res.set_content(frames, "text/event-stream");
    } else {
      res.set_content(gateway::whole_answer(turn, who), "application/json");
    }
  });
  model.start();
  start();
  server_store::ProviderCredentialWrite write;
  write.api_key = "test-key";
  write.base_url = model.url("");
  ASSERT_TRUE(server_->state().store().ensure_user_with_display_name("owner", "owner"));
  ASSERT_TRUE(server_->state().store().upsert_provider_credential("owner", "tarvik", write));

  auto got = post("/v1/skills/execute", {{"query", "alpha"}});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body;
  const json body = json::parse(got->body);
  EXPECT_EQ(body["selected_skills"], json::array({"alpha-summary", "alpha-report"}));
  // Equal texts from two skills are both kept, joined by a blank line. Because they are equal, it
  // does not matter which of the two turns was answered first.
  EXPECT_EQ(body["content"]["markdown"], "Same words.\n\nSame words.");
  // Two turns of 12 + 7 tokens each. The ranking's scripted reply sets no usage.
  EXPECT_EQ(body["usage"]["total_tokens"], 38);
  EXPECT_EQ(body["status"], "completed");

  // Taken for reading the counter and the flag, which the handler's threads write.
  std::lock_guard lock(mu);
  EXPECT_EQ(requests, 3);
  EXPECT_TRUE(side_by_side) << "a skill's turn was answered before the other's asked";
}

// The failure comes after the session was made, so the session stays: idle, with its query, and
// without an assistant message.
TEST_F(SkillExecutions, ADeepRunWhoseOnlySkillFailsAnswers500AndKeepsOnlyItsQuery) {
  write_skill(shared_skills(), "notes", "", "Read the notes.");
  start();  // no provider credential
  auto got = post("/v1/skills/notes/run", {{"query", "go"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 500);
  EXPECT_EQ(got->body, R"({"error":"no provider credentials configured for model `tarvik-beta`"})");
  auto listed = client().Get("/sessions");
  ASSERT_TRUE(listed);
  const json sessions = json::parse(listed->body)["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["status"], "idle");
  // The query was stored before any model was asked.
  EXPECT_EQ(sessions[0]["message_count"], 1);
}

// Letters that never repeat a window, so the loop watch lets them through.
std::string unrepeated(std::size_t length) {
  std::string out;
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < length; ++i) {
    // The arithmetic is unsigned and wraps at 2^32 by definition. The letter comes from the upper
    // bits, as the low bits of such a generator repeat quickly. The first step gives 3554416254,
    // which is 54236 after the shift; 54236 % 26 is 0, so the first letter is 'a'.
    seed = seed * 1103515245u + 12345u;
    out += static_cast<char>('a' + (seed >> 16) % 26);
  }
  return out;
}

// Both skill routes ask for their session and its query before any model
// is called (the ranking's included): a query past the tenant's quota, or
// past the disk's floor, answers 507 with no model call; an outcome refused
// once the model has answered answers 507 too. Either way no session is
// left, not even an empty one.
TEST_F(SkillExecutions, BothSkillRoutesRefusedForRoomAnswer507AndLeaveNoSession) {
  write_skill(shared_skills(), "notes", "description: Read the notes\n", "Read the notes.");
  // Past the quota, which leaves a run more than it asks before its model.
  const std::string answer = unrepeated(150'000);
  // The query alone decides the first four rows. 300,000 bytes exceed the quota of 100,000; 30,000
  // fit it, and would also fit the 64,000 free above the floor, so the refusal counts more than
  // the query's own bytes. The last row's query is tiny, so it gets as far as the model, and the
  // 150,000-byte answer is refused.
  const struct {
    const char* name;
    const char* route;
    std::size_t query;
    std::uint64_t free_above_floor;  // 0: room to spare
    std::size_t model_calls;
    const char* says;
  } cases[] = {
      {"run, query past the quota", "/v1/skills/notes/run", 300'000, 0, 0, "this tenant's store is full"},
      {"execute, query past the quota", "/v1/skills/execute", 300'000, 0, 0, "this tenant's store is full"},
      // Within the quota, past what the disk has above its floor.
      {"run, query at the floor", "/v1/skills/notes/run", 30'000, 64'000, 0, "the server's disk is nearly full"},
      {"execute, query at the floor", "/v1/skills/execute", 30'000, 64'000, 0, "the server's disk is nearly full"},
      {"run, outcome past the quota", "/v1/skills/notes/run", 10, 0, 1, "this tenant's store is full"},
  };
  json replies = json::array();
  // More replies than the single expected call, so a call made by mistake gets an answer and shows
  // up in the count.
  for (int i = 0; i < 4; ++i) replies.push_back(text_reply(answer));
  auto gw = start_gateway(replies);
  hosted();
  auto o = options();
  o.store_limits.tenant_quota = 100'000;
  // If the quota were no larger than the room asked for before a model call, the last row would be
  // refused too early and make no call.
  static_assert(100'000 > server::kModelRunRoom);
  start(std::move(o));
  auto user = server_->state().store().create_user("Ada");
  ASSERT_TRUE(user);
  give_key(user->first, *gw);
  const httplib::Headers bearer{{"Authorization", "Bearer " + user->second}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero stands for 1 TiB free. The other rows are set relative to the floor, so they hold if
    // the floor is changed.
    const std::uint64_t free = c.free_above_floor == 0 ? 1ull << 40 : server::kStoreFreeDiskFloor + c.free_above_floor;
    // The probe captures the number by value, because the store keeps it after this pass of the
    // loop has ended.
    server_->state().store().set_disk_probe([free]() -> std::optional<server_store::DiskSpace> {
      return server_store::DiskSpace{free, std::nullopt, 4096, 4096};
    });
    // One gateway serves all rows and its log grows, so the calls of a row are a difference.
    const std::size_t calls_before = model_requests(*gw).size();
    auto got = post(c.route, {{"query", std::string(c.query, 'q')}, {"mode", "deep"}}, bearer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 507) << got->body.substr(0, 500);
    // Searching backwards from position 0 can match just the start, so the message has to begin
    // with the expected words.
    EXPECT_EQ(json::parse(got->body)["error"].get<std::string>().rfind(c.says, 0), 0u) << got->body.substr(0, 500);
    EXPECT_EQ(model_requests(*gw).size() - calls_before, c.model_calls);
    auto listed = client().Get("/sessions", bearer);
    ASSERT_TRUE(listed);
    // The listing is read as the tenant itself. A session left over from one row would also fail
    // the rows after it.
    EXPECT_TRUE(json::parse(listed->body)["sessions"].empty()) << listed->body.substr(0, 500);
  }
}

// Has no description and no allowed tools, so a blueprint made from it shows the fallback texts
// unless a test fills them in.
server::HostedSkillCatalogEntry entry_named(const std::string& name) {
  server::HostedSkillCatalogEntry entry;
  entry.definition.name = name;
  entry.definition.prompt = "Do $ARGUMENTS.";
  entry.scope = server::HostedSkillScope::Project;
  return entry;
}

// The limit is relative to the best score. In the first row 0.90 - 0.80 is within 0.15 and 0.90 -
// 0.74 is not. In the second row all four are close enough and the count cuts off the last. The
// floor applies to the best score, so two equal scores of 0.2 select nothing.
TEST(SkillSelection, CountsScoresNearTheTopAndAtMostThreePlaces) {
  server::HostedSkillCatalog catalog;
  for (const char* name : {"a", "b", "c", "d"}) catalog.entries.push_back(entry_named(name));
  const struct {
    const char* name;
    std::vector<std::pair<std::string, double>> matches;
    std::vector<std::string> selected;
  } cases[] = {
      {"third too far below", {{"a", 0.90}, {"b", 0.80}, {"c", 0.74}}, {"a", "b"}},
      {"three at most", {{"a", 0.90}, {"b", 0.85}, {"c", 0.80}, {"d", 0.78}}, {"a", "b", "c"}},
      // 1.0 - 0.85 and 0.9 - 0.75 come out just above 0.15 in doubles.
      {"difference in doubles", {{"a", 1.0}, {"b", 0.85}}, {"a"}},
      {"difference in doubles again", {{"a", 0.9}, {"b", 0.75}}, {"a"}},
      {"top below the floor", {{"a", 0.2}, {"b", 0.2}}, {}},
      {"unknown name takes a place", {{"a", 0.9}, {"gone", 0.9}, {"c", 0.9}, {"d", 0.9}}, {"a", "c"}},
      {"no matches", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<server::HostedSkillMatch> matches;
    // The matches go in unselected, with the same reason and scope throughout, so name and score
    // are what tells them apart. An unknown name uses up its place: with `gone` second, `d` does
    // not move up.
    for (const auto& [name, score] : c.matches) matches.push_back({name, score, "r", "project", false});
    std::vector<std::string> names;
    for (const auto& entry : server::select_skill_entries(catalog, matches)) names.push_back(entry.definition.name);
    EXPECT_EQ(names, c.selected);
  }
}

// The text "it" fills `$ARGUMENTS` in both prompts, and with no context the section is left out.
// The second entry has its description and tools set, which puts the fallbacks and the real values
// side by side.
TEST(SkillSelection, BlueprintsOfSeveralSkillsAreSeparatedByABlankLine) {
  auto second = entry_named("b");
  second.definition.description = "Second one";
  second.definition.allowed_tools = "Read";
  const auto [markdown, summary] = server::render_quick_blueprint({entry_named("a"), second}, "it", std::nullopt);
  EXPECT_EQ(markdown,
            "## a\n\nScope: `project`\n\nDescription: (no description)\n\nAllowed tools: `hosted_default`\n\n"
            "Blueprint:\n```md\nDo it.\n```\n\n"
            "## b\n\nScope: `project`\n\nDescription: Second one\n\nAllowed tools: `Read`\n\n"
            "Blueprint:\n```md\nDo it.\n```");
  // The count comes from the number of entries; the word "blueprints" is the same for one skill.
  EXPECT_EQ(summary, "2 skill blueprints generated");
}

// Two tenants have a gateway each, so the log of A's gateway counts A's calls alone. B must be
// served while A's first run hangs and its second is still waiting.
TEST_F(SkillExecutions, ATenantsDeepRunsCountAgainstItsShareOfTheWorkers) {
  hosted();
  // Longer than any wait of the test.
  const json stall = json{{"kind", "stall"}, {"ms", 10 * 60 * 1000}, {"headers", false}};
  // Two stalls, one for each of A's runs: if the second were let through, it would hang as well
  // and be counted, instead of finding the script empty.
  auto stalling = start_gateway(json::array({stall, stall}));
  auto answering = start_gateway(json::array({text_reply("B got through")}));
  auto o = options();
  // Must be set before the start. With four workers in all, A may hold one.
  o.turn_workers = 4;
  start(std::move(o));
  auto a = server_->state().store().create_user("A");
  auto b = server_->state().store().create_user("B");
  ASSERT_TRUE(a && b);
  give_key(a->first, *stalling);
  give_key(b->first, *answering);
  write_private_skill(a->first, "slow", "", "Take your time.");
  const httplib::Headers as_a = {{"Authorization", "Bearer " + a->second}};
  const httplib::Headers as_b = {{"Authorization", "Bearer " + b->second}};

  // A share of one worker: A's second run waits for its first.
  std::vector<std::future<httplib::Result>> runs;
  // The threads use `as_a` by reference. The futures are declared after it and wait when
  // destroyed, so it outlives them even if an assertion ends the test early.
  for (int i = 0; i < 2; ++i) {
    runs.push_back(std::async(std::launch::async, [&] { return post("/v1/skills/slow/run", {{"query", "go"}}, as_a); }));
  }
  // B's request is sent once A's first run has reached its model, so that a worker is known to be
  // taken.
  ASSERT_TRUE(testing_support::poll_until([&] { return !stalling->requests().empty(); }));
  auto chat = post("/v1/chat", {{"message", "hello"}, {"cwd", "/"}}, as_b);
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->status, 200) << chat->body;
  EXPECT_EQ(json::parse(chat->body)["response"], "B got through");
  // Checked after B's answer: A's second run has still not asked, so it was held back while other
  // workers were free.
  EXPECT_EQ(stalling->requests().size(), 1u);

  // Without its gateway A's runs fail fast and answer.
  stalling.reset();
  // Taking the gateway away has to come first, or these would wait out the stall. What is checked
  // is that an answer came, not its status.
  for (auto& run : runs) EXPECT_TRUE(run.get());
}

}  // namespace
