/*
 * Checks how MCP server lists are loaded from a user file and a project file, and how single
 * servers are saved to or removed from the project file. Each test works in its own temporary
 * root, and the environment is pointed there before any call. Loading is forgiving: an unusable
 * file yields no servers. Saving and removing are strict: they return an error and leave a file
 * they cannot make sense of as it was.
 */
#include "config/mcp_json.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "env_scope.hpp"
#include "support/files.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvScope;

class McpJson : public ::testing::Test {
 protected:
  // Both variables point under the temporary root, so the settings of whoever runs the tests are
  // neither read nor changed. Neither config() nor project() is created here, and tests that need
  // them absent rely on that.
  void SetUp() override {
    auto dir = support::TempDir::create("tarvik-mcp");
    ASSERT_TRUE(dir);
    tmp_.emplace(std::move(*dir));
    env_.set("TARVIK_CONFIG_HOME", config().string())
        .set("HOME", (root() / "home").string())
        .unset("USERPROFILE");
  }

  const fs::path& root() const { return tmp_->path(); }
  fs::path config() const { return root() / "config"; }
  fs::path project() const { return root() / "work"; }
  fs::path project_file() const { return project() / ".tarvik" / ".mcp.json"; }

  static void write(const fs::path& path, const std::string& text) {
    ASSERT_TRUE(support::write_file_atomic(path, text));
  }
  // The text is wrapped twice, once for a read error and once for its absence, so both layers are
  // checked before **text. ASSERT needs a void function, hence EXPECT and an empty string on
  // failure.
  static std::string read(const fs::path& path) {
    auto text = support::read_file(path);
    EXPECT_TRUE(text && *text) << path;
    return text && *text ? **text : std::string();
  }

  std::optional<support::TempDir> tmp_;
  EnvScope env_;
};

McpServerEntry entry(std::string command, std::vector<std::string> args = {},
                     std::map<std::string, std::string> env = {}) {
  return McpServerEntry{std::move(command), std::move(args), std::move(env), "stdio"};
}

TEST_F(McpJson, ProjectServersReplaceUserServersOfTheSameName) {
  write(config() / ".mcp.json",
        R"({"mcpServers":{"a":{"command":"user-a"},"u":{"command":"user-u"}}})");
  write(project_file(), R"({"mcpServers":{
    "a":{"command":"proj-a","args":["-y",3,"pkg",null],"env":{"K":"v","N":1},"transport":"sse"},
    "b":{"command":"proj-b","args":"not a list","env":[]}}})");
  // The project's a replaces the user's a as a whole, while u survives. Within an entry, items
  // that are not strings are dropped (3, null and N), an args or env of the wrong type counts as
  // empty, and the sse transport in the file still loads as stdio.
  const McpServerMap expected{
      {"a", entry("proj-a", {"-y", "pkg"}, {{"K", "v"}})},
      {"b", entry("proj-b")},
      {"u", entry("user-u")},
  };
  EXPECT_EQ(load_mcp_json(project()), expected);
}

TEST_F(McpJson, OneBadServerVoidsItsWholeFileOnly) {
  write(config() / ".mcp.json", R"({"mcpServers":{"a":{"command":"user-a"}}})");
  write(project_file(),
        R"({"mcpServers":{"b":{"command":"proj-b"},"remote":{"url":"https://x"}}})");
  // The server b is valid but shares its file with remote, which has no command, so both are lost
  // and the user's a remains.
  std::vector<McpJsonSkipped> skipped;
  EXPECT_EQ(load_mcp_json(project(), &skipped), (McpServerMap{{"a", entry("user-a")}}));
  EXPECT_EQ(skipped, (std::vector<McpJsonSkipped>{{project_file(), "remote"}}));
}

TEST_F(McpJson, EmptyConfigHomeSkipsTheUserFile) {
  // Set but empty does not fall back to the file under HOME, which is written here so that a
  // fallback would show up as server a.
  env_.set("TARVIK_CONFIG_HOME", "");
  write(root() / "home" / ".tarvik" / ".mcp.json", R"({"mcpServers":{"a":{"command":"x"}}})");
  write(project_file(), R"({"mcpServers":{"b":{"command":"y"}}})");
  EXPECT_EQ(load_mcp_json(project()), (McpServerMap{{"b", entry("y")}}));
}

TEST_F(McpJson, UnusableFilesYieldNothing) {
  struct Case {
    const char* name;
    std::string text;
    // The server named as the reason, when a server is the reason.
    std::optional<std::string> skipped;
  };
  // Only a faulty server is recorded as skipped; a broken document gives nullopt and no record.
  // Where there are two servers, a is fine and b is the one named.
  const Case cases[] = {
      {"not json", "{", std::nullopt},
      {"trailing text", R"({"mcpServers":{}} x)", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"mcpServers\":{}}", std::nullopt},
      {"not utf-8", "{\"mcpServers\":{\"\xFF\":{\"command\":\"x\"}}}", std::nullopt},
      {"top-level array", "[]", std::nullopt},
      {"no mcpServers", R"({"servers":{}})", std::nullopt},
      {"mcpServers not an object", R"({"mcpServers":[]})", std::nullopt},
      {"command not a string", R"({"mcpServers":{"a":{"command":"x"},"b":{"command":7}}})", "b"},
      {"server not an object", R"({"mcpServers":{"a":"npx"}})", "a"},
  };
  const fs::path file = root() / "case.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(file, c.text);
    std::vector<McpJsonSkipped> skipped;
    EXPECT_EQ(load_mcp_json_file(file, &skipped), std::nullopt);
    std::vector<McpJsonSkipped> expected;
    if (c.skipped) expected.push_back({file, *c.skipped});
    EXPECT_EQ(skipped, expected);
  }
  EXPECT_EQ(load_mcp_json_file(root() / "missing.json"), std::nullopt);
  // An empty server list is a valid result, distinct from the nullopt of an unusable or missing
  // file.
  write(file, R"({"mcpServers":{}})");
  EXPECT_EQ(load_mcp_json_file(file), McpServerMap{});
}

TEST_F(McpJson, SaveCreatesThePrettyProjectFile) {
  // The project directory does not exist yet, so saving has to make it and .tarvik. The empty env
  // and the transport are left out, and no line feed ends the file.
  ASSERT_TRUE(save_mcp_server(project(), "s", entry("npx", {"-y", "pkg"})));
  EXPECT_EQ(read(project_file()),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"s\": {\n"
            "      \"args\": [\n"
            "        \"-y\",\n"
            "        \"pkg\"\n"
            "      ],\n"
            "      \"command\": \"npx\"\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST_F(McpJson, SaveKeepsOtherContentAndWritesEnv) {
  write(
      project_file(),
      R"({"other":{"z":1,"a":[]},"mcpServers":{"a":{"command":"x","env":{"K":"V"}},"s":{"command":"old","transport":"sse"}}})");
  // The entry s is replaced rather than merged, so its old transport vanishes, while a and other
  // keep their content. Keys are sorted on writing, which moves mcpServers ahead of other. Empty
  // args are written as [], unlike an empty env.
  ASSERT_TRUE(save_mcp_server(project(), "s", entry("new", {}, {{"TOKEN", "t"}})));
  EXPECT_EQ(read(project_file()),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"a\": {\n"
            "      \"command\": \"x\",\n"
            "      \"env\": {\n"
            "        \"K\": \"V\"\n"
            "      }\n"
            "    },\n"
            "    \"s\": {\n"
            "      \"args\": [],\n"
            "      \"command\": \"new\",\n"
            "      \"env\": {\n"
            "        \"TOKEN\": \"t\"\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"other\": {\n"
            "    \"a\": [],\n"
            "    \"z\": 1\n"
            "  }\n"
            "}");
  EXPECT_EQ(load_mcp_json_file(project_file())->at("s"), entry("new", {}, {{"TOKEN", "t"}}));
}

TEST_F(McpJson, SaveKeepsTheFileMode) {
  write(project_file(), R"({"mcpServers":{}})");
  // If a save put a new file in place of the old one without carrying the mode over, these bits
  // would be lost.
  ASSERT_EQ(::chmod(project_file().c_str(), 0640), 0);
  ASSERT_TRUE(save_mcp_server(project(), "s", entry("x")));
  struct stat st {};
  ASSERT_EQ(::stat(project_file().c_str(), &st), 0);
  // The mask drops the file type, which stat returns in the same field.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A save or remove must not replace a file it could not make sense of.
TEST_F(McpJson, ChangesRefuseUnusableFilesAndLeaveThemUntouched) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::string path = project_file().string();
  // The parse error points at the end of the text, whose second brace is character 16. A null
  // mcpServers is refused like an array, although removal accepts a file that has no mcpServers at
  // all.
  const Case cases[] = {
      {"invalid json", "{\"mcpServers\": {",
       "Parse: EOF while parsing an object at line 1 column 16"},
      {"top-level array", "[1, 2]", path + ": the document is not a JSON object"},
      {"mcpServers array", R"({"mcpServers": []})", path + ": `mcpServers` is not a JSON object"},
      {"mcpServers null", R"({"mcpServers": null})", path + ": `mcpServers` is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(project_file(), c.text);
    auto saved = save_mcp_server(project(), "s", entry("x"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, c.error);
    auto removed = remove_mcp_server(project(), "s");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, saved.error().message);
    EXPECT_EQ(read(project_file()), c.text);
  }
}

TEST_F(McpJson, ReadFailureIsReported) {
  // A directory in the file's place must count as a read error, not as a missing file that may be
  // created.
  fs::create_directories(project_file());
  auto saved = save_mcp_server(project(), "s", entry("x"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "Read: read " + project_file().string() + ": Is a directory");
  auto removed = remove_mcp_server(project(), "s");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, saved.error().message);
}

TEST_F(McpJson, SaveReportsADirectoryItCannotMake) {
  write(project(), "a file where the project directory should be");
  auto saved = save_mcp_server(project(), "s", entry("x"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "mkdir error: Not a directory");
}

TEST_F(McpJson, RemoveWithoutAFileCreatesNothing) {
  auto removed = remove_mcp_server(project(), "s");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "No .mcp.json found");
  // A failed removal must not leave the project directory behind as a side effect.
  EXPECT_FALSE(fs::exists(project()));
}

TEST_F(McpJson, RemoveDeletesOnlyTheNamedServer) {
  write(project_file(), R"({"mcpServers":{"a":{"command":"x"},"b":{"command":"y"}}})");
  ASSERT_TRUE(remove_mcp_server(project(), "a"));
  EXPECT_EQ(read(project_file()),
            "{\n  \"mcpServers\": {\n    \"b\": {\n      \"command\": \"y\"\n    }\n  }\n}");
  // An absent name still rewrites the file in the pretty form.
  write(project_file(), R"({"x":1})");
  // Removal succeeds without mcpServers and does not add an empty one.
  ASSERT_TRUE(remove_mcp_server(project(), "a"));
  EXPECT_EQ(read(project_file()), "{\n  \"x\": 1\n}");
}

}  // namespace
}  // namespace runtime
