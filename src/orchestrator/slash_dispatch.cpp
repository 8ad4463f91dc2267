#include "orchestrator/slash_dispatch.hpp"

#include <utility>

#include <fmt/format.h>

#include "commands/handler.hpp"
#include "commands/loader.hpp"
#include "exec/git_commands.hpp"
#include "support/utf8.hpp"

namespace orchestrator::slash {
namespace {

// What the shared handler's compaction keeps and when it compacts.
constexpr runtime::CompactionConfig kFallThroughCompaction{10, 100000};

const std::array kGroups{
    status_commands, screen_commands, model_commands, session_commands, knowledge_commands,
    prompt_commands, git_commands, workspace_commands,
    mcp_commands, app_commands, localai_commands, export_commands,
};

bool is_space(char32_t cp) { return support::is_unicode_whitespace(cp); }

// The user's and the project's custom commands, read anew each time so a
// file added meanwhile counts. The project's own commands are offered in an
// untrusted workspace too: one runs only when the user types its name, and
// it becomes a prompt, not a program. True when a custom command took the
// name.
bool run_custom_command(AgentOrchestrator& orchestrator, const ParsedCommand& command) {
  auto found = commands::resolve_custom_command(command.name, orchestrator.config.cwd);
  if (!found) return false;
  std::string prompt = commands::render_command(*found, command.args.value_or(""));
  info(orchestrator, fmt::format("Running /{} [{}]", found->name, commands::command_source_label(found->source)));
  orchestrator.submit_to_primary(std::move(prompt), std::nullopt, std::nullopt);
  return true;
}

}  // namespace

ParsedCommand parse_command(std::string_view text) {
  ParsedCommand out;
  out.full_text = !text.empty() && text.front() == '/' ? std::string(text) : fmt::format("/{}", text);
  std::string_view rest = out.full_text;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  for (std::size_t pos = 0; pos < rest.size();) {
    const std::size_t start = pos;
    if (is_space(support::decode_utf8_at(rest, pos))) {
      out.name = std::string(rest.substr(0, start));
      out.args = std::string(support::trim_unicode(rest.substr(pos)));
      return out;
    }
  }
  out.name = std::string(rest);
  return out;
}

const CommandRow* find_command(std::string_view name) {
  for (const auto group : kGroups) {
    for (const auto& row : group()) {
      for (const auto accepted : row.names) {
        if (!accepted.empty() && accepted == name) return &row;
      }
    }
  }
  return nullptr;
}

void handle_slash_command(AgentOrchestrator& orchestrator, const std::string& command) {
  const ParsedCommand parsed = parse_command(command);
  if (const auto* row = find_command(parsed.name)) {
    row->run(orchestrator, parsed.args);
    return;
  }
  // Under the conversation's lock from the call to the storing of its
  // result, so a turn that ends meanwhile is not overwritten. Stored in
  // place: a turn still running keeps the right to store its own result.
  auto message = orchestrator.session->modify([&](runtime::Session& session) -> std::optional<std::string> {
    auto answer = commands::handle_slash_command(parsed.full_text, session, kFallThroughCompaction);
    if (!answer) return std::nullopt;
    session = std::move(answer->session);
    return std::move(answer->message);
  });
  if (message) {
    info(orchestrator, std::move(*message));
    return;
  }
  if (run_custom_command(orchestrator, parsed)) return;
  warn(orchestrator, fmt::format("Unknown command: /{}. Type /help for available commands.", parsed.name));
}

void info(AgentOrchestrator& orchestrator, std::string text) {
  orchestrator.ui_tx.send(events::SystemMessage{std::move(text), "info"});
}

void warn(AgentOrchestrator& orchestrator, std::string text) {
  orchestrator.ui_tx.send(events::SystemMessage{std::move(text), "warning"});
}

void submit(AgentOrchestrator& orchestrator, std::string prompt) {
  orchestrator.submit_to_primary(std::move(prompt), std::nullopt, std::nullopt);
}

bool blank(std::string_view text) { return support::trim_unicode(text).empty(); }

std::string program_output(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  return runtime::lenient_output(cwd, argv).value_or("");
}

tl::expected<std::string, std::string> workspace_git_output(const AgentOrchestrator& orchestrator,
                                                            const std::vector<std::string>& args) {
  auto output = runtime::repository_output(orchestrator.config.cwd, args, orchestrator.config.workspace_hooks);
  if (!output) return tl::make_unexpected(std::move(output.error().message));
  return std::move(*output);
}

std::string user_request(const Args& args) { return args ? fmt::format("\n\nUser request: {}", *args) : ""; }

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  for (const auto piece : support::split_unicode(text, is_space)) out.emplace_back(piece);
  return out;
}

}  // namespace orchestrator::slash
