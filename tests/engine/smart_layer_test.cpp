/*
 * Checks what the default middleware layers do around one turn, and the helpers that trim text and
 * find the memory file. The chain tests follow one path: begin_turn hands out a state, hooks are
 * called with it, and the layers leave their findings in state.metadata, in the returned prompt
 * sections or in the memory file on disk. No model or tool is run, as the hooks take plain text
 * and messages. The fixture's temporary folder is the workspace and also holds the configuration
 * home.
 */
#include "engine/smart_layer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/environment.hpp"
#include "config/execution_context.hpp"
#include "support/files.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;

class SmartLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = support::TempDir::create("tarvik-smart-layer");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    // Both variables point into the temporary folder, which keeps the settings and memory of
    // whoever runs the tests out of the results. The compaction variables are cleared because a
    // value inherited from the shell would replace the expected defaults.
    env_.set("HOME", dir_->path().string()).set("TARVIK_CONFIG_HOME", (dir_->path() / "home").string());
    env_.unset("TARVIK_AUTO_COMPACT_MAX_TOKENS").unset("TARVIK_AUTO_COMPACT_PRESERVE_RECENT");
  }
  TurnMiddlewareChain chain() const { return TurnMiddlewareChain(dir_->path(), default_middleware_layers()); }
  fs::path ws() const { return dir_->path(); }

  EnvOverride env_;
  // Optional because the folder comes from a call that can fail and is moved in by SetUp. Declared
  // last, it is destroyed first, while env_ is still in place.
  std::optional<support::TempDir> dir_;
};

TEST(TrimToChars, Table) {
  struct Case { std::string text; std::size_t max; std::string want; };
  // The limit counts characters, not bytes, and includes the dots: hello! has 6 characters, so 2
  // are kept and the dots make 5. At a limit of 3 there is no room for text beside the dots, so
  // the cut is bare. In the last case 5 characters and the dots make 8, though é takes two bytes.
  const Case cases[] = {
      {"hello", 5, "hello"}, {"hello!", 5, "he..."}, {"hello", 3, "hel"}, {"héllo wörld", 8, "héllo..."},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_to_chars(c.text, c.max), c.want);
}

TEST(ResolveMemoryPath, Table) {
  const fs::path dir = "/ws";
  struct Case { bool enabled; std::optional<std::string> directory; std::optional<fs::path> want; };
  // A name ending in .md is the file itself, while another name is a folder that gets MEMORY.md
  // inside. The value is trimmed first, so blanks count as unset and an absolute path with spaces
  // around it is still recognised. In .hidden the dot starts the name and is no extension, so it
  // is a folder.
  const Case cases[] = {
      {false, std::nullopt, std::nullopt},
      {true, std::nullopt, fs::path("/ws/MEMORY.md")},
      {true, std::string("notes"), fs::path("/ws/notes/MEMORY.md")},
      {true, std::string("notes.md"), fs::path("/ws/notes.md")},
      {true, std::string("   "), fs::path("/ws/MEMORY.md")},
      {true, std::string(" /abs/dir "), fs::path("/abs/dir/MEMORY.md")},
      {true, std::string(".hidden"), fs::path("/ws/.hidden/MEMORY.md")},
  };
  for (const auto& c : cases) {
    Settings settings;
    settings.auto_memory_enabled = c.enabled;
    settings.auto_memory_directory = c.directory;
    EXPECT_EQ(resolve_memory_path(dir, settings), c.want) << c.directory.value_or("<none>");
  }
}

TEST_F(SmartLayerTest, ToolSafetyRulesInOrder) {
  auto c = chain();
  auto state = c.begin_turn();
  Session s;
  // Destructive patterns are tested ahead of the shell rule, so this gives Destructive where a
  // plain ls gives Shell. One call yields one observation at most.
  c.before_tool_execution(state, s, "Bash", "{\"command\":\"rm -rf /\"}");
  c.before_tool_execution(state, s, "bash", "{\"command\":\"ls\"}");
  c.before_tool_execution(state, s, "write_file", "{}");
  c.before_tool_execution(state, s, "web_fetch", "{}");
  // The one call that adds nothing, which is why six calls leave five entries. The next Read is
  // recorded for the URL in its input, whose scheme matches in upper case too.
  c.before_tool_execution(state, s, "Read", "{\"path\":\"a\"}");
  c.before_tool_execution(state, s, "Read", "{\"url\":\"HTTPS://x\"}");
  const auto& obs = state.metadata.tool_safety_observations;
  ASSERT_EQ(obs.size(), 5u);
  EXPECT_EQ(obs[0], (ToolSafetyObservation{"Bash", "destructive mutation pattern detected", ToolSafetyKind::Destructive}));
  EXPECT_EQ(obs[1].kind, ToolSafetyKind::Shell);
  EXPECT_EQ(obs[2].kind, ToolSafetyKind::FileMutation);
  EXPECT_EQ(obs[3].kind, ToolSafetyKind::Network);
  EXPECT_EQ(obs[4], (ToolSafetyObservation{"Read", "network access detected", ToolSafetyKind::Network}));
}

TEST_F(SmartLayerTest, MemorySectionIsCutTo6000Characters) {
  // Trimming comes before the cut. The 2 leading spaces do not count towards the limit, so 5997
  // letters and the dots fill 6000; were they counted, 5995 letters would remain.
  ASSERT_TRUE(support::write_file_atomic(ws() / "MEMORY.md", "  " + std::string(7000, 'm') + "\n"));
  auto c = chain();
  auto state = c.begin_turn();
  auto sections = c.build_system_prompt({"base"}, Session{}, state);
  ASSERT_GE(sections.size(), 3u);
  const std::string expected = "# Workspace Memory\nTreat this as persistent workspace memory that may be updated "
                               "after each turn.\n\n<MEMORY path=\"" + (ws() / "MEMORY.md").string() + "\">\n" +
                               std::string(5997, 'm') + "...\n</MEMORY>";
  EXPECT_EQ(sections[1], expected);
  EXPECT_TRUE(state.metadata.memory_loaded);
}

TEST_F(SmartLayerTest, BlankMemoryRecordsThePathOnly) {
  ASSERT_TRUE(support::write_file_atomic(ws() / "MEMORY.md", " \n\t"));
  auto c = chain();
  auto state = c.begin_turn();
  auto sections = c.build_system_prompt({}, Session{}, state);
  // The file was found, so its path is recorded, but white space alone does not count as loaded
  // and adds no section.
  EXPECT_FALSE(state.metadata.memory_loaded);
  EXPECT_EQ(state.metadata.memory_path, (ws() / "MEMORY.md").string());
  EXPECT_EQ(sections.size(), 1u);  // only tool safety
}

TEST_F(SmartLayerTest, SkillsSectionFromTheHostedContext) {
  std::vector<SkillDefinition> skills;
  // Added in descending order so that the listing, which starts at skill-00, proves the sort.
  // There are 13 against a limit of 12 lines, leaving exactly one for the closing note.
  for (int i = 12; i >= 0; --i) {
    SkillDefinition s;
    s.name = fmt::format("skill-{:02}", i);
    s.description = i == 0 ? "  " : "does things";
    s.source = DefinitionSource::Project;
    skills.push_back(s);
  }
  SkillDefinition hidden;
  hidden.name = "aaa-hidden";
  // Left out of the discovered count as well, 13 and not 14. The name would sort first, so a full
  // list cannot be the reason it is absent.
  hidden.disable_model_invocation = true;
  skills.push_back(hidden);
  auto guard = enter_hosted_execution_context(HostedExecutionContext{ws(), ws() / "home", skills, std::nullopt});
  auto c = chain();
  auto state = c.begin_turn();
  auto sections = c.build_system_prompt({}, Session{}, state);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(state.metadata.skills_discovered, 13u);
  EXPECT_EQ(state.metadata.skills_listed, 12u);
  EXPECT_NE(sections[0].find("- skill-00 [project]: No description provided.\n- skill-01 [project]: does things"),
            std::string::npos);
  EXPECT_EQ(sections[0].substr(sections[0].rfind('\n') + 1), "- 1 additional skills are available through the Skill tool.");
  EXPECT_EQ(sections[0].find("aaa-hidden"), std::string::npos);
}

TEST_F(SmartLayerTest, CompactionThresholdFromTheEnvironment) {
  struct Case { const char* value; std::uint64_t want; };
  // A leading plus is accepted. Text, a negative number and an empty value fall back to the
  // default of 100000.
  const Case cases[] = {{"500", 500}, {"+500", 500}, {"abc", 100000}, {"-1", 100000}, {"", 100000}};
  for (const auto& c : cases) {
    env_.set("TARVIK_AUTO_COMPACT_MAX_TOKENS", c.value);
    auto ch = chain();
    auto state = ch.begin_turn();
    Session s;
    ch.before_model_request(state, s);
    EXPECT_EQ(state.metadata.compaction_max_tokens, c.want) << c.value;
    EXPECT_EQ(state.metadata.compaction_preserve_recent, 10u);
  }
}

TEST_F(SmartLayerTest, MemoryFileAfterATurn) {
  Session s;
  // The backslash path is listed with forward slashes, README.md loses its parentheses and comma,
  // and v1.2 is passed over although it has a dot.
  s.messages.push_back(ConversationMessage::user_text("fix C:\\src\\main.rs and (README.md), also v1.2 please"));
  ConversationMessage reply{MessageRole::Assistant, {TextBlock{"Working on it."}}, std::nullopt};
  s.messages.push_back(reply);
  auto c = chain();
  auto state = c.begin_turn();
  c.finalize_turn(state, s, {reply}, {});
  EXPECT_TRUE(state.metadata.memory_written);
  auto text = support::read_file(ws() / "MEMORY.md");
  ASSERT_TRUE(text && *text);
  const std::string& doc = **text;
  // The header carries the time of writing, so the exact comparison starts at the first section
  // and the header is checked by its prefix alone.
  const std::string after_header = doc.substr(doc.find("\n\n## Current Focus"));
  EXPECT_EQ(after_header,
            "\n\n## Current Focus\nfix C:\\src\\main.rs and (README.md), also v1.2 please\n\n"
            "## Recent User Requests\n- fix C:\\src\\main.rs and (README.md), also v1.2 please\n\n"
            "## Latest Assistant Direction\nWorking on it.\n\n"
            "## Recent Tool Activity\n- No tool activity recorded in the latest turn.\n\n"
            "## Key Files\n- C:/src/main.rs\n- README.md\n\n"
            "## Available Skills\n- No workspace skills discovered.");
  EXPECT_EQ(doc.rfind("# Workspace Memory\nUpdated at: unix:", 0), 0u);
}

// A memory folder the user's own settings name is theirs to use from their
// own roots; a turn built from its folder alone (a hosted tenant's, the
// settings being the operator's) keeps its memory in that folder, or where
// the folder's own settings put it inside, and never touches the user's file.
TEST_F(SmartLayerTest, TheUsersMemoryPlaceAppliesOnlyFromTheirOwnRoots) {
  const fs::path folder = ws() / "tenant";
  const fs::path users_file = ws() / "usermem" / "MEMORY.md";
  const std::string users_setting =
      fmt::format(R"({{"autoMemoryDirectory":"{}"}})", users_file.parent_path().string());
  ASSERT_TRUE(support::write_file_atomic(ws() / "home" / "settings.json", users_setting));
  const struct {
    const char* name;
    bool folder_only;
    const char* own_setting;
    fs::path written;
  } rows[] = {
      {"the user's roots", false, nullptr, users_file},
      {"the folder alone", true, nullptr, folder / "MEMORY.md"},
      {"the folder alone, its own choice inside", true, "mine", folder / "mine" / "MEMORY.md"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share these paths. A file left by the first row would make the last check of the
    // later ones fail, as users_file would exist without having been written by them.
    fs::remove_all(folder);
    fs::remove_all(users_file.parent_path());
    fs::create_directories(folder);
    if (row.own_setting) {
      ASSERT_TRUE(support::write_file_atomic(folder / ".tarvik" / "settings.json",
                                             fmt::format(R"({{"autoMemoryDirectory":"{}"}})", row.own_setting)));
    }
    const TurnRoots roots = row.folder_only ? folder_roots(folder) : users_roots(folder);
    TurnMiddlewareChain c(folder, default_middleware_layers(), WorkspaceTrust::Untrusted, roots);
    Session s;
    s.messages.push_back(ConversationMessage::user_text("my pin is 4242"));
    auto state = c.begin_turn();
    c.finalize_turn(state, s, {}, {});
    EXPECT_TRUE(state.metadata.memory_written);
    EXPECT_EQ(state.metadata.memory_path, row.written.string());
    auto text = support::read_file(row.written);
    ASSERT_TRUE(text && *text);
    EXPECT_NE((*text)->find("4242"), std::string::npos);
    EXPECT_EQ(fs::exists(users_file), !row.folder_only);
  }
}

// Only the first twelve key files in order are listed, wherever in the
// conversation the others appear.
TEST_F(SmartLayerTest, KeyFilesAreTheFirstTwelveInOrder) {
  std::string listing;
  // Thirty files in descending order and the two from the user message make 32 candidates.
  // aa/first.md and f01 to f11 fill the twelve places, so zz/last.md drops out although it was
  // mentioned first.
  for (int i = 30; i >= 1; --i) listing += fmt::format("src/f{:02}.rs\n", i);
  Session s;
  s.messages.push_back(ConversationMessage::user_text("look at zz/last.md and aa/first.md"));
  ConversationMessage reply{MessageRole::Assistant, {TextBlock{listing}}, std::nullopt};
  s.messages.push_back(reply);
  auto c = chain();
  auto state = c.begin_turn();
  c.finalize_turn(state, s, {reply}, {});
  const std::string doc = support::read_file(ws() / "MEMORY.md").value().value_or("");
  const auto from = doc.find("## Key Files\n");
  ASSERT_NE(from, std::string::npos) << doc;
  std::string expected = "## Key Files\n- aa/first.md\n";
  for (int i = 1; i <= 11; ++i) expected += fmt::format("- src/f{:02}.rs\n", i);
  // One character more than the list is compared: it has to be the newline of the blank line,
  // where a thirteenth entry would put a dash.
  EXPECT_EQ(doc.substr(from, expected.size() + 1), expected + "\n");
}

// How the key-file scan splits and keeps tokens in a long output: Unicode
// white space splits, quotes and brackets come off, a backslash path is
// judged as its slash form even once the list is full.
TEST_F(SmartLayerTest, KeyFilesFromATextOfManyTokens) {
  std::string full;
  // Twelve paths fill the list, and the last case adds src\f00.rs as a thirteenth. By raw bytes a
  // backslash sorts after a slash, so it would land behind src/f12.rs and be dropped; compared as
  // src/f00.rs it comes first and pushes src/f12.rs out.
  for (int i = 12; i >= 1; --i) full += fmt::format("src/f{:02}.rs ", i);
  struct Case {
    const char* name;
    std::string text;
    std::string listed;
  };
  // With a slash, a dot anywhere in the token is enough, even in a folder name. Without a slash
  // the ending decides: x.sh is kept, c.txt and v1.2 are not. A control byte inside a token does
  // not split it.
  const Case cases[] = {
      {"no-break space and ideographic space split", "a/x.md\u00a0b/y.md\u3000c.txt",
       "- a/x.md\n- b/y.md\n"},
      {"non-ASCII path kept whole", "\u00e9t\u00e9/r\u00e9sum\u00e9.md v1.2 plain",
       "- \u00e9t\u00e9/r\u00e9sum\u00e9.md\n"},
      {"long tokens, the dot anywhere in them",
       "abcdefghijklmnop/qrstuvwxyz0123456789 abcdefghijklmnopqrstuvwxyz01234567.md "
       "abcdefgh.ijklmnopqrstuvwxyz/0123456789 abcdefghijklmnopqrstuvw\x01xyz/0.py",
       "- abcdefgh.ijklmnopqrstuvwxyz/0123456789\n- abcdefghijklmnopqrstuvw\x01xyz/0.py\n"
       "- abcdefghijklmnopqrstuvwxyz01234567.md\n"},
      {"quotes and brackets stripped", "(\"[lib/a.py]\"), 'x.sh';", "- lib/a.py\n- x.sh\n"},
      {"backslash path sorting first replaces the last", full + "src\\f00.rs",
       "- src/f00.rs\n- src/f01.rs\n- src/f02.rs\n- src/f03.rs\n- src/f04.rs\n- src/f05.rs\n- src/f06.rs\n"
       "- src/f07.rs\n- src/f08.rs\n- src/f09.rs\n- src/f10.rs\n- src/f11.rs\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    ConversationMessage reply{MessageRole::Assistant, {TextBlock{c.text}}, std::nullopt};
    s.messages.push_back(reply);
    auto ch = chain();
    auto state = ch.begin_turn();
    ch.finalize_turn(state, s, {reply}, {});
    const std::string doc = support::read_file(ws() / "MEMORY.md").value().value_or("");
    const auto from = doc.find("## Key Files\n");
    ASSERT_NE(from, std::string::npos) << doc;
    const auto to = doc.find("\n## ", from + 1);
    // 13 is the length of the heading with its newline. The search for the next heading matches
    // from the blank line's newline, so the last entry keeps its own.
    EXPECT_EQ(doc.substr(from + 13, to - from - 13), c.listed);
  }
}

}  // namespace
}  // namespace runtime
