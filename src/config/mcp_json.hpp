#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace support {
class JsonSource;
struct DecodeError;
}  // namespace support

// `.mcp.json` files: MCP servers by name, one file in the user's
// configuration home and one in the workspace's `.tarvik` directory. Only the
// project file is ever written.
namespace runtime {

/// The transport every entry read from `.mcp.json` gets: "stdio".
std::string default_stdio();

/// One MCP server as listed in `.mcp.json` or under `mcpServers` in a
/// settings file.
struct McpServerEntry {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string transport = default_stdio();

  friend bool operator==(const McpServerEntry&, const McpServerEntry&) = default;
};

/// Strict reading of an entry under `mcpServers` in a settings file: `command`
/// required, `args`, `env` and `transport` defaulted, unknown keys skipped, a
/// key given twice refused; also the array form [command, args, env,
/// transport]. Returns the decoder's error text on failure.
tl::expected<void, support::DecodeError> decode_json(support::JsonSource& src, McpServerEntry& out);

using McpServerMap = std::map<std::string, McpServerEntry>;

/// A failed change to the project's `.mcp.json`, as shown to the user.
struct McpFileError {
  std::string message;
};

/// An `.mcp.json` that counts for nothing because its server `entry` has no
/// string `command`; most often a remote server written where only local
/// ones are read.
struct McpJsonSkipped {
  std::filesystem::path file;
  std::string entry;

  bool operator==(const McpJsonSkipped&) const = default;
};

/// What to tell the user about `skipped` (without a diagnostic prefix).
std::string mcp_json_skipped_notice(const McpJsonSkipped& skipped);

/// The servers of one `.mcp.json`; none when the file is missing, unreadable,
/// not JSON, has no `mcpServers` object, or any server lacks a string
/// `command` (the whole file then counts for nothing; that case alone is
/// added to `skipped` when given, naming the first such server).
std::optional<McpServerMap> load_mcp_json_file(const std::filesystem::path& path,
                                               std::vector<McpJsonSkipped>* skipped = nullptr);

/// `load_mcp_json_file` of the workspace's `.tarvik/.mcp.json`, opened
/// beneath `project_dir` and read from what was opened: one that leads out of
/// it is skipped with a notice.
std::optional<McpServerMap> load_project_mcp_json(const std::filesystem::path& project_dir,
                                                  std::vector<McpJsonSkipped>* skipped = nullptr);

/// The user file's servers (skipped when the settings home is empty) with the
/// project file's servers over them. Never fails: an unusable file counts as
/// absent.
McpServerMap load_mcp_json(const std::filesystem::path& project_dir, std::vector<McpJsonSkipped>* skipped = nullptr);

/// The user file's servers alone: what a workspace that is not trusted gets.
McpServerMap load_user_mcp_json(std::vector<McpJsonSkipped>* skipped = nullptr);

/// Adds `name` to the project's `.tarvik/.mcp.json`, replacing a server of
/// that name, and keeps everything else in the file. Errors: "mkdir error: …",
/// "Read: …" or "Parse: …" for an existing file that can't be used (the file
/// is left untouched), an error when the document or its `mcpServers` is not
/// an object, "Write: …".
tl::expected<void, McpFileError> save_mcp_server(const std::filesystem::path& project_dir,
                                                 const std::string& name,
                                                 const McpServerEntry& entry);

/// Deletes `name` from the project's `.tarvik/.mcp.json` (an absent name is
/// not an error). Errors: "No .mcp.json found", "Read: …", "Parse: …", an
/// error when the document or its `mcpServers` is not an object, "Write: …";
/// the file is untouched on every error.
tl::expected<void, McpFileError> remove_mcp_server(const std::filesystem::path& project_dir,
                                                   const std::string& name);

/// The same two changes to the `.mcp.json` file at `file`, whose directory
/// must exist; a missing file counts as an empty document (the removal then
/// writes one). The errors are those of the project file's changes.
tl::expected<void, McpFileError> save_mcp_server_in(const std::filesystem::path& file, const std::string& name,
                                                    const McpServerEntry& entry);
tl::expected<void, McpFileError> remove_mcp_server_in(const std::filesystem::path& file, const std::string& name);

}  // namespace runtime
