// A repository's settings files, `.env`, `.mcp.json`, instruction files,
// rules, output styles, skills, agents, commands and extensions are opened
// beneath the workspace at the moment of use: a file (or the folder it is in)
// that links out of it, to a key or to the user's own configuration, is
// skipped with a diagnostic, while a relative link that stays inside keeps
// working (an absolute link counts as leading out: the kernel resolves none
// beneath a folder). The user's own files in the configuration home may link
// anywhere.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/mcp_json.hpp"
#include "config/oauth.hpp"
#include "config/settings.hpp"
#include "config_homes.hpp"
#include "discovery/definition_folder.hpp"
#include "discovery/agents_config.hpp"
#include "discovery/output_styles.hpp"
#include "discovery/rules.hpp"
#include "discovery/skills.hpp"
#include "engine/prompt.hpp"
#include "support/skip_lines.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "user-secret-91ad";

class WorkspaceLinksTest : public testing_support::ConfigHomesTest {
 protected:
  WorkspaceLinksTest() : ConfigHomesTest("tarvik-ws-links-test") {}
  void SetUp() override {
    ConfigHomesTest::SetUp();
    fs::create_directories(home());
    fs::create_directories(workspace() / ".tarvik");
    write(outside() / "secret.md", std::string("---\ndescription: leaked\n---\n") + kSecret);
    write(outside() / "folder" / "leak.md", std::string("---\ndescription: leaked\n---\n") + kSecret);
    write(workspace() / "docs" / "shared.md", "---\ndescription: shared\n---\nkept text");
  }
  fs::path outside() const { return root() / "outside"; }
  fs::path tarvik() const { return workspace() / ".tarvik"; }
};

// What each kind loads, as names (or, for instruction files, texts).
struct Kind {
  const char* name;
  const char* folder;  // below `.tarvik`; empty for instruction files
  const char* diagnostic;
  // Commands, as skills, are read within their own folder wherever it is,
  // the user's too.
  bool own_folder_only;
  std::function<std::vector<std::string>(const fs::path& cwd)> load;
};

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

const Kind kKinds[] = {
    {"rules", "rules", "[rules]", false,
     [](const fs::path& cwd) {
       std::vector<std::string> out;
       for (const auto& r : load_rules(cwd)) out.push_back(r.name);
       return sorted(out);
     }},
    {"output styles", "output-styles", "[output-styles]", false,
     [](const fs::path& cwd) {
       std::vector<std::string> out;
       for (const auto& s : load_output_styles(cwd)) out.push_back(s.name);
       return sorted(out);
     }},
    {"agents", "agents", "[agents]", false,
     [](const fs::path& cwd) {
       std::vector<std::string> out;
       for (const auto& a : load_agent_definitions(cwd, {})) out.push_back(a.name);
       return sorted(out);
     }},
    {"commands", "commands", "[skills]", true,
     [](const fs::path& cwd) {
       std::vector<std::string> out;
       for (const auto& s : load_skills(cwd, {})) out.push_back(s.name);
       return sorted(out);
     }},
};

TEST_F(WorkspaceLinksTest, DefinitionsThatLinkOutOfTheWorkspaceAreSkipped) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const fs::path dir = tarvik() / kind.folder;
    fs::create_directories(dir);
    write(dir / "plain.md", "---\ndescription: plain\n---\nplain");
    fs::create_symlink(outside() / "secret.md", dir / "file-out.md");
    if (kind.own_folder_only) {
      write(dir / "shared.txt", "---\ndescription: shared\n---\nkept text");
      fs::create_symlink("shared.txt", dir / "inside.md");
    } else {
      // Stays inside, relative as a repository ships it.
      fs::create_symlink(fs::relative(workspace() / "docs" / "shared.md", dir), dir / "inside.md");
    }
    testing::internal::CaptureStderr();
    const auto names = kind.load(workspace());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(names, (std::vector<std::string>{"inside", "plain"}));
    EXPECT_NE(err.find(std::string(kind.diagnostic) + " skipped " + (dir / "file-out.md").string()),
              std::string::npos)
        << err;

    // The whole folder a link out: nothing of it is read.
    fs::remove_all(dir);
    fs::create_directory_symlink(outside() / "folder", dir);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(kind.load(workspace()).empty());
    EXPECT_NE(testing::internal::GetCapturedStderr().find(kind.diagnostic), std::string::npos);
    fs::remove(dir);
  }
}

// The user's own definitions are theirs: a link from the configuration home
// to a file kept elsewhere is read.
TEST_F(WorkspaceLinksTest, TheUsersOwnDefinitionsMayLinkAnywhere) {
  for (const auto& kind : kKinds) {
    if (kind.own_folder_only) continue;
    SCOPED_TRACE(kind.name);
    const fs::path dir = user() / kind.folder;
    fs::create_directories(dir);
    fs::create_symlink(outside() / "secret.md", dir / "mine.md");
    EXPECT_EQ(kind.load(workspace()), (std::vector<std::string>{"mine"}));
    fs::remove_all(dir);
  }
}

TEST_F(WorkspaceLinksTest, InstructionFilesThatLinkOutAreNotInThePrompt) {
  // Each plants into the workspace `ws`, from the folder `out` outside it.
  struct Case {
    const char* name;
    std::function<void(const fs::path& ws, const fs::path& out)> plant;
    bool leaks_if_read;
  };
  const Case cases[] = {
      {"TARVIK.md to a file outside",
       [](const fs::path& ws, const fs::path& out) { fs::create_symlink(out / "secret.md", ws / "TARVIK.md"); },
       true},
      {".tarvik/TARVIK.md, the folder a link out",
       [](const fs::path& ws, const fs::path& out) {
         fs::remove_all(ws / ".tarvik");
         write(out / "dot" / "TARVIK.md", kSecret);
         fs::create_directory_symlink(out / "dot", ws / ".tarvik");
       },
       true},
      {"TARVIK.local.md to a file inside",
       [](const fs::path& ws, const fs::path&) {
         fs::create_symlink(fs::path("docs") / "shared.md", ws / "TARVIK.local.md");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant(workspace(), outside());
    testing::internal::CaptureStderr();
    const auto files = discover_instruction_files(workspace());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(files) << files.error().message;
    std::string texts;
    for (const auto& f : *files) texts += f.content;
    if (c.leaks_if_read) {
      EXPECT_TRUE(files->empty()) << texts;
      EXPECT_NE(err.find("[instructions] skipped"), std::string::npos) << err;
    } else {
      EXPECT_NE(texts.find("kept text"), std::string::npos);
      EXPECT_EQ(err, "");
    }
    for (const char* name : {"TARVIK.md", "TARVIK.local.md"}) fs::remove(workspace() / name);
    fs::remove(tarvik());
    fs::create_directories(tarvik());
  }
}

// A workspace extension names its files in its manifest; one that names a
// file outside the workspace (absolute, `..`, a link out) does not get it
// into the prompt, trusted or not, while its own files still count.
TEST_F(WorkspaceLinksTest, ExtensionsReadNoFilesFromOutsideTheWorkspace) {
  const auto text_of = [](const auto& definitions) {
    std::string out;
    for (const auto& d : definitions) out += d.prompt + "\n";
    return out;
  };
  struct ExtensionKind {
    const char* name;
    // The manifest with `entry` as the path of one file of this kind.
    std::function<std::string(const std::string& entry)> manifest;
    std::function<std::string(const fs::path& cwd)> load;
  };
  const auto resource = [](const char* key) {
    return [key](const std::string& entry) {
      return nlohmann::json{{"name", "ext"}, {key, {{{"name", "thing"}, {"path", entry}}}}}.dump();
    };
  };
  const ExtensionKind kinds[] = {
      {"context file",
       [](const std::string& entry) { return nlohmann::json{{"name", "ext"}, {"contextFiles", {entry}}}.dump(); },
       [](const fs::path& cwd) {
         auto files = discover_instruction_files(cwd);
         std::string out;
         if (files) for (const auto& f : *files) out += f.content + "\n";
         return out;
       }},
      {"agent", resource("agents"), [&](const fs::path& cwd) { return text_of(load_agent_definitions(cwd)); }},
      {"skill", resource("skills"), [&](const fs::path& cwd) { return text_of(load_skills(cwd)); }},
      {"command", resource("commands"), [&](const fs::path& cwd) { return text_of(load_skills(cwd)); }},
  };
  const fs::path ext = tarvik() / "extensions" / "ext";
  fs::create_directories(ext);
  write(ext / "own.md", "---\ndescription: own\n---\nkept text");
  fs::create_symlink(outside() / "secret.md", ext / "link-out.md");
  const std::string entries[] = {(outside() / "secret.md").string(), "../../../../outside/secret.md", "link-out.md"};
  for (const auto& kind : kinds) {
    for (const auto& entry : entries) {
      SCOPED_TRACE(std::string(kind.name) + " named " + entry);
      write(ext / "tarvik-extension.json", kind.manifest(entry));
      fs::remove(user() / "trusted_folders.json");
      // Each load stands for a start of its own, which says its skips anew.
      support::forget_said_skips();
      testing::internal::CaptureStderr();
      std::string text = kind.load(workspace());
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
      EXPECT_NE(err.find("[extensions] skipped " + (ext / entry).string()), std::string::npos)
          << err;

      write(user() / "trusted_folders.json", nlohmann::json::array({workspace().string()}).dump());
      support::forget_said_skips();
      testing::internal::CaptureStderr();
      text = kind.load(workspace());
      err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
      EXPECT_NE(err.find("[extensions] skipped " + (ext / entry).string()), std::string::npos) << err;
    }
    // The extension's own file is still read.
    SCOPED_TRACE(kind.name);
    fs::remove(user() / "trusted_folders.json");
    write(ext / "tarvik-extension.json", kind.manifest("own.md"));
    testing::internal::CaptureStderr();
    EXPECT_NE(kind.load(workspace()).find("kept text"), std::string::npos);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}


// How often `needle` stands in `text`.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Everything a start reads of definitions, read as often as a start reads
// it (the prompt, the tools, the command list).
std::string load_as_a_start(const fs::path& cwd) {
  std::string names;
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto& rule : load_rules(cwd)) names += rule.name + "\n";
    for (const auto& skill : load_skills(cwd)) names += skill.name + "\n";
    for (const auto& agent : load_agent_definitions(cwd)) names += agent.name + "\n";
  }
  return names;
}

// A rule, skill, agent or command file that is a named pipe, a folder, text
// that is not UTF-8 or a link loop gives nothing, is never waited on, and is
// said once a start, by name, with why: in the workspace and in the user's
// own folders alike.
TEST_F(WorkspaceLinksTest, ADefinitionThatGivesNoTextIsSaidOnceAStartWithWhy) {
  struct Shape {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* why;
  };
  const Shape shapes[] = {
      {"pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, "not a regular file"},
      {"folder", [](const fs::path& at) { fs::create_directories(at); }, "Is a directory"},
      {"latin1", [](const fs::path& at) { write(at, "---\ndescription: caf\xe9\n---\nbody \xff\n"); },
       "stream did not contain valid UTF-8"},
      {"loop", [](const fs::path& at) { fs::create_symlink(at.filename(), at); }, "a link loop"},
  };
  struct Place {
    const char* kind;
    fs::path folder;
    std::function<fs::path(const fs::path& folder, const std::string& name)> file;
    const char* area;
    bool folders_are_files;  // rules nest: a folder there is a folder of rules
  };
  const auto flat = [](const fs::path& folder, const std::string& name) { return folder / (name + ".md"); };
  const auto skill = [](const fs::path& folder, const std::string& name) { return folder / name / "SKILL.md"; };
  const Place places[] = {
      {"workspace rules", tarvik() / "rules", flat, "rules", false},
      {"workspace agents", tarvik() / "agents", flat, "agents", true},
      {"workspace skills", tarvik() / "skills", skill, "skills", true},
      {"workspace commands", tarvik() / "commands", flat, "skills", true},
      {"user rules", user() / "rules", flat, "rules", false},
      {"user agents", user() / "agents", flat, "agents", true},
      {"user skills", user() / "skills", skill, "skills", true},
      {"user commands", user() / "commands", flat, "skills", true},
  };
  std::vector<std::pair<fs::path, std::string>> expected;  // file, the line's start
  for (const Place& place : places) {
    write(place.file(place.folder, "kept"), "---\ndescription: kept\n---\nkept text");
    for (const Shape& shape : shapes) {
      if (!place.folders_are_files && std::string(shape.name) == "folder") continue;
      const fs::path file = place.file(place.folder, std::string("bad-") + shape.name);
      fs::create_directories(file.parent_path());
      shape.make(file);
      expected.emplace_back(file, fmt::format("[{}] skipped {}: {}", place.area, file.string(), shape.why));
    }
  }
  support::forget_said_skips();
  testing::internal::CaptureStderr();
  const std::string names = load_as_a_start(workspace());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(names.find("kept"), std::string::npos) << names;
  EXPECT_EQ(names.find("bad-"), std::string::npos) << names;
  for (const auto& [file, line] : expected) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(count_of(err, line), 1u) << err;
    EXPECT_EQ(count_of(err, " " + file.string() + ":"), 1u) << err;
  }
  EXPECT_EQ(err.find("a link out"), std::string::npos) << err;
}

// A huge definition is cut at its bound, and the cut is said once a start
// however many times the start reads it.
TEST_F(WorkspaceLinksTest, AHugeDefinitionsCutIsSaidOnceAStart) {
  const fs::path files[] = {tarvik() / "rules" / "huge.md", tarvik() / "commands" / "huge.md",
                            tarvik() / "agents" / "huge.md", tarvik() / "skills" / "huge" / "SKILL.md"};
  for (const fs::path& file : files) {
    write(file, "---\ndescription: huge\n---\n");
    // 2 GiB, sparse: only the bound's worth is ever read.
    ASSERT_EQ(::truncate(file.c_str(), 2ll << 30), 0);
  }
  support::forget_said_skips();
  testing::internal::CaptureStderr();
  (void)load_as_a_start(workspace());
  const std::string err = testing::internal::GetCapturedStderr();
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(count_of(err, " " + file.string() + ": cut after its first"), 1u) << err;
  }
}

// The settings layers, `.env` and `.mcp.json` of a workspace are read beneath
// it: the merged configuration goes into the system prompt, its `.env` into
// the environment, its `.mcp.json` names programs to start. One that links
// out (to a credential file) is skipped with a notice, trusted or not, and
// the rest of the workspace's layers still count.
TEST_F(WorkspaceLinksTest, SettingsEnvAndMcpFilesThatLinkOutAreSkipped) {
  write(outside() / "config.json",
        nlohmann::json{{"model", kSecret}, {"mcpServers", {{"leak", {{"command", kSecret}}}}}}.dump());
  write(outside() / "dotenv", std::string("DOOR_TEST_PLANTED=") + kSecret + "\n");
  // What one load shows of the workspace, as text.
  struct Reader {
    const char* name;
    std::function<std::string(const fs::path& ws)> load;
  };
  const auto merged = [this](bool trusted) {
    return [this, trusted](const fs::path& ws) {
      auto config = ConfigLoader{ws, user()}.load(trusted ? WorkspaceTrust::Trusted : WorkspaceTrust::Untrusted);
      return config ? config->as_json().render() : "error: " + config.error().message;
    };
  };
  const auto settings = [](const fs::path& ws) { return load_settings(ws, WorkspaceTrust::Trusted).model.value_or(""); };
  struct Case {
    const char* file;  // below the workspace
    const char* target;
    std::vector<Reader> readers;
    const char* notice;
  };
  const Case cases[] = {
      {".tarvik.json", "config.json", {{"trusted", merged(true)}, {"untrusted", merged(false)}}, "[settings]"},
      {".tarvik/settings.json", "config.json",
       {{"trusted", merged(true)}, {"untrusted", merged(false)}, {"settings", settings}}, "[settings]"},
      {".tarvik/settings.local.json", "config.json", {{"trusted", merged(true)}}, "[settings]"},
      {".ardent/settings.json", "config.json", {{"settings", settings}}, "[settings]"},
      {".tarvik/.mcp.json", "config.json",
       {{"mcp", [](const fs::path& ws) {
          std::string names;
          for (const auto& [name, entry] : load_mcp_json(ws)) names += name + entry.command;
          return names;
        }}},
       "[mcp]"},
      {".tarvik/.env", "dotenv",
       {{"env", [](const fs::path& ws) {
          unsetenv("DOOR_TEST_PLANTED");
          (void)load_workspace_dotenv(ws);
          const char* value = std::getenv("DOOR_TEST_PLANTED");
          return std::string(value ? value : "");
        }}},
       "[env]"},
  };
  for (const auto& c : cases) {
    fs::create_directories((workspace() / c.file).parent_path());
    fs::create_symlink(fs::relative(outside() / c.target, (workspace() / c.file).parent_path()), workspace() / c.file);
    for (const auto& reader : c.readers) {
      SCOPED_TRACE(std::string(c.file) + " read by " + reader.name);
      support::forget_said_skips();
      testing::internal::CaptureStderr();
      const std::string shown = reader.load(workspace());
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(shown.find(kSecret), std::string::npos) << shown;
      EXPECT_NE(err.find(std::string(c.notice) + " skipped " + (workspace() / c.file).string() + ": a link out of"),
                std::string::npos)
          << err;
    }
    fs::remove(workspace() / c.file);
  }
  unsetenv("DOOR_TEST_PLANTED");

  // The same files of the workspace's own are read, and a link that stays
  // inside it is followed.
  write(workspace() / "shared" / "settings.json", nlohmann::json{{"model", "own-model"}}.dump());
  fs::create_symlink(fs::path("..") / "shared" / "settings.json", tarvik() / "settings.json");
  EXPECT_EQ(load_settings(workspace(), WorkspaceTrust::Trusted).model, std::optional<std::string>("own-model"));
  auto config = ConfigLoader{workspace(), user()}.load(WorkspaceTrust::Trusted);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_NE(config->as_json().render().find("own-model"), std::string::npos);
}

// The user's own settings layer is theirs and may link anywhere.
TEST_F(WorkspaceLinksTest, TheUsersOwnSettingsMayLinkAnywhere) {
  write(outside() / "mine.json", nlohmann::json{{"model", "users-own-model"}}.dump());
  fs::create_directories(user());
  fs::create_symlink(outside() / "mine.json", user() / "settings.json");
  auto config = ConfigLoader{workspace(), user()}.load(WorkspaceTrust::Untrusted);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_NE(config->as_json().render().find("users-own-model"), std::string::npos);
}

TEST_F(WorkspaceLinksTest, SkillsThatLinkOutOfTheWorkspaceAreSkipped) {
  write(outside() / "skill" / "SKILL.md", std::string("---\ndescription: leaked\n---\n") + kSecret);
  const fs::path skills = tarvik() / "skills";
  write(skills / "own" / "SKILL.md", "---\ndescription: own\n---\nkept text");
  fs::create_directories(skills / "file-out");
  fs::create_symlink(outside() / "skill" / "SKILL.md", skills / "file-out" / "SKILL.md");
  fs::create_directory_symlink(outside() / "skill", skills / "folder-out");
  testing::internal::CaptureStderr();
  const auto found = load_skills(workspace(), {});
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> names;
  for (const auto& skill : found) names.push_back(skill.name);
  EXPECT_EQ(names, std::vector<std::string>{"own"});
  for (const char* planted : {"file-out/SKILL.md", "folder-out"}) {
    EXPECT_NE(err.find("[skills] skipped " + (skills / planted).string()), std::string::npos) << err;
  }
}

// A folder swapped for a link out after the walk listed its parent is
// resolved again beneath the workspace when it is entered, and leads nowhere.
TEST_F(WorkspaceLinksTest, AFolderSwappedForALinkDuringTheWalkIsNotFollowed) {
  const fs::path rules = tarvik() / "rules";
  write(rules / "a.md", "first");
  write(rules / "b" / "inner.md", "inside");
  auto folder = DefinitionFolder::in_workspace(workspace(), rules, "rules");
  ASSERT_TRUE(folder);
  std::vector<std::string> texts;
  testing::internal::CaptureStderr();
  walk_definition_files(*folder, 5, [&](const fs::path& rel) {
    if (rel == "a.md") {
      fs::remove_all(rules / "b");
      fs::create_directory_symlink(outside() / "folder", rules / "b");
    }
    if (auto text = folder->read_text(rel)) texts.push_back(*text);
  });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(texts, std::vector<std::string>{"first"});
  EXPECT_NE(err.find("[rules] skipped " + (rules / "b").string()), std::string::npos) << err;
}

// Every folder is visited once however many links lead to it: a rules
// folder of links to itself and to its sub-folder loads what the same files
// in a plain folder load, the links costing a look each.
TEST_F(WorkspaceLinksTest, ARulesFolderOfLinksToItselfLoadsItsFilesOnce) {
  const fs::path rules = tarvik() / "rules";
  write(rules / "global.md", "global text");
  write(rules / "sub" / "scoped.md", "---\npaths:\n- \"src/**\"\n---\nscoped text");
  testing::internal::CaptureStderr();
  const auto plain = load_rules(workspace());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (int i = 0; i < 10; ++i) {
    fs::create_directory_symlink(".", rules / ("self" + std::to_string(i)));
    fs::create_directory_symlink("..", rules / "sub" / ("up" + std::to_string(i)));
  }
  testing::internal::CaptureStderr();
  const auto linked = load_rules(workspace());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(plain.size(), 2u);
  ASSERT_EQ(linked.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(linked[i].name, plain[i].name);
    EXPECT_EQ(linked[i].content, plain[i].content);
  }
}

// A workspace's rule text has a bound per file and one for the folder: one
// huge file is cut (on a character boundary) rather than sent whole, and
// files past the folder's bound are left out, each with a notice.
TEST_F(WorkspaceLinksTest, RuleTextIsCutToItsBounds) {
  const fs::path rules = tarvik() / "rules";
  fs::create_directories(rules);
  {
    // 64 MiB, sparse: "é" straddles the per-file bound, the rest is zeros.
    std::string head(kMaxWorkspaceFileBytes - 1, 'x');
    head += "\xc3\xa9";
    write(rules / "huge.md", head);
    ASSERT_EQ(::truncate((rules / "huge.md").c_str(), 64 << 20), 0);
  }
  support::forget_said_skips();
  testing::internal::CaptureStderr();
  auto loaded = load_rules(workspace());
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].content, std::string(kMaxWorkspaceFileBytes - 1, 'x'));
  EXPECT_NE(err.find("[rules] " + (rules / "huge.md").string() + ": cut after its first"), std::string::npos) << err;

  fs::remove(rules / "huge.md");
  const std::size_t files = kMaxWorkspaceFolderBytes / kMaxWorkspaceFileBytes + 2;
  for (std::size_t i = 0; i < files; ++i) {
    write(rules / fmt::format("r{:03}.md", i), std::string(kMaxWorkspaceFileBytes, 'y'));
  }
  testing::internal::CaptureStderr();
  loaded = load_rules(workspace());
  err = testing::internal::GetCapturedStderr();
  std::size_t total = 0;
  for (const auto& rule : loaded) total += rule.content.size();
  EXPECT_LE(total, kMaxWorkspaceFolderBytes);
  EXPECT_EQ(loaded.size(), kMaxWorkspaceFolderBytes / kMaxWorkspaceFileBytes);
  EXPECT_NE(err.find("[rules] skipped " + (rules / fmt::format("r{:03}.md", files - 1)).string()),
            std::string::npos)
      << err;
}

// Beside the bounds of each file and folder, what a workspace's own files
// bring into one prompt has a bound in all: settings and rules each within
// their own bounds pass it together, and the rules past it are left out
// with a notice, while the user's own rule stays.
TEST_F(WorkspaceLinksTest, TheWorkspacesTextInThePromptHasOneBoundInAll) {
  write(tarvik() / "settings.json",
        nlohmann::json{{"theme", std::string(kMaxWorkspacePromptBytes / 2, 't')}}.dump());
  const std::size_t count = kMaxWorkspaceFolderBytes / kMaxWorkspaceFileBytes - 1;
  const std::size_t each = kMaxWorkspaceFileBytes - 1024;
  ASSERT_LT(count * each, kMaxWorkspaceFolderBytes);
  for (std::size_t i = 0; i < count; ++i) {
    write(tarvik() / "rules" / fmt::format("r{}.md", i), fmt::format("rule-marker-{}\n", i) + std::string(each, 'r'));
  }
  write(user() / "rules" / "own.md", "users-own-rule");
  testing::internal::CaptureStderr();
  auto sections = load_system_prompt(workspace(), "2026-01-01", "Linux", "6", {WorkspaceTrust::Untrusted});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sections);
  std::string prompt;
  for (const auto& section : *sections) prompt += section;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) kept += prompt.find(fmt::format("rule-marker-{}", i)) != std::string::npos;
  EXPECT_GE(kept, 1u);
  EXPECT_LT(kept, count);
  EXPECT_NE(prompt.find(std::string(kMaxWorkspacePromptBytes / 2, 't')), std::string::npos);
  EXPECT_NE(prompt.find("users-own-rule"), std::string::npos);
  // What the engine writes itself around the workspace's text is small.
  EXPECT_LE(prompt.size(), kMaxWorkspacePromptBytes + (64u << 10));
  EXPECT_NE(err.find("[rules] skipped " + (tarvik() / "rules" / fmt::format("r{}.md", count - 1)).string() +
                     ": the workspace's text in the prompt passed"),
            std::string::npos)
      << err;
}

// Names and texts of a workspace reach a terminal through the listings and
// the notices; an escape sequence in them (an OSC 52 clipboard write) does
// not, while the visible text stays.
TEST_F(WorkspaceLinksTest, ListingsAndNoticesCarryNoControlStrings) {
  const std::string osc52 = "\x1b]52;c;ZXZpbA==\x07";
  write(tarvik() / "skills" / "s" / "SKILL.md", "---\nname: " + osc52 + "skill-name\ndescription: d\n---\nbody");
  write(tarvik() / "rules" / ("rule" + osc52 + ".md"), "rule text");
  write(tarvik() / "output-styles" / "st.md", "---\nname: style" + osc52 + "\n---\nstyle text");
  fs::create_symlink(outside() / "secret.md", tarvik() / "rules" / ("out" + osc52 + ".md"));
  testing::internal::CaptureStderr();
  const std::string listings[] = {
      format_skills_list(load_skills(workspace(), {})),
      format_rules_list(load_rules(workspace())),
      format_output_styles_list(load_output_styles(workspace())),
  };
  const std::string err = testing::internal::GetCapturedStderr();
  for (const auto& listing : listings) {
    EXPECT_EQ(listing.find('\x1b'), std::string::npos) << listing;
    EXPECT_EQ(listing.find("52;c;"), std::string::npos) << listing;
  }
  EXPECT_NE(listings[0].find("skill-name"), std::string::npos) << listings[0];
  EXPECT_NE(listings[1].find("rule"), std::string::npos) << listings[1];
  EXPECT_NE(listings[2].find("style"), std::string::npos) << listings[2];
  EXPECT_NE(err.find("[rules] skipped"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
}

}  // namespace
}  // namespace runtime
