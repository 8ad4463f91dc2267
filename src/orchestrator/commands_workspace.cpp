// The project folder (/init, /hooks, /rules, /trust), the information
// screens (/help, /voice, the about screen) and the prompt commands that
// wrap the user's text in a task for the primary agent.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/handler.hpp"
#include "orchestrator/slash_dispatch.hpp"
#include "orchestrator/worker_prompts.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/platform.hpp"
#include "support/strings.hpp"
#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace orchestrator::slash {
namespace {

namespace fs = std::filesystem;

// /rules shows at most this much of the rules file, and reads at most the
// second figure of it.
constexpr std::size_t kRulesShownBytes = 3000;
constexpr std::size_t kRulesReadBytes = 1u << 20;

std::string_view mode_name(const AgentOrchestrator& o) { return worker::permission_mode_name(o.config.permission_mode); }

void init(AgentOrchestrator& o, const Args&) {
  const fs::path root = o.config.cwd;
  // Made beneath the workspace: a `.tarvik` that links out of it is refused,
  // never written through.
  auto workspace = support::Beneath::open(root);
  if (!workspace) {
    o.ui_tx.send(events::SystemMessage{fmt::format("Failed to initialize: {}", workspace.error().message), "error"});
    return;
  }
  std::vector<std::string> created;
  for (const char* folder : {".tarvik", ".tarvik/commands", ".tarvik/agents"}) {
    auto existing = workspace->open_file(folder, O_PATH | O_NOFOLLOW);
    if (existing) continue;
    if (existing.error().code == support::kLeavesFolder) {
      o.ui_tx.send(events::SystemMessage{fmt::format("Failed to initialize: {}", existing.error().message), "error"});
      return;
    }
    if (workspace->create_directories(folder, 0777)) created.push_back("  " + (root / folder).string());
  }
  const fs::path settings = root / ".tarvik" / "settings.json";
  const nlohmann::json object = {{"model", o.config.model}, {"permissionMode", mode_name(o)}};
  // Created, never replaced: a settings file the user already has (or one
  // that appears meanwhile) stays as it is.
  if (!workspace->open_file(".tarvik/settings.json", O_PATH | O_NOFOLLOW)) {
    // A model name that is not UTF-8 is written with U+FFFD rather than
    // failing the command.
    const std::string text = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    auto written = workspace->create_exclusive(".tarvik/settings.json", text, 0644);
    if (written && *written) created.push_back("  " + settings.string());
  }
  if (created.empty()) {
    info(o, "Project already initialized. .tarvik/ directory exists.");
    return;
  }
  info(o, fmt::format("Project initialized. Created:\n{}", support::join(created, "\n")));
}

void hooks(AgentOrchestrator& o, const Args&) {
  // Listed beneath the workspace: a `.tarvik` or `hooks` that links out of
  // it lists nothing from outside.
  const fs::path dir = o.config.cwd / ".tarvik" / "hooks";
  std::optional<std::vector<support::BeneathEntry>> entries;
  if (auto workspace = support::Beneath::open(o.config.cwd)) {
    if (auto kind = workspace->kind(".tarvik/hooks"); kind && *kind && (*kind)->directory) {
      auto listed = workspace->list(".tarvik/hooks");
      if (listed) entries = std::move(*listed);
    } else if (!kind && kind.error().code == support::kLeavesFolder) {
      support::report_refused("hooks", dir, o.config.cwd, kind.error());
    }
  }
  if (!entries) {
    info(o, "No hooks configured.\n\nCreate .tarvik/hooks/ to add pre/post tool hooks.");
    return;
  }
  std::vector<std::string> lines;
  for (const auto& entry : *entries) lines.push_back("  " + support::utf8_lossy(entry.name));
  std::sort(lines.begin(), lines.end());
  if (lines.empty()) {
    info(o, "Hooks directory exists but no hooks configured.\n\nAdd pre/post tool hook scripts to .tarvik/hooks/");
    return;
  }
  info(o, fmt::format("Configured Hooks ({})\n\n{}", lines.size(), support::join(lines, "\n")));
}

void rules(AgentOrchestrator& o, const Args&) {
  // Read as the prompt reads it: beneath the workspace, from what was opened,
  // so a link out of it is not shown.
  auto workspace = support::Beneath::open(o.config.cwd);
  if (!workspace) {
    info(o, "No project rules found.\n\nCreate TARVIK.md or .tarvik/rules.md to define project-level rules.");
    return;
  }
  for (const char* name : {"TARVIK.md", ".tarvik/rules.md", ".tarvik/TARVIK.md"}) {
    const fs::path path = o.config.cwd / name;
    auto read = workspace->read_prefix(name, kRulesReadBytes);
    if (read && !*read) continue;
    // Only a regular file counts, as before anything was read.
    const int code = read ? 0 : read.error().code;
    if (!read && (code == ENOENT || code == ENOTDIR || code == EISDIR || code == 0)) continue;
    if (!read && read.error().code == support::kLeavesFolder) {
      support::report_refused("rules", path, o.config.cwd, read.error());
      continue;
    }
    std::string failure;
    if (!read) {
      failure = support::os_error_text(read.error());
    } else if (!support::is_valid_utf8(support::utf8_prefix((*read)->bytes, kRulesShownBytes))) {
      failure = "stream did not contain valid UTF-8";
    }
    if (!failure.empty()) {
      o.ui_tx.send(events::SystemMessage{fmt::format("Found {} but could not read it: {}", path.string(), failure),
                                         "error"});
      return;
    }
    const std::string& content = (*read)->bytes;
    // Cut on a character boundary so the shown text stays valid; a
    // workspace's text reaches the terminal without its control strings.
    const std::string shown =
        content.size() <= kRulesShownBytes && !(*read)->truncated
            ? content
            : fmt::format("{}...\n\n(truncated — {}{} bytes total)", support::utf8_prefix(content, kRulesShownBytes),
                          (*read)->truncated ? "more than " : "", content.size());
    info(o, support::strip_terminal_controls(fmt::format("Project Rules ({})\n\n{}", name, shown)));
    return;
  }
  info(o, "No project rules found.\n\nCreate TARVIK.md or .tarvik/rules.md to define project-level rules.");
}

void trust(AgentOrchestrator& o, const Args&) {
  info(o, fmt::format("Trusted Directories\n\nCurrent working directory: {}\n\nAll tools operate within this directory "
                      "by default.\nPermission mode: {}",
                      o.config.cwd.string(), mode_name(o)));
}

void help(AgentOrchestrator& o, const Args&) { info(o, commands::render_slash_command_help()); }

void about(AgentOrchestrator& o, const Args&) {
  info(o, fmt::format("Tarvik CLI\n\nVersion: 2.0.44\nPlatform: {} ({})\nWorking directory: {}\nModel: {}\n"
                      "Permission mode: {}\nTools: 22 built-in",
                      support::build_os(), support::build_arch(), o.config.cwd.string(), o.config.model, mode_name(o)));
}

void voice(AgentOrchestrator& o, const Args&) {
  info(o, "Voice input: Press Space on empty input to start recording.\n\nRequires Whisper API key (OPENAI_API_KEY) "
          "for transcription.");
}

void image(AgentOrchestrator& o, const Args& args) {
  submit(o, fmt::format("Generate an image based on: {}. Use available tools to create or download an image.",
                        args ? *args : std::string("a creative illustration")));
}

void speak(AgentOrchestrator& o, const Args& args) {
  submit(o, fmt::format("Convert the following to speech or read it aloud: {}",
                        args ? *args : std::string("Hello, I am Tarvik.")));
}

void swarm(AgentOrchestrator& o, const Args& args) {
  if (!args) {
    warn(o, "Usage: /swarm <tasks description>\n\nExample: /swarm fix linting errors in src/, update README, and add "
            "tests");
    return;
  }
  submit(o, fmt::format("Execute multiple tasks in parallel: {}\n\nBreak the request into independent sub-tasks. For "
                        "each task, use the appropriate tools. Work through them systematically and report results "
                        "for each.",
                        *args));
}

void translate(AgentOrchestrator& o, const Args& args) {
  if (!args) {
    warn(o, "Usage: /translate <text to translate>\n\nExample: /translate Hello world to Spanish");
    return;
  }
  submit(o, fmt::format("Translate the following: {}", *args));
}

void ultraplan(AgentOrchestrator& o, const Args& args) {
  if (!args) {
    warn(o, "Usage: /ultraplan <feature or project description>\n\nExample: /ultraplan user authentication with "
            "OAuth, MFA, and session management");
    return;
  }
  // A plan deserves the deepest thinking; the efforts stay at max for what
  // follows until the user changes them.
  o.router.table.set_effort_all(router::EffortLevel::Max);
  o.sync_sidebar_snapshot();
  submit(o, fmt::format("Create a comprehensive, multi-step implementation plan for: {}\n\nThink deeply about:\n"
                        "- Architecture and component design\n- Data flow and state management\n- Edge cases and "
                        "error handling\n- Testing strategy\n- Deployment considerations\n- Security implications\n"
                        "- Performance optimization\n\nProduce an actionable plan with numbered steps, file paths, "
                        "and code outlines.",
                        *args));
}

const CommandRow kRows[] = {
    {{"tarvik", "qx"}, about},
    {{"hooks", "hook"}, hooks},
    {{"trust"}, trust},
    {{"rules"}, rules},
    {{"init"}, init},
    {{"help"}, help},
    {{"image", "img"}, image},
    {{"voice", "whisper", "transcribe"}, voice},
    {{"speak", "tts"}, speak},
    {{"swarm"}, swarm},
    {{"translate", "tr"}, translate},
    {{"ultraplan"}, ultraplan},
};

}  // namespace

std::span<const CommandRow> workspace_commands() { return kRows; }

}  // namespace orchestrator::slash
