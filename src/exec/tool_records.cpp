#include "exec/tool_records.hpp"

#include <cmath>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

namespace tools {

namespace {

using support::DecodeStatus;
using support::field;
using support::JsonSource;
using support::read_usize;

}  // namespace

std::string_view todo_status_name(TodoStatus status) {
  switch (status) {
    case TodoStatus::Pending: return "pending";
    case TodoStatus::InProgress: return "in_progress";
    case TodoStatus::Completed: return "completed";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. With no default
  // label in the switch, compilers that check enum switches can still warn when a new enumerator
  // has no case.
  return "pending";
}

std::string_view brief_status_name(BriefStatus status) {
  switch (status) {
    case BriefStatus::Normal: return "normal";
    case BriefStatus::Proactive: return "proactive";
  }
  return "normal";
}

// The views returned here point at string literals, so they stay valid for the whole run and
// callers may keep them without copying.
std::string_view notebook_cell_type_name(NotebookCellType type) {
  switch (type) {
    case NotebookCellType::Code: return "code";
    case NotebookCellType::Markdown: return "markdown";
  }
  return "code";
}

std::string_view notebook_edit_mode_name(NotebookEditMode mode) {
  switch (mode) {
    case NotebookEditMode::Replace: return "replace";
    case NotebookEditMode::Insert: return "insert";
    case NotebookEditMode::Delete: return "delete";
  }
  return "replace";
}

DecodeStatus decode_json(JsonSource& src, TodoStatus& out) {
  return support::read_enum(src, out,
                            {{"pending", TodoStatus::Pending},
                             {"in_progress", TodoStatus::InProgress},
                             {"completed", TodoStatus::Completed}});
}

DecodeStatus decode_json(JsonSource& src, BriefStatus& out) {
  return support::read_enum(src, out, {{"normal", BriefStatus::Normal}, {"proactive", BriefStatus::Proactive}});
}

DecodeStatus decode_json(JsonSource& src, NotebookCellType& out) {
  return support::read_enum(src, out, {{"code", NotebookCellType::Code}, {"markdown", NotebookCellType::Markdown}});
}

DecodeStatus decode_json(JsonSource& src, NotebookEditMode& out) {
  return support::read_enum(src, out,
                            {{"replace", NotebookEditMode::Replace},
                             {"insert", NotebookEditMode::Insert},
                             {"delete", NotebookEditMode::Delete}});
}

// Used for the model's input and for the stored list alike. The key is "activeForm" although the
// member is active_form: the strings are the external format, so renaming a member is harmless
// while changing a key makes existing stores unreadable. Blank texts are not looked for here;
// run_todo_write rejects them afterwards.
DecodeStatus decode_json(JsonSource& src, TodoItem& out) {
  return support::read_record(src, out, "TodoItem", field("content", &TodoItem::content),
                              field("activeForm", &TodoItem::active_form), field("status", &TodoItem::status));
}

// The JSON holds a bare value with no tag naming its kind, so the kind has to be found by offering
// the value to one reader per accepted type.
DecodeStatus decode_json(JsonSource& src, ConfigValue& out) {
  using Reader = std::function<DecodeStatus(JsonSource&, ConfigValue&)>;
  // The candidates are listed as bool, double, string. No integer reader is among them, so a
  // number such as 5 can only be held as a double. The wrapper type gives the three lambdas one
  // common type for the list.
  return support::read_untagged<ConfigValue>(
      src, out, "ConfigValue",
      {Reader([](JsonSource& value, ConfigValue& v) { return support::read_as<bool>(value, v.value); }),
       Reader([](JsonSource& value, ConfigValue& v) { return support::read_as<double>(value, v.value); }),
       Reader([](JsonSource& value, ConfigValue& v) { return support::read_as<std::string>(value, v.value); })});
}

// The two counts name read_usize explicitly instead of relying on the reader chosen for the
// member's type; path uses that default.
DecodeStatus decode_json(JsonSource& src, ReadFileInput& out) {
  return support::read_record(src, out, "ReadFileInput", field("path", &ReadFileInput::path),
                              field("offset", &ReadFileInput::offset).read_with(read_usize),
                              field("limit", &ReadFileInput::limit).read_with(read_usize));
}

DecodeStatus decode_json(JsonSource& src, WriteFileInput& out) {
  return support::read_record(src, out, "WriteFileInput", field("path", &WriteFileInput::path),
                              field("content", &WriteFileInput::content));
}

DecodeStatus decode_json(JsonSource& src, EditFileInput& out) {
  return support::read_record(src, out, "EditFileInput", field("path", &EditFileInput::path),
                              field("old_string", &EditFileInput::old_string),
                              field("new_string", &EditFileInput::new_string),
                              field("replace_all", &EditFileInput::replace_all));
}

DecodeStatus decode_json(JsonSource& src, GlobSearchInputValue& out) {
  return support::read_record(src, out, "GlobSearchInputValue", field("pattern", &GlobSearchInputValue::pattern),
                              field("path", &GlobSearchInputValue::path));
}

DecodeStatus decode_json(JsonSource& src, WebFetchInput& out) {
  return support::read_record(src, out, "WebFetchInput", field("url", &WebFetchInput::url),
                              field("prompt", &WebFetchInput::prompt));
}

DecodeStatus decode_json(JsonSource& src, WebSearchInput& out) {
  return support::read_record(src, out, "WebSearchInput", field("query", &WebSearchInput::query),
                              field("allowed_domains", &WebSearchInput::allowed_domains),
                              field("blocked_domains", &WebSearchInput::blocked_domains));
}

// Binds the list alone; the rule that it must not be empty is enforced in run_todo_write, before
// the store is opened.
DecodeStatus decode_json(JsonSource& src, TodoWriteInput& out) {
  return support::read_record(src, out, "TodoWriteInput", field("todos", &TodoWriteInput::todos));
}

// The name is kept as received, since SkillOutput reports it that way; trimming and stripping "/"
// or "$" belong to run_skill.
DecodeStatus decode_json(JsonSource& src, SkillInput& out) {
  return support::read_record(src, out, "SkillInput", field("skill", &SkillInput::skill),
                              field("args", &SkillInput::args));
}

DecodeStatus decode_json(JsonSource& src, AgentInput& out) {
  return support::read_record(src, out, "AgentInput", field("description", &AgentInput::description),
                              field("prompt", &AgentInput::prompt), field("subagent_type", &AgentInput::subagent_type),
                              field("name", &AgentInput::name), field("model", &AgentInput::model),
                              field("isolation", &AgentInput::isolation));
}

DecodeStatus decode_json(JsonSource& src, ToolSearchInput& out) {
  return support::read_record(src, out, "ToolSearchInput", field("query", &ToolSearchInput::query),
                              field("max_results", &ToolSearchInput::max_results).read_with(read_usize));
}

DecodeStatus decode_json(JsonSource& src, NotebookEditInput& out) {
  return support::read_record(src, out, "NotebookEditInput",
                              field("notebook_path", &NotebookEditInput::notebook_path),
                              field("cell_id", &NotebookEditInput::cell_id),
                              field("new_source", &NotebookEditInput::new_source),
                              field("cell_type", &NotebookEditInput::cell_type),
                              field("edit_mode", &NotebookEditInput::edit_mode));
}

DecodeStatus decode_json(JsonSource& src, SleepInput& out) {
  return support::read_record(src, out, "SleepInput", field("duration_ms", &SleepInput::duration_ms));
}

DecodeStatus decode_json(JsonSource& src, BriefInput& out) {
  return support::read_record(src, out, "BriefInput", field("message", &BriefInput::message),
                              field("attachments", &BriefInput::attachments), field("status", &BriefInput::status));
}

DecodeStatus decode_json(JsonSource& src, ConfigInput& out) {
  return support::read_record(src, out, "ConfigInput", field("setting", &ConfigInput::setting),
                              field("value", &ConfigInput::value));
}

DecodeStatus decode_json(JsonSource& src, ReplInput& out) {
  return support::read_record(src, out, "ReplInput", field("code", &ReplInput::code),
                              field("language", &ReplInput::language), field("timeout_ms", &ReplInput::timeout_ms));
}

// Takes the same three keys as ReplInput but fills a separate type, so a key added to one is not
// picked up by the other.
DecodeStatus decode_json(JsonSource& src, ExecuteCodeInput& out) {
  return support::read_record(src, out, "ExecuteCodeInput", field("code", &ExecuteCodeInput::code),
                              field("language", &ExecuteCodeInput::language),
                              field("timeout_ms", &ExecuteCodeInput::timeout_ms));
}

// The key here is "timeout", not the "timeout_ms" that ReplInput and ExecuteCodeInput bind.
DecodeStatus decode_json(JsonSource& src, PowerShellInput& out) {
  return support::read_record(src, out, "PowerShellInput", field("command", &PowerShellInput::command),
                              field("timeout", &PowerShellInput::timeout),
                              field("description", &PowerShellInput::description),
                              field("run_in_background", &PowerShellInput::run_in_background));
}

DecodeStatus decode_json(JsonSource& src, KnowledgeInput& out) {
  return support::read_record(src, out, "KnowledgeInput", field("query", &KnowledgeInput::query),
                              field("max_results", &KnowledgeInput::max_results).read_with(read_usize),
                              field("mode", &KnowledgeInput::mode));
}

// The member is called default_value because "default" is a C++ keyword; the JSON key keeps the
// plain word.
DecodeStatus decode_json(JsonSource& src, AskUserInput& out) {
  return support::read_record(src, out, "AskUserInput", field("question", &AskUserInput::question),
                              field("options", &AskUserInput::options),
                              field("default", &AskUserInput::default_value));
}

void to_json(nlohmann::ordered_json& out, const TodoItem& item) {
  out = nlohmann::ordered_json::object();
  out["content"] = item.content;
  out["activeForm"] = item.active_form;
  out["status"] = todo_status_name(item.status);
}

void to_json(nlohmann::ordered_json& out, const SearchHit& hit) {
  out = nlohmann::ordered_json::object();
  out["title"] = hit.title;
  out["url"] = hit.url;
}

// An item takes one of two shapes: commentary becomes a bare JSON string, a result set becomes an
// object. Readers tell them apart by the JSON type, as no tag is written.
void to_json(nlohmann::ordered_json& out, const WebSearchResultItem& item) {
  if (const auto* commentary = std::get_if<std::string>(&item.value)) {
    out = *commentary;
    return;
  }
  // Commentary has already returned, so the item must hold WebSearchResults here; std::get throws
  // std::bad_variant_access otherwise.
  const auto& results = std::get<WebSearchResults>(item.value);
  out = nlohmann::ordered_json::object();
  out["tool_use_id"] = results.tool_use_id;
  // Set to an array before the loop so that a search without hits gives [] and not null, which an
  // untouched key would hold.
  out["content"] = nlohmann::ordered_json::array();
  for (const auto& hit : results.content) out["content"].push_back(hit);
}

void to_json(nlohmann::ordered_json& out, const KnowledgeResultItem& item) {
  out = nlohmann::ordered_json::object();
  out["chunk_id"] = item.chunk_id;
  out["text"] = item.text;
  out["snippet"] = item.snippet;
  // JSON has no way to write NaN or infinity. Storing null explicitly makes the value in memory
  // agree with the printed text, where nlohmann would print such a number as null anyway. A score
  // of 0.5 stays a number, and the key is present in both cases.
  if (std::isfinite(item.score)) {
    out["score"] = item.score;
  } else {
    out["score"] = nullptr;
  }
  out["category"] = item.category;
  out["citation"] = item.citation;
}

}  // namespace tools
