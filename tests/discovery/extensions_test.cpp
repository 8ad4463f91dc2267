/*
 * Checks extension discovery from manifest text to merged MCP servers. The fixture lays out a
 * project root and a user root inside a fresh temp directory, so the loading tests write manifests
 * first and then call load(), which scans both. The parsing, path and server tests work on values
 * in memory and need no folders. Results that depend on directory listing order are sorted before
 * they are compared. Error and warning texts are compared in full, so their wording and their line
 * and column numbers are part of what is pinned here.
 */
#include "discovery/extensions.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;

class ExtensionsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so a body that runs can rely on dir_
  // being filled.
  void SetUp() override {
    auto dir = support::TempDir::create("tarvik-extensions-test");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
  }
  fs::path root() const { return dir_->path(); }
  fs::path user() const { return root() / "user"; }
  fs::path workspace() const { return root() / "ws"; }
  fs::path project_ext() const { return workspace() / ".tarvik" / "extensions"; }
  fs::path user_ext() const { return user() / "extensions"; }
  // ASSERT_TRUE needs a function returning void and leaves this helper alone, not the calling
  // test; the failure is still recorded against the test.
  static void write(const fs::path& path, std::string_view text) {
    ASSERT_TRUE(support::write_file_atomic(path, text));
  }
  ExtensionLoadResult load() const { return load_extensions_verbose(workspace(), user()); }
  // Keeps the load order, so a comparison with this list also checks precedence.
  static std::vector<std::string> names(const ExtensionLoadResult& loaded) {
    std::vector<std::string> out;
    for (const auto& e : loaded.extensions) out.push_back(e.name);
    return out;
  }

  // Empty until SetUp has run. root() dereferences it and the other path helpers build on root(),
  // so none of them may be used earlier, for instance in a constructor.
  std::optional<support::TempDir> dir_;
};

TEST(ParseManifest, ReadsEveryKey) {
  // The unknown key is passed over, a null description reads as an absent one, and resource paths
  // come back as written: neither the relative nor the absolute one is resolved at this stage.
  const auto manifest = parse_manifest(R"({
    "name": "brand", "version": "1.2", "description": "Brand voice", "unknown": [1, 2],
    "skills": [{"name": "s", "path": "skills/s/SKILL.md", "description": "d"}],
    "commands": [{"name": "c", "path": "/abs/c.md", "description": null}],
    "hooks": {"PreToolUse": ["a"], "SessionEnd": ["b"]},
    "mcpServers": {"srv": {"command": "x"}},
    "agents": [{"name": "a", "path": "agents/a.md"}],
    "contextFiles": ["VOICE.md"], "excludeTools": ["bash"]})",
                                       "/e/tarvik-extension.json");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->name, "brand");
  EXPECT_EQ(manifest->skills, (std::vector<ExtensionResource>{{"s", "skills/s/SKILL.md", "d"}}));
  EXPECT_EQ(manifest->commands, (std::vector<ExtensionResource>{{"c", "/abs/c.md", std::nullopt}}));
  EXPECT_EQ(manifest->hooks.pre_tool_use, std::vector<std::string>{"a"});
  EXPECT_EQ(manifest->hooks.session_end, std::vector<std::string>{"b"});
  // Servers stay raw JSON in the manifest. Their entries are checked later by
  // resolved_mcp_servers, so a bad entry costs that server and not the whole extension.
  EXPECT_EQ(manifest->mcp_servers, nlohmann::json::parse(R"({"srv":{"command":"x"}})"));
  EXPECT_EQ(manifest->agents.size(), 1u);
  EXPECT_EQ(manifest->context_files, std::vector<std::string>{"VOICE.md"});
  EXPECT_EQ(manifest->exclude_tools, std::vector<std::string>{"bash"});

  // Every key may be missing, the name included. A nameless manifest is valid here and is turned
  // away later by the loader.
  const auto empty = parse_manifest("{}", "/e/m.json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ExtensionManifest{});
}

TEST(ParseManifest, RefusesWhatIsNotTheFormat) {
  struct Case {
    const char* name;
    const char* text;
    const char* reader_message;
  };
  // Columns count from 1 and point at the last character read when the error became certain. In
  // the first text the second "name" key closes at column 18; in the record without a path, column
  // 23 is the brace that ends the record, since the key could still have come before it.
  const Case cases[] = {
      {"name twice", R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {"skills null", R"({"skills":null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {"record without path", R"({"skills":[{"name":"s"}]})", "missing field `path` at line 1 column 23"},
      {"hook list of the wrong type", R"({"hooks":{"PreToolUse":"x"}})",
       "invalid type: string \"x\", expected a sequence at line 1 column 26"},
      {"trailing data", R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manifest = parse_manifest(c.text, "/e/tarvik-extension.json");
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error(),
              std::string("extension manifest at `/e/tarvik-extension.json` failed to parse: ") + c.reader_message);
  }
}

TEST_F(ExtensionsTest, ProjectFirstThenUserAndTheFirstOfANameWins) {
  // The manifest's name is the identity, not the folder's: "brand" sits in folder b of the project
  // and folder x of the user, and still counts as one extension.
  write(project_ext() / "b" / "tarvik-extension.json", R"({"name":"brand","contextFiles":["p.md"]})");
  write(user_ext() / "x" / "tarvik-extension.json", R"({"name":"brand","contextFiles":["u.md"]})");
  write(user_ext() / "y" / "tarvik-extension.json", R"({"name":"user-only","version":"2"})");
  // A name with spaces is its own identity.
  write(user_ext() / "z" / "tarvik-extension.json", R"({"name":" brand "})");

  const auto loaded = load();
  // Hiding a later extension of the same name is normal and leaves no warning.
  EXPECT_TRUE(loaded.warnings.empty());
  ASSERT_EQ(loaded.extensions.size(), 3u);
  EXPECT_EQ(loaded.extensions[0].name, "brand");
  EXPECT_EQ(loaded.extensions[0].root, project_ext() / "b");
  EXPECT_EQ(loaded.extensions[0].scope, ExtensionScope::Project);
  EXPECT_EQ(loaded.extensions[0].manifest.context_files, std::vector<std::string>{"p.md"});
  // The order of the two user extensions follows the directory listing, so just their names as a
  // set are checked. The project entry needs no sorting because its root is scanned first.
  auto user_names = std::vector<std::string>{loaded.extensions[1].name, loaded.extensions[2].name};
  std::sort(user_names.begin(), user_names.end());
  EXPECT_EQ(user_names, (std::vector<std::string>{" brand ", "user-only"}));
  EXPECT_EQ(loaded.extensions[1].scope, ExtensionScope::User);
}

// Two of these five entries are reported, the duplicate key and the blank name. The other three,
// invalid UTF-8, a folder without a manifest and a plain file beside the folders, are passed over
// without a warning.
TEST_F(ExtensionsTest, BadManifestsWarnOrAreSkipped) {
  write(project_ext() / "dup" / "tarvik-extension.json", R"({"name":"a","name":"b"})");
  write(project_ext() / "blank" / "tarvik-extension.json", R"({"name":"   "})");
  // The byte 0xff cannot occur in UTF-8, so this file fails as text before its JSON matters.
  write(project_ext() / "bad-utf8" / "tarvik-extension.json", "{\"name\":\"\xff\"}");
  fs::create_directories(project_ext() / "no-manifest");
  write(project_ext() / "stray-file.json", "{}");

  auto loaded = load();
  EXPECT_TRUE(loaded.extensions.empty());
  // Sorting removes the dependence on listing order. "extension at" comes before "extension
  // manifest at" because "a" sorts before "m", which gives the order expected below.
  std::sort(loaded.warnings.begin(), loaded.warnings.end());
  EXPECT_EQ(loaded.warnings,
            (std::vector<std::string>{
                "extension at `" + (project_ext() / "blank").string() + "` has no name; skipping",
                "extension manifest at `" + (project_ext() / "dup" / "tarvik-extension.json").string() +
                    "` failed to parse: duplicate field `name` at line 1 column 18"}));
}

TEST_F(ExtensionsTest, OneRootSeenTwiceLoadsOnceAsProject) {
  write(workspace() / ".tarvik" / "extensions" / "e" / "tarvik-extension.json", R"({"name":"e"})");
  // The user home passed here is the project's own .tarvik folder, so both lookups arrive at the
  // same extensions directory. The project lookup comes first and decides the scope.
  const auto loaded = load_extensions_verbose(workspace(), workspace() / ".tarvik");
  EXPECT_EQ(names(loaded), std::vector<std::string>{"e"});
  EXPECT_EQ(loaded.extensions[0].scope, ExtensionScope::Project);
  // Having no user home at all is accepted and is not worth a warning.
  EXPECT_TRUE(load_extensions_verbose(workspace(), std::nullopt).warnings.empty());
}

TEST(ResolvePath, AbsoluteStandsRelativeJoins) {
  EXPECT_EQ(resolve_path("/ext/brand", "/etc/voice.md"), fs::path("/etc/voice.md"));
  EXPECT_EQ(resolve_path("/ext/brand", "docs/voice.md"), fs::path("/ext/brand/docs/voice.md"));
  // The join is purely textual: the ".." stays in the result. fs::path compares element by
  // element, so a normalised /ext/shared.md would not be equal.
  EXPECT_EQ(resolve_path("/ext/brand", "../shared.md"), fs::path("/ext/brand/../shared.md"));
}

// Builds an extension without touching the disk. The name is set on the extension and not in its
// manifest, because the messages quote the former. The servers text must be valid JSON, as parse
// throws otherwise.
LoadedExtension with_servers(std::string name, std::string_view servers, ExtensionScope scope) {
  LoadedExtension extension;
  extension.name = std::move(name);
  extension.manifest.mcp_servers = nlohmann::json::parse(servers);
  extension.scope = scope;
  return extension;
}

TEST(ResolvedMcpServers, EachEntryByItsTransport) {
  // A missing or null type means stdio, and the type is compared case-sensitively, so "SSE" is
  // refused. Fields belonging to another transport are ignored: "zeta" keeps its command despite a
  // url, and "web" keeps its url despite a command.
  const auto extension = with_servers("ext", R"({
      "zeta": {"command": "z", "args": ["-v"], "env": {"B": "2", "A": "1"}, "url": "ignored"},
      "alpha": {"type": "sse", "url": "https://a/sse", "headers": {"X": "y"}},
      "web": {"type": "http", "url": "https://w/mcp", "command": "ignored"},
      "nulls": {"type": null, "command": "n", "url": null},
      "loud": {"type": "SSE", "url": "https://l"},
      "url-only": {"url": "https://u"},
      "no-url": {"type": "http"},
      "bad-env": {"command": "c", "env": {"A": 1}}})",
                                      ExtensionScope::User);
  const auto resolved = resolved_mcp_servers(extension);
  // The result is in key order, not in the order written: nlohmann::json keeps object keys sorted,
  // so "zeta", written first, comes out last.
  const std::vector<std::pair<std::string, McpServerConfig>> expected = {
      {"alpha", McpSseServerConfig{{"https://a/sse", {{"X", "y"}}, std::nullopt, std::nullopt}}},
      {"nulls", McpStdioServerConfig{"n", {}, {}}},
      {"web", McpHttpServerConfig{{"https://w/mcp", {}, std::nullopt, std::nullopt}}},
      {"zeta", McpStdioServerConfig{"z", {"-v"}, {{"A", "1"}, {"B", "2"}}}},
  };
  EXPECT_EQ(resolved.servers, expected);
  // Eight entries give four servers and four errors: a bad entry is reported under its own name
  // and leaves its neighbours alone. The errors follow key order too.
  EXPECT_EQ(resolved.errors,
            (std::vector<std::string>{
                "extension `ext` mcpServers.bad-env: invalid type: integer `1`, expected a string",
                "extension `ext` mcpServers.loud: server `loud` declares unsupported transport `SSE` (allowed: "
                "stdio, sse, http)",
                "extension `ext` mcpServers.no-url: http server `no-url` requires `url`",
                "extension `ext` mcpServers.url-only: stdio server `url-only` requires `command`",
            }));

  // A servers value that is not an object counts as declaring nothing, and is not reported.
  for (const char* not_object : {"[1]", "null", "\"x\""}) {
    const auto none = resolved_mcp_servers(with_servers("ext", not_object, ExtensionScope::User));
    EXPECT_TRUE(none.servers.empty());
    EXPECT_TRUE(none.errors.empty());
  }
}

TEST(MergeExtensionMcpServers, ConfiguredAndEarlierExtensionsWin) {
  McpConfigCollection configured;
  configured["shared"] = ScopedMcpServerConfig{ConfigSource::Local, McpStdioServerConfig{"mine", {}, {}}};
  // The order of this vector is the precedence: both extensions declare "p", and the first one's
  // "p1" is kept.
  const std::vector<LoadedExtension> extensions = {
      with_servers("first", R"({"shared":{"command":"theirs"},"p":{"command":"p1"},"bad":{"type":"ws"}})",
                   ExtensionScope::Project),
      with_servers("second", R"({"p":{"command":"p2"},"u":{"command":"u2"}})", ExtensionScope::User),
  };
  const auto merged = merge_extension_mcp_servers(configured, extensions);
  // Configured servers pass through unchanged, so "shared" stays "mine". Added servers take their
  // source from the scope of the extension that brought them.
  McpConfigCollection expected = configured;
  expected["p"] = ScopedMcpServerConfig{ConfigSource::Project, McpStdioServerConfig{"p1", {}, {}}};
  expected["u"] = ScopedMcpServerConfig{ConfigSource::User, McpStdioServerConfig{"u2", {}, {}}};
  EXPECT_EQ(merged.servers, expected);
  // The refused transport is the sole warning. Losing a name to the configuration or to an earlier
  // extension, as "shared" and the second "p" do, is silent.
  EXPECT_EQ(merged.warnings, std::vector<std::string>{"extension `first` mcpServers.bad: server `bad` declares "
                                                      "unsupported transport `ws` (allowed: stdio, sse, http)"});
}

}  // namespace
}  // namespace runtime
