/*
 * Checks the two JSON forms of a session: the session file, whose keys come out sorted, and the
 * record, which has a field order of its own. Sessions are built in memory, written, read back and
 * compared with the original, so writer, reader and equality are tested against each other. Fixed
 * strings also pin the exact bytes, since a writer and reader that changed together would still
 * round-trip. The error tables pin how each reader words its failures.
 */
#include "engine/session.hpp"

#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "in_child.hpp"
#include "support/files.hpp"
#include "support/json_write.hpp"

namespace runtime {
namespace {

// Keys are sorted at each level, so messages precedes version and text precedes type, with no
// white space between tokens. The user message has no usage key, because absent usage is left out
// here rather than written as null.
const char* kGolden =
    "{\"messages\":[{\"blocks\":[{\"text\":\"hi\",\"type\":\"text\"}],\"role\":\"user\"},{\"blocks\":[{\"text\":"
    "\"hi\",\"type\":\"text\"}],\"role\":\"assistant\",\"usage\":{\"cache_creation_input_tokens\":0,\"cache_read_"
    "input_tokens\":0,\"input_tokens\":12,\"output_tokens\":3}}],\"version\":1}";

Session sample() {
  Session s;
  s.messages.push_back(ConversationMessage::user_text("hi"));
  ConversationMessage reply{MessageRole::Assistant, {TextBlock{"hi"}}, TokenUsage{12, 3, 0, 0}};
  s.messages.push_back(reply);
  return s;
}

TEST(SessionFile, GoldenLineRoundTrips) {
  EXPECT_EQ(sample().to_json().render(), kGolden);
  EXPECT_EQ(sample().render_json(), kGolden);
  auto parsed = JsonValue::parse(kGolden);
  ASSERT_TRUE(parsed);
  auto back = Session::from_json(*parsed);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, sample());
}

TEST(SessionFile, EveryBlockKindRoundTrips) {
  Session s;
  // Differs from the default of 1, so a reader that ignored the stored version would fail the
  // comparison.
  s.version = 7;
  s.messages.push_back({MessageRole::System, {TextBlock{"quote \" back \\ ctl \x01 é 😀"}}, std::nullopt});
  // An empty text must survive as a block of its own. The tool input is a string that happens to
  // hold JSON, so it is escaped and not nested as an object. 4294967295 is the largest 32-bit
  // unsigned value.
  s.messages.push_back({MessageRole::Assistant,
                        {TextBlock{""}, ToolUseBlock{"t1", "bash", "{\"command\":\"ls\"}"}},
                        TokenUsage{1, 2, 3, 4294967295u}});
  s.messages.push_back(ConversationMessage::tool_result("t1", "bash", "line\nline", true));
  s.messages.push_back({MessageRole::User, {ImageBlock{"image/png", "aGk="}}, std::nullopt});
  auto text = s.to_json().render();
  // Written straight from the messages, the file reads the same.
  EXPECT_EQ(s.render_json(), text);
  auto back = Session::from_json(*JsonValue::parse(text));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);
  EXPECT_EQ(Session{}.render_json(), Session{}.to_json().render());
}

// The session file and the server's record are written straight from the
// session; each is what its tree renders, byte for byte, whatever the
// texts hold.
TEST(SessionFile, TheDirectWriterWritesWhatTheTreeRenders) {
  const std::string texts[] = {
      "",
      "plain",
      "quote \" back \\ slash / named \b\t\n\f\r",
      [] {
        // The text holds a zero byte, at which construction from a plain pointer would stop.
        // Passing sizeof minus 1 keeps all the bytes and leaves out just the literal's terminator.
        static constexpr char kControls[] = "zero \0 one \x01 us \x1f del \x7f";
        return std::string(kControls, sizeof kControls - 1);
      }(),
      "C1 \xc2\x80 \xc2\x9f after \xc2\xa0 nbsp é 😀",
      "ill-formed \xff\xfe and cut \xe2\x82",
      std::string(3000, '\x01') + std::string(3000, 'a'),
  };
  std::vector<Session> sessions = {Session{}, sample()};
  for (const auto& text : texts) {
    Session s;
    s.version = 4294967295u;
    s.messages.push_back({MessageRole::System, {TextBlock{text}}, std::nullopt});
    s.messages.push_back({MessageRole::Assistant,
                          {TextBlock{text}, ToolUseBlock{text, text, text}, ToolUseBlock{"t2", "bash", "{}"}},
                          TokenUsage{1, 2, 3, 4294967295u}});
    s.messages.push_back({MessageRole::Tool,
                          {ToolResultBlock{text, text, text, true}, ToolResultBlock{"t2", "bash", text, false}},
                          std::nullopt});
    // A default usage is not the same as none: it must give an object, while nullopt gives no key
    // in the file and null in the record. The message after it covers the empty block array.
    s.messages.push_back({MessageRole::User, {ImageBlock{text, text}}, TokenUsage{}});
    s.messages.push_back({MessageRole::User, {}, std::nullopt});
    sessions.push_back(std::move(s));
  }
  for (const auto& s : sessions) {
    EXPECT_EQ(s.render_json(), s.to_json().render());
    EXPECT_EQ(session_record_text(s), support::to_compact(session_to_record(s)));
  }
}

TEST(SessionFile, ShapeErrors) {
  struct Case { const char* json; const char* error; };
  // "Missing" covers a wrong type as well as an absent key: version "1", is_error 0 and an object
  // as input all give it. Numbers outside 0 to 4294967295 have a message of their own. Role names
  // are case-sensitive, and a null usage is an error here though the record reader takes it as
  // none.
  const Case cases[] = {
      {"[]", "session must be an object"},
      {"{\"messages\":[]}", "missing version"},
      {"{\"version\":\"1\",\"messages\":[]}", "missing version"},
      {"{\"version\":-1,\"messages\":[]}", "version out of range"},
      {"{\"version\":4294967296,\"messages\":[]}", "version out of range"},
      {"{\"version\":1}", "missing messages"},
      {"{\"version\":1,\"messages\":[1]}", "message must be an object"},
      {"{\"version\":1,\"messages\":[{\"blocks\":[]}]}", "missing role"},
      {"{\"version\":1,\"messages\":[{\"role\":\"User\",\"blocks\":[]}]}", "unsupported message role: User"},
      {"{\"version\":1,\"messages\":[{\"role\":\"user\"}]}", "missing blocks"},
      {"{\"version\":1,\"messages\":[{\"role\":\"user\",\"blocks\":[],\"usage\":null}]}", "usage must be an object"},
      {"{\"version\":1,\"messages\":[{\"role\":\"user\",\"blocks\":[],\"usage\":{\"input_tokens\":1}}]}",
       "missing output_tokens"},
      {"{\"version\":1,\"messages\":[{\"role\":\"user\",\"blocks\":[],\"usage\":{\"input_tokens\":-1}}]}",
       "input_tokens out of range"},
      {"{\"version\":1,\"messages\":[{\"role\":\"user\",\"blocks\":[3]}]}", "block must be an object"},
      {"{\"version\":1,\"messages\":[{\"role\":\"user\",\"blocks\":[{}]}]}", "missing block type"},
      {"{\"version\":1,\"messages\":[{\"role\":\"user\",\"blocks\":[{\"type\":\"thinking\"}]}]}",
       "unsupported block type: thinking"},
      {"{\"version\":1,\"messages\":[{\"role\":\"tool\",\"blocks\":[{\"type\":\"tool_result\",\"tool_use_id\":\"a\","
       "\"tool_name\":\"b\",\"output\":\"c\",\"is_error\":0}]}]}",
       "missing is_error"},
      {"{\"version\":1,\"messages\":[{\"role\":\"user\",\"blocks\":[{\"type\":\"tool_use\",\"id\":\"a\",\"name\":"
       "\"b\",\"input\":{}}]}]}",
       "missing input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = JsonValue::parse(c.json);
    // The text has to be valid JSON, so that the failure below comes from the shape check and
    // carries Format, where broken JSON would carry Json.
    ASSERT_TRUE(value) << value.error().message;
    auto session = Session::from_json(*value);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, SessionError::Kind::Format);
    EXPECT_EQ(session.error().message, c.error);
  }
}

TEST(SessionFile, SaveAndLoad) {
  auto dir = support::TempDir::create("tarvik-session-test");
  ASSERT_TRUE(dir);
  const auto path = dir->path() / "s.json";
  ASSERT_TRUE(sample().save_to_path(path));
  EXPECT_EQ(**support::read_file(path), kGolden);
  auto loaded = Session::load_from_path(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, sample());

  // Extra keys are ignored and not written back.
  ASSERT_TRUE(support::write_file_atomic(path, "{\"version\":7,\"messages\":[],\"extra\":true}"));
  auto seven = Session::load_from_path(path);
  ASSERT_TRUE(seven);
  ASSERT_TRUE(seven->save_to_path(path));
  EXPECT_EQ(**support::read_file(path), "{\"messages\":[],\"version\":7}");

  ASSERT_TRUE(support::write_file_atomic(path, "{\"version\":1,"));
  auto bad = Session::load_from_path(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, SessionError::Kind::Json);

  // Byte 0xFF cannot occur in UTF-8. The load fails as a read error, Io, even though the JSON in
  // front of that byte is complete.
  ASSERT_TRUE(support::write_file_atomic(path, "{\"version\":1,\"messages\":[]}\xFF"));
  EXPECT_EQ(Session::load_from_path(path).error().kind, SessionError::Kind::Io);
  EXPECT_EQ(Session::load_from_path(dir->path() / "missing").error().kind, SessionError::Kind::Io);
  // The parent folder does not exist, and saving reports that instead of creating it.
  EXPECT_EQ(sample().save_to_path(dir->path() / "no" / "dir.json").error().kind, SessionError::Kind::Io);
}

TEST(SessionFile, NamedPipeIsRefusedWithoutWaiting) {
  auto dir = support::TempDir::create("tarvik-session-test");
  ASSERT_TRUE(dir);
  const auto path = dir->path() / "session-pipe.json";
  // Nothing opens this pipe for writing, so a plain blocking open for reading would wait forever.
  // The load therefore runs in a child with a limit of ten seconds, and its outcome is compared as
  // text.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const auto got = testing_support::run_in_child(
      [&] {
        auto loaded = Session::load_from_path(path);
        if (loaded) return std::string("loaded");
        return (loaded.error().kind == SessionError::Kind::Io ? "io: " : "other: ") + loaded.error().message;
      },
      std::chrono::seconds(10));
  EXPECT_EQ(got, "io: read " + path.string() + ": not a regular file");
}

}  // namespace
}  // namespace runtime

namespace runtime {
namespace {

TEST(SessionRecord, WritesDeclarationOrderWithNullUsage) {
  Session s;
  s.messages.push_back(ConversationMessage::user_text("hi"));
  // The record puts version before messages, role before blocks and type before text, where the
  // sorted session file has each pair the other way round. Usage is spelled out as null instead of
  // being dropped.
  EXPECT_EQ(session_record_text(s),
            "{\"version\":1,\"messages\":[{\"role\":\"user\",\"blocks\":[{\"type\":\"text\",\"text\":\"hi\"}],"
            "\"usage\":null}]}");
}

TEST(SessionRecord, RoundTripsEveryKind) {
  Session s;
  s.version = 3;
  s.messages.push_back({MessageRole::Assistant,
                        {TextBlock{"a"}, ToolUseBlock{"t", "bash", "{\"x\":1}"}},
                        TokenUsage{1, 2, 3, 4}});
  s.messages.push_back(ConversationMessage::tool_result("t", "bash", "out", false));
  s.messages.push_back({MessageRole::User, {ImageBlock{"image/png", "AA=="}}, std::nullopt});
  auto back = session_from_record_text(session_record_text(s));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);
}

TEST(SessionFile, TheMaskedMarkIsNeitherWrittenNorReadBack) {
  Session plain;
  plain.messages.push_back(ConversationMessage::tool_result("t", "grep", "out", false));
  Session marked = plain;
  std::get<ToolResultBlock>(marked.messages[0].blocks[0]).secrets_masked = true;
  // Comparing with the unmarked twin shows that the mark leaves no trace under any key name.
  EXPECT_EQ(marked.to_json().render(), plain.to_json().render());
  EXPECT_EQ(session_record_text(marked), session_record_text(plain));
  // Read back it is false, so a resumed session is masked again, and the
  // block still compares equal to the one written.
  for (const auto& back : {Session::from_json(*JsonValue::parse(marked.to_json().render())),
                           session_from_record_text(session_record_text(marked))}) {
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_FALSE(std::get<ToolResultBlock>(back->messages[0].blocks[0]).secrets_masked);
    EXPECT_EQ(*back, marked);
  }
}

TEST(SessionRecord, StrictReading) {
  struct Case { const char* text; const char* error; };
  // Columns count from 1. In the first case the second role key spans columns 41 to 46, and the
  // error points at its closing quote; in the last, the missing version is noticed at the closing
  // brace, column 15. An unknown name is answered with the accepted ones, which the session file
  // reader does not do.
  const Case cases[] = {
      {R"({"version":1,"messages":[{"role":"user","role":"user","blocks":[]}]})",
       "duplicate field `role` at line 1 column 46"},
      {R"({"version":1,"messages":[{"role":"User","blocks":[]}]})",
       "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 39"},
      {R"({"version":1,"messages":[{"role":"user","blocks":[{"type":"thinking"}]}]})",
       "unknown variant `thinking`, expected one of `text`, `tool_use`, `tool_result`, `image` at line 1 column 68"},
      {R"({"version":1,"messages":[{"role":"user","blocks":[{"type":"tool_result","tool_use_id":"a","tool_name":"b","output":"c"}]}]})",
       "missing field `is_error` at line 1 column 120"},
      {R"({"version":1,"messages":[{"role":"user","blocks":[],"usage":{"input_tokens":-1}}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 78"},
      {R"({"messages":[]})", "missing field `version` at line 1 column 15"},
  };
  for (const auto& c : cases) {
    auto s = session_from_record_text(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message, c.error);
  }
  // Absent and null usage both read as none.
  auto ok = session_from_record_text(R"({"messages":[{"blocks":[],"role":"tool"}],"version":9})");
  // Key order does not matter to this reader: messages came before version and blocks before role,
  // the reverse of what the writer gives.
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_FALSE(ok->messages[0].usage);
}

}  // namespace
}  // namespace runtime
