#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session.hpp"
#include "config/settings.hpp"
#include "config/turn_roots.hpp"
#include "engine/usage.hpp"

// The fixed chain of layers the turn loop calls at ten points of every turn:
// automatic compaction, the workspace memory file, the skills catalogue, tool
// safety notes, prompt-cache totals and secret masking. Layers hold nothing;
// what a turn learns lives in its MiddlewareTurnState.
namespace runtime {

enum class ToolSafetyKind : std::uint8_t { Shell, FileMutation, Network, Destructive };

struct ToolSafetyObservation {
  std::string tool_name;
  std::string note;
  ToolSafetyKind kind;
  friend bool operator==(const ToolSafetyObservation&, const ToolSafetyObservation&) = default;
};

/// The middleware's report of one turn.
struct TurnMetadata {
  std::vector<ToolSafetyObservation> tool_safety_observations;
  bool tool_safety_section_added = false;
  std::optional<std::string> memory_path;
  bool memory_loaded = false;
  bool memory_written = false;
  std::uint64_t skills_discovered = 0;
  std::uint64_t skills_listed = 0;
  bool skills_section_added = false;
  std::uint64_t compaction_preserve_recent = 0;
  std::uint64_t compaction_max_tokens = 0;
  bool auto_compact_enabled = false;
  bool compacted = false;
  std::uint64_t assistant_redactions = 0;
  std::uint64_t tool_result_redactions = 0;
  std::uint32_t prompt_cache_creation_tokens = 0;
  std::uint32_t prompt_cache_read_tokens = 0;
  bool prompt_cache_creation_seen = false;
  bool prompt_cache_read_seen = false;
};

struct MiddlewareTurnState {
  Settings settings;
  TurnMetadata metadata;
  /// Whether a memory file the settings place outside the working directory
  /// is used there: the user's own settings chose it, or the workspace is
  /// trusted. Any other memory file is opened beneath the working directory
  /// each time it is read or written.
  bool memory_outside_allowed = false;
  /// The folders the turn was built from: where the skills catalogue looks.
  TurnRoots roots = {};

  TurnMetadata into_metadata() && { return std::move(metadata); }
};

using Path = std::filesystem::path;

/// One layer; every operation does nothing unless a layer overrides it.
class TurnMiddleware {
 public:
  virtual ~TurnMiddleware() = default;
  virtual void prepare_session(const Path&, MiddlewareTurnState&, Session&) {}
  virtual void before_model_request(const Path&, MiddlewareTurnState&, Session&) {}
  virtual void augment_system_prompt(const Path&, MiddlewareTurnState&, const Session&,
                                     std::vector<std::string>&) {}
  virtual void on_usage(const Path&, MiddlewareTurnState&, TokenUsage) {}
  virtual void before_tool_execution(const Path&, MiddlewareTurnState&, const Session&, const std::string&,
                                     const std::string&) {}
  virtual void sanitize_assistant_message(const Path&, MiddlewareTurnState&, ConversationMessage&) {}
  virtual void after_model_response(const Path&, MiddlewareTurnState&, const Session&, const ConversationMessage&) {}
  virtual void sanitize_tool_result(const Path&, MiddlewareTurnState&, ConversationMessage&) {}
  virtual void after_tool_result(const Path&, MiddlewareTurnState&, const Session&, const ConversationMessage&) {}
  virtual void finalize_turn(const Path&, MiddlewareTurnState&, const Session&,
                             const std::vector<ConversationMessage>&, const std::vector<ConversationMessage>&) {}
};

class TurnMiddlewareChain {
 public:
  /// The seven layers for the current working directory (the hosted
  /// context's when one is installed; "." when it can't be read).
  static TurnMiddlewareChain discover();
  /// A chain over `layers` in order (tests build partial chains). `trust`
  /// is the caller's verdict on the workspace; without one the folder's
  /// own trust is judged at each turn. `roots` are the folders the turn
  /// may look in (its workspace is `working_dir`); without them the user's
  /// own. Roots without `users_places` keep the memory file where the
  /// workspace's own settings put it, whatever the user's layer says.
  TurnMiddlewareChain(Path working_dir, std::vector<std::unique_ptr<TurnMiddleware>> layers,
                      std::optional<WorkspaceTrust> trust = std::nullopt,
                      std::optional<TurnRoots> roots = std::nullopt);

  const Path& working_dir() const { return working_dir_; }

  /// Settings loaded afresh for the working directory; metadata at zero.
  MiddlewareTurnState begin_turn() const;

  void prepare_session(MiddlewareTurnState& state, Session& session) const;
  void before_model_request(MiddlewareTurnState& state, Session& session) const;
  /// A copy of `base` followed by what each layer adds, in chain order.
  std::vector<std::string> build_system_prompt(const std::vector<std::string>& base, const Session& session,
                                               MiddlewareTurnState& state) const;
  void on_usage(MiddlewareTurnState& state, const TokenUsage& usage) const;
  void before_tool_execution(MiddlewareTurnState& state, const Session& session, const std::string& tool_name,
                             const std::string& input) const;
  void sanitize_assistant_message(MiddlewareTurnState& state, ConversationMessage& message) const;
  void after_model_response(MiddlewareTurnState& state, const Session& session,
                            const ConversationMessage& message) const;
  void sanitize_tool_result(MiddlewareTurnState& state, ConversationMessage& message) const;
  void after_tool_result(MiddlewareTurnState& state, const Session& session, const ConversationMessage& message) const;
  void finalize_turn(MiddlewareTurnState& state, const Session& session,
                     const std::vector<ConversationMessage>& assistant_messages,
                     const std::vector<ConversationMessage>& tool_results) const;

 private:
  Path working_dir_;
  std::optional<WorkspaceTrust> trust_;
  std::optional<TurnRoots> roots_;
  std::vector<std::unique_ptr<TurnMiddleware>> layers_;
};

/// The seven layers in chain order.
std::vector<std::unique_ptr<TurnMiddleware>> default_middleware_layers();

/// Masks secrets in `text`; true when that changed it.
bool redact_text(std::string& text);
bool redact_text(support::SharedText& text);

/// `text` when it has at most `max` characters; else its first `max` - 3
/// characters and "..." (or the first `max` characters when `max` < 4).
std::string trim_to_chars(std::string_view text, std::size_t max);

/// The memory file's path for these settings, or none when memory is off.
std::optional<Path> resolve_memory_path(const Path& working_dir, const Settings& settings);

/// The message's text blocks joined with "\n"; none when that is blank.
std::optional<std::string> extract_message_text(const ConversationMessage& message);

}  // namespace runtime
