/*
 * Turns conversations into JSON and back in two shapes, the session file and the record. Each
 * shape can be written as a JSON tree or straight to text by SessionWriter, and the two ways must
 * agree key for key. Reading the file shape walks a parsed JsonValue from session to message to
 * block and stops at the first problem; reading the record shape goes through the decode_json
 * overloads, which name the fields and leave the parsing to support. Saving and loading wrap the
 * file shape with disk access and sort failures into Io, Json and Format.
 */
#include "engine/session.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/json_decode.hpp"
#include "support/json_write.hpp"
#include "support/utf8.hpp"

namespace runtime {

// The words are stored in both shapes, so they must stay in step with role_from_word and the
// MessageRole decoder below. They are literals, so pieces that view them never outlive them.
const char* role_word(MessageRole role) {
  switch (role) {
    case MessageRole::System: return "system";
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::Tool: return "tool";
  }
  // Reached only for a value outside the enumerators; with no default in the switch, a compiler
  // can warn when a new role lacks a case.
  return "user";
}

// The match is exact: "User" or an empty word gives none, which from_json reports as an
// unsupported role.
std::optional<MessageRole> role_from_word(std::string_view word) {
  if (word == "system") return MessageRole::System;
  if (word == "user") return MessageRole::User;
  if (word == "assistant") return MessageRole::Assistant;
  if (word == "tool") return MessageRole::Tool;
  return std::nullopt;
}

ConversationMessage ConversationMessage::user_text(std::string text) {
  return ConversationMessage{MessageRole::User, {TextBlock{std::move(text)}}, std::nullopt};
}

ConversationMessage ConversationMessage::tool_result(std::string tool_use_id, std::string tool_name,
                                                     support::SharedText output, bool is_error) {
  // Placed, not listed: a list initialiser copies its elements, and the
  // output may be megabytes.
  ConversationMessage message{MessageRole::Tool, {}, std::nullopt};
  // The block's last member, secrets_masked, is not given here and stays false until a caller sets
  // it.
  message.blocks.emplace_back(ToolResultBlock{std::move(tool_use_id), std::move(tool_name), std::move(output), is_error});
  return message;
}

}  // namespace runtime

namespace runtime {

namespace {

SessionError format_error(std::string message) { return SessionError{SessionError::Kind::Format, std::move(message)}; }

// T appears only in the return type, so each caller has to name it, as in fail<TokenUsage>("...").
template <class T>
tl::expected<T, SessionError> fail(std::string message) {
  return tl::make_unexpected(format_error(std::move(message)));
}

// A u32 count under `key`: "missing {key}" / "{key} out of range".
tl::expected<std::uint32_t, SessionError> required_u32(const JsonObject& object, std::string_view key,
                                                       std::string missing, std::string out_of_range) {
  auto it = object.find(key);
  // An absent key and a value that is not an integer both end as none, so both are reported as
  // missing.
  const auto n = it == object.end() ? std::nullopt : it->second.as_int();
  if (!n) return fail<std::uint32_t>(std::move(missing));
  // Checked before the cast, which would otherwise wrap: 4294967296 would become 0 and -1 would
  // become 4294967295.
  if (*n < 0 || *n > 4294967295LL) return fail<std::uint32_t>(std::move(out_of_range));
  return static_cast<std::uint32_t>(*n);
}

}  // namespace

// Gives back a copy, since the object is const. An empty string counts as present; only an absent
// key or a value of another type fails.
tl::expected<std::string, SessionError> required_string(const JsonObject& object, std::string_view key) {
  auto it = object.find(key);
  const std::string* text = it == object.end() ? nullptr : it->second.as_string();
  if (text == nullptr) return fail<std::string>(fmt::format("missing {}", key));
  return *text;
}

// The order listed here does not matter, because JsonValue writes an object's keys in byte order.
JsonValue usage_to_json(const TokenUsage& usage) {
  return JsonObject{{"input_tokens", usage.input_tokens},
                    {"output_tokens", usage.output_tokens},
                    {"cache_creation_input_tokens", usage.cache_creation_input_tokens},
                    {"cache_read_input_tokens", usage.cache_read_input_tokens}};
}

tl::expected<TokenUsage, SessionError> usage_from_json(const JsonValue& value) {
  const JsonObject* object = value.as_object();
  if (object == nullptr) return fail<TokenUsage>("usage must be an object");
  TokenUsage usage;
  // Pairs each key with the member it fills, so one loop reads all four. The order decides which
  // error is reported: with every count absent, the message is "missing input_tokens".
  const std::pair<const char*, std::uint32_t TokenUsage::*> fields[] = {
      {"input_tokens", &TokenUsage::input_tokens},
      {"output_tokens", &TokenUsage::output_tokens},
      {"cache_creation_input_tokens", &TokenUsage::cache_creation_input_tokens},
      {"cache_read_input_tokens", &TokenUsage::cache_read_input_tokens},
  };
  for (const auto& [key, member] : fields) {
    auto n = required_u32(*object, key, fmt::format("missing {}", key), fmt::format("{} out of range", key));
    // One bad count fails the whole usage; no partly filled value is returned.
    if (!n) return tl::make_unexpected(n.error());
    usage.*member = *n;
  }
  return usage;
}

// Builds a tree that holds its own copy of the texts. The keys and "type" words must match what
// block_from_json looks for and what SessionWriter writes in the File layout.
JsonValue block_to_json(const ContentBlock& block) {
  return std::visit(
      [](const auto& b) -> JsonValue {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, TextBlock>) {
          return JsonObject{{"type", "text"}, {"text", b.text}};
        } else if constexpr (std::is_same_v<T, ToolUseBlock>) {
          return JsonObject{{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", b.input.str()}};
        } else if constexpr (std::is_same_v<T, ToolResultBlock>) {
          return JsonObject{{"type", "tool_result"},
                            {"tool_use_id", b.tool_use_id},
                            {"tool_name", b.tool_name},
                            {"output", b.output.str()},
                            {"is_error", b.is_error}};
        } else {
          // The last branch takes whatever is left, which is ImageBlock; a new kind of block needs
          // a branch of its own above.
          return JsonObject{{"type", "image"}, {"media_type", b.media_type}, {"data", b.data}};
        }
      },
      block);
}

// Reads "type" first and lets it choose which other fields are required. Keys that are not asked
// for are ignored, and a field of the wrong type is reported as missing.
tl::expected<ContentBlock, SessionError> block_from_json(const JsonValue& value) {
  const JsonObject* o = value.as_object();
  if (o == nullptr) return fail<ContentBlock>("block must be an object");
  const JsonValue* type_value = value.get("type");
  const std::string* type = type_value == nullptr ? nullptr : type_value->as_string();
  if (type == nullptr) return fail<ContentBlock>("missing block type");

  // Reads the listed text fields in order, stopping at the first missing one.
  auto strings = [&](std::initializer_list<const char*> keys) -> tl::expected<std::vector<std::string>, SessionError> {
    // The results keep the order of the keys, so the callers below pick them by position: for
    // tool_use, 0 is the id, 1 the name and 2 the input.
    std::vector<std::string> out;
    for (const char* key : keys) {
      auto text = required_string(*o, key);
      // Returning here also means that every index a caller uses exists once the call has
      // succeeded.
      if (!text) return tl::make_unexpected(text.error());
      out.push_back(std::move(*text));
    }
    return out;
  };

  if (*type == "text") {
    auto f = strings({"text"});
    if (!f) return tl::make_unexpected(f.error());
    return TextBlock{std::move((*f)[0])};
  }
  if (*type == "tool_use") {
    auto f = strings({"id", "name", "input"});
    if (!f) return tl::make_unexpected(f.error());
    return ToolUseBlock{std::move((*f)[0]), std::move((*f)[1]), std::move((*f)[2])};
  }
  if (*type == "tool_result") {
    auto f = strings({"tool_use_id", "tool_name", "output"});
    if (!f) return tl::make_unexpected(f.error());
    // The flag must be present and boolean; its absence is an error and is not read as false. The
    // texts are checked first, so a block without output and without the flag reports "missing
    // output".
    const JsonValue* flag = value.get("is_error");
    const auto is_error = flag == nullptr ? std::nullopt : flag->as_bool();
    if (!is_error) return fail<ContentBlock>("missing is_error");
    return ToolResultBlock{std::move((*f)[0]), std::move((*f)[1]), std::move((*f)[2]), *is_error};
  }
  if (*type == "image") {
    auto f = strings({"media_type", "data"});
    if (!f) return tl::make_unexpected(f.error());
    return ImageBlock{std::move((*f)[0]), std::move((*f)[1])};
  }
  // Reached only when no branch above knew the word, which is quoted back in the message.
  return fail<ContentBlock>(fmt::format("unsupported block type: {}", *type));
}

JsonValue ConversationMessage::to_json() const {
  JsonArray out_blocks;
  out_blocks.reserve(blocks.size());
  for (const auto& block : blocks) out_blocks.push_back(block_to_json(block));
  JsonObject object{{"role", role_word(role)}, {"blocks", std::move(out_blocks)}};
  // Without usage the key is left out altogether, unlike the record shape, which writes null.
  if (usage) object.emplace("usage", usage_to_json(*usage));
  return object;
}

// Checks role, then blocks, then usage, and reports the first failure. An empty block list is
// accepted, and usage may be absent.
tl::expected<ConversationMessage, SessionError> ConversationMessage::from_json(const JsonValue& value) {
  if (value.as_object() == nullptr) return fail<ConversationMessage>("message must be an object");
  const JsonValue* role_value = value.get("role");
  const std::string* role_text = role_value == nullptr ? nullptr : role_value->as_string();
  if (role_text == nullptr) return fail<ConversationMessage>("missing role");
  auto role = role_from_word(*role_text);
  if (!role) return fail<ConversationMessage>(fmt::format("unsupported message role: {}", *role_text));
  const JsonValue* blocks_value = value.get("blocks");
  const JsonArray* blocks = blocks_value == nullptr ? nullptr : blocks_value->as_array();
  if (blocks == nullptr) return fail<ConversationMessage>("missing blocks");

  ConversationMessage message{*role, {}, std::nullopt};
  message.blocks.reserve(blocks->size());
  for (const auto& b : *blocks) {
    auto block = block_from_json(b);
    // A single unreadable block rejects the message, so a conversation is never loaded with a
    // block silently dropped.
    if (!block) return tl::make_unexpected(block.error());
    message.blocks.push_back(std::move(*block));
  }
  if (const JsonValue* usage = value.get("usage")) {
    // Once the key yields a value it must parse in full; only a message without usage keeps none.
    auto parsed = usage_from_json(*usage);
    if (!parsed) return tl::make_unexpected(parsed.error());
    message.usage = *parsed;
  }
  return message;
}

// The tree form of the session file. SessionWriter's File layout has to render the same text, so a
// key added here must be added there too, at its place in byte order.
JsonValue Session::to_json() const {
  JsonArray out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(m.to_json());
  return JsonObject{{"version", version}, {"messages", std::move(out)}};
}

namespace {

// The two layouts a session is written in: the session file's (JsonValue's,
// an object's keys in byte order, no usage when there is none) and the
// server's record (support's, members in declaration order, a null usage).
enum class Layout { File, Record };

// How the session file's writer escapes a string, for texts escaped as
// they are read out.
const support::JsonPieces::StringForm kFileForm{
    [](std::string& out, std::string_view text) { append_json_string(text, out); },
    [](std::string_view text) { return json_string_size(text); }};

// Writes a session in a layout straight from the session, its long texts
// (a tool's answer of megabytes) viewed rather than copied: a save streams
// them to the file, and a text of the whole is built in one buffer of its
// size.
class SessionWriter {
 public:
  // Keeps a reference to `out`, so the pieces must outlive the writer. Text is appended after
  // whatever `out` already holds.
  SessionWriter(Layout layout, support::JsonPieces& out) : layout_(layout), out_(out) {}

  void one_message(const ConversationMessage& m) { message(m); }

  // Version 1 without messages gives {"version":1,"messages":[]} as a Record and
  // {"messages":[],"version":1} as a File, where "messages" sorts before "version".
  void session(const Session& s) {
    if (layout_ == Layout::Record) {
      raw("{\"version\":");
      number(s.version);
      raw(",\"messages\":[");
    } else {
      raw("{\"messages\":[");
    }
    for (std::size_t i = 0; i < s.messages.size(); ++i) {
      // The comma goes before each element but the first, so an empty list stays [] and nothing
      // trails the last one.
      if (i > 0) raw(",");
      message(s.messages[i]);
    }
    raw("]");
    if (layout_ == Layout::File) {
      raw(",\"version\":");
      number(s.version);
    }
    raw("}");
  }

 private:
  // A user's "hi" without usage gives
  // {"role":"user","blocks":[{"type":"text","text":"hi"}],"usage":null} as a Record and
  // {"blocks":[{"text":"hi","type":"text"}],"role":"user"} as a File.
  void message(const ConversationMessage& m) {
    if (layout_ == Layout::Record) {
      field("{\"role\":", role_word(m.role));
      raw(",\"blocks\":[");
    } else {
      raw("{\"blocks\":[");
    }
    for (std::size_t i = 0; i < m.blocks.size(); ++i) {
      if (i > 0) raw(",");
      block(m.blocks[i]);
    }
    raw("]");
    if (layout_ == Layout::File) field(",\"role\":", role_word(m.role));
    // Usage comes last in both layouts: it is declared last, and it sorts after "blocks" and
    // "role". Only its absence is written differently.
    if (m.usage) {
      raw(",\"usage\":");
      usage(*m.usage);
    } else if (layout_ == Layout::Record) {
      raw(",\"usage\":null");
    }
    raw("}");
  }

  // The record follows the order of usage_to_record. The file needs byte order, which puts both
  // cache counts ahead of input and output.
  void usage(const TokenUsage& u) {
    if (layout_ == Layout::Record) {
      raw("{\"input_tokens\":");
      number(u.input_tokens);
      raw(",\"output_tokens\":");
      number(u.output_tokens);
      raw(",\"cache_creation_input_tokens\":");
      number(u.cache_creation_input_tokens);
      raw(",\"cache_read_input_tokens\":");
      number(u.cache_read_input_tokens);
    } else {
      raw("{\"cache_creation_input_tokens\":");
      number(u.cache_creation_input_tokens);
      raw(",\"cache_read_input_tokens\":");
      number(u.cache_read_input_tokens);
      raw(",\"input_tokens\":");
      number(u.input_tokens);
      raw(",\"output_tokens\":");
      number(u.output_tokens);
    }
    raw("}");
  }

  // Nothing sorts the keys here: the literals fix their order, so each branch must be kept by hand
  // in step with block_to_record for the Record and with sorted keys for the File.
  void block(const ContentBlock& b) {
    const bool record = layout_ == Layout::Record;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, TextBlock>) {
            if (record) {
              field("{\"type\":\"text\",\"text\":", v.text);
              raw("}");
            } else {
              field("{\"text\":", v.text);
              raw(",\"type\":\"text\"}");
            }
          } else if constexpr (std::is_same_v<T, ToolUseBlock>) {
            if (record) {
              field("{\"type\":\"tool_use\",\"id\":", v.id);
              field(",\"name\":", v.name);
              field(",\"input\":", v.input);
              raw("}");
            } else {
              field("{\"id\":", v.id);
              field(",\"input\":", v.input);
              field(",\"name\":", v.name);
              raw(",\"type\":\"tool_use\"}");
            }
          } else if constexpr (std::is_same_v<T, ToolResultBlock>) {
            // Written with raw, since text would put quotes around it and turn the boolean into a
            // string.
            const std::string_view flag = v.is_error ? "true" : "false";
            if (record) {
              field("{\"type\":\"tool_result\",\"tool_use_id\":", v.tool_use_id);
              field(",\"tool_name\":", v.tool_name);
              field(",\"output\":", v.output.view());
              raw(",\"is_error\":");
              raw(flag);
              raw("}");
            } else {
              raw("{\"is_error\":");
              raw(flag);
              field(",\"output\":", v.output.view());
              field(",\"tool_name\":", v.tool_name);
              field(",\"tool_use_id\":", v.tool_use_id);
              raw(",\"type\":\"tool_result\"}");
            }
          } else {
            if (record) {
              field("{\"type\":\"image\",\"media_type\":", v.media_type);
              field(",\"data\":", v.data);
              raw("}");
            } else {
              field("{\"data\":", v.data);
              field(",\"media_type\":", v.media_type);
              raw(",\"type\":\"image\"}");
            }
          }
        },
        b);
  }

  // The key comes with its punctuation, such as ,"name": and is written unescaped, so it must
  // already be valid JSON. Only the value is escaped and quoted.
  void field(std::string_view key, std::string_view value) {
    raw(key);
    text(value);
  }

  // For fixed JSON fragments and digits only; a conversation's own text has to go through text to
  // be escaped.
  void raw(std::string_view piece) { out_ += piece; }

  // Each layout escapes a text as its own writer does.
  void text(std::string_view value) {
    out_.viewed_string(value, layout_ == Layout::Record ? support::JsonPieces::kCompactForm : kFileForm);
  }

  // The digits live in a temporary that ends with this statement, so the pieces need their own
  // copy of them and must not view them.
  void number(std::uint32_t value) { raw(std::to_string(value)); }

  Layout layout_;
  support::JsonPieces& out_;
};

// The pieces returned view the session passed in, so a caller has to join or write them while that
// session still exists unchanged.
support::JsonPieces write_session(const Session& session, Layout layout) {
  support::JsonPieces out;
  SessionWriter(layout, out).session(session);
  return out;
}

}  // namespace

// The pieces last until join has built the string, so the result owns its text and does not depend
// on the session.
std::string Session::render_json() const { return write_session(*this, Layout::File).join(); }

support::JsonPieces Session::render_pieces() const { return write_session(*this, Layout::File); }

// Checks version before messages and reports the first failure. Any version that fits in 32 bits
// is accepted and kept as read.
tl::expected<Session, SessionError> Session::from_json(const JsonValue& value) {
  const JsonObject* object = value.as_object();
  if (object == nullptr) return fail<Session>("session must be an object");
  auto version = required_u32(*object, "version", "missing version", "version out of range");
  if (!version) return tl::make_unexpected(version.error());
  const JsonValue* list_value = value.get("messages");
  const JsonArray* list = list_value == nullptr ? nullptr : list_value->as_array();
  if (list == nullptr) return fail<Session>("missing messages");
  Session session{*version, {}};
  session.messages.reserve(list->size());
  for (const auto& m : *list) {
    auto message = ConversationMessage::from_json(m);
    // Loading is all or nothing: the first bad message ends it, and the messages already read are
    // discarded.
    if (!message) return tl::make_unexpected(message.error());
    session.messages.push_back(std::move(*message));
  }
  return session;
}

// Passes pieces that view this session, so it must not change until the write returns.
tl::expected<void, SessionError> Session::save_to_path(const std::filesystem::path& path) const {
  // A conversation is the user's alone: 0600 from the first byte, and a
  // file an older build left readable to others is narrowed on the next save.
  auto written = support::write_file_atomic(path, render_pieces(), {.mode = 0600, .create_parents = false});
  // Every failure of a save has the kind Io, with the writer's own message.
  if (!written) return tl::make_unexpected(SessionError{SessionError::Kind::Io, written.error().message});
  return {};
}

// The error kind tells how far the load got: Io while getting the text, Json when it does not
// parse, Format when it parses but is not a session.
tl::expected<Session, SessionError> Session::load_from_path(const std::filesystem::path& path) {
  // Sessions are handled whole; the cap only stops a runaway file.
  auto text = support::read_regular_file(path, std::size_t{1} << 31);
  if (!text) return tl::make_unexpected(SessionError{SessionError::Kind::Io, text.error().message});
  // The read succeeded but gave no text, which is treated as a file that does not exist and worded
  // as a failed open with ENOENT.
  if (!*text) {
    return tl::make_unexpected(SessionError{SessionError::Kind::Io, support::io_error("open", path, ENOENT).message});
  }
  // Checked before parsing, so bad bytes are reported as a fault of the stream, with the kind Io
  // and not Json.
  if (!support::is_valid_utf8(**text)) {
    return tl::make_unexpected(SessionError{SessionError::Kind::Io, "stream did not contain valid UTF-8"});
  }
  auto value = JsonValue::parse(**text);
  if (!value) return tl::make_unexpected(SessionError{SessionError::Kind::Json, value.error().message});
  // From here on only Format errors can arise, all from the shape checks above.
  return from_json(*value);
}

// An ordered_json keeps its keys as they were inserted, so the order of these assignments is the
// order in the text and must equal SessionWriter's Record layout.
nlohmann::ordered_json usage_to_record(const TokenUsage& usage) {
  nlohmann::ordered_json out;
  out["input_tokens"] = usage.input_tokens;
  out["output_tokens"] = usage.output_tokens;
  out["cache_creation_input_tokens"] = usage.cache_creation_input_tokens;
  out["cache_read_input_tokens"] = usage.cache_read_input_tokens;
  return out;
}

// "type" is assigned first so that it leads the object. The secrets_masked flag of a tool result
// is left out, as it is in every other form written here.
nlohmann::ordered_json block_to_record(const ContentBlock& block) {
  nlohmann::ordered_json out;
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, TextBlock>) {
          out["type"] = "text";
          out["text"] = b.text;
        } else if constexpr (std::is_same_v<T, ToolUseBlock>) {
          out["type"] = "tool_use";
          out["id"] = b.id;
          out["name"] = b.name;
          out["input"] = b.input.str();
        } else if constexpr (std::is_same_v<T, ToolResultBlock>) {
          out["type"] = "tool_result";
          out["tool_use_id"] = b.tool_use_id;
          out["tool_name"] = b.tool_name;
          out["output"] = b.output;
          out["is_error"] = b.is_error;
        } else {
          out["type"] = "image";
          out["media_type"] = b.media_type;
          out["data"] = b.data;
        }
      },
      block);
  return out;
}

nlohmann::ordered_json message_to_record(const ConversationMessage& message) {
  nlohmann::ordered_json out;
  out["role"] = role_word(message.role);
  // Set before the loop so that a message without blocks still has "blocks":[]; the loop alone
  // would leave the key out.
  out["blocks"] = nlohmann::ordered_json::array();
  for (const auto& block : message.blocks) out["blocks"].push_back(block_to_record(block));
  // Both sides of the choice need one type, hence the explicit null value.
  out["usage"] = message.usage ? usage_to_record(*message.usage) : nlohmann::ordered_json(nullptr);
  return out;
}

// Copies every text into the tree; session_record_text gives the same compact text without
// building one.
nlohmann::ordered_json session_to_record(const Session& session) {
  nlohmann::ordered_json out;
  out["version"] = session.version;
  // As with blocks, this keeps an empty session's "messages" key as an empty array.
  out["messages"] = nlohmann::ordered_json::array();
  for (const auto& message : session.messages) out["messages"].push_back(message_to_record(message));
  return out;
}

std::string session_record_text(const Session& session) { return write_session(session, Layout::Record).join(); }

// Appends the bare object with no comma or key around it; the caller supplies those. `out` then
// views the session's texts, so the session must stay alive and unchanged until `out` has been
// used.
void append_session_record(support::JsonPieces& out, const Session& session) {
  SessionWriter(Layout::Record, out).session(session);
}

// Has the same lifetime rule as append_session_record, here for the one message.
void append_message_record(support::JsonPieces& out, const ConversationMessage& message) {
  SessionWriter(Layout::Record, out).one_message(message);
}

// The record's counterpart of role_from_word; a new role has to be added to both, and to
// role_word.
support::DecodeStatus decode_json(support::JsonSource& src, MessageRole& out) {
  return support::read_enum(src, out,
                            {{"system", MessageRole::System},
                             {"user", MessageRole::User},
                             {"assistant", MessageRole::Assistant},
                             {"tool", MessageRole::Tool}});
}

// The names must equal the keys usage_to_record writes, or a stored record would no longer read
// back.
support::DecodeStatus decode_json(support::JsonSource& src, TokenUsage& out) {
  return support::read_record(src, out, "TokenUsage", support::field("input_tokens", &TokenUsage::input_tokens),
                              support::field("output_tokens", &TokenUsage::output_tokens),
                              support::field("cache_creation_input_tokens", &TokenUsage::cache_creation_input_tokens),
                              support::field("cache_read_input_tokens", &TokenUsage::cache_read_input_tokens));
}

namespace {

// Makes the table entry for one kind of block: its "type" word and a function that reads the
// remaining fields into a Block.
template <class Block, class... Fields>
support::TaggedVariant<ContentBlock> tagged(std::string_view tag, const char* name, Fields... fields) {
  // Captures by copy because the function is called after tagged has returned, when its parameters
  // are gone. The tag and name are only pointed to, so they must be literals or live as long.
  return {tag, [=](support::JsonSource& rest, ContentBlock& out) -> support::DecodeStatus {
            Block block{};
            auto status = support::read_record(rest, block, name, fields...);
            // The block is filled on the side and moved over only on success, so a failed read
            // leaves `out` as it was.
            if (status) out = std::move(block);
            return status;
          }};
}

}  // namespace

// Holds one entry for each alternative of ContentBlock, with the same words the record writers put
// in "type". The secrets_masked flag is not listed, so a block read back keeps its default of
// false.
support::DecodeStatus decode_json(support::JsonSource& src, ContentBlock& out) {
  return support::read_tagged<ContentBlock>(
      src, out, "ContentBlock", "type",
      {tagged<TextBlock>("text", "TextBlock", support::field("text", &TextBlock::text)),
       tagged<ToolUseBlock>("tool_use", "ToolUseBlock", support::field("id", &ToolUseBlock::id),
                            support::field("name", &ToolUseBlock::name), support::field("input", &ToolUseBlock::input)),
       tagged<ToolResultBlock>("tool_result", "ToolResultBlock",
                               support::field("tool_use_id", &ToolResultBlock::tool_use_id),
                               support::field("tool_name", &ToolResultBlock::tool_name),
                               support::field("output", &ToolResultBlock::output),
                               support::field("is_error", &ToolResultBlock::is_error)),
       tagged<ImageBlock>("image", "ImageBlock", support::field("media_type", &ImageBlock::media_type),
                          support::field("data", &ImageBlock::data))});
}

// The role, blocks and usage are each read by type, through the overloads above, so a change to
// one of those applies here too.
support::DecodeStatus decode_json(support::JsonSource& src, ConversationMessage& out) {
  return support::read_record(src, out, "ConversationMessage", support::field("role", &ConversationMessage::role),
                              support::field("blocks", &ConversationMessage::blocks),
                              support::field("usage", &ConversationMessage::usage));
}

// The outermost record; session_from_record_text and session_from_record_value both start here.
support::DecodeStatus decode_json(support::JsonSource& src, Session& out) {
  return support::read_record(src, out, "Session", support::field("version", &Session::version),
                              support::field("messages", &Session::messages));
}

// Any failure becomes a Json error, even a wrong shape, whereas load_from_path reports a wrong
// shape as Format.
tl::expected<Session, SessionError> session_from_record_text(std::string_view text) {
  auto session = support::decode_text<Session>(text);
  if (!session) return tl::make_unexpected(SessionError{SessionError::Kind::Json, session.error().message});
  // The decoder's result has another error type than the return value, so the session is moved out
  // explicitly; returning *session would copy every message.
  return std::move(*session);
}

// The same for a record that is already parsed, such as one held inside a larger document, which
// saves writing it out and parsing it again.
tl::expected<Session, SessionError> session_from_record_value(const nlohmann::json& value) {
  auto session = support::decode_value<Session>(value);
  if (!session) return tl::make_unexpected(SessionError{SessionError::Kind::Json, session.error().message});
  return std::move(*session);
}

}  // namespace runtime
