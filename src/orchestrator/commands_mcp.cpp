// The MCP server registry: lists the servers of the user's and the
// project's `.mcp.json`, checks that their programs can be found, and adds
// or removes entries in both files.

#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/command_env.hpp"
#include "config/mcp_json.hpp"
#include "orchestrator/command_text.hpp"
#include "orchestrator/slash_dispatch.hpp"
#include "orchestrator/user_files.hpp"
#include "support/process.hpp"

namespace orchestrator {

namespace fs = std::filesystem;

// Writes the entry to the .mcp.json in the user's configuration folder, creating that folder when
// needed. Errors come back as plain text, ready to be put into a message.
tl::expected<void, std::string> save_mcp_server_global(const std::string& name,
                                                       const runtime::McpServerEntry& entry) {
  const auto home = runtime::user_config_dir_compat();
  if (!home) return tl::make_unexpected(std::string("Cannot determine home directory"));
  std::error_code ec;
  // A folder that already exists is not an error for create_directories, so ec reports only a real
  // failure.
  fs::create_directories(*home, ec);
  if (ec) return tl::make_unexpected(fmt::format("mkdir: {}", ec.message()));
  auto saved = runtime::save_mcp_server_in(*home / ".mcp.json", name, entry);
  if (!saved) return tl::make_unexpected(std::move(saved.error().message));
  return {};
}

// Counterpart of save_mcp_server_global. It creates nothing: without a configuration folder path
// or a file there, it returns an error, which remove() shows only if the project's file failed as
// well.
tl::expected<void, std::string> remove_mcp_server_global(const std::string& name) {
  const auto home = runtime::user_config_dir_compat();
  if (!home) return tl::make_unexpected(std::string("Cannot determine home directory"));
  const fs::path file = *home / ".mcp.json";
  std::error_code ec;
  // With the error_code overload, a check that fails also reads as "does not exist" instead of
  // throwing.
  if (!fs::exists(file, ec)) return tl::make_unexpected(std::string("No global .mcp.json found"));
  auto removed = runtime::remove_mcp_server_in(file, name);
  if (!removed) return tl::make_unexpected(std::move(removed.error().message));
  return {};
}

namespace slash {
namespace {

constexpr std::string_view kAddUsage =
    "Usage: /mcp add <name> <command> [args...]\n\nExample: /mcp add filesystem npx -y "
    "@modelcontextprotocol/server-filesystem /home";

// Carries its own leading space, so callers can put it right behind the command and get no
// trailing blank when there are no arguments: {"-y", "pkg"} gives " -y pkg". The joined text is
// for display only.
std::string args_suffix(const runtime::McpServerEntry& entry) {
  return entry.args.empty() ? "" : fmt::format(" {}", fmt::join(entry.args, " "));
}

// Takes "<name> <command> [args...]". For "files npx -y pkg /home" the name is files, the command
// npx, and the arguments are -y, pkg and /home.
void add(AgentOrchestrator& o, std::string_view text) {
  auto [name, rest] = split_first_word(text);
  if (!rest) {
    warn(o, std::string(kAddUsage));
    return;
  }
  auto words = split_words(*rest);
  // The transport is not set here, so a new entry keeps the default of its type.
  runtime::McpServerEntry entry;
  // front() and begin() + 1 both need at least one word, so rest must not be blank at this point.
  entry.command = words.front();
  entry.args.assign(words.begin() + 1, words.end());
  const auto project = runtime::save_mcp_server(o.config.cwd, name, entry);
  // The user's copy is a convenience; only the project file is reported.
  (void)save_mcp_server_global(name, entry);
  // error() may be read only when the save failed, which is why the message is built inside the
  // conditional.
  const std::string note =
      project ? "" : fmt::format("\n\n(Warning: project .mcp.json: {})", project.error().message);
  info(o, fmt::format("MCP server added: {}\nCommand: {} {}\nSaved to: .tarvik/.mcp.json\n\nThe server will be "
                      "started on next session. Use /mcp to verify.{}",
                      name, entry.command, fmt::join(entry.args, " "), note));
}

// The entry may be in either file or in both, so both removals run before any result is tested;
// stopping after the first success would leave the other copy in place. One success is enough, and
// only when both fail are the two reasons shown.
void remove(AgentOrchestrator& o, const std::string& name) {
  const auto project = runtime::remove_mcp_server(o.config.cwd, name);
  const auto global = remove_mcp_server_global(name);
  if (!project && !global) {
    info(o, fmt::format("Could not remove '{}':\n  project: {}\n  global: {}", name, project.error().message,
                        global.error()));
    return;
  }
  info(o, fmt::format("MCP server removed: {}\n\nRemoved from .mcp.json configuration.", name));
}

// Asks the which utility for the program without starting it. The name is passed as a separate
// argument, not through a shell command line. If which itself cannot be run, the program counts as
// not found.
bool program_found(const std::string& program) {
  support::Command which;
  which.argv = {"which", program};
  const auto ran = support::run_process(which);
  return ran && ran->exit_code == 0;
}

// Runs one which process per configured server, one after another. READY therefore means that the
// command was found, not that the server starts or answers.
void status(AgentOrchestrator& o) {
  const auto servers = runtime::load_mcp_json(o.config.cwd);
  if (servers.empty()) {
    info(o, "No MCP servers configured.\n\nUse /mcp add <name> <command> to add one.");
    return;
  }
  std::string text = fmt::format("MCP Server Status ({} configured)\n\n", servers.size());
  for (const auto& [name, entry] : servers) {
    text += fmt::format("  [{}] {}\n    command: {}{}\n    transport: {}\n\n",
                        program_found(entry.command) ? "READY" : "NOT FOUND", name, entry.command,
                        args_suffix(entry), entry.transport);
  }
  info(o, std::move(text));
}

// Shows the same entries as status but skips the program lookup, so it starts no process. With
// nothing configured it becomes the help page.
void list(AgentOrchestrator& o) {
  const auto servers = runtime::load_mcp_json(o.config.cwd);
  if (servers.empty()) {
    info(o,
         "MCP Servers\n\nNo MCP servers configured.\n\nUsage:\n/mcp                         List connected servers\n"
         "/mcp add <name> <command>    Add an MCP server\n/mcp remove <name>           Remove an MCP server\n"
         "/mcp status                  Check server availability\n\nExample:\n/mcp add filesystem npx -y "
         "@modelcontextprotocol/server-filesystem /home\n/mcp add github npx -y "
         "@modelcontextprotocol/server-github\n\nMCP servers provide additional tools the AI can use.");
    return;
  }
  std::string text = fmt::format("MCP Servers ({} configured)\n\n", servers.size());
  for (const auto& [name, entry] : servers) {
    text += fmt::format("  {}\n    command: {}{}\n    transport: {}\n\n", name, entry.command, args_suffix(entry),
                        entry.transport);
  }
  text += "Usage: /mcp add <name> <command> | /mcp remove <name> | /mcp status";
  info(o, std::move(text));
}

// Anything not recognised ends in list, whose text explains the usage. That covers no argument at
// all, and also a bare "add" or "remove", because those prefixes include the space.
void mcp(AgentOrchestrator& o, const Args& args) {
  const std::string_view text = args ? std::string_view(*args) : std::string_view();
  if (text.starts_with("add ")) {
    add(o, trimmed_after(text, "add "));
  } else if (text.starts_with("remove ")) {
    remove(o, trimmed_after(text, "remove "));
  } else if (text == "status") {
    status(o);
  } else {
    list(o);
  }
}

const CommandRow kRows[] = {
    {{"mcp"}, mcp},
};

}  // namespace

// The span views a static array, so callers may keep it.
std::span<const CommandRow> mcp_commands() { return kRows; }

}  // namespace slash
}  // namespace orchestrator
