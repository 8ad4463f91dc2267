/*
 * Loads, merges and edits the JSON files that list local servers under `mcpServers`. A load yields
 * nothing for a file it can't read or parse, and a single unusable entry discards that file's
 * whole list. An edit reads the document, changes it in memory and replaces the file atomically,
 * so other members survive and a document that can't be read stops the edit before anything is
 * written. The project's file is reached through calls confined to the project folder, while the
 * functions ending in `_in` and load_mcp_json_file take a path as given.
 */
#include "config/mcp_json.hpp"

#include <fcntl.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config_paths.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/json_decode.hpp"
#include "support/json_write.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Standard JSON, last of a repeated key winning; text that is not UTF-8 is
// refused as the files' other readers refuse it.
tl::expected<json, std::string> parse_document(const std::string& text) {
  if (!support::is_valid_utf8(text)) return tl::make_unexpected(std::string("invalid UTF-8"));
  auto doc = support::parse_value(text);
  if (!doc) return tl::make_unexpected(std::move(doc.error().message));
  return std::move(*doc);
}

// Only a missing or non-string `command` rejects the entry. An `args` or `env` of the wrong type
// is ignored and non-string elements are dropped, so args of ["a", 1, "b"] become "a" and "b".
// `transport` is not looked at and keeps its initial value.
std::optional<McpServerEntry> read_server(const json& server) {
  if (!server.is_object()) return std::nullopt;
  const auto command = server.find("command");
  if (command == server.end() || !command->is_string()) return std::nullopt;
  McpServerEntry entry;
  entry.command = command->get<std::string>();
  if (const auto args = server.find("args"); args != server.end() && args->is_array()) {
    for (const auto& arg : *args) {
      if (arg.is_string()) entry.args.push_back(arg.get<std::string>());
    }
  }
  if (const auto env = server.find("env"); env != server.end() && env->is_object()) {
    for (const auto& [key, value] : env->items()) {
      if (value.is_string()) entry.env.emplace(key, value.get<std::string>());
    }
  }
  return entry;
}

// The file as a JSON document to change, or the error that leaves it
// untouched: a save must never replace content it could not read.
tl::expected<json, McpFileError> parse_for_update(
    const tl::expected<std::optional<std::string>, support::IoError>& text, const fs::path& path) {
  // Two layers to unwrap: the outer one is a failed read, the inner one says whether there is any
  // text.
  if (!text)
    return tl::make_unexpected(McpFileError{fmt::format("Read: {}", text.error().message)});
  // With no text the edit starts from an empty object, which is how a first save gets its
  // document. An empty string is not this case: it goes to the parser.
  if (!*text) return json::object();
  auto doc = parse_document(**text);
  if (!doc) return tl::make_unexpected(McpFileError{fmt::format("Parse: {}", doc.error())});
  if (!doc->is_object()) {
    return tl::make_unexpected(
        McpFileError{fmt::format("{}: the document is not a JSON object", path.string())});
  }
  return std::move(*doc);
}

tl::expected<json, McpFileError> read_for_update(const fs::path& path) {
  return parse_for_update(support::read_regular_file(path), path);
}

// Parent folders are not created here, so the folder of `path` has to exist already.
tl::expected<void, McpFileError> write_document(const fs::path& path, const json& doc) {
  const std::string text = support::to_pretty(doc);
  if (auto written =
          support::write_file_atomic(path, text, {.mode = std::nullopt, .create_parents = false});
      !written) {
    return tl::make_unexpected(McpFileError{fmt::format("Write: {}", written.error().message)});
  }
  return {};
}

// The project's `.tarvik/.mcp.json`, read and replaced beneath the project
// folder: a `.tarvik` or `.mcp.json` that links out of it is refused.
constexpr const char* kProjectFile = ".tarvik/.mcp.json";

// The text of a failed step: the door's own where the way led out of the
// project, else the system's words.
std::string step_error(const support::IoError& error) {
  // With a code of 0 there is no system error to name, and the category would answer with its text
  // for success; the message is then the only useful one.
  if (error.code == support::kLeavesFolder || error.code == 0) return error.message;
  return std::generic_category().message(error.code);
}

// Runs one edit in the order read, change, write. `change` gets the parsed object and the path to
// use in messages; if it returns an error, nothing is written. File access goes through `project`
// with the relative name, never through `shown`.
template <typename Change>
tl::expected<void, McpFileError> change_project_file(const support::Beneath& project, Change change) {
  const fs::path shown = project.root() / kProjectFile;
  auto doc = parse_for_update(project.read(kProjectFile), shown);
  if (!doc) return tl::make_unexpected(std::move(doc.error()));
  if (auto changed = change(*doc, shown); !changed) return tl::make_unexpected(std::move(changed.error()));
  if (auto written = project.write_atomic(kProjectFile, support::to_pretty(*doc), {.create_parents = false});
      !written) {
    return tl::make_unexpected(McpFileError{fmt::format("Write: {}", written.error().message)});
  }
  return {};
}

// Needs a document that is an object, which parse_for_update ensures; operator[] with a key would
// throw on an array or a string. A missing `mcpServers` is added empty, while one of another type,
// null included, is an error and is not overwritten. The pointer leads into `doc` and must not
// outlive it.
tl::expected<json*, McpFileError> servers_object(json& doc, const fs::path& path) {
  if (!doc.contains("mcpServers")) doc["mcpServers"] = json::object();
  json& servers = doc["mcpServers"];
  if (!servers.is_object()) {
    return tl::make_unexpected(
        McpFileError{fmt::format("{}: `mcpServers` is not a JSON object", path.string())});
  }
  return &servers;
}

}  // namespace

std::string default_stdio() { return "stdio"; }

// Separate from read_server and stricter: the record reader handles the fields, and `command` is
// the only one without a default.
support::DecodeStatus decode_json(support::JsonSource& src, McpServerEntry& out) {
  using support::field;
  return support::read_record(src, out, "McpServerEntry",
                              field("command", &McpServerEntry::command),
                              field("args", &McpServerEntry::args).or_default(),
                              field("env", &McpServerEntry::env).or_default(),
                              field("transport", &McpServerEntry::transport).or_default());
}

std::string mcp_json_skipped_notice(const McpJsonSkipped& skipped) {
  return fmt::format(
      "{}: server `{}` has no `command`, so no server of this file is used. This file lists local (stdio) servers "
      "only; remote servers go in `mcpServers` of the settings.",
      skipped.file.string(), skipped.entry);
}

namespace {

// All or nothing: the first unusable entry ends the loop and drops those already read, so a call
// records at most one skipped entry. An empty `mcpServers` object gives an empty map, not
// std::nullopt.
std::optional<McpServerMap> servers_of(const std::optional<std::string>& text, const fs::path& path,
                                       std::vector<McpJsonSkipped>* skipped) {
  if (!text) return std::nullopt;
  auto doc = parse_document(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto servers = doc->find("mcpServers");
  if (servers == doc->end() || !servers->is_object()) return std::nullopt;
  McpServerMap out;
  for (const auto& [name, value] : servers->items()) {
    auto entry = read_server(value);
    if (!entry) {
      // `skipped` may be null when the caller doesn't want to know; the result is the same.
      if (skipped) skipped->push_back(McpJsonSkipped{path, name});
      return std::nullopt;
    }
    out.insert_or_assign(name, std::move(*entry));
  }
  return out;
}

}  // namespace

// A failed read and a file with unusable content both come back as std::nullopt; only an unusable
// entry leaves a trace, in `skipped`.
std::optional<McpServerMap> load_mcp_json_file(const fs::path& path, std::vector<McpJsonSkipped>* skipped) {
  auto text = support::read_regular_file(path);
  if (!text) return std::nullopt;
  return servers_of(*text, path, skipped);
}

std::optional<McpServerMap> load_project_mcp_json(const fs::path& project_dir, std::vector<McpJsonSkipped>* skipped) {
  const fs::path rel = fs::path(".tarvik") / ".mcp.json";
  // An empty project_dir means the current directory. Only the root needs the ".": joined to an
  // empty path, the relative name stands alone in messages.
  const fs::path root = project_dir.empty() ? fs::path(".") : project_dir;
  auto text = support::read_file_beneath(root, rel);
  // Only a path that leads out of the folder is reported; other read failures just mean that the
  // project adds no servers.
  if (!text) {
    // A link out of the workspace would name servers from a file of someone
    // else's choosing.
    if (text.error().code == support::kLeavesFolder) support::report_refused("mcp", project_dir / rel, root, text.error());
    return std::nullopt;
  }
  return servers_of(*text, project_dir / rel, skipped);
}

// Without a home folder, or without a usable file in it, the result is an empty map, so the caller
// has no error to handle.
McpServerMap load_user_mcp_json(std::vector<McpJsonSkipped>* skipped) {
  if (const std::string home = settings_config_home(); !home.empty()) {
    if (auto user = load_mcp_json_file(fs::path(home) / ".mcp.json", skipped)) return std::move(*user);
  }
  return {};
}

// The user's servers go in first so that the project's replace those of the same name. Entries are
// replaced whole, not merged: if the user's `db` has an `env` and the project's has none, the
// result has none. An unusable project file leaves the user's servers in place.
McpServerMap load_mcp_json(const fs::path& project_dir, std::vector<McpJsonSkipped>* skipped) {
  McpServerMap out = load_user_mcp_json(skipped);
  if (auto project = load_project_mcp_json(project_dir, skipped)) {
    for (auto& [name, entry] : *project) out.insert_or_assign(name, std::move(entry));
  }
  return out;
}

// Replaces the named entry entirely, so keys the old one had beyond those written here are lost;
// other servers and other top-level members stay.
tl::expected<void, McpFileError> save_mcp_server_in(const fs::path& path, const std::string& name,
                                                    const McpServerEntry& entry) {
  auto doc = read_for_update(path);
  if (!doc) return tl::make_unexpected(std::move(doc.error()));
  auto servers = servers_object(*doc, path);
  if (!servers) return tl::make_unexpected(std::move(servers.error()));
  // A braced list whose items are all pairs starting with a string becomes a JSON object, not an
  // array. `env` is added only when it has content.
  json server = {{"command", entry.command}, {"args", entry.args}};
  if (!entry.env.empty()) server["env"] = entry.env;
  (**servers)[name] = std::move(server);
  return write_document(path, *doc);
}

// Removing a name that is not listed succeeds as well, and the document is written back in either
// case.
tl::expected<void, McpFileError> remove_mcp_server_in(const fs::path& path, const std::string& name) {
  auto doc = read_for_update(path);
  if (!doc) return tl::make_unexpected(std::move(doc.error()));
  // Tested first because servers_object would add an empty `mcpServers` to a document that has
  // none.
  if (doc->contains("mcpServers")) {
    auto servers = servers_object(*doc, path);
    if (!servers) return tl::make_unexpected(std::move(servers.error()));
    (*servers)->erase(name);
  }
  return write_document(path, *doc);
}

tl::expected<void, McpFileError> save_mcp_server(const fs::path& project_dir,
                                                 const std::string& name,
                                                 const McpServerEntry& entry) {
  // The project folder is the caller's own; only what lies in it is reached
  // beneath it.
  std::error_code ec;
  // The error code is not examined: if the folder could not be made, opening it on the next line
  // fails and reports why.
  fs::create_directories(project_dir, ec);
  auto project = support::Beneath::open(project_dir);
  if (!project) return tl::make_unexpected(McpFileError{fmt::format("mkdir error: {}", step_error(project.error()))});
  // Must come before the change, whose write does not create parent folders.
  if (auto made = project->create_directories(".tarvik", 0777); !made) {
    return tl::make_unexpected(McpFileError{fmt::format("mkdir error: {}", step_error(made.error()))});
  }
  // The callback runs between the read and the write, so an `mcpServers` of the wrong type leaves
  // the file as it was.
  return change_project_file(*project, [&](json& doc, const fs::path& shown) -> tl::expected<void, McpFileError> {
    auto servers = servers_object(doc, shown);
    if (!servers) return tl::make_unexpected(std::move(servers.error()));
    json server = {{"command", entry.command}, {"args", entry.args}};
    if (!entry.env.empty()) server["env"] = entry.env;
    (**servers)[name] = std::move(server);
    return {};
  });
}

tl::expected<void, McpFileError> remove_mcp_server(const fs::path& project_dir,
                                                   const std::string& name) {
  auto project = support::Beneath::open(project_dir);
  if (!project) return tl::make_unexpected(McpFileError{"No .mcp.json found"});
  // Checks presence before the edit, because parse_for_update turns an absent text into an empty
  // object and the write would then create a file just to remove a server from it. On Linux,
  // O_PATH locates the file without opening its content.
  auto present = project->open_file(kProjectFile, O_PATH);
  if (!present) {
    // A path leading out of the project keeps its own message; other failures are all answered as
    // a file that isn't there.
    if (present.error().code == support::kLeavesFolder) {
      return tl::make_unexpected(McpFileError{present.error().message});
    }
    return tl::make_unexpected(McpFileError{"No .mcp.json found"});
  }
  return change_project_file(*project, [&](json& doc, const fs::path& shown) -> tl::expected<void, McpFileError> {
    // As in remove_mcp_server_in, the test keeps servers_object from adding an empty `mcpServers`;
    // erasing an unknown name does nothing.
    if (doc.contains("mcpServers")) {
      auto servers = servers_object(doc, shown);
      if (!servers) return tl::make_unexpected(std::move(servers.error()));
      (*servers)->erase(name);
    }
    return {};
  });
}

}  // namespace runtime
