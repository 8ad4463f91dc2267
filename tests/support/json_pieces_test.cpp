// JSON text whose long strings are escaped as the text is read out: what is
// read is byte for byte what escaping the whole text at once writes, however
// the reader slices it and however often it starts again.
#include "support/json_pieces.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_write.hpp"

namespace support {
namespace {

std::string read_all(const BodySource& body, std::size_t capacity) {
  const auto cursor = body.open();
  std::string out;
  std::string slice(capacity, '\0');
  for (;;) {
    const std::size_t got = cursor->read(slice.data(), slice.size());
    if (got == 0) return out;
    out.append(slice, 0, got);
  }
}

std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

TEST(JsonPieces, ReadsAsTheWholeTextEscapedAtOnce) {
  // Characters of two to four bytes at every offset across the points
  // where a long string is cut into slices.
  std::string straddling(JsonPieces::kViewedTextBytes - 3, 'x');
  straddling += repeated("é€😀\x01\"\\\n", 3 * JsonPieces::kViewedTextBytes);
  std::string not_utf8 = repeated("ab\xff\xfe", 2 * JsonPieces::kViewedTextBytes);
  const struct {
    const char* what;
    std::vector<std::string> texts;
  } rows[] = {
      {"short strings only", {"a\"b", "", "line\nbreak"}},
      {"a long plain string", {repeated("plain text ", 5 * JsonPieces::kViewedTextBytes)}},
      {"control characters", {std::string(3 * JsonPieces::kViewedTextBytes, '\0'), "tail"}},
      {"characters across slice ends", {"head", straddling, "mid", straddling}},
      {"a long text that is not UTF-8", {not_utf8}},
      {"long strings side by side", {straddling, straddling}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    JsonPieces pieces;
    std::string expected;
    pieces += '[';
    expected += '[';
    for (std::size_t i = 0; i < row.texts.size(); ++i) {
      if (i > 0) {
        pieces += ",";
        expected += ",";
      }
      pieces.viewed_string(row.texts[i]);
      append_json_string(expected, row.texts[i]);
      pieces += ",0";
      expected += ",0";
    }
    pieces += ']';
    expected += ']';
    EXPECT_EQ(pieces.size(), expected.size());
    EXPECT_EQ(pieces.join(), expected);
    for (const std::size_t capacity : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
      SCOPED_TRACE(capacity);
      EXPECT_EQ(read_all(pieces, capacity), expected);
    }
  }
}

// A value (a tool call's input sent back as history) reads as the compact
// text of the whole value, whatever it holds and however it is read.
TEST(JsonPieces, AValueReadsAsItsCompactText) {
  using nlohmann::json;
  const std::string long_text = repeated("é€😀\x01\"\\\n text ", 3 * JsonPieces::kViewedTextBytes);
  const std::string not_utf8 = repeated("ab\xff", 2 * JsonPieces::kViewedTextBytes);
  const struct {
    const char* what;
    json value;
  } rows[] = {
      {"scalars", json::array({nullptr, true, false, -7, 18446744073709551615u, 0.1, 1e300, "", "a\"b"})},
      {"objects in key order", json::parse(R"({"z":1,"a":{"y":[2,{}],"b":[]},"m":null})")},
      {"a whole file to write", json{{"path", "/w/f.txt"}, {"content", long_text}}},
      {"long strings in arrays and keys", json{{long_text, json::array({long_text, 1, long_text})}}},
      {"a long text that is not UTF-8", json{{"content", not_utf8}}},
      {"a string alone", json(long_text)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string expected = to_compact(row.value);
    JsonPieces pieces;
    pieces += "{\"input\":";
    pieces.value(row.value);
    pieces += '}';
    const std::string whole = "{\"input\":" + expected + "}";
    EXPECT_EQ(pieces.size(), whole.size());
    EXPECT_EQ(pieces.join(), whole);
    for (const std::size_t capacity : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
      SCOPED_TRACE(capacity);
      EXPECT_EQ(read_all(pieces, capacity), whole);
    }
  }
}

// A resent request reads the body again from its start: each cursor is its
// own, and one left half read does not move another.
TEST(JsonPieces, EveryCursorReadsFromTheStart) {
  const std::string text = repeated("\x02 abc ", 4 * JsonPieces::kViewedTextBytes);
  JsonPieces pieces;
  pieces += "{\"t\":";
  pieces.viewed_string(text);
  pieces += '}';
  const auto first = pieces.open();
  std::string half(pieces.size() / 2, '\0');
  ASSERT_EQ(first->read(half.data(), half.size()), half.size());
  const std::string whole = read_all(pieces, 1000);
  std::string expected = "{\"t\":";
  append_json_string(expected, text);
  expected += '}';
  EXPECT_EQ(whole, expected);
  EXPECT_EQ(expected.substr(0, half.size()), half);
}

TEST(TextBody, IsWrittenAsItIs) {
  const std::string text = repeated("0123456789", 300000);
  EXPECT_EQ(read_all(TextBody(text), 4096), text);
  EXPECT_EQ(TextBody(text).size(), text.size());
}

}  // namespace
}  // namespace support
