/*
 * Decodes JSON into C++ records, either from a parsed nlohmann value or straight from text, and
 * pins the exact wording of the errors. The records come with decode_json overloads in their own
 * namespace, where argument-dependent lookup can find them, so records nest inside lists and other
 * records. The from_value and from_text helpers turn a decode into "ok" or its message, and the
 * tables compare those strings. One input can give different messages on the two routes, because
 * text is read in document order and its errors usually carry a line and column.
 */
#include "support/json_decode.hpp"

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nested_json.hpp"
#include "support/json_describe.hpp"

namespace records {

using support::DecodeStatus;
using support::field;
using support::JsonSource;

// Small records shaped like the engine's tool inputs and stored lists.

struct ReadFileInput {
  std::string path;
  // In the object form an absent key and a null both leave the optional empty. The array form is
  // stricter: the element must be there, if only as null.
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};
// The order of the fields is behaviour, not style. The array form ["a.txt", null, null] fills
// path, offset and limit by position, and the first missing field in this order is the one
// reported. The string is the record's name as messages show it.
DecodeStatus decode_json(JsonSource& src, ReadFileInput& out) {
  return support::read_record(src, out, "ReadFileInput", field("path", &ReadFileInput::path),
                              field("offset", &ReadFileInput::offset).read_with(support::read_usize),
                              field("limit", &ReadFileInput::limit).read_with(support::read_usize));
}

struct WriteFileInput {
  std::string path;
  std::string content;
};
DecodeStatus decode_json(JsonSource& src, WriteFileInput& out) {
  return support::read_record(src, out, "WriteFileInput", field("path", &WriteFileInput::path),
                              field("content", &WriteFileInput::content));
}

struct EditFileInput {
  std::string path;
  std::string old_string;
  std::string new_string;
  std::optional<bool> replace_all;
};
DecodeStatus decode_json(JsonSource& src, EditFileInput& out) {
  return support::read_record(src, out, "EditFileInput", field("path", &EditFileInput::path),
                              field("old_string", &EditFileInput::old_string),
                              field("new_string", &EditFileInput::new_string),
                              field("replace_all", &EditFileInput::replace_all));
}

// Here url is declared first but prompt sorts first, so one bad input tells the two routes apart:
// {"url": 1, "prompt": 2} is refused for the 2 when it comes from a parsed value and for the 1
// when it comes from text.
struct WebFetchInput {
  std::string url;
  std::string prompt;
};
DecodeStatus decode_json(JsonSource& src, WebFetchInput& out) {
  return support::read_record(src, out, "WebFetchInput", field("url", &WebFetchInput::url),
                              field("prompt", &WebFetchInput::prompt));
}

struct SleepInput {
  // The initialiser is no decoding default. Without or_default on the field, leaving the value out
  // is an error, as [] shows with "invalid length 0".
  std::uint64_t duration_ms = 0;
};
DecodeStatus decode_json(JsonSource& src, SleepInput& out) {
  return support::read_record(src, out, "SleepInput", field("duration_ms", &SleepInput::duration_ms));
}

struct ToolSearchInput {
  std::string query;
  std::optional<std::uint64_t> max_results;
};
DecodeStatus decode_json(JsonSource& src, ToolSearchInput& out) {
  // read_usize fills the same 64-bit member but changes the wording: -5 here is refused with
  // "expected usize", while -1 for the plain duration_ms field says "expected u64".
  return support::read_record(src, out, "ToolSearchInput", field("query", &ToolSearchInput::query),
                              field("max_results", &ToolSearchInput::max_results).read_with(support::read_usize));
}

enum class TodoStatus { pending, in_progress, completed };
DecodeStatus decode_json(JsonSource& src, TodoStatus& out) {
  // A variant may be written as its name or as a map from that name to null, so "completed" and
  // {"completed": null} are the same status. Names match by exact case, and the order of this
  // table is the order in which an error lists them.
  return support::read_enum(src, out,
                            {{"pending", TodoStatus::pending},
                             {"in_progress", TodoStatus::in_progress},
                             {"completed", TodoStatus::completed}});
}

struct TodoItem {
  std::string content;
  std::string active_form;
  TodoStatus status = TodoStatus::pending;
};
DecodeStatus decode_json(JsonSource& src, TodoItem& out) {
  // Messages use the JSON key, not the member name: without it the error is "missing field
  // `activeForm`". Reordering the fields would change what ["c", "a", "completed"] means.
  return support::read_record(src, out, "TodoItem", field("content", &TodoItem::content),
                              field("activeForm", &TodoItem::active_form), field("status", &TodoItem::status));
}

struct TodoWriteInput {
  std::vector<TodoItem> todos;
};
DecodeStatus decode_json(JsonSource& src, TodoWriteInput& out) {
  return support::read_record(src, out, "TodoWriteInput", field("todos", &TodoWriteInput::todos));
}

enum class BriefStatus { normal, proactive };
DecodeStatus decode_json(JsonSource& src, BriefStatus& out) {
  return support::read_enum(src, out, {{"normal", BriefStatus::normal}, {"proactive", BriefStatus::proactive}});
}

struct BriefInput {
  std::string message;
  // An absent list is accepted: {"message": "m"} is refused for status, although attachments is
  // missing as well and is declared earlier.
  std::optional<std::vector<std::string>> attachments;
  // Required in the input in spite of the initialiser, because its field has no or_default.
  BriefStatus status = BriefStatus::normal;
};
DecodeStatus decode_json(JsonSource& src, BriefInput& out) {
  return support::read_record(src, out, "BriefInput", field("message", &BriefInput::message),
                              field("attachments", &BriefInput::attachments), field("status", &BriefInput::status));
}

using ConfigValue = std::variant<bool, double, std::string>;
// ConfigValue is an alias for a std::variant of standard types, so argument-dependent lookup would
// not search this namespace for a decode_json taking it. That is why this reader has its own name
// and must be passed to read_with. When no alternative fits, the error names ConfigValue and does
// not say why any single alternative failed.
DecodeStatus read_config_value(JsonSource& src, ConfigValue& out) {
  return support::read_untagged<ConfigValue>(src, out, "ConfigValue",
                                             {support::read_as<bool, ConfigValue>,
                                              support::read_as<double, ConfigValue>,
                                              support::read_as<std::string, ConfigValue>});
}

struct ConfigInput {
  std::string setting;
  // A JSON integer arrives as a double, since the variant has no integer alternative: 2 becomes
  // 2.0.
  std::optional<ConfigValue> value;
};
DecodeStatus decode_json(JsonSource& src, ConfigInput& out) {
  // The reader works on the inner ConfigValue, not on the optional. A null therefore gives an
  // empty optional, though none of the three alternatives could hold it.
  return support::read_record(src, out, "ConfigInput", field("setting", &ConfigInput::setting),
                              field("value", &ConfigInput::value).read_with(read_config_value));
}

struct AskUserInput {
  std::string question;
  // The elements must be plain strings. One object among them, such as {"value": "b", "label":
  // "B"}, fails the whole decode.
  std::optional<std::vector<std::string>> options;
};
DecodeStatus decode_json(JsonSource& src, AskUserInput& out) {
  return support::read_record(src, out, "AskUserInput", field("question", &AskUserInput::question),
                              field("options", &AskUserInput::options));
}

// Later members take defaults when absent or left off the array form.
struct StoredCredentials {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_at;
  std::vector<std::string> scopes;
};
DecodeStatus decode_json(JsonSource& src, StoredCredentials& out) {
  // Messages show this string, which differs from the C++ type name. The optionals carry
  // or_default too, because an optional alone may be absent from an object but not from the array
  // form; with it, ["tok"] is a complete record. The access token has no default, so [] and an
  // object without accessToken both fail.
  return support::read_record(src, out, "StoredOAuthCredentials",
                              field("accessToken", &StoredCredentials::access_token),
                              field("refreshToken", &StoredCredentials::refresh_token).or_default(),
                              field("expiresAt", &StoredCredentials::expires_at).or_default(),
                              field("scopes", &StoredCredentials::scopes).or_default());
}

struct Settings {
  std::map<std::string, std::string> env;
  // Keeps the member's JSON as it is, with no record to check it against. The nesting bound still
  // applies, and the braces of Settings itself count as one level.
  std::optional<nlohmann::json> extra;
};
DecodeStatus decode_json(JsonSource& src, Settings& out) {
  return support::read_record(src, out, "Settings", field("env", &Settings::env).or_default(),
                              field("extra", &Settings::extra));
}

struct Numbers {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
};
// With a default on each field, a test row can give just the one number it is about.
DecodeStatus decode_json(JsonSource& src, Numbers& out) {
  return support::read_record(src, out, "Numbers", field("u8", &Numbers::u8).or_default(),
                              field("u16", &Numbers::u16).or_default(), field("u32", &Numbers::u32).or_default(),
                              field("i32", &Numbers::i32).or_default(), field("i64", &Numbers::i64).or_default(),
                              field("f64", &Numbers::f64).or_default());
}

struct Circle {
  double radius = 0;
};
DecodeStatus decode_json(JsonSource& src, Circle& out) {
  return support::read_record(src, out, "Circle", field("radius", &Circle::radius));
}
struct Rect {
  double w = 0;
  double h = 0;
};
DecodeStatus decode_json(JsonSource& src, Rect& out) {
  return support::read_record(src, out, "Rect", field("w", &Rect::w), field("h", &Rect::h));
}
using Shape = std::variant<Circle, Rect>;
struct Drawing {
  // The variant's alternatives are records of their own, and neither declares the tag as a field.
  // The tag picks the reader and the remaining members go to it.
  Shape shape;
};
DecodeStatus decode_json(JsonSource& src, Drawing& out) {
  return support::read_record(src, out, "Drawing",
                              field("shape", &Drawing::shape).read_with([](JsonSource& s, Shape& shape) {
                                // The tag may stand anywhere in the object: {"w": 2, "type":
                                // "rect", "h": 3} works although w comes before it. In the array
                                // form the tag is the first element and the rest is the variant's
                                // own array, so ["circle", 1] reads [1] as a Circle, and
                                // ["circle", 1, 2] is refused for a length of 2, not 3.
                                return support::read_tagged(s, shape, "Shape", "type",
                                                            {{"circle", support::read_as<Circle, Shape>},
                                                             {"rect", support::read_as<Rect, Shape>}});
                              }));
}

}  // namespace records

namespace support {
namespace {

using namespace records;

// Folds success and failure into one string, so a table row can expect either. T appears in no
// parameter and has to be written out at the call.
template <class T>
std::string from_text(std::string_view text) {
  auto r = decode_text<T>(text);
  return r ? "ok" : r.error().message;
}

// The text must be well-formed JSON, since nlohmann's parse throws by default instead of returning
// an error. Its objects keep sorted keys and one value for a repeated key, so document order and
// duplicates are gone before the decoder starts; rows about those use from_text.
template <class T>
std::string from_value(std::string_view json_text) {
  auto r = decode_value<T>(nlohmann::json::parse(json_text));
  return r ? "ok" : r.error().message;
}

struct Case {
  const char* input;
  std::string want;
  // A std::function lets one table mix helpers for different record types with local lambdas.
  std::function<std::string(std::string_view)> decode;
};

// Taking the array by reference lets N be deduced from the table, so adding a row needs no count.
// A failing row does not stop the loop, and the trace prints the input it came from.
template <std::size_t N>
void run(const Case (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.decode(c.input), c.want);
  }
}

TEST(JsonDecode, ToolInputErrorsFromValues) {
  // These messages have no position, because a parsed value does not know where its parts stood in
  // the text. A wrong kind gives "invalid type" and a right kind out of range gives "invalid
  // value": for duration_ms, true is the first and -1 the second. A number written with a fraction
  // or exponent counts as floating point even when it is whole, so 1e3 is refused as `1000.0`. In
  // the array form ["a.txt"] is too short for three fields, and a fourth element is too many.
  const Case cases[] = {
      // The kind of the whole input picks the form.
      {"5", "invalid type: integer `5`, expected struct ReadFileInput", from_value<ReadFileInput>},
      {R"("a.txt")", R"(invalid type: string "a.txt", expected struct ReadFileInput)", from_value<ReadFileInput>},
      {"null", "invalid type: null, expected struct ReadFileInput", from_value<ReadFileInput>},
      // Bad values are found before missing keys.
      {R"({"content": 7})", "invalid type: integer `7`, expected a string", from_value<WriteFileInput>},
      {R"({"path": 1})", "invalid type: integer `1`, expected a string", from_value<WriteFileInput>},
      // Members are visited in sorted key order: prompt before url.
      {R"({"url": 1, "prompt": 2})", "invalid type: integer `2`, expected a string", from_value<WebFetchInput>},
      // Missing keys in declaration order.
      {"{}", "missing field `path`", from_value<WriteFileInput>},
      {R"({"path": "a"})", "missing field `content`", from_value<WriteFileInput>},
      {R"({"path": null})", "invalid type: null, expected a string", from_value<ReadFileInput>},
      {R"({"path": "p", "old_string": "a", "new_string": "b", "replace_all": "yes"})",
       R"(invalid type: string "yes", expected a boolean)", from_value<EditFileInput>},
      {R"({"path": "p", "old_string": "a", "new_string": "b", "replace_all": false})", "ok",
       from_value<EditFileInput>},
      {R"({"duration_ms": true})", "invalid type: boolean `true`, expected u64", from_value<SleepInput>},
      {R"({"duration_ms": 1000.0})", "invalid type: floating point `1000.0`, expected u64", from_value<SleepInput>},
      {R"({"duration_ms": 1e3})", "invalid type: floating point `1000.0`, expected u64", from_value<SleepInput>},
      {R"({"duration_ms": -1})", "invalid value: integer `-1`, expected u64", from_value<SleepInput>},
      {R"({"duration_ms": 0})", "ok", from_value<SleepInput>},
      {R"({"query": "q", "max_results": -5})", "invalid value: integer `-5`, expected usize",
       from_value<ToolSearchInput>},
      {R"({"query": "q", "max_results": 0})", "ok", from_value<ToolSearchInput>},
      // Enumerations.
      {R"({"message": "m"})", "missing field `status`", from_value<BriefInput>},
      {R"({"message": "m", "status": "Normal"})", "unknown variant `Normal`, expected `normal` or `proactive`",
       from_value<BriefInput>},
      {R"({"content": "c", "activeForm": "a", "status": "done"})",
       "unknown variant `done`, expected one of `pending`, `in_progress`, `completed`", from_value<TodoItem>},
      {R"({"content": "c", "activeForm": "a", "status": {"completed": null}})", "ok", from_value<TodoItem>},
      {R"({"content": "c", "activeForm": "a", "status": {}})",
       "invalid value: map, expected map with a single key", from_value<TodoItem>},
      {R"({"content": "c", "activeForm": "a", "status": {"completed": null, "pending": null}})",
       "invalid value: map, expected map with a single key", from_value<TodoItem>},
      {R"({"content": "c", "activeForm": "a", "status": {"completed": 1}})",
       "invalid type: integer `1`, expected unit", from_value<TodoItem>},
      {R"({"content": "c", "activeForm": "a", "status": 1})", "invalid type: integer `1`, expected string or map",
       from_value<TodoItem>},
      // Lists.
      {R"({"todos": []})", "ok", from_value<TodoWriteInput>},
      {R"({"todos": {}})", "invalid type: map, expected a sequence", from_value<TodoWriteInput>},
      {R"({"todos": [5]})", "invalid type: integer `5`, expected struct TodoItem", from_value<TodoWriteInput>},
      {R"({"todos": [{"content": "c", "status": "pending"}]})", "missing field `activeForm`",
       from_value<TodoWriteInput>},
      {R"({"todos": [["c", "a", "completed"]]})", "ok", from_value<TodoWriteInput>},
      {R"({"question": "q", "options": ["a", {"value": "b", "label": "B"}]})",
       "invalid type: map, expected a string", from_value<AskUserInput>},
      // Untagged values.
      {R"({"setting": "theme", "value": [1]})", "data did not match any variant of untagged enum ConfigValue",
       from_value<ConfigInput>},
      {R"({"setting": "theme", "value": {}})", "data did not match any variant of untagged enum ConfigValue",
       from_value<ConfigInput>},
      // The array form.
      {R"(["a.txt", null, null])", "ok", from_value<ReadFileInput>},
      {R"(["a.txt"])", "invalid length 1, expected struct ReadFileInput with 3 elements", from_value<ReadFileInput>},
      {R"(["a.txt", null, null, 1])", "invalid length 4, expected fewer elements in array",
       from_value<ReadFileInput>},
      {"[]", "invalid length 0, expected struct SleepInput with 1 element", from_value<SleepInput>},
      {R"([1, null, null])", "invalid type: integer `1`, expected a string", from_value<ReadFileInput>},
  };
  run(cases);
}

TEST(JsonDecode, ReadsValuesIntoRecords) {
  // The key encoding is not a field of the record; it is ignored along with whatever it holds.
  auto file = decode_value<ReadFileInput>(
      nlohmann::json::parse(R"({"path": "a.txt", "offset": null, "limit": 10, "encoding": {"any": [1]}})"));
  // The streamed part is evaluated only when the assertion fails, which is when there is an error
  // to read.
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->path, "a.txt");
  EXPECT_EQ(file->offset, std::nullopt);
  EXPECT_EQ(file->limit, 10u);

  auto config = decode_value<ConfigInput>(nlohmann::json::parse(R"({"setting": "theme", "value": 2})"));
  ASSERT_TRUE(config);
  ASSERT_TRUE(config->value);
  EXPECT_EQ(*config->value, ConfigValue(2.0));
  config = decode_value<ConfigInput>(nlohmann::json::parse(R"({"setting": "theme", "value": null})"));
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->value);
  config = decode_value<ConfigInput>(nlohmann::json::parse(R"({"setting": "theme", "value": "dark"})"));
  ASSERT_TRUE(config);
  // The explicit std::string fixes the alternative, without relying on how a variant treats a
  // pointer's conversion to bool.
  EXPECT_EQ(*config->value, ConfigValue(std::string("dark")));

  // The first item is an object with its status in map form and the second is an array, so its "b"
  // lands in active_form by position.
  auto todos = decode_value<TodoWriteInput>(nlohmann::json::parse(
      R"({"todos": [{"content": "c", "activeForm": "a", "status": {"completed": null}}, ["d", "b", "in_progress"]]})"));
  ASSERT_TRUE(todos);
  ASSERT_EQ(todos->todos.size(), 2u);
  EXPECT_EQ(todos->todos[0].status, TodoStatus::completed);
  EXPECT_EQ(todos->todos[1].active_form, "b");
  EXPECT_EQ(todos->todos[1].status, TodoStatus::in_progress);

  // A value built in code holds small numbers as signed integers.
  auto sleep = decode_value<SleepInput>(nlohmann::json{{"duration_ms", 5}});
  ASSERT_TRUE(sleep);
  EXPECT_EQ(sleep->duration_ms, 5u);
}

TEST(JsonDecode, IntegerRanges) {
  // The first row sits on the limits and the others mostly go one step past them.
  // 9223372036854775808 is 2^63: it still fits an unsigned 64-bit integer, so it is described as
  // an integer that is out of range for i64. 18446744073709551616 is 2^64 and fits no integer type
  // here, so it is a double and fails by kind. Its column is that of the last digit: 16 bytes come
  // before the number and it has 20 digits, which gives 36. Negative zero becomes a double as
  // well, since an integer would lose the sign.
  const Case cases[] = {
      {R"({"u8": 255, "u16": 65535, "u32": 4294967295, "i32": -2147483648, "i64": -9223372036854775808})", "ok",
       from_value<Numbers>},
      {R"({"u8": 300})", "invalid value: integer `300`, expected u8", from_value<Numbers>},
      {R"({"u8": -1})", "invalid value: integer `-1`, expected u8", from_value<Numbers>},
      {R"({"u16": 65536})", "invalid value: integer `65536`, expected u16", from_value<Numbers>},
      {R"({"u32": 4294967296})", "invalid value: integer `4294967296`, expected u32", from_value<Numbers>},
      {R"({"i32": 2147483648})", "invalid value: integer `2147483648`, expected i32", from_value<Numbers>},
      {R"({"i32": -2147483649})", "invalid value: integer `-2147483649`, expected i32", from_value<Numbers>},
      {R"({"i64": 9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64",
       from_value<Numbers>},
      {R"({"i32": 1.5})", "invalid type: floating point `1.5`, expected i32", from_value<Numbers>},
      {R"({"f64": "1"})", R"(invalid type: string "1", expected f64)", from_value<Numbers>},
      // Past u64 the text reader has only a double.
      {R"({"duration_ms": 18446744073709551615})", "ok", from_text<SleepInput>},
      {R"({"duration_ms": 18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 36",
       from_text<SleepInput>},
      {R"({"i64": -0})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 10", from_text<Numbers>},
  };
  run(cases);

  auto numbers = decode_text<Numbers>(R"({"f64": 3, "i64": -4})");
  ASSERT_TRUE(numbers);
  // A whole number is welcome where a double is wanted; the reverse, 1000.0 for u64, is refused.
  EXPECT_EQ(numbers->f64, 3.0);
  EXPECT_EQ(numbers->i64, -4);
}

TEST(JsonDecode, DescribesFoundValues) {
  struct Row {
    double value;
    const char* want;
  };
  // The format has no exponent and gives whole numbers a ".0", so 1.5e-7 is written out as
  // 0.00000015. The digits are those needed to tell the double apart: 0.1 stays short, while
  // 0.30000000000000004 needs all 17 because it is not the same double as 0.3.
  const Row floats[] = {
      {1000.0, "1000.0"},
      {1e20, "100000000000000000000.0"},
      {1.5e-7, "0.00000015"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {-0.0, "-0.0"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& r : floats) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(format_float_plain(r.value), r.want);
  }
  EXPECT_EQ(describe_float(1e3), "floating point `1000.0`");

  struct Text {
    const char* name;
    std::string value;
    std::string want;
  };
  // Quotes, backslashes, controls, the no-break space and the combining mark are escaped, while é,
  // the euro sign and the apostrophe pass through. The explicit length 4 keeps the trailing NUL,
  // at which a plain C string would end. The literal before "b" is split because b is a hex digit
  // and would be read as part of the \xA0 escape.
  const Text texts[] = {
      {"quotes and backslash", "a\"b\\", R"(string "a\"b\\")"},
      {"named controls", std::string("\t\r\n\0", 4), R"(string "\t\r\n\0")"},
      {"other control", "\x01\x7f", R"(string "\u{1}\u{7f}")"},
      {"plain non-ascii", "caf\xC3\xA9 \xE2\x82\xAC", "string \"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"no-break space", "a\xC2\xA0" "b", R"(string "a\u{a0}b")"},
      {"combining mark", "e\xCC\x81", R"(string "e\u{301}")"},
      {"apostrophe", "it's", R"(string "it's")"},
  };
  for (const auto& t : texts) {
    // Traces a name rather than the value, which may hold control characters.
    SCOPED_TRACE(t.name);
    EXPECT_EQ(describe_string(t.value), t.want);
  }
}

TEST(JsonDecode, SyntaxErrorsCarryPositions) {
  // Brings parse_value, which has no record type, to the signature the table needs.
  const auto parse = [](std::string_view text) {
    auto r = parse_value(text);
    return r ? "ok" : r.error().message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0", parse},
      {"   ", "EOF while parsing a value at line 1 column 3", parse},
      {"{", "EOF while parsing an object at line 1 column 1", parse},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6", parse},
      {"[1", "EOF while parsing a list at line 1 column 2", parse},
      {R"("abc)", "EOF while parsing a string at line 1 column 4", parse},
      {"x", "expected value at line 1 column 1", parse},
      {"[1,x]", "expected value at line 1 column 4", parse},
      {R"({"a" 1})", "expected `:` at line 1 column 6", parse},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8", parse},
      {"[1 2]", "expected `,` or `]` at line 1 column 4", parse},
      {"{1:2}", "key must be a string at line 1 column 2", parse},
      {"[1,]", "trailing comma at line 1 column 4", parse},
      {R"({"a":1,})", "trailing comma at line 1 column 8", parse},
      {"1 2", "trailing characters at line 1 column 3", parse},
      {R"("\x")", "invalid escape at line 1 column 3", parse},
      {R"("\u12G4")", "invalid escape at line 1 column 7", parse},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3", parse},
      {"01", "invalid number at line 1 column 2", parse},
      {"-x", "invalid number at line 1 column 2", parse},
      {"-", "EOF while parsing a value at line 1 column 1", parse},
      {"1.", "EOF while parsing a value at line 1 column 2", parse},
      {"1.x", "invalid number at line 1 column 3", parse},
      {"1e", "EOF while parsing a value at line 1 column 2", parse},
      {"1e+x", "invalid number at line 1 column 4", parse},
      {"[1e400]", "number out of range at line 1 column 6", parse},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7", parse},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13", parse},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8", parse},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3", parse},
      {"nul", "EOF while parsing a value at line 1 column 3", parse},
      {"nulx", "expected ident at line 1 column 4", parse},
      // Lines count from 1, columns are bytes from the line's start.
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7", parse},
      {"[\n\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 3 column 0", parse},
  };
  run(cases);
}

TEST(JsonDecode, RecordErrorsFromTextCarryPositions) {
  // A scalar is read before it is refused, so 1e3 in columns 17 to 19 is reported at 19. For [1]
  // after "path" the column is 9, the byte before the bracket. A repeated key is reported at its
  // closing quote: the second "path" fills columns 15 to 20. Extra array elements read differently
  // here, as "trailing characters", where a parsed value gives "invalid length 4".
  const Case cases[] = {
      {R"({"path": 5})", "invalid type: integer `5`, expected a string at line 1 column 10", from_text<ReadFileInput>},
      // Arrays and objects are refused before they are read.
      {R"({"path": [1]})", "invalid type: sequence, expected a string at line 1 column 9", from_text<ReadFileInput>},
      // Text is read in document order, so url comes first here.
      {R"({"url": 1, "prompt": 2})", "invalid type: integer `1`, expected a string at line 1 column 9",
       from_text<WebFetchInput>},
      // A key given twice, also when its first value was null.
      {R"({"path": "a", "path": "b"})", "duplicate field `path` at line 1 column 20", from_text<ReadFileInput>},
      {R"({"offset": null, "path": "a", "offset" : 1})", "duplicate field `offset` at line 1 column 39",
       from_text<ReadFileInput>},
      // A missing key is reported at the closing brace.
      {"{\n  \"offset\": 1\n}", "missing field `path` at line 3 column 1", from_text<ReadFileInput>},
      // The value of an unknown key is stepped over but must be well formed.
      {R"({"path":"a","x":[1 2]})", "expected `,` or `]` at line 1 column 20", from_text<ReadFileInput>},
      {R"({"path":"a","x":{"k":tru})", "expected ident at line 1 column 25", from_text<ReadFileInput>},
      // The first problem met while reading wins, even before a syntax error.
      {R"({"path": 5, })", "invalid type: integer `5`, expected a string at line 1 column 10",
       from_text<ReadFileInput>},
      {R"({"duration_ms": 1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 19",
       from_text<SleepInput>},
      {R"({"duration_ms": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 18",
       from_text<SleepInput>},
      // Too many elements: the text reader finds more where the array should end.
      {R"(["a", null, null, 1])", "trailing characters at line 1 column 19", from_text<ReadFileInput>},
      {R"(["a"])", "invalid length 1, expected struct ReadFileInput with 3 elements at line 1 column 5",
       from_text<ReadFileInput>},
      {R"({"path": "a"} x)", "trailing characters at line 1 column 15", from_text<ReadFileInput>},
      {R"({"setting": "x", "value": [1]})",
       "data did not match any variant of untagged enum ConfigValue at line 1 column 30", from_text<ConfigInput>},
  };
  run(cases);
}

TEST(JsonDecode, EnumerationsFromText) {
  // Wraps a status in an otherwise good item, so any error comes from the status. The text in
  // front is 41 bytes long; changing it shifts all the columns below.
  const auto item = [](std::string status) {
    return R"({"content":"c","activeForm":"a","status":)" + status + "}";
  };
  // The status value starts at column 42.
  struct Row {
    std::string status;
    std::string want;
  };
  // "done" with its quotes fills columns 42 to 47; inside a map it starts one later and ends at
  // 48. Some wording differs from the parsed-value route. A second key in the map gives "expected
  // value" at 58, the end of the first null, where a parsed value is told to have a single key. A
  // bare 1 likewise gives "expected value" instead of naming the kinds that would do.
  const Row rows[] = {
      {R"("completed")", "ok"},
      {R"({"completed":null})", "ok"},
      {R"({ "completed" : null })", "ok"},
      {R"("done")",
       "unknown variant `done`, expected one of `pending`, `in_progress`, `completed` at line 1 column 47"},
      {R"({"done":null})",
       "unknown variant `done`, expected one of `pending`, `in_progress`, `completed` at line 1 column 48"},
      {R"({1:null})", "invalid type: integer `1`, expected variant identifier at line 1 column 43"},
      {R"({"completed":1})", "invalid type: integer `1`, expected unit at line 1 column 55"},
      {R"({"completed":null,"pending":null})", "expected value at line 1 column 58"},
      {"{}", "expected value at line 1 column 43"},
      {"1", "expected value at line 1 column 42"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.status);
    EXPECT_EQ(from_text<TodoItem>(item(r.status)), r.want);
  }
}

TEST(JsonDecode, UnknownVariantListsTheNames) {
  const std::string_view names[] = {"a", "b", "c"};
  struct Row {
    std::size_t count;
    const char* want;
  };
  const Row rows[] = {
      {0, "unknown variant `x`, there are no variants"},
      {1, "unknown variant `x`, expected `a`"},
      {2, "unknown variant `x`, expected `a` or `b`"},
      {3, "unknown variant `x`, expected one of `a`, `b`, `c`"},
  };
  for (const auto& r : rows) {
    // The span takes the first count names, so one array serves all rows, and a count of 0 gives
    // an empty list of variants.
    EXPECT_EQ(unknown_variant_error("x", std::span(names, r.count)).message, r.want);
  }
}

TEST(JsonDecode, DefaultedMembers) {
  // The array form may stop after the last element without a default.
  auto creds = decode_text<StoredCredentials>(R"(["tok"])");
  ASSERT_TRUE(creds) << creds.error().message;
  EXPECT_EQ(creds->access_token, "tok");
  EXPECT_FALSE(creds->refresh_token);
  EXPECT_TRUE(creds->scopes.empty());

  // Skips refreshToken and scopes around a given expiresAt, which the array form could not do
  // without placeholders.
  creds = decode_value<StoredCredentials>(nlohmann::json::parse(R"({"accessToken": "t", "expiresAt": 9})"));
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->expires_at, 9u);

  // The length message counts all four fields, although one element would be enough. In the last
  // row the first refreshToken is null and leaves the optional empty, yet the second is still a
  // duplicate: having seen a key is not judged by the member's value.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct StoredOAuthCredentials with 4 elements",
       from_value<StoredCredentials>},
      {R"(["t", null, null, [], 5])", "invalid length 5, expected fewer elements in array",
       from_value<StoredCredentials>},
      // Absent is the default, but null is still a wrong kind for a list.
      {R"({"accessToken": "t", "scopes": null})", "invalid type: null, expected a sequence",
       from_value<StoredCredentials>},
      {R"({"accessToken": null})", "invalid type: null, expected a string", from_value<StoredCredentials>},
      {R"({"scopes": []})", "missing field `accessToken`", from_value<StoredCredentials>},
      {R"({"accessToken": "t", "refreshToken": null, "refreshToken": "r"})",
       "duplicate field `refreshToken` at line 1 column 57", from_text<StoredCredentials>},
  };
  run(cases);
}

TEST(JsonDecode, MapsAndRawValues) {
  // Inside a free-form map a key given twice keeps its last value.
  auto settings = decode_text<Settings>(R"({"env": {"A": "1", "B": "2", "A": "3"}, "extra": {"k": [1, 2.5]}})");
  ASSERT_TRUE(settings) << settings.error().message;
  // The repeated "A" is fine here because the keys of env are data. The same repetition among a
  // record's own fields is a "duplicate field" error.
  EXPECT_EQ(settings->env, (std::map<std::string, std::string>{{"A", "3"}, {"B", "2"}}));
  EXPECT_EQ(*settings->extra, nlohmann::json::parse(R"({"k": [1, 2.5]})"));

  EXPECT_EQ(from_text<Settings>(R"({"env": {"A": 1}})"), "invalid type: integer `1`, expected a string at line 1 column 15");
  // or_default covers an absent env only; a value of the wrong kind is still refused.
  EXPECT_EQ(from_value<Settings>(R"({"env": []})"), "invalid type: sequence, expected a map");
  EXPECT_EQ(from_text<Settings>(R"({"extra": null})"), "ok");
}

TEST(JsonDecode, InternallyTagged) {
  // The tag stands between the two members, so w has to be kept until the variant is known.
  auto drawing = decode_text<Drawing>(R"({"shape": {"w": 2, "type": "rect", "h": 3}})");
  ASSERT_TRUE(drawing) << drawing.error().message;
  ASSERT_TRUE(std::holds_alternative<Rect>(drawing->shape));
  EXPECT_EQ(std::get<Rect>(drawing->shape).h, 3.0);

  // Errors met while scanning the object for its tag keep their own place: the second "type" ends
  // at column 33 and "hexagon" at 28. Errors from the variant's reader come after the object has
  // been buffered, so the missing h is placed at 35, the brace that closes the drawing, not at 34,
  // where the shape closes. The repeated w is still noticed, so the buffer keeps both copies
  // instead of merging them.
  const Case cases[] = {
      {R"({"shape": {"type": "circle", "radius": 1}})", "ok", from_value<Drawing>},
      {R"({"shape": ["circle", 1]})", "ok", from_value<Drawing>},
      {R"({"shape": {"radius": 1}})", "missing field `type`", from_value<Drawing>},
      {R"({"shape": {"type": "hexagon"}})", "unknown variant `hexagon`, expected `circle` or `rect`",
       from_value<Drawing>},
      {R"({"shape": {"type": 3}})", "invalid type: integer `3`, expected variant identifier", from_value<Drawing>},
      {R"({"shape": {"type": "rect", "w": 1}})", "missing field `h`", from_value<Drawing>},
      {R"({"shape": 5})", "invalid type: integer `5`, expected internally tagged enum Shape", from_value<Drawing>},
      {R"({"shape": {"radius": 1}})", "missing field `type` at line 1 column 23", from_text<Drawing>},
      {R"({"shape": {"type": "hexagon"}})",
       "unknown variant `hexagon`, expected `circle` or `rect` at line 1 column 28", from_text<Drawing>},
      {R"({"shape": {"type": "rect", "type": "circle"}})", "duplicate field `type` at line 1 column 33",
       from_text<Drawing>},
      // A buffered variant has no positions of its own: its errors get the
      // position where the enclosing object closes.
      {R"({"shape": {"type": "rect", "w": 1}})", "missing field `h` at line 1 column 35", from_text<Drawing>},
      {R"({"shape": {"type": "rect", "w": 1, "w": 2, "h": 1}})", "duplicate field `w` at line 1 column 51",
       from_text<Drawing>},
      {R"({"shape": ["circle", 1, 2]})", "invalid length 2, expected 1 element in sequence at line 1 column 27",
       from_text<Drawing>},
      {R"({"shape": 5})", "invalid type: integer `5`, expected internally tagged enum Shape at line 1 column 11",
       from_text<Drawing>},
  };
  run(cases);
}

TEST(JsonDecode, UntaggedAtTopLevelHasNoPosition) {
  ConfigValue value;
  // No enclosing object is there to supply a position, so the message ends without one. The same
  // [1] as the value of a ConfigInput is placed at column 30.
  auto status = decode_text_with("[1]", [&](JsonSource& src) { return read_config_value(src, value); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "data did not match any variant of untagged enum ConfigValue");
  // Spaces around the value are skipped.
  status = decode_text_with(" true ", [&](JsonSource& src) { return read_config_value(src, value); });
  ASSERT_TRUE(status);
  EXPECT_EQ(value, ConfigValue(true));
}

TEST(JsonDecode, ParseValueKeepsTheLastDuplicate) {
  auto value = parse_value(R"({"a": 1, "b": [true, null, "x"], "a": {"c": -2}})");
  ASSERT_TRUE(value) << value.error().message;
  // The right-hand text has no repeated key, so the comparison does not depend on how nlohmann's
  // own parser treats one. The first value of "a" is replaced whole, even by a value of another
  // kind.
  EXPECT_EQ(*value, nlohmann::json::parse(R"({"a": {"c": -2}, "b": [true, null, "x"]})"));

  // Covers the edges of number storage: 2^64 - 1 is the largest value kept as an unsigned integer,
  // the next one up turns into a double, and -2^63 still fits a signed integer.
  auto numbers = parse_value("[0, -0, 18446744073709551615, 18446744073709551616, -9223372036854775808, 1.5e300]");
  ASSERT_TRUE(numbers);
  EXPECT_TRUE((*numbers)[0].is_number_unsigned());
  EXPECT_TRUE((*numbers)[1].is_number_float());
  // -0.0 compares equal to 0.0, so an equality check would miss a lost sign.
  EXPECT_TRUE(std::signbit((*numbers)[1].get<double>()));
  EXPECT_EQ((*numbers)[2].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE((*numbers)[3].is_number_float());
  EXPECT_EQ((*numbers)[4].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ((*numbers)[5].get<double>(), 1.5e300);

  auto text = parse_value(R"("\ud83d\ude00 \u00e9\n\/")");
  ASSERT_TRUE(text);
  // The two surrogate escapes join into the single code point U+1F600, four bytes in UTF-8, and
  // the escaped slash becomes a plain one.
  EXPECT_EQ(text->get<std::string>(), "\xF0\x9F\x98\x80 \xC3\xA9\n/");
}

// Every way of reading text has the one bound: values read, read as free
// values, buffered for an enumeration, and stepped over unread.
TEST(JsonDecode, NestingPastTheBoundFailsAtItsBracket) {
  // Stops the build when the bound changes, because the depths and columns in the table would then
  // be wrong.
  static_assert(kMaxJsonNesting == 128, "the columns below count 128 levels");
  const auto value = [](std::string_view text) {
    auto r = parse_value(text);
    return r ? std::string("ok") : r.error().message;
  };
  // The text is an owned std::string because most rows build it at run time. An error stands at
  // the bracket that opens level 129. With objects of five bytes each, 128 levels take 640 bytes,
  // so the next brace is at 641. A mixed pair takes six bytes for two levels: 64 pairs fill 384
  // bytes and the next bracket is at 385. Inside a record the outer brace is level one, so after
  // the 10 bytes of {"extra": the 128th bracket is the one refused, at 138.
  const struct {
    const char* name;
    std::string text;
    std::function<std::string(std::string_view)> decode;
    std::string want;
  } cases[] = {
      {"arrays at the bound", nested_json(128), value, "ok"},
      {"arrays past it", nested_json(129), value, "recursion limit exceeded at line 1 column 129"},
      {"objects at the bound", nested_json(127, R"({"a":)", "}", "{}"), value, "ok"},
      {"objects past it", nested_json(128, R"({"a":)", "}", "{}"), value, "recursion limit exceeded at line 1 column 641"},
      {"mixed past it", nested_json(65, R"([{"a":)", "}]"), value, "recursion limit exceeded at line 1 column 385"},
      {"brackets in strings do not count", nested_json(127, "[", "]", R"("[[[[{{{{")"), value, "ok"},
      {"a member read, past it", R"({"extra": )" + nested_json(128) + "}", from_text<Settings>,
       "recursion limit exceeded at line 1 column 138"},
      {"a member stepped over, at the bound", R"({"x": )" + nested_json(127) + R"(, "duration_ms": 1})",
       from_text<SleepInput>, "ok"},
      {"a member stepped over, past it", R"({"x": )" + nested_json(128) + R"(, "duration_ms": 1})", from_text<SleepInput>,
       "recursion limit exceeded at line 1 column 134"},
      {"stepped over, objects past it", R"({"x": )" + nested_json(128, R"({"a":)", "}", "{}") + "}", from_text<SleepInput>,
       "recursion limit exceeded at line 1 column 642"},
      {"stepped over, brackets in strings", R"({"x": [")" + std::string(10'000, '[') + R"("], "duration_ms": 1})",
       from_text<SleepInput>, "ok"},
      // Refused at its 129th bracket, never carried to its end.
      {"stepped over, 100,000 deep and never closed", R"({"x": )" + nested_json(100'000, "[", ""), from_text<SleepInput>,
       "recursion limit exceeded at line 1 column 134"},
  };
  for (const auto& c : cases) {
    // The texts can be very long, so the trace shows the row's name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(c.text), c.want);
  }
  // A value built in code gets the same bound.
  nlohmann::json v = nullptr;
  // Calling array() makes it certain that each pass adds a level; braces around a single json
  // value may just copy it. The 127 arrays and the object that holds "extra" make exactly 128
  // levels, and the null at the core adds none.
  for (int i = 0; i < 127; ++i) v = nlohmann::json::array({v});
  EXPECT_TRUE(decode_value<Settings>(nlohmann::json{{"extra", v}}));
  v = nlohmann::json::array({v});
  // One more array makes 129 levels. There is no text, so the message has no position.
  EXPECT_EQ(decode_value<Settings>(nlohmann::json{{"extra", v}}).error().message, "recursion limit exceeded");
}

TEST(JsonDecode, LargeInputsReadInLinearTime) {
  std::string items = "[";
  const std::string one = R"({"content":"write the parser","activeForm":"writing","status":"in_progress"},)";
  std::size_t count = 0;
  // An item is 77 bytes with its comma, so the list ends up with about 260,000 of them. Counting
  // in the loop gives the size expected after decoding.
  for (; items.size() < 20'000'000; ++count) items += one;
  // Turns the comma after the last item into the closing bracket; left in place it would be a
  // trailing comma error.
  items.back() = ']';
  // One huge token stresses the string reader, where the list above stresses many small values.
  const std::string big_string = "\"" + std::string(20'000'000, 'x') + "\"";

  auto list = decode_text<std::vector<TodoItem>>(items);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->size(), count);
  // Reads the same list as free values, which goes round the record readers.
  EXPECT_TRUE(parse_value(items));
  auto text = parse_value(big_string);
  ASSERT_TRUE(text);
  // get_ref looks at the string in place, where get would copy all 20 MB.
  EXPECT_EQ(text->get_ref<const std::string&>().size(), 20'000'000u);
  // Here the big string belongs to an unknown key, so this times stepping over a value, not
  // storing it.
  EXPECT_EQ(from_text<SleepInput>(R"({"skip": )" + big_string + R"(, "duration_ms": 1})"), "ok");
  // Linear reading takes about a second here; anything quadratic on 20 MB
  // would run for hours and trip the test time-out instead.

}

}  // namespace
}  // namespace support
