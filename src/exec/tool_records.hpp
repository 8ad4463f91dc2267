#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/json_decode.hpp"

// The typed inputs of the built-in tools and the items their runners report.
// Inputs are read strictly by kind but leniently by key: unknown keys are
// skipped, null means "not given" for optional keys, and nothing the schema
// only advises (minimum, format, the allowed values of free-text members) is
// enforced here; each tool's runner decides what a missing value means.
namespace tools {

enum class TodoStatus { Pending, InProgress, Completed };
enum class BriefStatus { Normal, Proactive };
enum class NotebookCellType { Code, Markdown };
enum class NotebookEditMode { Replace, Insert, Delete };

/// "pending", "in_progress", "completed".
std::string_view todo_status_name(TodoStatus status);
/// "normal", "proactive".
std::string_view brief_status_name(BriefStatus status);
/// "code", "markdown".
std::string_view notebook_cell_type_name(NotebookCellType type);
/// "replace", "insert", "delete".
std::string_view notebook_edit_mode_name(NotebookEditMode mode);

/// One to-do entry, as the model sends it and as the to-do store keeps it.
struct TodoItem {
  std::string content;
  std::string active_form;  // key "activeForm"
  TodoStatus status = TodoStatus::Pending;

  bool operator==(const TodoItem&) const = default;
};

/// The Config tool's value: chosen by the JSON kind alone, with no tag.
struct ConfigValue {
  std::variant<bool, double, std::string> value;

  bool operator==(const ConfigValue&) const = default;
};

struct ReadFileInput {
  std::string path;
  std::optional<std::size_t> offset;
  std::optional<std::size_t> limit;
};

struct WriteFileInput {
  std::string path;
  std::string content;
};

struct EditFileInput {
  std::string path;
  std::string old_string;
  std::string new_string;
  std::optional<bool> replace_all;
};

struct GlobSearchInputValue {
  std::string pattern;
  std::optional<std::string> path;
};

struct WebFetchInput {
  std::string url;
  std::string prompt;
};

struct WebSearchInput {
  std::string query;
  std::optional<std::vector<std::string>> allowed_domains;
  std::optional<std::vector<std::string>> blocked_domains;
};

struct TodoWriteInput {
  std::vector<TodoItem> todos;
};

struct SkillInput {
  std::string skill;
  std::optional<std::string> args;
};

struct AgentInput {
  std::string description;
  std::string prompt;
  std::optional<std::string> subagent_type;
  std::optional<std::string> name;
  std::optional<std::string> model;
  std::optional<std::string> isolation;
};

struct ToolSearchInput {
  std::string query;
  std::optional<std::size_t> max_results;
};

struct NotebookEditInput {
  std::string notebook_path;
  std::optional<std::string> cell_id;
  std::optional<std::string> new_source;
  std::optional<NotebookCellType> cell_type;
  std::optional<NotebookEditMode> edit_mode;
};

struct SleepInput {
  std::uint64_t duration_ms = 0;
};

/// The input of SendUserMessage.
struct BriefInput {
  std::string message;
  std::optional<std::vector<std::string>> attachments;
  BriefStatus status = BriefStatus::Normal;
};

struct ConfigInput {
  std::string setting;
  std::optional<ConfigValue> value;
};

struct ReplInput {
  std::string code;
  std::string language;
  std::optional<std::uint64_t> timeout_ms;
};

/// Same keys as ReplInput; a type of its own so the two runners stay apart.
struct ExecuteCodeInput {
  std::string code;
  std::string language;
  std::optional<std::uint64_t> timeout_ms;
};

struct PowerShellInput {
  std::string command;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> description;
  std::optional<bool> run_in_background;
};

struct KnowledgeInput {
  std::string query;
  std::optional<std::size_t> max_results;
  std::optional<std::string> mode;
};

/// Only plain-string options are read; the front ends that ask the question
/// read the richer members from the raw input themselves.
struct AskUserInput {
  std::string question;
  std::optional<std::vector<std::string>> options;
  std::optional<std::string> default_value;  // key "default"
};

/// The StructuredOutput input: any object, members kept as given.
using StructuredOutputInput = std::map<std::string, nlohmann::json>;

// Readers, found by support::decode_value / decode_text. Each fails with the
// shared reader texts ("missing field `path`", "invalid type: integer `5`,
// expected struct ReadFileInput", ...).
support::DecodeStatus decode_json(support::JsonSource& src, TodoStatus& out);
support::DecodeStatus decode_json(support::JsonSource& src, BriefStatus& out);
support::DecodeStatus decode_json(support::JsonSource& src, NotebookCellType& out);
support::DecodeStatus decode_json(support::JsonSource& src, NotebookEditMode& out);
support::DecodeStatus decode_json(support::JsonSource& src, TodoItem& out);
support::DecodeStatus decode_json(support::JsonSource& src, ConfigValue& out);
support::DecodeStatus decode_json(support::JsonSource& src, ReadFileInput& out);
support::DecodeStatus decode_json(support::JsonSource& src, WriteFileInput& out);
support::DecodeStatus decode_json(support::JsonSource& src, EditFileInput& out);
support::DecodeStatus decode_json(support::JsonSource& src, GlobSearchInputValue& out);
support::DecodeStatus decode_json(support::JsonSource& src, WebFetchInput& out);
support::DecodeStatus decode_json(support::JsonSource& src, WebSearchInput& out);
support::DecodeStatus decode_json(support::JsonSource& src, TodoWriteInput& out);
support::DecodeStatus decode_json(support::JsonSource& src, SkillInput& out);
support::DecodeStatus decode_json(support::JsonSource& src, AgentInput& out);
support::DecodeStatus decode_json(support::JsonSource& src, ToolSearchInput& out);
support::DecodeStatus decode_json(support::JsonSource& src, NotebookEditInput& out);
support::DecodeStatus decode_json(support::JsonSource& src, SleepInput& out);
support::DecodeStatus decode_json(support::JsonSource& src, BriefInput& out);
support::DecodeStatus decode_json(support::JsonSource& src, ConfigInput& out);
support::DecodeStatus decode_json(support::JsonSource& src, ReplInput& out);
support::DecodeStatus decode_json(support::JsonSource& src, ExecuteCodeInput& out);
support::DecodeStatus decode_json(support::JsonSource& src, PowerShellInput& out);
support::DecodeStatus decode_json(support::JsonSource& src, KnowledgeInput& out);
support::DecodeStatus decode_json(support::JsonSource& src, AskUserInput& out);

// Output items, written into a result being built in declaration order.

struct SearchHit {
  std::string title;
  std::string url;
};

struct WebSearchResults {
  std::string tool_use_id;
  std::vector<SearchHit> content;
};

/// Either commentary text (written as a bare string) or a block of hits.
struct WebSearchResultItem {
  std::variant<std::string, WebSearchResults> value;
};

struct KnowledgeResultItem {
  std::string chunk_id;
  std::string text;
  std::string snippet;
  double score = 0.0;  // written as null when not finite
  std::string category;
  std::string citation;
};

/// Writers used by nlohmann::ordered_json conversions; every key is always
/// written. None can fail.
void to_json(nlohmann::ordered_json& out, const TodoItem& item);
void to_json(nlohmann::ordered_json& out, const SearchHit& hit);
void to_json(nlohmann::ordered_json& out, const WebSearchResultItem& item);
void to_json(nlohmann::ordered_json& out, const KnowledgeResultItem& item);

}  // namespace tools
