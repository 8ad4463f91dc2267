/*
 * Turns one session event into its wire text, either the bare JSON object or that object inside an
 * SSE frame. Two paths lead there: a message or a snapshot is appended to a list of pieces that is
 * joined once at the end, while the other kinds are built as an ordered JSON document and dumped.
 * Both paths begin with the same three members and take the type from event_name, so the frame's
 * event line and its data agree. Only the document path answers with nothing, when the JSON
 * library throws on the way.
 */
#include "server/events.hpp"

#include <nlohmann/json.hpp>

#include "support/json_pieces.hpp"
#include "support/overloaded.hpp"

namespace server {

namespace {

using ordered = nlohmann::ordered_json;

// An absent value leaves its key out altogether; a value that is present but empty is still
// written, as an empty string.
void put_optional(ordered& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

// The ordered document keeps its members as they were inserted, so the order of these assignments
// is the order on the wire.
ordered option_record(const AskUserOption& option) {
  ordered out;
  out["value"] = option.value;
  out["label"] = option.label;
  put_optional(out, "description", option.description);
  put_optional(out, "detail", option.detail);
  put_optional(out, "badge", option.badge);
  return out;
}

// Adds the kind's own members after the shared ones event_data has already put in. There is no
// catch-all lambda, so a kind added to the variant doesn't compile until it is handled here.
void add_members(ordered& out, const SessionEventBody& body) {
  std::visit(support::overloaded{
                 // Written by session_texts_data.
                 [](const SnapshotEvent&) {},
                 [](const MessageEvent&) {},
                 [&](const AssistantDeltaEvent& e) { out["delta"] = e.delta; },
                 [&](const ToolCallEvent& e) {
                   out["tool_use_id"] = e.tool_use_id;
                   out["tool_name"] = e.tool_name;
                   // Goes out as a JSON string holding the text, not as a nested object: it is not
                   // parsed here, so input that is not valid JSON does not lose the event.
                   out["input"] = e.input;
                 },
                 [&](const ToolResultEvent& e) {
                   out["tool_use_id"] = e.tool_use_id;
                   out["tool_name"] = e.tool_name;
                   out["output"] = e.output;
                   out["is_error"] = e.is_error;
                   out["duration_ms"] = e.duration_ms;
                 },
                 [&](const UsageEvent& e) { out["usage"] = runtime::usage_to_record(e.usage); },
                 [&](const StateEvent& e) {
                   out["model"] = e.model;
                   out["provider"] = e.provider;
                   out["phase"] = e.phase;
                   // The key is present either way. Both arms are wrapped in the document type
                   // because a conditional needs one common type.
                   out["detail"] = e.detail ? ordered(*e.detail) : ordered(nullptr);
                 },
                 [&](const SkillMatchEvent& e) { out["matches"] = ordered::parse(e.matches_json); },
                 [&](const SkillStartEvent& e) {
                   out["skill"] = e.skill;
                   out["mode"] = e.mode;
                 },
                 [&](const SkillCompleteEvent& e) {
                   out["skill"] = e.skill;
                   out["status"] = e.status;
                 },
                 [&](const StructuredOutputEvent& e) {
                   out["skill"] = e.skill;
                   // Parsing nests the value instead of quoting it, and the later dump drops any
                   // line breaks between its tokens. Malformed text throws here, which event_data
                   // turns into no data.
                   out["content"] = ordered::parse(e.content_json);
                 },
                 [&](const ErrorEvent& e) { out["message"] = e.message; },
                 [&](const AskUserRequestEvent& e) {
                   out["request_id"] = e.request_id;
                   out["question"] = e.question;
                   if (e.options) {
                     // Made an array explicitly: a default document is null, so an empty list of
                     // options would go out as null instead of [].
                     ordered list = ordered::array();
                     for (const auto& option : *e.options) list.push_back(option_record(option));
                     out["options"] = std::move(list);
                   }
                   put_optional(out, "default", e.default_value);
                   out["allow_free_text"] = e.allow_free_text;
                   put_optional(out, "placeholder", e.placeholder);
                   out["multi_select"] = e.multi_select;
                 },
             },
             body);
}

// A message and a snapshot carry a session's texts, a tool's answer of tens
// of megabytes among them. Their data is written straight from the session
// into one buffer of its size, as the store writes the session, rather than
// through a document of it and a dump of that: the same text, with no copy
// of the answer on the way. Text that is not UTF-8 is written with U+FFFD,
// as the stored session holds it.
bool carries_session_texts(const SessionEventBody& body) {
  // These must be the kinds that add_members leaves empty and session_texts_data has a branch for;
  // one listed here without a branch there would go out with the shared members alone.
  return std::holds_alternative<MessageEvent>(body) || std::holds_alternative<SnapshotEvent>(body);
}

// The key brings its own punctuation (brace or comma, quotes, colon) and is appended as it stands;
// only the value goes through the string writer.
void put_string(support::JsonPieces& out, std::string_view key, std::string_view value) {
  out += key;
  out.string(value);
}

// The shared members are spelled out by hand and must keep the names and order event_data gives
// them.
void session_texts_data(support::JsonPieces& out, const SessionEvent& event, std::string_view name) {
  put_string(out, "{\"type\":", name);
  put_string(out, ",\"session_id\":", event.session_id);
  put_string(out, ",\"conversation_id\":", event.conversation_id);
  if (const auto* m = std::get_if<MessageEvent>(&event.body)) {
    out += ",\"message\":";
    runtime::append_message_record(out, m->message);
  } else if (const auto* e = std::get_if<SnapshotEvent>(&event.body)) {
    out += ",\"session\":";
    runtime::append_session_record(out, e->session);
    put_string(out, ",\"model\":", e->model);
    put_string(out, ",\"provider\":", e->provider);
    put_string(out, ",\"cwd\":", e->cwd);
    put_string(out, ",\"status\":", e->status);
  }
  out += '}';
}

}  // namespace

// Looks the name up by the variant's index, so the table follows the order of the alternatives: a
// MessageEvent has index 1 and gives "message". The view points at static text and outlives the
// event.
std::string_view event_name(const SessionEvent& event) {
  static constexpr std::string_view kNames[] = {
      "snapshot",       "message",     "assistant_delta", "tool_call",         "tool_result",
      "usage",          "state",       "skill_match",     "skill_start",       "skill_complete",
      "structured_output", "error",    "ask_user_request",
  };
  // Checks the number of names only; their order has to be kept by hand.
  static_assert(std::size(kNames) == std::variant_size_v<SessionEventBody>);
  return kNames[event.body.index()];
}

std::optional<std::string> event_data(const SessionEvent& event) {
  if (carries_session_texts(event.body)) {
    support::JsonPieces out;
    session_texts_data(out, event, event_name(event));
    return out.join();
  }
  // Covers the parsing of embedded JSON as well as the dump, which throws on text that is not
  // UTF-8.
  try {
    ordered out;
    out["type"] = std::string(event_name(event));
    out["session_id"] = event.session_id;
    out["conversation_id"] = event.conversation_id;
    add_members(out, event.body);
    return out.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> to_sse_frame(const SessionEvent& event) {
  if (carries_session_texts(event.body)) {
    support::JsonPieces out;
    out += "event: ";
    out += event_name(event);
    out += "\ndata: ";
    // Written into the frame's own pieces, not taken from event_data, so the large text is joined
    // only once.
    session_texts_data(out, event, event_name(event));
    out += "\n\n";
    return out.join();
  }
  auto data = event_data(event);
  if (!data) return std::nullopt;
  std::string frame;
  // The fixed parts take 16 bytes (7 + 7 + 2), which leaves 16 for the name; with a longer one the
  // string simply grows.
  frame.reserve(data->size() + 32);
  // A dump without indentation has no raw line break, so one data line holds it all, and the blank
  // line ends the event.
  frame.append("event: ").append(event_name(event)).append("\ndata: ").append(*data).append("\n\n");
  return frame;
}

}  // namespace server
