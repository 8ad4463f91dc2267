// A repository's instruction files, rules, output styles, agents and
// commands are read only inside the workspace: a file (or the folder it is
// in) that links out of it, to a key or to the user's own configuration, is
// skipped with a diagnostic, while a link that stays inside keeps working.
// The user's own definitions in the configuration home may link anywhere.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config_homes.hpp"
#include "discovery/agents_config.hpp"
#include "discovery/output_styles.hpp"
#include "discovery/rules.hpp"
#include "discovery/skills.hpp"
#include "engine/prompt.hpp"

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
      fs::create_symlink(dir / "shared.txt", dir / "inside.md");
    } else {
      fs::create_symlink(workspace() / "docs" / "shared.md", dir / "inside.md");  // stays inside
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
         fs::create_symlink(ws / "docs" / "shared.md", ws / "TARVIK.local.md");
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

// A workspace extension names its files in its manifest; untrusted, one that
// names a file outside the workspace (absolute, `..`, a link out) does not get
// it into the prompt, while its own files still count. Trusted, it does.
TEST_F(WorkspaceLinksTest, UntrustedExtensionsReadNoFilesFromOutsideTheWorkspace) {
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
      testing::internal::CaptureStderr();
      std::string text = kind.load(workspace());
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
      EXPECT_NE(err.find("[extensions] skipped " + (ext / entry).string()), std::string::npos)
          << err;

      write(user() / "trusted_folders.json", nlohmann::json::array({workspace().string()}).dump());
      testing::internal::CaptureStderr();
      text = kind.load(workspace());
      err = testing::internal::GetCapturedStderr();
      EXPECT_NE(text.find(kSecret), std::string::npos) << text;
      EXPECT_EQ(err.find("[extensions]"), std::string::npos) << err;
    }
    // Untrusted, the extension's own file is still read.
    SCOPED_TRACE(kind.name);
    fs::remove(user() / "trusted_folders.json");
    write(ext / "tarvik-extension.json", kind.manifest("own.md"));
    testing::internal::CaptureStderr();
    EXPECT_NE(kind.load(workspace()).find("kept text"), std::string::npos);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

}  // namespace
}  // namespace runtime
