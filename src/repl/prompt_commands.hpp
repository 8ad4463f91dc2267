#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/service_settings.hpp"
#include "repl/command_context.hpp"
#include "repl/web_requests.hpp"

// The REPL commands that turn a short argument into a prepared prompt and
// send it as an ordinary turn, so prompt and answer stay in the
// conversation: /translate, /knowledge (which first asks the hosted
// knowledge service), /diagram (which also saves the answer's Mermaid
// block) and /add-dir (which lists a directory's files for the model).
namespace tarvik {

struct PromptCommandContext {
  /// The directory relative paths are read from and files are written to.
  std::filesystem::path cwd;
  std::FILE* out = stdout;
  /// Runs a prompt as an ordinary REPL turn.
  TurnRunner turn;
  /// The text blocks of the conversation's last message, joined; read after
  /// a turn of the command's own.
  std::function<std::string()> last_answer;
  /// Whole seconds since the Unix epoch, for the names of written files.
  std::function<std::int64_t()> now_seconds;
};

/// The text of the first fenced block of `text`: the lines after the first
/// line that begins with three backticks, up to the next such line or the
/// end, joined with "\n". Only the start of a line counts; a "\r" before a
/// line break is dropped. Empty when there is none.
std::string first_fenced_block(std::string_view text);

/// "{prefix}-{seconds}{suffix}", with 0 for a time before the epoch.
std::string timestamped_name(std::string_view prefix, std::int64_t seconds, std::string_view suffix);

/// /translate <language> <text>.
CommandResult<> run_translate(const PromptCommandContext& ctx, const std::optional<std::string>& language,
                              const std::optional<std::string>& text);

/// /knowledge <query>: asks the knowledge service at `service.url` (the
/// default endpoint when unset) with `service.key`, then lets the model
/// answer from its results; when the service fails, from the query alone. A
/// refused key (401) ends the command without a turn.
CommandResult<> run_knowledge(const PromptCommandContext& ctx, const std::optional<std::string>& query,
                              const runtime::KnowledgeServiceSettings& service,
                              const WebRequestSettings& web = {kKnowledgeTimeout});

/// /diagram <description>: asks for a Mermaid diagram and saves its block
/// as "diagram-{seconds}.mmd".
CommandResult<> run_diagram(const PromptCommandContext& ctx, const std::optional<std::string>& description);

/// /add-dir <path>: tells the model of the directory's files (three levels
/// deep, links not followed, the first 100 listed).
CommandResult<> run_add_dir(const PromptCommandContext& ctx, const std::optional<std::string>& path);

}  // namespace tarvik
