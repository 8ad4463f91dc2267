#include "engine/smart_layer.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "engine/compact.hpp"
#include "config/execution_context.hpp"
#include "config/workspace_keys.hpp"
#include "config/folder_trust.hpp"
#include "config/process_settings.hpp"
#include "config/tool_settings.hpp"
#include "engine/output_masking.hpp"
#include "discovery/skills.hpp"
#include "support/beneath.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace {

constexpr std::size_t kMemoryPromptChars = 6000;
constexpr std::size_t kMemoryFileChars = 8000;
// The most of a memory file read for the prompt: the engine writes at most
// 8000 characters, and only 6000 are shown.
constexpr std::size_t kMemoryReadBytes = 256u << 10;
constexpr std::size_t kListedSkills = 12;
constexpr std::size_t kMemorySkills = 10;
constexpr std::size_t kRecentRequests = 3;
constexpr std::size_t kRequestChars = 220;
constexpr std::size_t kToolActivityLines = 6;
constexpr std::size_t kToolActivityChars = 160;
constexpr std::size_t kKeyFiles = 12;
constexpr std::size_t kKeyFileChars = 140;

std::string trimmed(std::string_view text) { return std::string(support::trim_unicode(text)); }
bool is_blank(std::string_view text) { return support::trim_unicode(text).empty(); }

// An unsigned decimal with an optional leading "+"; anything else gives the
// default.
std::uint64_t setting_u64(const std::optional<std::string>& value, std::uint64_t fallback) {
  if (!value || value->empty()) return fallback;
  std::string_view digits = *value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fallback;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || end != digits.data() + digits.size()) return fallback;
  return out;
}

// The skills the model may see: the hosted context's list when one is
// installed (even an empty one), else what the turn's roots hold.
std::vector<SkillDefinition> visible_skills(const MiddlewareTurnState& state) {
  if (auto hosted = current_visible_skills()) return std::move(*hosted);
  return load_skills(state.roots);
}

class AutoCompactLayer : public TurnMiddleware {
 public:
  void before_model_request(const Path&, MiddlewareTurnState& state, Session& session) override {
    const AutoCompactVariables limits = auto_compact_variables();
    const std::uint64_t preserve = setting_u64(limits.preserve_recent, 10);
    const std::uint64_t max_tokens = setting_u64(limits.max_tokens, 100000);
    state.metadata.compaction_preserve_recent = preserve;
    state.metadata.compaction_max_tokens = max_tokens;
    state.metadata.auto_compact_enabled = state.settings.auto_compact;
    if (!state.settings.auto_compact) return;
    const CompactionConfig config{static_cast<std::size_t>(preserve), static_cast<std::size_t>(max_tokens)};
    if (!should_compact(session, config)) return;
    session = compact_session(session, config).compacted_session;
    state.metadata.compacted = true;
  }
};

// Said once per process for each refused memory file: the layers run at
// every request, and no caller shows what they refuse.
void memory_notice(const std::string& text) {
  static std::mutex mutex;
  static std::set<std::string> said;
  {
    std::lock_guard lock(mutex);
    if (!said.insert(text).second) return;
  }
  fmt::print(stderr, "[memory] {}\n", text);
  std::fflush(stderr);
}

// The memory file as a turn reaches it. A file the settings place outside
// the working directory, where the user chose that, is used as named, links
// followed; every other one is the workspace's and is opened beneath the
// working directory at the moment of use, so a link swapped into its path
// after the turn began leads nowhere outside.
struct MemoryFile {
  Path path;
  std::optional<support::Beneath> workspace;  // none: the user's own place outside
};

std::optional<MemoryFile> open_memory_file(const Path& working_dir, const MiddlewareTurnState& state,
                                           const Path& path) {
  auto workspace = support::Beneath::open(working_dir);
  if (!workspace) {
    memory_notice(fmt::format("no memory: {}", workspace.error().message));
    return std::nullopt;
  }
  if (!workspace->relative(path) && state.memory_outside_allowed) return MemoryFile{path, std::nullopt};
  return MemoryFile{path, std::move(*workspace)};
}

std::optional<std::string> read_memory(const MemoryFile& file) {
  if (!file.workspace) {
    auto content = support::read_file(file.path);
    if (!content || !*content) return std::nullopt;
    return std::move(**content);
  }
  auto content = file.workspace->read_prefix(file.path, kMemoryReadBytes);
  if (!content) {
    if (content.error().code == support::kLeavesFolder) {
      memory_notice(fmt::format("not read: {}", content.error().message));
    }
    return std::nullopt;
  }
  if (!*content) return std::nullopt;
  if (!(*content)->truncated) return std::move((*content)->bytes);
  return std::string(support::utf8_prefix((*content)->bytes, kMemoryReadBytes));
}

// Replaces the memory file. Beneath the working directory a link that stays
// inside is written through, as the user made it; one that leads out is
// refused, as is any path that does.
tl::expected<void, support::IoError> write_memory_here(const MemoryFile& file, std::string_view document) {
  if (!file.workspace) {
    std::error_code ec;
    if (file.path.has_parent_path()) std::filesystem::create_directories(file.path.parent_path(), ec);
    // The user's own file: a link they made there is followed.
    Path target = std::filesystem::weakly_canonical(file.path, ec);
    if (ec) target = file.path;
    return support::write_file_atomic(target, document, {.create_parents = false});
  }
  const support::Beneath& workspace = *file.workspace;
  auto rel = workspace.relative(file.path);
  if (!rel) {
    return tl::make_unexpected(support::IoError{
        fmt::format("write {}: leads out of {}", file.path.string(), workspace.root().string()),
        support::kLeavesFolder});
  }
  if (rel->has_parent_path()) {
    if (auto made = workspace.create_directories(rel->parent_path(), 0777); !made) {
      return tl::make_unexpected(made.error());
    }
  }
  auto target = workspace.target(*rel);
  if (!target) return tl::make_unexpected(target.error());
  return workspace.write_atomic(*target, document, {.create_parents = false});
}

// Writes the memory file through the door a hosted tenant's creates pass:
// its folders and the file are asked for as the tenant's room first, and
// written only when let in.
tl::expected<void, support::IoError> write_memory(const MemoryFile& file, std::string_view document) {
  std::optional<support::IoError> failed;
  auto refused = create_through_door("memory", file.path, document.size(), [&]() -> std::optional<std::string> {
    auto written = write_memory_here(file, document);
    if (written) return std::nullopt;
    failed = written.error();
    return written.error().message;
  });
  if (failed) return tl::make_unexpected(std::move(*failed));
  if (refused) return tl::make_unexpected(support::IoError{std::move(*refused)});
  return {};
}

// The memory file as the model is told of it. A server turn's model learns
// nothing of where the server keeps its folders: the file is named from the
// folder it works in.
std::string shown_memory_path(const Path& working_dir, const Path& path) {
  if (!in_server_turn()) return path.string();
  const Path rel = path.lexically_normal().lexically_relative(working_dir.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return path.filename().string();
  return rel.string();
}

class WorkspaceMemoryReadLayer : public TurnMiddleware {
 public:
  void augment_system_prompt(const Path& working_dir, MiddlewareTurnState& state, const Session&,
                             std::vector<std::string>& sections) override {
    auto path = resolve_memory_path(working_dir, state.settings);
    if (!path) return;
    state.metadata.memory_path = path->string();
    auto file = open_memory_file(working_dir, state, *path);
    if (!file) return;
    auto content = read_memory(*file);
    if (!content || !support::is_valid_utf8(*content)) return;
    const std::string text = trimmed(*content);
    if (text.empty()) return;
    sections.push_back(fmt::format(
        "# Workspace Memory\nTreat this as persistent workspace memory that may be updated after each turn.\n\n"
        "<MEMORY path=\"{}\">\n{}\n</MEMORY>",
        shown_memory_path(working_dir, *path), trim_to_chars(text, kMemoryPromptChars)));
    state.metadata.memory_loaded = true;
  }
};

class SkillCatalogLayer : public TurnMiddleware {
 public:
  void augment_system_prompt(const Path&, MiddlewareTurnState& state, const Session&,
                             std::vector<std::string>& sections) override {
    std::vector<SkillDefinition> skills = visible_skills(state);
    std::erase_if(skills, [](const SkillDefinition& s) { return s.disable_model_invocation; });
    std::stable_sort(skills.begin(), skills.end(),
                     [](const SkillDefinition& a, const SkillDefinition& b) { return a.name < b.name; });
    const std::size_t n = skills.size();
    if (n == 0) return;
    std::vector<std::string> lines{
        "# Smart Layer Skills",
        "The workspace exposes reusable skills. When one matches the task, call the Skill tool with the exact "
        "skill name to load its full instructions before continuing."};
    for (std::size_t i = 0; i < std::min(n, kListedSkills); ++i) {
      const std::string description = trimmed(skills[i].description);
      lines.push_back(fmt::format("- {} [{}]: {}", skills[i].name, definition_source_label(skills[i].source),
                                  description.empty() ? "No description provided." : description));
    }
    if (n > kListedSkills) {
      lines.push_back(fmt::format("- {} additional skills are available through the Skill tool.", n - kListedSkills));
    }
    std::string section;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) section += "\n";
      section += lines[i];
    }
    sections.push_back(std::move(section));
    state.metadata.skills_discovered = n;
    state.metadata.skills_listed = std::min(n, kListedSkills);
    state.metadata.skills_section_added = true;
  }
};

class ToolSafetyLayer : public TurnMiddleware {
 public:
  void augment_system_prompt(const Path&, MiddlewareTurnState& state, const Session&,
                             std::vector<std::string>& sections) override {
    sections.push_back(
        "# Tool Safety\nTreat tools as side-effectful operations. Inspect before mutating, prefer the "
        "least-privileged tool that can complete the task, validate destructive commands before execution, and "
        "explain any uncertain side effects before proceeding.");
    state.metadata.tool_safety_section_added = true;
  }

  void before_tool_execution(const Path&, MiddlewareTurnState& state, const Session&, const std::string& tool_name,
                             const std::string& input) override {
    const std::string name = support::ascii_lower(tool_name);
    const std::string in = support::ascii_lower(input);
    auto has = [](const std::string& text, std::initializer_list<const char*> needles) {
      return std::any_of(needles.begin(), needles.end(),
                         [&](const char* n) { return text.find(n) != std::string::npos; });
    };
    std::optional<ToolSafetyKind> kind;
    if (has(in, {"rm -rf", "rm -fr", "del /f", "rmdir /s", "remove-item", "drop table", "truncate table", "format "}) ||
        has(name, {"delete", "remove"})) {
      kind = ToolSafetyKind::Destructive;
    } else if (has(name, {"bash", "shell", "powershell"}) || name == "cmd") {
      kind = ToolSafetyKind::Shell;
    } else if (has(name, {"write", "edit", "patch", "apply"})) {
      kind = ToolSafetyKind::FileMutation;
    } else if (has(name, {"web", "http", "fetch", "curl"}) || has(in, {"http://", "https://"})) {
      kind = ToolSafetyKind::Network;
    }
    if (!kind) return;
    static constexpr const char* kNotes[] = {
        "shell execution should be reviewed for side effects", "filesystem mutation tool invoked",
        "network access detected", "destructive mutation pattern detected"};
    state.metadata.tool_safety_observations.push_back(
        ToolSafetyObservation{tool_name, kNotes[static_cast<std::size_t>(*kind)], *kind});
  }
};

class ArdentPromptCacheLayer : public TurnMiddleware {
 public:
  void on_usage(const Path&, MiddlewareTurnState& state, TokenUsage usage) override {
    // Plain 32-bit additions: these counters are reported, never summed into
    // session totals.
    state.metadata.prompt_cache_creation_tokens += usage.cache_creation_input_tokens;
    state.metadata.prompt_cache_read_tokens += usage.cache_read_input_tokens;
    if (usage.cache_creation_input_tokens != 0) state.metadata.prompt_cache_creation_seen = true;
    if (usage.cache_read_input_tokens != 0) state.metadata.prompt_cache_read_seen = true;
  }
};

class OutputRedactionLayer : public TurnMiddleware {
 public:
  void sanitize_assistant_message(const Path&, MiddlewareTurnState& state, ConversationMessage& message) override {
    for (auto& block : message.blocks) {
      if (auto* text = std::get_if<TextBlock>(&block); text && redact_text(text->text)) {
        ++state.metadata.assistant_redactions;
      }
    }
  }
  void sanitize_tool_result(const Path&, MiddlewareTurnState& state, ConversationMessage& message) override {
    for (auto& block : message.blocks) {
      // A result its executor masked whole would come out of a second pass
      // as it went in; a search result of megabytes is not scanned again.
      auto* result = std::get_if<ToolResultBlock>(&block);
      if (result && !result->secrets_masked && redact_text(result->output)) {
        ++state.metadata.tool_result_redactions;
      }
    }
  }
};

// White space at `pos`, moving `pos` past the character. ASCII is answered
// without decoding: a search result of many megabytes is scanned here.
bool space_at(std::string_view text, std::size_t& pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    ++pos;
    return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  }
  return support::is_unicode_whitespace(support::decode_utf8_at(text, pos));
}

bool ascii_space(unsigned char c) { return c == 0x20 || (c >= 0x09 && c <= 0x0D); }

// Quotes and brackets around a path in prose or code.
bool strip_char(char c) {
  switch (c) {
    case '"': case '\'': case '(': case ')': case ',': case ':': case ';': case '[': case ']': return true;
    default: return false;
  }
}

// Whether `token`, read with '\\' as '/', sorts at or after `other`; byte
// order, as std::string compares.
bool sorts_at_or_after(std::string_view token, std::string_view other) {
  const std::size_t n = std::min(token.size(), other.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = static_cast<unsigned char>(token[i] == '\\' ? '/' : token[i]);
    const auto b = static_cast<unsigned char>(other[i]);
    if (a != b) return a > b;
  }
  return token.size() >= other.size();
}

// Tokens that look like file paths, for the memory file's key-file list.
// Runs over every tool output of the session (a search result of many
// megabytes among them): ASCII is split without decoding, a token with no
// dot is passed over as it is read, and a path that would not be kept costs
// no copy.
void collect_key_files(std::string_view text, std::set<std::string>& out) {
  static constexpr std::string_view kEndings[] = {".rs", ".ts",   ".tsx", ".js",  ".jsx", ".json", ".toml", ".yaml",
                                                  ".yml", ".py", ".sh",  ".ps1", ".html", ".css", ".md"};
  const std::size_t size = text.size();
  std::size_t pos = 0;
  while (pos < size) {
    // Split at Unicode white space.
    std::size_t start = pos;
    while (start < size) {
      const auto c = static_cast<unsigned char>(text[start]);
      if (c < 0x80) {
        if (!ascii_space(c)) break;
        ++start;
        continue;
      }
      std::size_t next = start;
      if (!space_at(text, next)) break;
      start = next;
    }
    std::size_t end = start;
    bool dot = false;
    bool ascii = true;
    while (end < size) {
      // Eight bytes at a time while none of them is white space or
      // non-ASCII (nor a control character, which the byte loop judges).
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
      while (size - end >= 8) {
        std::uint64_t v;
        std::memcpy(&v, text.data() + end, 8);
        if ((((v - kOnes * 0x21) & ~v) | v) & kHigh) break;
        const std::uint64_t dots = v ^ (kOnes * '.');
        dot = dot || ((dots - kOnes) & ~dots & kHigh) != 0;
        end += 8;
      }
      if (end == size) break;
      const auto c = static_cast<unsigned char>(text[end]);
      if (c < 0x80) {
        if (ascii_space(c)) break;
        dot = dot || c == '.';
        ++end;
        continue;
      }
      ascii = false;
      std::size_t next = end;
      if (space_at(text, next)) break;
      end = next;
    }
    pos = end;
    std::string_view token = text.substr(start, end - start);
    // Stripping takes no dot away, so a token without one is no path.
    if (ascii ? !dot : token.find('.') == std::string_view::npos) continue;
    while (!token.empty() && strip_char(token.front())) token.remove_prefix(1);
    while (!token.empty() && strip_char(token.back())) token.remove_suffix(1);
    if (token.size() <= 2) continue;
    const bool has_ending = std::any_of(std::begin(kEndings), std::end(kEndings), [&](std::string_view e) {
      return token.size() >= e.size() && token.compare(token.size() - e.size(), e.size(), e) == 0;
    });
    if (token.find_first_of("/\\") == std::string_view::npos && !has_ending) continue;
    // Once the list is full, a path that sorts after its last entry would be
    // dropped again at once; a path short enough is kept whole, so it can be
    // compared before it is shortened and inserted.
    if (out.size() >= kKeyFiles && token.size() <= kKeyFileChars && sorts_at_or_after(token, *out.rbegin())) continue;
    std::string candidate(token);
    std::replace(candidate.begin(), candidate.end(), '\\', '/');
    out.insert(trim_to_chars(candidate, kKeyFileChars));
    // Only the first few in order are listed: a search result naming tens of
    // thousands of files must not grow the set to match.
    if (out.size() > kKeyFiles) out.erase(std::prev(out.end()));
  }
}

std::string bullet_lines(const std::vector<std::string>& items, const char* when_empty) {
  if (items.empty()) return fmt::format("- {}", when_empty);
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += "\n";
    out += "- " + items[i];
  }
  return out;
}

class WorkspaceMemoryWriteLayer : public TurnMiddleware {
 public:
  void finalize_turn(const Path& working_dir, MiddlewareTurnState& state, const Session& session,
                     const std::vector<ConversationMessage>& assistant_messages,
                     const std::vector<ConversationMessage>& tool_results) override {
    if (!state.settings.auto_memory_enabled) return;
    auto path = resolve_memory_path(working_dir, state.settings);
    if (!path) return;
    state.metadata.memory_path = path->string();

    std::vector<std::string> requests;
    for (auto it = session.messages.rbegin(); it != session.messages.rend() && requests.size() < kRecentRequests; ++it) {
      if (it->role != MessageRole::User) continue;
      if (auto text = extract_message_text(*it)) requests.push_back(trim_to_chars(trimmed(*text), kRequestChars));
    }
    std::reverse(requests.begin(), requests.end());
    const std::string focus = requests.empty() ? "No recent user request captured." : requests.front();

    std::string direction = "No assistant summary recorded yet.";
    for (auto it = assistant_messages.rbegin(); it != assistant_messages.rend(); ++it) {
      if (auto text = extract_message_text(*it)) {
        direction = *text;
        break;
      }
    }

    std::vector<std::string> activity;
    for (const auto& message : tool_results) {
      for (const auto& block : message.blocks) {
        const auto* result = std::get_if<ToolResultBlock>(&block);
        if (result == nullptr || activity.size() >= kToolActivityLines) continue;
        // Cut from a view: the output may be megabytes.
        const std::string output = trim_to_chars(support::trim_unicode(result->output), kToolActivityChars);
        const std::string summary = result->is_error ? "failed with " + output : (output.empty() ? "completed" : output);
        activity.push_back(fmt::format("{}: {}", result->tool_name, summary));
      }
    }

    std::set<std::string> files;
    for (const auto& message : session.messages) {
      for (const auto& block : message.blocks) {
        if (const auto* t = std::get_if<TextBlock>(&block)) collect_key_files(t->text, files);
        else if (const auto* u = std::get_if<ToolUseBlock>(&block)) collect_key_files(u->input, files);
        else if (const auto* r = std::get_if<ToolResultBlock>(&block)) collect_key_files(r->output, files);
      }
    }
    std::vector<std::string> key_files(files.begin(), files.end());
    if (key_files.size() > kKeyFiles) key_files.resize(kKeyFiles);

    std::vector<std::string> skill_names;
    for (const auto& skill : visible_skills(state)) {
      if (skill.user_invocable && skill_names.size() < kMemorySkills) skill_names.push_back(skill.name);
    }

    const std::int64_t now = std::max<std::int64_t>(0, support::now_seconds());
    const std::string document = fmt::format(
        "# Workspace Memory\nUpdated at: unix:{}\n\n## Current Focus\n{}\n\n## Recent User Requests\n{}\n\n"
        "## Latest Assistant Direction\n{}\n\n## Recent Tool Activity\n{}\n\n## Key Files\n{}\n\n"
        "## Available Skills\n{}",
        now, focus, bullet_lines(requests, "No recent user requests captured."), direction,
        bullet_lines(activity, "No tool activity recorded in the latest turn."),
        bullet_lines(key_files, "No file paths captured yet."),
        bullet_lines(skill_names, "No workspace skills discovered."));
    auto file = open_memory_file(working_dir, state, *path);
    if (!file) return;
    auto written = write_memory(*file, trim_to_chars(document, kMemoryFileChars));
    if (written) {
      state.metadata.memory_written = true;
    } else if (written.error().code == support::kLeavesFolder) {
      memory_notice(fmt::format("not written: {}", written.error().message));
    }
  }
};

}  // namespace

std::vector<std::unique_ptr<TurnMiddleware>> default_middleware_layers() {
  std::vector<std::unique_ptr<TurnMiddleware>> layers;
  layers.push_back(std::make_unique<AutoCompactLayer>());
  layers.push_back(std::make_unique<WorkspaceMemoryReadLayer>());
  layers.push_back(std::make_unique<SkillCatalogLayer>());
  layers.push_back(std::make_unique<ToolSafetyLayer>());
  layers.push_back(std::make_unique<ArdentPromptCacheLayer>());
  layers.push_back(std::make_unique<OutputRedactionLayer>());
  layers.push_back(std::make_unique<WorkspaceMemoryWriteLayer>());
  return layers;
}

TurnMiddlewareChain TurnMiddlewareChain::discover() {
  auto roots = current_turn_roots();
  Path cwd = roots.workspace;
  return TurnMiddlewareChain(std::move(cwd), default_middleware_layers(), std::nullopt, std::move(roots));
}

TurnMiddlewareChain::TurnMiddlewareChain(Path working_dir, std::vector<std::unique_ptr<TurnMiddleware>> layers,
                                         std::optional<WorkspaceTrust> trust, std::optional<TurnRoots> roots)
    : working_dir_(std::move(working_dir)), trust_(trust), roots_(std::move(roots)), layers_(std::move(layers)) {}

MiddlewareTurnState TurnMiddlewareChain::begin_turn() const {
  // A workspace that is not trusted does not choose where memory is read
  // and written outside it.
  const WorkspaceTrust trust = trust_ ? *trust_ : judge_workspace_trust(working_dir_);
  const bool trusted = trust == WorkspaceTrust::Trusted;
  TurnRoots roots = roots_ ? *roots_ : users_roots(working_dir_);
  roots.workspace = working_dir_;
  auto loaded = load_settings_with_origin(working_dir_, trust, roots.user_settings.get());
  MiddlewareTurnState state{std::move(loaded.settings), TurnMetadata{}};
  state.roots = std::move(roots);
  // The memory file may lie outside where the user's own settings put it.
  state.memory_outside_allowed = trusted || loaded.users_memory_location;
  if (!state.roots.users_places) {
    // The settings were read from whoever runs the engine, not for this
    // turn: a place they name is theirs (one memory file every tenant of a
    // server would share), so the turn keeps its memory in its own folder.
    if (loaded.users_memory_location) state.settings.auto_memory_directory.reset();
    state.settings.additional_directories.clear();
    state.memory_outside_allowed = false;
  }
  return state;
}

void TurnMiddlewareChain::prepare_session(MiddlewareTurnState& state, Session& session) const {
  for (const auto& layer : layers_) layer->prepare_session(working_dir_, state, session);
}

void TurnMiddlewareChain::before_model_request(MiddlewareTurnState& state, Session& session) const {
  for (const auto& layer : layers_) layer->before_model_request(working_dir_, state, session);
}

std::vector<std::string> TurnMiddlewareChain::build_system_prompt(const std::vector<std::string>& base,
                                                                  const Session& session,
                                                                  MiddlewareTurnState& state) const {
  std::vector<std::string> sections = base;
  for (const auto& layer : layers_) layer->augment_system_prompt(working_dir_, state, session, sections);
  return sections;
}

void TurnMiddlewareChain::on_usage(MiddlewareTurnState& state, const TokenUsage& usage) const {
  for (const auto& layer : layers_) layer->on_usage(working_dir_, state, usage);
}

void TurnMiddlewareChain::before_tool_execution(MiddlewareTurnState& state, const Session& session,
                                                const std::string& tool_name, const std::string& input) const {
  for (const auto& layer : layers_) layer->before_tool_execution(working_dir_, state, session, tool_name, input);
}

void TurnMiddlewareChain::sanitize_assistant_message(MiddlewareTurnState& state, ConversationMessage& message) const {
  for (const auto& layer : layers_) layer->sanitize_assistant_message(working_dir_, state, message);
}

void TurnMiddlewareChain::after_model_response(MiddlewareTurnState& state, const Session& session,
                                               const ConversationMessage& message) const {
  for (const auto& layer : layers_) layer->after_model_response(working_dir_, state, session, message);
}

void TurnMiddlewareChain::sanitize_tool_result(MiddlewareTurnState& state, ConversationMessage& message) const {
  for (const auto& layer : layers_) layer->sanitize_tool_result(working_dir_, state, message);
}

void TurnMiddlewareChain::after_tool_result(MiddlewareTurnState& state, const Session& session,
                                            const ConversationMessage& message) const {
  for (const auto& layer : layers_) layer->after_tool_result(working_dir_, state, session, message);
}

void TurnMiddlewareChain::finalize_turn(MiddlewareTurnState& state, const Session& session,
                                        const std::vector<ConversationMessage>& assistant_messages,
                                        const std::vector<ConversationMessage>& tool_results) const {
  for (const auto& layer : layers_) {
    layer->finalize_turn(working_dir_, state, session, assistant_messages, tool_results);
  }
}

bool redact_text(std::string& text) {
  if (!may_need_masking(text)) return false;
  MaskedOutput masked = mask_tool_output(text);
  if (masked.text == text) return false;
  text = std::move(masked.text);
  return true;
}

bool redact_text(support::SharedText& text) {
  if (!may_need_masking(text.view())) return false;
  MaskedOutput masked = mask_tool_output(text.str());
  if (masked.text == text.view()) return false;
  text = std::move(masked.text);
  return true;
}

std::string trim_to_chars(std::string_view text, std::size_t max) {
  return support::utf8_truncate_with_ellipsis(text, max);
}

std::optional<Path> resolve_memory_path(const Path& working_dir, const Settings& settings) {
  if (!settings.auto_memory_enabled) return std::nullopt;
  return memory_file_location(working_dir, settings.auto_memory_directory);
}

std::optional<std::string> extract_message_text(const ConversationMessage& message) {
  std::string out;
  bool first = true;
  for (const auto& block : message.blocks) {
    if (const auto* t = std::get_if<TextBlock>(&block)) {
      if (!first) out += "\n";
      out += t->text;
      first = false;
    }
  }
  if (is_blank(out)) return std::nullopt;
  return out;
}

}  // namespace runtime
