/*
 * Checks how an agent definition is parsed from a text file with front matter, and how definitions
 * from several folders and from extensions merge into one list. Tests write files beneath the
 * managed, user and workspace folders of the fixture, then load them and compare names, sources
 * and order. A name belongs to the first source that defines it, with managed before project
 * before user, and a disabled definition still occupies its name. The front matter test skips the
 * merge and calls parse_agent_file directly.
 */
#include "discovery/agents_config.hpp"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "discovery/extensions.hpp"
#include "config_homes.hpp"
#include "support/files.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class AgentsConfigTest : public testing_support::ConfigHomesTest {
 protected:
  AgentsConfigTest() : ConfigHomesTest("tarvik-agents-test") {}
  void SetUp() override {
    ConfigHomesTest::SetUp();
    // A fatal failure in the base SetUp returns from that function only, so it has to be asked for
    // here before the workspace is used.
    if (!HasFatalFailure()) fs::create_directories(workspace());
  }
  fs::path project_agents() const { return workspace() / ".tarvik" / "agents"; }
  // Name and source of each definition, in order.
  static std::vector<std::pair<std::string, DefinitionSource>> summary(const std::vector<AgentDefinition>& agents) {
    std::vector<std::pair<std::string, DefinitionSource>> out;
    // Keeps the order of the list, so a test that compares the summary unsorted checks the load
    // order as well.
    for (const auto& a : agents) out.emplace_back(a.name, a.source);
    return out;
  }
};

TEST_F(AgentsConfigTest, FrontMatterKeys) {
  struct Case {
    const char* name;
    std::string text;
    // Looks only at the fields its row is about; path and source are checked for each row in the
    // loop.
    std::function<void(const AgentDefinition&)> check;
  };
  const Case cases[] = {
      {"no front matter", "\nYou review code.\n",
       [](const AgentDefinition& a) {
         // With no name key the file name without its ending serves: reviewer.md gives "reviewer".
         EXPECT_EQ(a.name, "reviewer");
         EXPECT_EQ(a.description, "");
         // Without front matter the whole text is the prompt, line ends at both sides included.
         EXPECT_EQ(a.prompt, "\nYou review code.\n");
         EXPECT_TRUE(a.tools.empty());
         EXPECT_FALSE(a.model || a.effort || a.allowed_tools);
         EXPECT_FALSE(a.disabled || a.memory);
       }},
      {"inline tools split at white space, commas kept", "---\ntools: Read, Grep\n---\nBody\n",
       [](const AgentDefinition& a) {
         EXPECT_EQ(a.tools, (Strings{"Read,", "Grep"}));
         // After front matter the line end of the body is dropped: "Body\n" gives "Body".
         EXPECT_EQ(a.prompt, "Body");
       }},
      {"list items unquoted", "---\ndeny:\n- Bash\n- 'WebFetch'\n-  \"x\"\n---\n",
       [](const AgentDefinition& a) { EXPECT_EQ(a.deny, (Strings{"Bash", "WebFetch", "x"})); }},
      {"every list key, repeated keys accumulate",
       "---\ntools:\n- A\nmcpServers:\n- s1\nmcp-servers:\n- s2\nask:\n- Q\nallow:\n- W\ntools: B C\n---\n",
       [](const AgentDefinition& a) {
         // The list gives A, then the later inline `tools: B C` appends B and C instead of
         // replacing it. Both spellings of the server key feed one list, s1 then s2.
         EXPECT_EQ(a.tools, (Strings{"A", "B", "C"}));
         EXPECT_EQ(a.mcp_servers, (Strings{"s1", "s2"}));
         EXPECT_EQ(a.ask, (Strings{"Q"}));
         EXPECT_EQ(a.allow, (Strings{"W"}));
       }},
      {"an inline value of the other list keys is not read", "---\ndeny: Bash\n- Edit\nallow: [Read]\n---\n",
       [](const AgentDefinition& a) {
         // The `- Edit` line is lost too: a key that carries an inline value does not open a list
         // for the items after it.
         EXPECT_TRUE(a.deny.empty());
         EXPECT_TRUE(a.allow.empty());
       }},
      {"a key ends a list", "---\ndeny:\n- A\nmodel: m\n- B\n---\n",
       [](const AgentDefinition& a) {
         // `model: m` closes the deny list, so the `- B` after it belongs to no key and is
         // dropped.
         EXPECT_EQ(a.deny, (Strings{"A"}));
         EXPECT_EQ(a.model, std::optional<std::string>("m"));
       }},
      {"flags need exactly true", "---\ndisabled: yes\nmemory: True\n---\n",
       [](const AgentDefinition& a) { EXPECT_FALSE(a.disabled || a.memory); }},
      {"flags set", "---\ndisabled: true\nmemory: \"true\"\n---\n",
       [](const AgentDefinition& a) { EXPECT_TRUE(a.disabled && a.memory); }},
      {"summary is no description key here", "---\nsummary: s\n---\n",
       [](const AgentDefinition& a) { EXPECT_EQ(a.description, ""); }},
      {"texts", "---\nname: Rev\ndesc: Reviews\nmodel: m\neffort: high\nallowedTools: Read Grep\n---\n",
       [](const AgentDefinition& a) {
         EXPECT_EQ(a.name, "Rev");
         EXPECT_EQ(a.description, "Reviews");
         EXPECT_EQ(a.model, std::optional<std::string>("m"));
         EXPECT_EQ(a.effort, std::optional<std::string>("high"));
         EXPECT_EQ(a.allowed_tools, std::optional<std::string>("Read Grep"));
       }},
      {"empty values clear", "---\nmodel: m\nmodel:\neffort:\nallowed-tools: ''\nname:\n---\n",
       [](const AgentDefinition& a) {
         // The second, empty `model:` undoes the earlier `m`, so for texts the last value counts,
         // unlike the lists, which accumulate. A quoted empty string clears in the same way as no
         // value.
         EXPECT_FALSE(a.model || a.effort || a.allowed_tools);
         // An empty name key overrides the fallback: the name is "" and not "reviewer".
         EXPECT_EQ(a.name, "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row overwrites the same file, so the fallback name stays "reviewer" throughout.
    write(root() / "reviewer.md", c.text);
    const auto agent = parse_agent_file(root() / "reviewer.md", DefinitionSource::User);
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->path, root() / "reviewer.md");
    EXPECT_EQ(agent->source, DefinitionSource::User);
    c.check(*agent);
  }
  // Front matter that is never closed yields no definition at all, rather than one with the fields
  // read so far. An absent file and a directory end the same way.
  write(root() / "open.md", "---\nname: x\n");
  EXPECT_FALSE(parse_agent_file(root() / "open.md", DefinitionSource::User));
  EXPECT_FALSE(parse_agent_file(root() / "absent.md", DefinitionSource::User));
  EXPECT_FALSE(parse_agent_file("/", DefinitionSource::User));
}

TEST_F(AgentsConfigTest, PrecedenceGoesBySource) {
  // boss exists in all three sources, helper and quiet in project and user, solo in user only.
  // Eight agent files thus shrink to four definitions, one for each name.
  write(managed() / "agents" / "boss.md", "m1");
  write(project_agents() / "boss.md", "project boss");
  write(user() / "agents" / "boss.md", "user boss");
  write(user() / "agents" / "helper.md", "user helper");
  write(project_agents() / "helper.md", "project helper");
  write(user() / "agents" / "quiet.md", "user quiet");
  // Being disabled does not free the name: the project file still hides the enabled user one, so
  // quiet can't come back through the user folder.
  write(project_agents() / "quiet.md", "---\ndisabled: true\n---\nproject quiet");
  write(user() / "agents" / "solo.md", "user solo");
  write(project_agents() / "notes.txt", "not an agent");

  const auto agents = load_agent_definitions(workspace());
  auto sorted = summary(agents);
  // Sorted because files within one folder may be read in any order; only the order between
  // sources can be relied on.
  std::sort(sorted.begin(), sorted.end());
  using S = DefinitionSource;
  EXPECT_EQ(sorted, (std::vector<std::pair<std::string, S>>{
                        {"boss", S::Managed}, {"helper", S::Project}, {"quiet", S::Project}, {"solo", S::User}}));
  // Passes go managed, project, user, whatever order the folders were read in.
  EXPECT_EQ(agents.front().source, S::Managed);
  // The user versions of boss, helper and quiet are hidden, so solo is the only user definition
  // left and must come last.
  EXPECT_EQ(agents.back().name, "solo");

  const auto active = active_agent_definitions(agents);
  // Four definitions less the disabled quiet. The elements are pointers, so `agents` is kept in
  // scope while they are used.
  ASSERT_EQ(active.size(), 3u);
  EXPECT_TRUE(std::none_of(active.begin(), active.end(), [](const auto* a) { return a->name == "quiet"; }))
      << "disabled: holds its name but is not active";
}

TEST_F(AgentsConfigTest, ManagedDuplicatesAllStay) {
  write(managed() / "agents" / "a.md", "---\nname: twin\n---\none");
  write(managed() / "agents" / "b.md", "---\nname: twin\n---\ntwo");
  write(project_agents() / "twin.md", "project");
  const auto agents = load_agent_definitions(workspace());
  // Three files carry the name twin, the project one through its file name. A managed name shuts
  // out the other sources, yet managed definitions don't shut out each other, so two remain.
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].source, DefinitionSource::Managed);
  EXPECT_EQ(agents[1].source, DefinitionSource::Managed);
}

TEST_F(AgentsConfigTest, ExtensionAgents) {
  // A project extension's files are read beneath the workspace.
  const fs::path ext = workspace() / ".tarvik" / "extensions" / "ext";
  write(ext / "agents" / "a.md", "---\nname: file-name\ndescription: from file\n---\nA");
  write(ext / "agents" / "b.md", "---\ndescription: from file\n---\nB");
  write(user() / "agents" / "shadowed.md", "user");
  // The declared name wins over the one in the file, so a.md appears as blank-desc and not as
  // file-name. A description that is blank or not given falls back to the file's. The row whose
  // file does not exist is dropped without failing the load, and b.md may serve two rows because
  // names, not paths, have to differ.
  const std::vector<ExtensionAgentFile> declared = {
      {"blank-desc", ext / "agents" / "a.md", std::string(" \t"), DefinitionSource::Project},
      {"shadowed", ext / "agents" / "b.md", std::string("Declared"), DefinitionSource::Project},
      {"missing", ext / "agents" / "none.md", std::nullopt, DefinitionSource::Project},
      {"no-desc", ext / "agents" / "b.md", std::nullopt, DefinitionSource::User},
  };
  const auto agents = load_agent_definitions(workspace(), declared);
  using S = DefinitionSource;
  // No sorting here: the project rows come first in their declared order, then the user row. The
  // user folder's shadowed.md loses to the project declaration of that name.
  EXPECT_EQ(summary(agents), (std::vector<std::pair<std::string, S>>{
                                 {"blank-desc", S::Project}, {"shadowed", S::Project}, {"no-desc", S::User}}));
  ASSERT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents[0].description, "from file");
  EXPECT_EQ(agents[0].prompt, "A");
  EXPECT_EQ(agents[1].description, "Declared");
  EXPECT_EQ(agents[2].description, "from file");
}

TEST_F(AgentsConfigTest, ExtensionsDeclareAgentsThroughTheLoader) {
  const fs::path project_ext = workspace() / ".tarvik" / "extensions" / "team";
  // The path in this manifest is relative and is resolved against the extension's own folder, as
  // the check of files[0] shows.
  write(project_ext / "tarvik-extension.json",
        R"({"name":"team","agents":[{"name":"reviewer","path":"agents/r.md","description":"Reviews"}]})");
  write(project_ext / "agents" / "r.md", "---\ndescription: file\n---\nReview carefully.");
  const fs::path user_ext = user() / "extensions" / "solo";
  write(user_ext / "tarvik-extension.json",
        R"({"name":"solo","agents":[{"name":"helper","path":")" + (user_ext / "h.md").string() + R"("}]})");
  write(user_ext / "h.md", "Help.");

  // The list is checked first on its own, so a wrong path or source shows up here and not only as
  // a missing agent later.
  const auto files = extension_agent_files(load_extensions(workspace()));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, project_ext / "agents" / "r.md");
  EXPECT_EQ(files[0].source, DefinitionSource::Project);
  EXPECT_EQ(files[1].path, user_ext / "h.md") << "an absolute path stands for itself";
  EXPECT_EQ(files[1].source, DefinitionSource::User);

  // Called without a declared list this time, so the loader has to find the extensions by itself.
  const auto agents = load_agent_definitions(workspace());
  using S = DefinitionSource;
  EXPECT_EQ(summary(agents), (std::vector<std::pair<std::string, S>>{{"reviewer", S::Project}, {"helper", S::User}}));
  // The manifest's description wins over the `file` given in r.md.
  EXPECT_EQ(agents[0].description, "Reviews");
  EXPECT_EQ(agents[0].prompt, "Review carefully.");
}

}  // namespace
}  // namespace runtime
