/*
 * Launches a sub-agent: the input is checked, type, model and name are settled, the task file and
 * manifest are written, and a job goes to the supervisor. The store files come before the start
 * because the end of a run is recorded by extending the task file. A start that fails is recorded
 * in the same files before the call reports it. The type table decides which tools a job may use,
 * with the general-purpose row as the fallback for absent and unknown types.
 */
#include "tools/agent_tool.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "config/execution_context.hpp"
#include "config/process_settings.hpp"
#include "engine/prompt.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"
#include "tools/dispatch_util.hpp"
#include "tools/subagent_supervisor.hpp"
#include "tools/tool_search.hpp"

namespace tools {
namespace {

constexpr std::string_view kDefaultModel = "ardent-summit-4-6";
constexpr std::string_view kGeneralPurpose = "general-purpose";
constexpr std::size_t kMaxSlugChars = 32;

constexpr std::string_view kNoSupervisor = "this engine does not run sub-agents";

// `tokens` are compared with the canonical form of the requested type, so they have to be written
// in that form: lower case, without spaces or punctuation.
struct TypeRow {
  std::string_view name;
  std::initializer_list<std::string_view> tokens;
  std::initializer_list<std::string_view> tools;
};

// No list holds "Agent": a sub-agent cannot start sub-agents of its own.
const TypeRow kTypes[] = {
    {"Explore",
     {"explore", "explorer", "exploreagent"},
     {"read_file", "glob_search", "grep_search", "WebFetch", "WebSearch", "ToolSearch", "Skill", "StructuredOutput"}},
    {"Plan",
     {"plan", "planagent"},
     {"read_file", "glob_search", "grep_search", "WebFetch", "WebSearch", "ToolSearch", "Skill", "TodoWrite",
      "StructuredOutput", "SendUserMessage"}},
    {"Verification",
     {"verify", "verifier", "verification", "verificationagent"},
     {"bash", "read_file", "glob_search", "grep_search", "WebFetch", "WebSearch", "ToolSearch", "TodoWrite",
      "StructuredOutput", "SendUserMessage", "PowerShell", "ExecuteCode"}},
    {"statusline-setup",
     {"statusline", "statuslinesetup"},
     {"bash", "read_file", "write_file", "edit_file", "glob_search", "grep_search", "ToolSearch"}},
    {"tarvik-guide",
     {"guide", "tarvikguide", "tarvikguideagent"},
     {"read_file", "glob_search", "grep_search", "WebFetch", "WebSearch", "ToolSearch", "Skill", "StructuredOutput",
      "SendUserMessage"}},
    {kGeneralPurpose,
     {"general", "generalpurpose", "generalpurposeagent"},
     {"bash", "read_file", "write_file", "edit_file", "glob_search", "grep_search", "WebFetch", "WebSearch",
      "TodoWrite", "Skill", "ToolSearch", "NotebookEdit", "Sleep", "SendUserMessage", "Config", "StructuredOutput",
      "REPL", "ExecuteCode", "PowerShell", "Knowledge", "AskUser"}},
};

// Relies on the general-purpose row standing last in `kTypes`; a row added after it would become
// the fallback instead.
const TypeRow& general_purpose() { return kTypes[std::size(kTypes) - 1]; }

AgentType type_of(std::string name, const TypeRow& row) {
  return AgentType{std::move(name), std::set<std::string>(row.tools.begin(), row.tools.end())};
}

bool is_blank(std::string_view text) { return support::trim_unicode(text).empty(); }

std::string nanos_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast below would turn into
  // a huge number.
  if (since.count() < 0) return "0";
  return std::to_string(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()));
}

std::string task_file_text(const AgentOutput& output, std::string_view prompt) {
  return fmt::format(
      "# Agent Task\n\n- id: {}\n- name: {}\n- description: {}\n- subagent_type: {}\n- created_at: {}\n\n"
      "## Prompt\n\n{}\n",
      output.agent_id, output.name, output.description, output.subagent_type.value_or(""), output.created_at, prompt);
}

runtime::ToolOutcome fail(std::string text) { return tl::make_unexpected(runtime::ToolError{std::move(text)}); }

}  // namespace

AgentType agent_type_for(const std::optional<std::string>& subagent_type) {
  const std::string_view given = subagent_type ? support::trim_unicode(*subagent_type) : std::string_view();
  if (given.empty()) return type_of(std::string(kGeneralPurpose), general_purpose());
  // Spelling variants meet here: "Explore-Agent" becomes "exploreagent", which is a token of the
  // Explore row.
  const std::string token = canonical_tool_token(given);
  for (const auto& row : kTypes) {
    for (auto known : row.tokens) {
      if (known == token) return type_of(std::string(row.name), row);
    }
  }
  // The caller's wording survives as the type's name, so it appears in the manifest and the system
  // prompt, while the tools are those of the fallback row.
  return type_of(std::string(given), general_purpose());
}

std::string slugify_agent_name(std::string_view text) {
  std::string mapped;
  for (std::size_t pos = 0; pos < text.size();) {
    // The decoder advances `pos`, which is why the loop header has no step. A multi-byte character
    // is seen once and adds at most one dash.
    const char32_t c = support::decode_utf8_at(text, pos);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      mapped.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      mapped.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (mapped.empty() || mapped.back() != '-') {
      mapped.push_back('-');
    }
  }
  const auto first = mapped.find_first_not_of('-');
  if (first == std::string::npos) return "";
  const auto last = mapped.find_last_not_of('-');
  // Example: "Fix: the Bug!" maps to "fix-the-bug-" and is trimmed to "fix-the-bug". The text is
  // pure ASCII by now, so the cut at 32 cannot split a character.
  return mapped.substr(first, last - first + 1).substr(0, kMaxSlugChars);
}

runtime::ToolOutcome run_agent(AgentInput input, SubagentSupervisor* supervisor) {
  const std::string isolation = input.isolation.value_or("thread");
  if (is_blank(input.description)) return fail("description must not be empty");
  if (is_blank(input.prompt)) return fail("prompt must not be empty");
  if (!supervisor) return fail(fmt::format("failed to spawn sub-agent: {}", kNoSupervisor));

  // The id names both store files and is part of the name the supervisor gets, so the three can be
  // matched.
  const std::string agent_id = "agent-" + nanos_since_epoch();
  auto store = agent_store_dir();
  if (!store) return fail(std::move(store.error()));
  // With an empty store path there is no directory to create, and the file names below stand as
  // relative paths.
  if (!store->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(*store, ec);
    if (ec) return fail(io_to_string(ec));
  }

  AgentOutput output;
  output.agent_id = agent_id;
  output.output_file = *store / (agent_id + ".md");
  output.manifest_file = *store / (agent_id + ".json");
  const AgentType type = agent_type_for(input.subagent_type);
  const std::string_view model = input.model ? support::trim_unicode(*input.model) : std::string_view();
  output.model = model.empty() ? std::string(kDefaultModel) : std::string(model);
  output.name = input.name ? slugify_agent_name(*input.name) : std::string();
  // Covers an absent name and one that slugs to nothing, such as "!!!".
  if (output.name.empty()) output.name = slugify_agent_name(input.description);
  output.description = input.description;
  output.subagent_type = type.name;
  output.status = "running";
  output.created_at = iso8601_now();
  output.started_at = output.created_at;

  auto cwd = runtime::turn_working_dir();
  if (!cwd) return fail(io_to_string(cwd.error()));
  const auto& options = supervisor->options();
  // Built before the store files are written, so a failure here leaves no record of a sub-agent
  // that never ran.
  auto system_prompt = runtime::load_system_prompt(
      *cwd, options.today(), options.os_name, options.os_version,
      runtime::PromptWorkspace{runtime::judge_workspace_trust(*cwd), runtime::in_server_turn()});
  if (!system_prompt) return fail(std::move(system_prompt.error().message));
  system_prompt->push_back(fmt::format(
      "You are a background sub-agent of type `{}`. Work only on the delegated task, use only the tools available "
      "to you, do not ask the user questions, and finish with a concise result.",
      type.name));

  if (auto written = support::write_file_atomic(output.output_file, task_file_text(output, input.prompt));
      !written) {
    return fail(io_to_string(written.error()));
  }
  if (auto written = write_agent_manifest(output); !written) return fail(std::move(written.error()));

  // `output` is copied, not moved, because the failure record and the answer below still need it.
  AgentJob job{output, std::move(input.prompt), std::move(*system_prompt), type.allowed_tools};
  tl::expected<void, std::string> started;
  // Other texts, like an absent value, mean a thread.
  if (isolation == "process" || isolation == "subprocess") {
    started = supervisor->start_process("tarvik-agent-proc-" + agent_id, std::move(job));
  } else {
    started = supervisor->start("tarvik-agent-" + agent_id, std::move(job));
  }
  if (!started) {
    const std::string error = fmt::format("failed to spawn sub-agent: {}", started.error());
    // The manifest already says "running", so it has to be corrected here. If that fails too, the
    // caller gets the store's error in place of the spawn error.
    if (auto recorded = persist_agent_terminal_state(output, "failed", std::nullopt, error); !recorded) {
      return fail(std::move(recorded.error()));
    }
    return fail(error);
  }
  // Answers with the launch snapshot, even if the sub-agent has already ended and rewritten its
  // manifest.
  return agent_manifest_text(output);
}

}  // namespace tools
