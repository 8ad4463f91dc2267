/*
 * Builds the JSON body of a model request and reads whole answers and stream events back into
 * structs. Writing goes top-down from to_json_pieces: each nested function appends to the one
 * JsonPieces it is handed, so the order of the calls is the order of the bytes. Reading goes
 * through read_text, which limits the nesting depth and then lets support::read_value pick the
 * decode_json overload of each type. Those overloads are tables that pair JSON names with struct
 * members or, for variants, "type" tags with alternatives.
 */
#include "api/types.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "support/json_pieces.hpp"
#include "support/json_write.hpp"
#include "support/overloaded.hpp"

namespace api {

namespace {

using support::overloaded;

// Writes one JSON object member by member, in the order the calls come.
class ObjectWriter {
 public:
  // The opening brace is written here and the closing one by the destructor, so the JSON object
  // ends where the writer's scope ends. A nested writer must be gone before its parent writes
  // again, or the parent's text lands inside the nested object.
  explicit ObjectWriter(support::JsonPieces& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  // A copy would write a second closing brace when it is destroyed.
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes the comma if one is due, then the name and colon, and hands back the output so that the
  // caller can append the value. Exactly one value must follow before the next key. The name goes
  // out unescaped, so it has to be text that needs no escaping, as the literals used here are.
  // Keys "a" and "b" with values 1 and 2 give {"a":1,"b":2}.
  support::JsonPieces& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
    return out_;
  }
  // Escapes the text into the body at once, so unlike with viewed_string the text need not outlive
  // the call.
  void string(std::string_view name, std::string_view value) { write_string(key(name), value); }
  void value(std::string_view name, const nlohmann::json& value) { key(name) += support::to_compact(value); }
  void boolean(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
  void number(std::string_view name, std::uint32_t value) { key(name) += std::to_string(value); }

  // Leaves the text where it is until the body is sent or joined, which saves a copy of a long
  // one. The caller must keep it alive and unchanged until then; the same holds for viewed_value.
  void viewed_string(std::string_view name, std::string_view value) { key(name).viewed_string(value); }
  void viewed_value(std::string_view name, const nlohmann::json& value) { key(name).value(value); }

  // Escaped straight into the body: a tool result of megabytes went through
  // a copy, a JSON value and a document of its own before.
  static void write_string(support::JsonPieces& out, std::string_view text) { out.string(text); }

 private:
  // Shared with the writers of enclosing and nested objects; none of them owns it.
  support::JsonPieces& out_;
  // Kept per writer, so a nested object starts its own comma count and leaves that of its parent
  // alone.
  bool first_ = true;
};

// Expects write_one to append one complete JSON value per item. The comma comes before every item
// but the first, so an empty vector gives [] and three items give two commas.
template <class T, class WriteOne>
void write_array(support::JsonPieces& out, const std::vector<T>& items, WriteOne write_one) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    write_one(out, items[i]);
  }
  out += ']';
}

void write_image_source(support::JsonPieces& out, const ImageSource& source) {
  ObjectWriter obj(out);
  // The visitor needs a handler for each alternative of the variant, so adding an image source
  // without one here stops the build.
  std::visit(overloaded{
                 [&](const Base64ImageSource& s) {
                   obj.string("type", "base64");
                   obj.string("media_type", s.media_type);
                   obj.string("data", s.data);
                 },
                 [&](const UrlImageSource& s) {
                   obj.string("type", "url");
                   obj.string("url", s.url);
                 },
             },
             source);
}

void write_tool_result_block(support::JsonPieces& out, const ToolResultContentBlock& block) {
  ObjectWriter obj(out);
  std::visit(overloaded{
                 [&](const ToolResultText& b) {
                   obj.string("type", "text");
                   // A borrowed text outlives the request (it is the
                   // session's), so it is escaped only as it is sent.
                   if (b.borrowed) {
                     // When a borrowed text is set it wins, and the block's own text member is not
                     // looked at.
                     obj.viewed_string("text", *b.borrowed);
                   } else {
                     obj.string("text", b.text);
                   }
                 },
                 [&](const ToolResultJson& b) {
                   obj.string("type", "json");
                   // Serialised to a string right away, so the pieces keep no view of this value,
                   // in contrast to a tool use's input below.
                   obj.value("value", b.value);
                 },
             },
             block);
}

void write_content_block(support::JsonPieces& out, const InputContentBlock& block) {
  ObjectWriter obj(out);
  std::visit(overloaded{
                 [&](const InputText& b) {
                   obj.string("type", "text");
                   obj.string("text", b.text);
                 },
                 [&](const InputImage& b) {
                   obj.string("type", "image");
                   // The argument obj.key("source") runs before the call, so the name and colon
                   // are in place when the nested writer opens its brace. That writer closes its
                   // object on return, before the block's own closing brace.
                   write_image_source(obj.key("source"), b.source);
                 },
                 [&](const InputToolUse& b) {
                   obj.string("type", "tool_use");
                   obj.string("id", b.id);
                   obj.string("name", b.name);
                   // The input (a whole file's text, for a write) is the
                   // request's, and a request is held until its body is
                   // sent: its long strings are escaped only as they go.
                   obj.viewed_value("input", b.input);
                 },
                 [&](const InputToolResult& b) {
                   obj.string("type", "tool_result");
                   obj.string("tool_use_id", b.tool_use_id);
                   write_array(obj.key("content"), b.content, write_tool_result_block);
                   // Left out when false, so a successful result carries no is_error member.
                   if (b.is_error) obj.boolean("is_error", true);
                 },
             },
             block);
}

void write_message(support::JsonPieces& out, const InputMessage& message) {
  ObjectWriter obj(out);
  obj.string("role", message.role);
  write_array(obj.key("content"), message.content, write_content_block);
}

void write_tool(support::JsonPieces& out, const ToolDefinition& tool) {
  ObjectWriter obj(out);
  obj.string("name", tool.name);
  // An absent description leaves the member out instead of writing null.
  if (tool.description) obj.string("description", *tool.description);
  obj.value("input_schema", tool.input_schema);
}

// Only the choice of a particular tool has a second member: {"type":"tool","name":"x"} against
// {"type":"auto"}.
void write_tool_choice(support::JsonPieces& out, const ToolChoice& choice) {
  ObjectWriter obj(out);
  std::visit(overloaded{
                 [&](const ToolChoiceAuto&) { obj.string("type", "auto"); },
                 [&](const ToolChoiceAny&) { obj.string("type", "any"); },
                 [&](const ToolChoiceTool& c) {
                   obj.string("type", "tool");
                   obj.string("name", c.name);
                 },
             },
             choice);
}

// Counts of the answer are u32 on the wire; a null counts as zero because
// some gateway routes send null for counters they do not track.
support::DecodeStatus read_count_or_null(support::JsonSource& src, std::uint32_t& out) {
  // Three outcomes: a failed read is passed on, a null becomes zero, and anything else is read as
  // a number from the same source. A counter missing altogether does not get here; the or_default
  // in the Usage table covers that.
  auto is_null = src.read_null();
  if (!is_null) return tl::make_unexpected(std::move(is_null.error()));
  if (*is_null) {
    out = 0;
    return {};
  }
  return support::read_value(src, out);
}

// Nesting deeper than this fails the read, also inside members that a record
// skips unread (the text reader does not count those).
constexpr int kMaxNesting = 127;

// Scans the raw text once, before any parsing, and returns an error for the first bracket that
// goes past the limit. With 127 open brackets the text passes; the 128th fails. It only counts:
// whether brackets match or the text is JSON at all is left to the reader that runs next.
std::optional<support::DecodeError> check_nesting(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) {
        // Start of the line that holds the bracket: 0 without an earlier newline, else the index
        // after the last one. For a bracket at index 2 right after a newline at index 1,
        // line_start is 2, the line is 1 + 1 = 2 and the column is 2 + 1 - 2 = 1.
        const std::size_t line_start = text.rfind('\n', i) == std::string_view::npos ? 0 : text.rfind('\n', i) + 1;
        const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
        return support::DecodeError{
            fmt::format("recursion limit exceeded at line {} column {}", line, i + 1 - line_start), true};
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

// Common path of both public readers. The depth check has to come first, because the reader does
// not count the nesting of members it skips.
template <class T>
support::Decoded<T> read_text(std::string_view text) {
  if (auto too_deep = check_nesting(text)) return tl::make_unexpected(std::move(*too_deep));
  // May be partly filled when a read fails, but then only the error is returned and this value is
  // dropped.
  T out{};
  auto status = support::decode_text_with(text, [&](support::JsonSource& src) -> support::DecodeStatus {
    auto read = support::read_value(src, out);
    // Errors of a tagged record's variant come from its buffered members
    // and carry no position; give them the one where the reader stopped.
    if (!read) return tl::make_unexpected(src.locate(std::move(read.error())));
    return read;
  });
  if (!status) return tl::make_unexpected(std::move(status.error()));
  return out;
}

}  // namespace

// Readers of the records that only occur inside others. They live in the
// namespace itself (not the unnamed one) so that support::read_value finds
// them by argument-dependent lookup.

static support::DecodeStatus decode_json(support::JsonSource& src, OutputText& out) {
  return support::read_record(src, out, "OutputText", support::field("text", &OutputText::text));
}

static support::DecodeStatus decode_json(support::JsonSource& src, OutputToolUse& out) {
  return support::read_record(src, out, "OutputToolUse", support::field("id", &OutputToolUse::id),
                              support::field("name", &OutputToolUse::name),
                              support::field("input", &OutputToolUse::input));
}

// A block without "thinking" still reads, with the default text; the delta of the same name
// further down has no such allowance.
static support::DecodeStatus decode_json(support::JsonSource& src, OutputThinking& out) {
  return support::read_record(src, out, "OutputThinking",
                              support::field("thinking", &OutputThinking::thinking).or_default(),
                              support::field("signature", &OutputThinking::signature));
}

static support::DecodeStatus decode_json(support::JsonSource& src, OutputRedactedThinking& out) {
  return support::read_record(src, out, "OutputRedactedThinking",
                              support::field("data", &OutputRedactedThinking::data));
}

static support::DecodeStatus decode_json(support::JsonSource& src, TextDelta& out) {
  return support::read_record(src, out, "TextDelta", support::field("text", &TextDelta::text));
}

static support::DecodeStatus decode_json(support::JsonSource& src, InputJsonDelta& out) {
  return support::read_record(src, out, "InputJsonDelta",
                              support::field("partial_json", &InputJsonDelta::partial_json));
}

static support::DecodeStatus decode_json(support::JsonSource& src, ThinkingDelta& out) {
  return support::read_record(src, out, "ThinkingDelta", support::field("thinking", &ThinkingDelta::thinking));
}

static support::DecodeStatus decode_json(support::JsonSource& src, SignatureDelta& out) {
  return support::read_record(src, out, "SignatureDelta", support::field("signature", &SignatureDelta::signature));
}

static support::DecodeStatus decode_json(support::JsonSource& src, MessageStartEvent& out) {
  return support::read_record(src, out, "MessageStartEvent", support::field("message", &MessageStartEvent::message));
}

static support::DecodeStatus decode_json(support::JsonSource& src, MessageDeltaEvent& out) {
  return support::read_record(src, out, "MessageDeltaEvent", support::field("delta", &MessageDeltaEvent::delta),
                              support::field("usage", &MessageDeltaEvent::usage));
}

static support::DecodeStatus decode_json(support::JsonSource& src, ContentBlockStartEvent& out) {
  return support::read_record(src, out, "ContentBlockStartEvent",
                              support::field("index", &ContentBlockStartEvent::index),
                              support::field("content_block", &ContentBlockStartEvent::content_block));
}

static support::DecodeStatus decode_json(support::JsonSource& src, ContentBlockDeltaEvent& out) {
  return support::read_record(src, out, "ContentBlockDeltaEvent",
                              support::field("index", &ContentBlockDeltaEvent::index),
                              support::field("delta", &ContentBlockDeltaEvent::delta));
}

static support::DecodeStatus decode_json(support::JsonSource& src, ContentBlockStopEvent& out) {
  return support::read_record(src, out, "ContentBlockStopEvent",
                              support::field("index", &ContentBlockStopEvent::index));
}

// Has no members to read; the event's type is all it tells.
static support::DecodeStatus decode_json(support::JsonSource& src, MessageStopEvent& out) {
  return support::read_record(src, out, "MessageStopEvent");
}

// Each counter needs both settings: read_with takes a null that is present, or_default a member
// that is absent. So {"input_tokens":12,"output_tokens":null} reads as 12 and 0, and the two cache
// counters keep their default.
support::DecodeStatus decode_json(support::JsonSource& src, Usage& out) {
  return support::read_record(
      src, out, "Usage",
      support::field("input_tokens", &Usage::input_tokens).read_with(read_count_or_null).or_default(),
      support::field("cache_creation_input_tokens", &Usage::cache_creation_input_tokens)
          .read_with(read_count_or_null)
          .or_default(),
      support::field("cache_read_input_tokens", &Usage::cache_read_input_tokens)
          .read_with(read_count_or_null)
          .or_default(),
      support::field("output_tokens", &Usage::output_tokens).read_with(read_count_or_null).or_default());
}

// The value of "type" selects the row, and the row's reader fills that alternative. A new kind of
// block needs its alternative in the variant, a decode_json of its own and a row here.
support::DecodeStatus decode_json(support::JsonSource& src, OutputContentBlock& out) {
  using support::read_as;
  return support::read_tagged<OutputContentBlock>(
      src, out, "OutputContentBlock", "type",
      {
          {"text", read_as<OutputText, OutputContentBlock>},
          {"tool_use", read_as<OutputToolUse, OutputContentBlock>},
          {"thinking", read_as<OutputThinking, OutputContentBlock>},
          {"redacted_thinking", read_as<OutputRedactedThinking, OutputContentBlock>},
      });
}

support::DecodeStatus decode_json(support::JsonSource& src, ContentBlockDelta& out) {
  using support::read_as;
  return support::read_tagged<ContentBlockDelta>(src, out, "ContentBlockDelta", "type",
                                                 {
                                                     {"text_delta", read_as<TextDelta, ContentBlockDelta>},
                                                     {"input_json_delta", read_as<InputJsonDelta, ContentBlockDelta>},
                                                     {"thinking_delta", read_as<ThinkingDelta, ContentBlockDelta>},
                                                     {"signature_delta", read_as<SignatureDelta, ContentBlockDelta>},
                                                 });
}

// Here "type" is an ordinary member that is kept in the struct, not a tag that selects a reader.
support::DecodeStatus decode_json(support::JsonSource& src, MessageResponse& out) {
  return support::read_record(
      src, out, "MessageResponse", support::field("id", &MessageResponse::id),
      support::field("type", &MessageResponse::type), support::field("role", &MessageResponse::role),
      support::field("content", &MessageResponse::content), support::field("model", &MessageResponse::model),
      support::field("stop_reason", &MessageResponse::stop_reason),
      support::field("stop_sequence", &MessageResponse::stop_sequence),
      support::field("usage", &MessageResponse::usage), support::field("request_id", &MessageResponse::request_id));
}

support::DecodeStatus decode_json(support::JsonSource& src, MessageDelta& out) {
  return support::read_record(src, out, "MessageDelta", support::field("stop_reason", &MessageDelta::stop_reason),
                              support::field("stop_sequence", &MessageDelta::stop_sequence));
}

// Tags are nested: an event of type content_block_delta goes to the ContentBlockDeltaEvent reader,
// whose "delta" member has a "type" of its own, such as text_delta.
support::DecodeStatus decode_json(support::JsonSource& src, StreamEvent& out) {
  using support::read_as;
  return support::read_tagged<StreamEvent>(src, out, "StreamEvent", "type",
                                           {
                                               {"message_start", read_as<MessageStartEvent, StreamEvent>},
                                               {"message_delta", read_as<MessageDeltaEvent, StreamEvent>},
                                               {"content_block_start", read_as<ContentBlockStartEvent, StreamEvent>},
                                               {"content_block_delta", read_as<ContentBlockDeltaEvent, StreamEvent>},
                                               {"content_block_stop", read_as<ContentBlockStopEvent, StreamEvent>},
                                               {"message_stop", read_as<MessageStopEvent, StreamEvent>},
                                           });
}

// Uses the request's own stream flag; the overload with a second argument ignores that flag.
std::string to_compact_json(const MessageRequest& request) { return to_compact_json(request, request.stream); }

// The result may hold views into the request's tool inputs and into borrowed tool result texts, so
// both must outlive it. Optional members that are not set are left out, and `stream` decides about
// the "stream" member whatever request.stream says; false leaves it out too.
support::JsonPieces to_json_pieces(const MessageRequest& request, bool stream) {
  support::JsonPieces out;
  {
    // The inner scope makes the writer add the closing brace before `out` is returned. With the
    // return inside that scope the destructor would run after the result was formed, and the brace
    // could be missing from it.
    ObjectWriter obj(out);
    obj.string("model", request.model);
    obj.number("max_tokens", request.max_tokens);
    write_array(obj.key("messages"), request.messages, write_message);
    if (request.system) obj.string("system", *request.system);
    if (request.tools) write_array(obj.key("tools"), *request.tools, write_tool);
    if (request.tool_choice) write_tool_choice(obj.key("tool_choice"), *request.tool_choice);
    if (stream) obj.boolean("stream", true);
    // Written whenever it is set, with or without streaming, so a caller that wants it left out
    // has to clear it in the request.
    if (request.thinking) {
      // Lives only inside this if, so its object is closed before the outer one.
      ObjectWriter thinking(obj.key("thinking"));
      thinking.string("type", request.thinking->type);
      thinking.number("budget_tokens", request.thinking->budget_tokens);
    }
  }
  return out;
}

// The joined string owns its bytes, so the request is no longer needed once this returns.
std::string to_compact_json(const MessageRequest& request, bool stream) { return to_json_pieces(request, stream).join(); }

support::Decoded<MessageResponse> read_message_response(std::string_view text) {
  return read_text<MessageResponse>(text);
}

// Takes the JSON text of exactly one event; splitting the stream into such texts is the caller's
// part.
support::Decoded<StreamEvent> read_stream_event(std::string_view text) { return read_text<StreamEvent>(text); }

}  // namespace api
