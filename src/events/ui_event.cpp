/*
 * Turns a UiEvent into one compact JSON object by appending straight to the caller's string. An
 * entry point visits the variant, opens an Object, writes the tag as "type" and calls the members
 * overload for that event type, which chains fields whose values go through the put overloads.
 * Commas and braces come from Object, so the order of the chained calls is the order in the
 * output. Only a tool call's diff is written in pieces: Pieces travels from the flushing entry
 * point down to the diff lines and remembers a refusal, so the loops above can stop too.
 */
#include "events/ui_event.hpp"

#include <algorithm>
#include <charconv>
#include <type_traits>

#include "support/json_describe.hpp"
#include "support/json_write.hpp"
#include "support/utf8.hpp"

namespace events {

std::string_view agent_type_word(AgentType type) {
  switch (type) {
    case AgentType::Primary: return "Primary";
    case AgentType::Explore: return "Explore";
    case AgentType::Plan: return "Plan";
    case AgentType::General: return "General";
  }
  // Reached only by a value outside the enumerators, such as one cast from a number. Keeping the
  // return after the switch, with no default case, lets a compiler warn when a new enumerator has
  // no word.
  return "General";
}

std::string_view agent_status_word(AgentStatus status) {
  switch (status) {
    case AgentStatus::Pending: return "Pending";
    case AgentStatus::Running: return "Running";
    case AgentStatus::Completed: return "Completed";
    case AgentStatus::Failed: return "Failed";
  }
  // A status outside the enumerators reads as a failure, not as work still under way.
  return "Failed";
}

std::string_view diff_line_kind_word(DiffLineKind kind) {
  switch (kind) {
    case DiffLineKind::Context: return "context";
    case DiffLineKind::Added: return "added";
    case DiffLineKind::Removed: return "removed";
  }
  return "context";
}

namespace {

// Events are written straight into the caller's buffer rather than through a
// JSON tree: a streamed reply is thousands of small stream_delta events, and
// building and walking a tree for each cost several times the writing.

template <class Int>
void put_int(std::string& out, Int value) {
  // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20 characters
  // each, so to_chars cannot run out of room and its error code can be dropped.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

void put(std::string& out, std::string_view text) { support::append_json_string(out, text); }
// Needed beside the string_view overload: a std::string converts equally well to string_view and
// to nlohmann::json, so without an exact match the call would be ambiguous.
void put(std::string& out, const std::string& text) { support::append_json_string(out, text); }
// A bare string literal would land here and be written as true, because pointer to bool is a
// standard conversion and beats the one to string_view. Pass text as a string_view or std::string.
void put(std::string& out, bool value) { out += value ? "true" : "false"; }
void put(std::string& out, std::uint32_t value) { put_int(out, value); }
void put(std::string& out, std::uint64_t value) { put_int(out, value); }
void put(std::string& out, std::int64_t value) { put_int(out, value); }
void put(std::string& out, double value) { out += support::format_float_json(value); }
void put(std::string& out, const nlohmann::json& value) { support::append_compact(out, value); }
void put(std::string& out, AgentType type) { put(out, agent_type_word(type)); }
void put(std::string& out, AgentStatus status) { put(out, agent_status_word(status)); }

// Whole milliseconds; the part below one is dropped, and a negative span
// (a clock stepped back) is 0.
void put(std::string& out, std::chrono::nanoseconds duration) {
  // The cast cuts toward zero: 1,999,999 ns is written as 1, and -5 ms becomes 0 before the change
  // to unsigned, which would otherwise make it a huge number.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  put_int(out, static_cast<std::uint64_t>(ms < 0 ? 0 : ms));
}

// Declared ahead of the templates that call put. Argument-dependent lookup searches namespace
// events but not the unnamed namespace inside it, so an overload first declared after a template
// would not be found from there.
void put(std::string& out, const ToolCallSnapshot& call);
void put(std::string& out, const AskUserOption& option);
void put(std::string& out, const KbChunkResult& hit);
void put(std::string& out, const SubQuestionResult& result);
void put(std::string& out, const SkillInfo& skill);
void put(std::string& out, const DiscoveredAgentInfo& agent);

// An empty vector gives [], not null. The element type picks the overload for each item, so lists
// of records, strings and JSON values share this code.
template <class T>
void put(std::string& out, const std::vector<T>& items) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    put(out, item);
  }
  out += ']';
}

// Where an event written in pieces goes whenever enough of it is in the
// buffer; only the parts that can grow large (a diff's lines) ask.
class Pieces {
 public:
  // Keeps the pointer, so the caller's function must outlive the writing. Null means the event is
  // written whole, and check then always answers true.
  explicit Pieces(const EventFlush* flush) : flush_(flush) {}
  // False once the writing is to stop.
  bool check(std::string& out) {
    // Tests the whole buffer, including what the caller had in it before the event: 65,535 bytes
    // wait, 65,536 are handed on. A refusal sticks, so flush is not called again after it has
    // answered false.
    if (ok_ && flush_ != nullptr && out.size() >= kEventPieceBytes) ok_ = (*flush_)(out);
    return ok_;
  }
  bool ok() const { return ok_; }
  bool in_pieces() const { return flush_ != nullptr; }

 private:
  const EventFlush* flush_;
  bool ok_ = true;
};

// One JSON object being written; keys are this file's own ASCII constants,
// so they need no escaping.
class Object {
 public:
  explicit Object(std::string& out, Pieces* pieces = nullptr) : out_(out), pieces_(pieces) { out_ += '{'; }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  // The closing brace is written on destruction. For a temporary that is the end of the full
  // statement, after its chained fields. A copy would write a second brace, hence the deleted copy
  // operations.
  ~Object() { out_ += '}'; }

  template <class T>
  Object& field(std::string_view key, const T& value) {
    this->key(key);
    put(out_, value);
    return *this;
  }

  /// Written as null when absent.
  template <class T>
  Object& or_null(std::string_view key, const std::optional<T>& value) {
    this->key(key);
    if (value) {
      put(out_, *value);
    } else {
      out_ += "null";
    }
    return *this;
  }

  /// Left out when absent.
  template <class T>
  Object& omitted(std::string_view key, const std::optional<T>& value) {
    // Goes through field only when there is a value, so an absent one leaves neither a key nor a
    // stray comma.
    if (value) field(key, *value);
    return *this;
  }

  /// The value written by `write`.
  template <class Write>
  Object& written(std::string_view key, const Write& write) {
    // The callback must append exactly one JSON value, since the key and colon are already in the
    // buffer.
    this->key(key);
    write(out_);
    return *this;
  }

  // Null unless the Object was given one. The nested objects are built without it, so code that
  // needs it deeper down gets it as an argument.
  Pieces* pieces() const { return pieces_; }

 private:
  void key(std::string_view key) {
    // The comma depends on a flag, not on the last character of the buffer, which a flush may have
    // emptied since the previous field.
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }

  std::string& out_;
  Pieces* pieces_;
  bool first_ = true;
};

// A line's text escaped a slice at a time when it is long and the event
// goes in pieces: one line of a file can be megabytes.
void put_line_text(std::string& out, std::string_view text, Pieces* pieces) {
  // Text that is not valid UTF-8 takes the whole path, because a cut inside a bad sequence could
  // change how it is replaced. The validity scan comes last, so short lines don't pay for it.
  if (pieces == nullptr || !pieces->in_pieces() || text.size() < kEventPieceBytes || !support::is_valid_utf8(text)) {
    put(out, text);
    return;
  }
  out += '"';
  while (!text.empty()) {
    // Starts at the largest slice and steps back while the next byte is a continuation byte. A
    // three-byte character at offsets 65,534 to 65,536 moves the end from 65,536 to 65,534 and
    // goes whole into the next slice.
    std::size_t end = std::min(text.size(), kEventPieceBytes);
    // Whole characters in each slice.
    while (end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // Keeps the loop moving: an empty slice would never shorten the text. In valid UTF-8 the step
    // back is at most three bytes, so this is only a guard.
    if (end == 0) end = std::min(text.size(), kEventPieceBytes);
    support::append_json_string_body(out, text.substr(0, end));
    text.remove_prefix(end);
    // Returns without the closing quote, as the event is already cut. The check follows each
    // slice, so the buffer can pass the piece size by a slice and its escapes.
    if (!pieces->check(out)) return;
  }
  out += '"';
}

void put_lines(std::string& out, const DiffInfo& diff, const DiffHunk& hunk, Pieces* pieces) {
  out += '[';
  bool first = true;
  // The result is not used: a refusal by flush is remembered in pieces, and when the walk ends for
  // another reason the array is closed after the lines already written.
  for_each_diff_line(diff, hunk, [&](DiffLine line) {
    if (!first) out += ',';
    first = false;
    // The temporary ends with this statement, so the line's closing brace is in the buffer before
    // the check below may hand it on.
    Object(out)
        .field("kind", diff_line_kind_word(line.kind))
        .written("text", [&](std::string& o) { put_line_text(o, line.text, pieces); });
    return pieces == nullptr || pieces->check(out);
  });
  out += ']';
}

void put_diff(std::string& out, const DiffInfo& diff, Pieces* pieces) {
  // A separate function, not a put overload, because the diff's lines need the Pieces that put has
  // no parameter for.
  Object(out)
      .field("filePath", diff.file_path)
      .field("added", diff.added)
      .field("removed", diff.removed)
      .written("hunks", [&](std::string& o) {
        o += '[';
        for (std::size_t i = 0; i < diff.hunks.size(); ++i) {
          // Tested before the comma, so no further hunk is started once a line of an earlier one
          // was refused.
          if (pieces != nullptr && !pieces->ok()) break;
          if (i > 0) o += ',';
          const DiffHunk& hunk = diff.hunks[i];
          Object(o)
              .field("newStart", hunk.new_start)
              .field("oldStart", hunk.old_start)
              .written("lines", [&](std::string& l) { put_lines(l, diff, hunk, pieces); });
        }
        o += ']';
      });
}

void put(std::string& out, const ToolCallSnapshot& call) {
  Object(out)
      .field("callId", call.call_id)
      .field("toolName", call.tool_name)
      .field("status", call.status)
      .field("argsPreview", call.args_preview)
      .field("argsModifiedByHook", call.args_modified_by_hook)
      .field("argsModifiedByUser", call.args_modified_by_user)
      .omitted("elapsedMs", call.elapsed_ms)
      .omitted("outputPreview", call.output_preview)
      .field("isError", call.is_error);
}

void put(std::string& out, const AskUserOption& option) {
  // An alias list that is present but empty is still written, as []; only an absent one loses its
  // key.
  Object(out)
      .field("value", option.value)
      .field("label", option.label)
      .omitted("description", option.description)
      .omitted("detail", option.detail)
      .omitted("group", option.group)
      .omitted("aliases", option.aliases)
      .omitted("badge", option.badge);
}

void put(std::string& out, const KbChunkResult& hit) {
  Object(out)
      .field("chunkId", hit.chunk_id)
      .field("text", hit.text)
      .field("snippet", hit.snippet)
      .field("score", hit.score)
      .field("categoryLabel", hit.category_label)
      .field("contentType", hit.content_type)
      .field("citationLabel", hit.citation_label)
      .field("hasTimestamps", hit.has_timestamps)
      .field("graphExpanded", hit.graph_expanded);
}

void put(std::string& out, const SubQuestionResult& result) {
  Object(out).field("subQuestion", result.sub_question).field("intent", result.intent).field("results", result.results);
}

void put(std::string& out, const SkillInfo& skill) {
  Object(out).field("name", skill.name).field("description", skill.description).field("scope", skill.scope);
}

void put(std::string& out, const DiscoveredAgentInfo& agent) {
  Object(out)
      .field("name", agent.name)
      .field("description", agent.description)
      .field("model", agent.model)
      .field("scope", agent.scope)
      .field("effort", agent.effort)
      .field("allowedTools", agent.allowed_tools);
}

// The members after "type", in declaration order.

void members(Object& o, const StreamDelta& e) { o.field("agentId", e.agent_id).field("text", e.text); }
void members(Object& o, const StreamEnd& e) { o.field("agentId", e.agent_id); }

void members(Object& o, const ToolCallsUpdate& e) {
  o.field("agentId", e.agent_id).field("correlationId", e.correlation_id).field("calls", e.calls);
}

void members(Object& o, const ToolCallStart& e) {
  o.field("agentId", e.agent_id)
      .field("callId", e.call_id)
      .field("toolName", e.tool_name)
      .field("inputPreview", e.input_preview);
}

void members(Object& o, const ToolCallEnd& e) {
  o.field("agentId", e.agent_id)
      .field("callId", e.call_id)
      .field("output", e.output)
      .field("isError", e.is_error)
      .field("duration", e.duration)
      .written("diff", [&](std::string& out) {
        // Done by hand instead of through or_null so that the outer object's Pieces reaches the
        // diff. The output above is written in one go, and the first check comes with the diff's
        // lines.
        if (e.diff) {
          put_diff(out, *e.diff, o.pieces());
        } else {
          out += "null";
        }
      });
}

void members(Object& o, const ToolCallUpdate& e) {
  o.field("agentId", e.agent_id).field("callId", e.call_id).field("output", e.output);
}

void members(Object& o, const PermissionRequest& e) {
  o.field("requestId", e.request_id)
      .field("agentId", e.agent_id)
      .field("toolName", e.tool_name)
      .field("input", e.input)
      .field("requiredMode", e.required_mode);
}

void members(Object& o, const AgentSpawned& e) {
  o.field("agentId", e.agent_id)
      .or_null("parentId", e.parent_id)
      .field("agentType", e.agent_type)
      .field("task", e.task);
}

void members(Object& o, const AgentStatusChanged& e) { o.field("agentId", e.agent_id).field("status", e.status); }
void members(Object& o, const AgentCompleted& e) { o.field("agentId", e.agent_id).field("result", e.result); }
void members(Object& o, const AgentFailed& e) { o.field("agentId", e.agent_id).field("error", e.error); }

void members(Object& o, const UsageUpdate& e) {
  o.field("agentId", e.agent_id)
      .field("inputTokens", e.input_tokens)
      .field("outputTokens", e.output_tokens)
      .omitted("model", e.model);
}

void members(Object& o, const KnowledgeResult& e) {
  o.field("queryId", e.query_id)
      .field("query", e.query)
      .field("intent", e.intent)
      .field("subQuestions", e.sub_questions)
      .or_null("answer", e.answer)
      .field("latencyMs", e.latency_ms)
      .field("fromCache", e.from_cache);
}

void members(Object& o, const AskUserRequest& e) {
  // Two kinds of absence meet here: "default" is always present and may be null, while
  // "placeholder" disappears.
  o.field("requestId", e.request_id)
      .field("agentId", e.agent_id)
      .field("question", e.question)
      .field("options", e.options)
      .or_null("default", e.default_value)
      .field("allowFreeText", e.allow_free_text)
      .omitted("placeholder", e.placeholder)
      .field("multiSelect", e.multi_select);
}

void members(Object& o, const StatusUpdate& e) {
  o.field("phase", e.phase)
      .omitted("label", e.label)
      .field("elapsedMs", e.elapsed_ms)
      .omitted("tokensRemaining", e.tokens_remaining)
      .omitted("detail", e.detail);
}

void members(Object& o, const SystemMessage& e) { o.field("content", e.content).field("level", e.level); }

void members(Object& o, const Banner& e) {
  o.field("version", e.version)
      .field("displayName", e.display_name)
      .omitted("email", e.email)
      .omitted("organization", e.organization)
      .omitted("provider", e.provider)
      .field("modelDisplay", e.model_display)
      .omitted("credits", e.credits)
      .field("workingDir", e.working_dir)
      .omitted("tips", e.tips);
}

void members(Object& o, const SidebarUpdate& e) {
  // These values are JSON already and are copied in compact form. A routing or activity that was
  // never set is a null value, not a missing key.
  o.field("agents", e.agents)
      .field("files", e.files)
      .field("plans", e.plans)
      .field("routing", e.routing)
      .field("activity", e.activity);
}

void members(Object& o, const ModelInfo& e) { o.field("name", e.name).field("provider", e.provider); }
void members(Object& o, const PermissionModeChanged& e) { o.field("mode", e.mode); }
void members(Object& o, const ExecutionModeChanged& e) { o.field("mode", e.mode); }
void members(Object& o, const ContextFilesUpdate& e) { o.field("files", e.files); }
void members(Object& o, const SkillsList& e) { o.field("skills", e.skills); }
void members(Object& o, const AgentsList& e) { o.field("agents", e.agents); }
// Has nothing to add, but the visitor must compile for each alternative. The result is
// {"type":"tick"}.
void members(Object&, const Tick&) {}

}  // namespace

void append_ui_event(std::string& out, const UiEvent& event) {
  std::visit(
      [&](const auto& e) {
        Object o(out);
        // The visited type is a const reference, so it is decayed to reach the static tag. A new
        // alternative needs a kTag and a members overload. A StreamEnd for agent "a1" becomes
        // {"type":"stream_end","agentId":"a1"}.
        o.field("type", std::decay_t<decltype(e)>::kTag);
        members(o, e);
      },
      event);
}

bool append_ui_event(std::string& out, const UiEvent& event, const EventFlush& flush) {
  // An empty function counts as no flush: the event is written whole and the result is true.
  Pieces pieces(flush ? &flush : nullptr);
  std::visit(
      [&](const auto& e) {
        Object o(out, &pieces);
        o.field("type", std::decay_t<decltype(e)>::kTag);
        members(o, e);
      },
      event);
  // There is no last flush. On true, what was written since the latest hand-over is still in the
  // buffer, and the caller must send it.
  return pieces.ok();
}

std::string write_ui_event(const UiEvent& event) {
  std::string out;
  append_ui_event(out, event);
  return out;
}

}  // namespace events
