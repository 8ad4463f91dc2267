/*
 * Locates the agent store, turns a sub-agent's record into manifest JSON and records how a run
 * ended. Ending a run follows a fixed order: the task file is read, extended with a result section
 * and replaced, and the manifest is rewritten after that has worked. A manifest with a final
 * status therefore implies a task file that already holds the result. Failures come back as text,
 * not as error codes.
 */
#include "tools/agent_store.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/process_settings.hpp"
#include "config/tool_settings.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"
#include "tools/dispatch_util.hpp"

namespace tools {
namespace {

bool is_blank(std::string_view text) { return support::trim_unicode(text).empty(); }

std::string os_error_text(int code) { return io_to_string(std::error_code(code, std::system_category())); }

// Blank texts get no heading, so a run without a response or error adds just the status line. The
// leading newline sets the section off from the task text.
std::string result_section(std::string_view status, const std::optional<std::string>& result,
                           const std::optional<std::string>& error) {
  std::string out = fmt::format("\n## Result\n\n- status: {}\n", status);
  if (result && !is_blank(*result)) out += fmt::format("\n### Final response\n\n{}\n", support::trim_unicode(*result));
  if (error && !is_blank(*error)) out += fmt::format("\n### Error\n\n{}\n", support::trim_unicode(*error));
  return out;
}

}  // namespace

std::string agent_manifest_text(const AgentOutput& output) {
  // An absent type or model is written as null, whereas the keys guarded by `if` below are left
  // out when unset.
  const auto optional_text = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["agentId"] = output.agent_id;
  json["name"] = output.name;
  json["description"] = output.description;
  json["subagentType"] = optional_text(output.subagent_type);
  json["model"] = optional_text(output.model);
  json["status"] = output.status;
  json["outputFile"] = output.output_file.string();
  json["manifestFile"] = output.manifest_file.string();
  json["createdAt"] = output.created_at;
  if (output.started_at) json["startedAt"] = *output.started_at;
  if (output.completed_at) json["completedAt"] = *output.completed_at;
  if (output.error) json["error"] = *output.error;
  return to_pretty_json(json);
}

tl::expected<void, std::string> write_agent_manifest(const AgentOutput& output) {
  auto written = support::write_file_atomic(output.manifest_file, agent_manifest_text(output));
  if (!written) return tl::make_unexpected(io_to_string(written.error()));
  return {};
}

tl::expected<void, std::string> persist_agent_terminal_state(const AgentOutput& output, std::string_view status,
                                                             const std::optional<std::string>& result,
                                                             const std::optional<std::string>& error) {
  // The store files are rewritten whole, never appended in place, so a
  // reader never sees half a result section.
  auto task = support::read_file(output.output_file);
  if (!task) return tl::make_unexpected(io_to_string(task.error()));
  // A successful read that holds no text object means the file is missing. Reporting ENOENT avoids
  // creating a task file that has a result but no task.
  if (!*task) return tl::make_unexpected(os_error_text(ENOENT));
  auto appended = support::write_file_atomic(output.output_file, **task + result_section(status, result, error));
  if (!appended) return tl::make_unexpected(io_to_string(appended.error()));

  // Changing a copy keeps the caller's launch record intact; paths, id and start time carry over.
  AgentOutput terminal = output;
  terminal.status = std::string(status);
  terminal.completed_at = iso8601_now();
  terminal.error = error;
  return write_agent_manifest(terminal);
}

tl::expected<std::filesystem::path, std::string> agent_store_dir() {
  if (auto store = runtime::agent_store_setting()) return *store;
  auto cwd = runtime::turn_working_dir();
  if (!cwd) return tl::make_unexpected(io_to_string(cwd.error()));
  return agent_store_dir_for(std::nullopt, *cwd);
}

std::filesystem::path agent_store_dir_for(const std::optional<std::filesystem::path>& configured,
                                          const std::filesystem::path& cwd) {
  if (configured) return *configured;
  const auto parent = cwd.parent_path();
  // Example: /home/u/proj has the parent /home/u, so the base is /home. For /proj the parent is
  // the root, whose relative path is empty, and the store goes into /proj itself.
  const bool has_grandparent = !cwd.relative_path().empty() && !parent.relative_path().empty();
  const auto base = has_grandparent ? parent.parent_path() : cwd;
  return base / ".tarvik-agents";
}

}  // namespace tools
