/*
 * Defines the table of built-in tools, which ties each name and description to a schema builder, a
 * required permission and a runner. Small helpers compose the JSON Schemas, and adapters bring
 * tools with differing input and result types to the one `ToolRunner` signature. A typical call is
 * looked up by name, has its JSON read into a record by `runs_record`, and then reaches the tool's
 * own function, whose result or error comes back as a tool outcome. Lookup and the spec list both
 * walk the table, so one new row serves both.
 */
#include "tools/catalogue.hpp"

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "exec/bash.hpp"
#include "exec/execute_code.hpp"
#include "exec/grep_search_input.hpp"
#include "exec/knowledge.hpp"
#include "exec/notebook_edit.hpp"
#include "exec/powershell.hpp"
#include "exec/repl.hpp"
#include "exec/skill_tool.hpp"
#include "exec/todo_write.hpp"
#include "exec/tool_records.hpp"
#include "exec/web_fetch.hpp"
#include "exec/web_search.hpp"
#include "tools/agent_tool.hpp"
#include "tools/ask_user.hpp"
#include "tools/config_tool.hpp"
#include "tools/dispatch_util.hpp"
#include "tools/emit_artifact.hpp"
#include "tools/file_tools.hpp"
#include "tools/interaction_tools.hpp"
#include "tools/tool_search.hpp"

namespace tools {

namespace {

using nlohmann::json;
using runtime::PermissionMode;

// The inner braces are one key and value; nlohmann reads a list of such pairs as an object, so
// `typed("string")` gives {"type": "string"}.
json typed(std::string_view type) { return json{{"type", type}}; }

json string_schema() { return typed("string"); }
json boolean_schema() { return typed("boolean"); }

// Callers pass 0 where zero is a meaningful value, as for offsets, context lines and a sleep, and
// 1 for limits and timeouts. `integer_schema(1)` gives {"type": "integer", "minimum": 1}.
json integer_schema(std::uint64_t minimum) {
  json schema = typed("integer");
  schema["minimum"] = minimum;
  return schema;
}

// The names are matched exactly, case included, so an accepted alias needs an entry of its own, as
// with "markdown" and "md" in the artifact formats.
json string_enum(std::initializer_list<std::string_view> names) {
  json schema = typed("string");
  schema["enum"] = json::array();
  for (auto name : names) schema["enum"].push_back(name);
  return schema;
}

json string_list() {
  json schema = typed("array");
  schema["items"] = string_schema();
  return schema;
}

// Takes the schema by value and hands it back, so it can wrap any builder in place and leave the
// shared helpers free of a description parameter.
json described(json schema, std::string_view text) {
  schema["description"] = text;
  return schema;
}

// A closed object: every input member listed, nothing else admitted.
json object_schema(json properties, std::initializer_list<std::string_view> required) {
  json schema = typed("object");
  schema["properties"] = std::move(properties);
  // Created before the loop so that an object with no required members would still carry an empty
  // array instead of lacking the key.
  schema["required"] = json::array();
  for (auto key : required) schema["required"].push_back(key);
  // A member missing from `properties` is invalid under the schema, so a field added to a tool's
  // record has to be listed in its schema before callers may send it.
  schema["additionalProperties"] = false;
  return schema;
}

// The member names are what callers send and what the record is read from, so a spelling has to
// change on both sides together.
json bash_schema() {
  return object_schema({{"command", string_schema()},
                        {"timeout", integer_schema(1)},
                        {"description", string_schema()},
                        {"run_in_background", boolean_schema()},
                        {"dangerouslyDisableSandbox", boolean_schema()}},
                       {"command"});
}

// Keys such as `-B` and `-n` are literal JSON member names, dash included, in the style of grep's
// flags. Context counts may be 0, but `head_limit` starts at 1.
json grep_search_schema() {
  return object_schema({{"pattern", string_schema()},
                        {"path", string_schema()},
                        {"glob", string_schema()},
                        {"output_mode", string_schema()},
                        {"-B", integer_schema(0)},
                        {"-A", integer_schema(0)},
                        {"-C", integer_schema(0)},
                        {"context", integer_schema(0)},
                        {"-n", boolean_schema()},
                        {"-i", boolean_schema()},
                        {"type", string_schema()},
                        {"head_limit", integer_schema(1)},
                        {"offset", integer_schema(0)},
                        {"multiline", boolean_schema()}},
                       {"pattern"});
}

json web_fetch_schema() {
  json url = string_schema();
  // Validators may treat `format` as a mere annotation, so text that is not a URI can still reach
  // the runner.
  url["format"] = "uri";
  return object_schema({{"url", std::move(url)}, {"prompt", string_schema()}}, {"url", "prompt"});
}

json web_search_schema() {
  json query = string_schema();
  // The length is counted in characters: "C" is too short, while "C#" is valid.
  query["minLength"] = 2;
  return object_schema(
      {{"query", std::move(query)}, {"allowed_domains", string_list()}, {"blocked_domains", string_list()}},
      {"query"});
}

json todo_write_schema() {
  // Uses the same closed-object helper as the tool inputs, so an entry needs all three members and
  // admits no others. One entry without `activeForm` makes the whole input invalid.
  json item = object_schema({{"content", string_schema()},
                             {"activeForm", string_schema()},
                             {"status", string_enum({"pending", "in_progress", "completed"})}},
                            {"content", "activeForm", "status"});
  // No minimum length is set, so an empty list is valid.
  json todos = typed("array");
  todos["items"] = std::move(item);
  return object_schema({{"todos", std::move(todos)}}, {"todos"});
}

// The offered isolation values are narrower than what `run_agent` takes, which also reads
// "subprocess" as a process. Leaving the member out gives a thread.
json agent_schema() {
  return object_schema(
      {{"description", string_schema()},
       {"prompt", string_schema()},
       {"subagent_type", string_schema()},
       {"name", string_schema()},
       {"model", string_schema()},
       {"isolation",
        described(string_enum({"thread", "process"}),
                  "thread (default) | process — process spawns a child tarvik-cli --acp instance keyed by the "
                  "agent_id")}},
      {"description", "prompt"});
}

// The schema does not tie `cell_id` or `new_source` to an `edit_mode`, so an input with nothing
// but a path is already valid here.
json notebook_edit_schema() {
  return object_schema({{"notebook_path", string_schema()},
                        {"cell_id", string_schema()},
                        {"new_source", string_schema()},
                        {"cell_type", string_enum({"code", "markdown"})},
                        {"edit_mode", string_enum({"replace", "insert", "delete"})}},
                       {"notebook_path"});
}

json send_user_message_schema() {
  return object_schema({{"message", string_schema()},
                        {"attachments", string_list()},
                        {"status", string_enum({"normal", "proactive"})}},
                       {"message", "status"});
}

json config_schema() {
  json value;
  // JSON Schema allows a list of types: the value may be text, a flag or a number, but not null,
  // an array or an object. It is not required, since the tool reads settings as well as setting
  // them.
  value["type"] = json::array({"string", "boolean", "number"});
  return object_schema({{"setting", string_schema()}, {"value", std::move(value)}}, {"setting"});
}

// Any object at all: the caller decides what shape its output takes.
json structured_output_schema() {
  json schema = typed("object");
  schema["additionalProperties"] = true;
  return schema;
}

json emit_artifact_schema() {
  // Stays open because its members depend on the target format, while the object around it is
  // closed. A misspelled option therefore passes the schema, but a misspelled top-level member
  // does not.
  json options = typed("object");
  options["additionalProperties"] = true;
  return object_schema(
      {{"id", described(string_schema(), "Stable slug id for the artifact")},
       {"title", described(string_schema(), "Human-readable title")},
       {"filename", described(string_schema(), "Output filename (extension should match target_format)")},
       {"source", described(string_schema(), "Raw source content (markdown, html, svg, csv, json, or text)")},
       {"source_format", described(string_enum({"markdown", "md", "html", "svg", "csv", "json", "text", "txt"}),
                                   "Format of the source field")},
       {"target_format",
        described(string_enum({"pdf", "docx", "xlsx", "png", "svg", "html", "md", "csv", "json", "txt"}),
                  "Desired output format")},
       {"options", described(std::move(options),
                             "Format-specific options (e.g. width/height for png, page_size for pdf)")}},
      {"source", "target_format"});
}

json repl_schema() {
  return object_schema(
      {{"code", string_schema()}, {"language", string_schema()}, {"timeout_ms", integer_schema(1)}},
      {"code", "language"});
}

// The accepted languages stand in a description, not in an enum, so they guide the model without
// making another name invalid under the schema.
json execute_code_schema() {
  return object_schema(
      {{"code", described(string_schema(), "The source code to execute inside the sandbox.")},
       {"language", described(string_schema(), "Accepted values: python, javascript, shell")},
       {"timeout_ms", described(integer_schema(1), "Optional execution timeout in milliseconds.")}},
      {"code", "language"});
}

// The members of the bash schema without `dangerouslyDisableSandbox`, which is invalid here
// because the object is closed.
json powershell_schema() {
  return object_schema({{"command", string_schema()},
                        {"timeout", integer_schema(1)},
                        {"description", string_schema()},
                        {"run_in_background", boolean_schema()}},
                       {"command"});
}

json knowledge_schema() {
  json max_results = integer_schema(1);
  // Bounds the count to 1 through 20. The default of 5 is told to the model in the description;
  // the schema has no `default` key that a validator could fill in.
  max_results["maximum"] = 20;
  return object_schema(
      {{"query", described(string_schema(), "The search query for the knowledge base")},
       {"max_results", described(std::move(max_results), "Maximum number of results to return (default 5)")},
       {"mode", described(string_enum({"fast", "progressive", "deep"}),
                          "Search mode: fast (vector only), progressive (vector+graph), deep (full agentic "
                          "pipeline)")}},
      {"query"});
}

json ask_user_schema() {
  json rich = object_schema({{"value", string_schema()},
                             {"label", string_schema()},
                             {"description", string_schema()},
                             {"detail", string_schema()},
                             {"badge", string_schema()}},
                            {"value", "label"});
  json item;
  // `oneOf` needs exactly one alternative to match, and no entry can be both a string and an
  // object. "Yes" matches the first, {"value": "y", "label": "Yes"} the second, and {"value": "y"}
  // neither, since `label` is required.
  item["oneOf"] = json::array({string_schema(), std::move(rich)});
  json options = typed("array");
  options["items"] = std::move(item);
  return object_schema(
      {{"question", described(string_schema(), "The question shown to the user.")},
       {"options", described(std::move(options),
                             "Optional choices. Each entry may be a plain string (used as both value and label) "
                             "or a rich object { value, label, description?, detail?, badge? }. Omit for "
                             "free-text-only.")},
       {"default", described(string_schema(), "Default value if the user submits without changes.")},
       {"multiSelect", described(boolean_schema(),
                                 "When true, the user can select multiple options (Space toggles, Enter "
                                 "submits). Response is a JSON-encoded array of selected values.")},
       {"allowFreeText", described(boolean_schema(),
                                   "When true, the user can type a custom response even if options are "
                                   "provided. Defaults to true when options is empty, false otherwise.")},
       {"placeholder", described(string_schema(), "Hint text shown in the input field when empty.")}},
      {"question"});
}

json user_app_schema() {
  // `params` is deliberately left open: no properties and no
  // additionalProperties key, since every app action has its own parameters.
  return object_schema(
      {{"app", described(string_schema(), "The app to use (e.g., 'gmail', 'slack', 'github')")},
       {"action", described(string_schema(),
                            "The action to perform (e.g., 'send_email', 'read_emails', 'create_issue')")},
       {"params", described(typed("object"),
                            "Action-specific parameters (e.g., {to: 'user@example.com', subject: '...', body: "
                            "'...'})")}},
      {"app", "action"});
}

// `offset` counts from 0, but a `limit` of 0 is invalid; leaving `limit` out is how a caller sets
// none.
json read_file_schema() {
  return object_schema({{"path", string_schema()}, {"offset", integer_schema(0)}, {"limit", integer_schema(1)}},
                       {"path"});
}

json write_file_schema() {
  return object_schema({{"path", string_schema()}, {"content", string_schema()}}, {"path", "content"});
}

json edit_file_schema() {
  return object_schema({{"path", string_schema()},
                        {"old_string", string_schema()},
                        {"new_string", string_schema()},
                        {"replace_all", boolean_schema()}},
                       {"path", "old_string", "new_string"});
}

json glob_search_schema() {
  return object_schema({{"pattern", string_schema()}, {"path", string_schema()}}, {"pattern"});
}

json skill_schema() { return object_schema({{"skill", string_schema()}, {"args", string_schema()}}, {"skill"}); }

json tool_search_schema() {
  return object_schema({{"query", string_schema()}, {"max_results", integer_schema(1)}}, {"query"});
}

// A duration of 0 is valid, and the schema itself sets no upper bound.
json sleep_schema() { return object_schema({{"duration_ms", integer_schema(0)}}, {"duration_ms"}); }

using Overrides = const ExecuteCodeSandboxOverrides*;

runtime::ToolOutcome fail(std::string text) { return tl::make_unexpected(runtime::ToolError{std::move(text)}); }

// The input read as the tool's record, then the runner; a reader failure is
// the answer and the runner never starts. The document goes once read: the
// record holds all the tool reads, and a document of a whole file's text
// would be held through the tool's work for nothing.
template <class T, auto Run>
runtime::ToolOutcome runs_record(json input, Overrides) {
  auto record = from_value<T>(input);
  input = json();
  if (!record) return tl::make_unexpected(std::move(record.error()));
  // `Run` is a template argument, not a captured value, so each instantiation is a plain function
  // that fits the table's function pointer. The overrides are dropped on this path.
  return Run(std::move(*record));
}

// For the tools that read their input object member by member themselves.
template <runtime::ToolOutcome (*Run)(const json&)>
runtime::ToolOutcome runs_json(json input, Overrides) {
  // `Run` gets a reference, so the document stays alive for the whole call, unlike in
  // `runs_record`.
  return Run(input);
}

// Bridges two error types: the I/O error of `execute_bash` becomes a tool error's text, while an
// output record is answered as pretty JSON.
runtime::ToolOutcome bash(runtime::BashCommandInput input) {
  auto out = runtime::execute_bash(std::move(input));
  if (!out) return fail(io_to_string(out.error()));
  return to_pretty_json(nlohmann::ordered_json(*out));
}

// For tools whose failure is a bare string. Both texts pass through unchanged, so a tool that uses
// this adapter has to format its own answer.
runtime::ToolOutcome from_text_result(tl::expected<std::string, std::string> result) {
  if (!result) return fail(std::move(result.error()));
  return std::move(*result);
}

// The adapters from here on exist because `runs_record` passes one whole record and expects a tool
// outcome back. They unpack a member, convert the result type or supply a further argument.
runtime::ToolOutcome todo_write(TodoWriteInput input) { return run_todo_write(std::move(input.todos)); }
runtime::ToolOutcome sleep_for(SleepInput input) { return run_sleep(input.duration_ms); }
runtime::ToolOutcome repl(ReplInput input) { return from_text_result(run_repl(std::move(input))); }
runtime::ToolOutcome powershell(PowerShellInput input) { return from_text_result(run_powershell(std::move(input))); }
// A default argument is not part of a function's type, so `run_ask_user` could not be called with
// one argument through the template. Calling it by name here applies the default, which is the
// process's own standard input and output.
runtime::ToolOutcome ask_user(AskUserInput input) { return run_ask_user(std::move(input)); }
// Hands the search the whole catalogue, including the search tool's own row. The call goes through
// `builtin_tools` because the table is defined further down and itself refers to this function.
runtime::ToolOutcome tool_search(ToolSearchInput input) { return run_tool_search(std::move(input), builtin_tools()); }

// Sub-agents run on threads an engine owns; a call that reaches the
// catalogue without going through an engine's registry has none to use.
runtime::ToolOutcome agent(AgentInput input) { return run_agent(std::move(input), nullptr); }

// Written out because `runs_record` discards the overrides, which are passed on here as given,
// null included. The steps keep the same order: read the record, let the document go, then check
// whether reading failed.
runtime::ToolOutcome execute_code(json input, Overrides overrides) {
  auto record = from_value<ExecuteCodeInput>(input);
  input = json();
  if (!record) return tl::make_unexpected(std::move(record.error()));
  auto out = execute_code_with_overrides(std::move(*record), overrides);
  if (!out) return fail(std::move(out.error()));
  return to_pretty_json(nlohmann::ordered_json(*out));
}

// Row order is the order in which the span and the spec list present the tools. Names have to be
// unique, since lookup stops at the first match, and the sub-agent types list tools by these exact
// spellings, so a rename has to reach those lists too. A runner's signature does not carry the
// required permission, so it has to be enforced before `run` is called. The table is constexpr,
// which is why schemas are stored as builder functions and not as finished JSON documents.
constexpr BuiltinTool kBuiltinTools[] = {
    {"bash", "Execute a shell command in the current workspace.", bash_schema, PermissionMode::DangerFullAccess,
     runs_record<runtime::BashCommandInput, bash>},
    {"read_file", "Read a text file from the workspace.", read_file_schema, PermissionMode::ReadOnly,
     runs_record<ReadFileInput, run_read_file>},
    {"write_file", "Write a text file in the workspace.", write_file_schema, PermissionMode::WorkspaceWrite,
     runs_record<WriteFileInput, run_write_file>},
    {"edit_file", "Replace text in a workspace file.", edit_file_schema, PermissionMode::WorkspaceWrite,
     runs_record<EditFileInput, run_edit_file>},
    {"glob_search", "Find files by glob pattern.", glob_search_schema, PermissionMode::ReadOnly,
     runs_record<GlobSearchInputValue, run_glob_search>},
    {"grep_search", "Search file contents with a regex pattern.", grep_search_schema, PermissionMode::ReadOnly,
     runs_record<runtime::GrepSearchInput, run_grep_search>},
    {"WebFetch", "Fetch a URL, convert it into readable text, and answer a prompt about it.", web_fetch_schema,
     PermissionMode::ReadOnly, runs_record<WebFetchInput, run_web_fetch>},
    {"WebSearch", "Search the web for current information and return cited results.", web_search_schema,
     PermissionMode::ReadOnly, runs_record<WebSearchInput, run_web_search>},
    {"TodoWrite", "Update the structured task list for the current session.", todo_write_schema,
     PermissionMode::WorkspaceWrite, runs_record<TodoWriteInput, todo_write>},
    {"Skill", "Load a local skill definition and its instructions.", skill_schema, PermissionMode::ReadOnly,
     runs_record<SkillInput, run_skill>},
    {"Agent",
     "Launch a specialized agent task and persist its handoff metadata. Set `isolation: \"process\"` to run the "
     "sub-agent in a child `tarvik-cli` subprocess (crash isolation, true parallelism, survives parent restart "
     "via the persistent session store); default is `thread` for cheap in-process workers.",
     agent_schema, PermissionMode::DangerFullAccess, runs_record<AgentInput, agent>},
    {"ToolSearch", "Search for deferred or specialized tools by exact name or keywords.", tool_search_schema,
     PermissionMode::ReadOnly, runs_record<ToolSearchInput, tool_search>},
    {"NotebookEdit", "Replace, insert, or delete a cell in a Jupyter notebook.", notebook_edit_schema,
     PermissionMode::WorkspaceWrite, runs_record<NotebookEditInput, run_notebook_edit_jailed>},
    {"Sleep", "Wait for a specified duration without holding a shell process.", sleep_schema,
     PermissionMode::ReadOnly, runs_record<SleepInput, sleep_for>},
    {"SendUserMessage", "Send a message to the user.", send_user_message_schema, PermissionMode::ReadOnly,
     runs_record<BriefInput, run_send_user_message>},
    {"Config", "Get or set Tarvik settings.", config_schema, PermissionMode::WorkspaceWrite,
     runs_record<ConfigInput, run_config>},
    {"StructuredOutput", "Return structured output in the requested format.", structured_output_schema,
     PermissionMode::ReadOnly, runs_record<StructuredOutputInput, run_structured_output>},
    {"emit_artifact",
     "Unified artifact emitter. Converts source content to a target file format (pdf, docx, xlsx, png, svg, "
     "html, md, csv, json, txt) and returns a ready-to-include artifact object. Markdown/html/text → pdf; svg → "
     "png; csv/json → xlsx; markdown → docx; passthrough for same-format or text targets. Include the returned "
     "artifact JSON inside the envelope.artifacts[] array when calling StructuredOutput.",
     emit_artifact_schema, PermissionMode::ReadOnly, runs_json<run_emit_artifact>},
    {"REPL", "Execute code in a REPL-like subprocess.", repl_schema, PermissionMode::DangerFullAccess,
     runs_record<ReplInput, repl>},
    {"ExecuteCode",
     "Execute Python, JavaScript, or shell code in a subprocess sandbox runner with timeout and output "
     "redaction.",
     execute_code_schema, PermissionMode::DangerFullAccess, execute_code},
    {"PowerShell", "Execute a PowerShell command with optional timeout.", powershell_schema,
     PermissionMode::DangerFullAccess, runs_record<PowerShellInput, powershell>},
    {"Knowledge",
     "Query the Tarvik knowledge base for expert strategies, course insights, and actionable guidance via "
     "Agentic RAG. Returns ranked results from the knowledge graph. Requires TARVIK_API_KEY.",
     knowledge_schema, PermissionMode::ReadOnly, runs_record<KnowledgeInput, run_knowledge>},
    {"AskUser",
     "Ask the user a question and wait for their response. Use to gather information, confirm choices, or "
     "request configuration values. Supports single-select picker, multi-select picker, free-text input, and "
     "any combination. The response returns to you as a string (single/free-text) or a JSON array of values "
     "(multi-select).",
     ask_user_schema, PermissionMode::ReadOnly, runs_record<AskUserInput, ask_user>},
    {"UserApp",
     "Interact with user's connected apps (Gmail, Slack, GitHub, etc.) via Composio. Use this tool to send "
     "emails, read messages, create issues, update tasks, etc. The tool automatically routes to the correct app "
     "based on the action requested. Available apps depend on what the user has connected via /app command.",
     user_app_schema, PermissionMode::WorkspaceWrite, runs_json<run_user_app>},
};

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole program, as do
// the row pointers from `find_builtin_tool`.
std::span<const BuiltinTool> builtin_tools() { return kBuiltinTools; }

const BuiltinTool* find_builtin_tool(std::string_view name) {
  // Accepts a second spelling for one tool. The caller still gets the row named "ExecuteCode", so
  // code that goes by the row's name sees a single spelling. Other names must match exactly:
  // "webfetch" finds nothing.
  if (name == "execute_code") name = "ExecuteCode";
  for (const auto& tool : kBuiltinTools) {
    if (tool.name == name) return &tool;
  }
  // Null means an unknown name, which the caller has to check before using the row.
  return nullptr;
}

std::vector<ToolSpec> mvp_tool_specs() {
  std::vector<ToolSpec> specs;
  specs.reserve(std::size(kBuiltinTools));
  for (const auto& tool : kBuiltinTools) {
    // Calls the builder for each row, so every call pays for all schemas, and the documents it
    // returns are independent of those from earlier calls.
    specs.push_back(ToolSpec{tool.name, tool.description, tool.input_schema(), tool.required_permission});
  }
  return specs;
}

}  // namespace tools
