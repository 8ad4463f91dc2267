// What a read beneath a folder allocates: a start reads many small files
// beneath folders with long names, so a read that succeeds must not build
// the file's full name, which only an error shows.
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "counting_new.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/json_decode.hpp"
#include "support/json_pieces.hpp"
#include "support/json_write.hpp"

namespace {

namespace fs = std::filesystem;

// The bytes one read_prefix of a small file allocates beneath a folder
// whose path is `depth` names of 100 letters below `base`.
std::size_t bytes_of_a_read(const fs::path& base, int depth) {
  fs::path root = base;
  for (int i = 0; i < depth; ++i) root /= std::string(100, static_cast<char>('a' + i));
  fs::create_directories(root);
  std::ofstream(root / "note.md") << "a rule\n";
  auto folder = support::Beneath::open(root);
  EXPECT_TRUE(folder) << folder.error().message;
  if (!folder) return 0;
  counting = true;
  counted = 0;
  auto read = folder->read_prefix("note.md", 1024);
  counting = false;
  EXPECT_TRUE(read && *read && (*read)->bytes == "a rule\n");
  return counted;
}

TEST(BeneathReadCost, AReadThatSucceedsDoesNotNameItsFileByItsFullPath) {
  auto dir = support::make_private_temp_dir("beneath-cost");
  ASSERT_TRUE(dir) << dir.error().message;
  const std::size_t shallow = bytes_of_a_read(*dir, 1);
  const std::size_t deep = bytes_of_a_read(*dir, 30);
  // 2,900 more bytes of folder names: a full name built for the read, even
  // once, would show as that much more.
  EXPECT_LT(deep, shallow + 1000) << "shallow " << shallow << ", deep " << deep;

  // A failed read still names the file whole.
  fs::path root = *dir;
  for (int i = 0; i < 30; ++i) root /= std::string(100, static_cast<char>('a' + i));
  fs::create_directories(root / "folder.md");
  auto folder = support::Beneath::open(root);
  ASSERT_TRUE(folder);
  auto refused = folder->read_prefix("folder.md", 1024);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EISDIR);
  EXPECT_NE(refused.error().message.find((root / "folder.md").string()), std::string::npos) << refused.error().message;
  std::error_code ec;
  fs::remove_all(*dir, ec);
}

}  // namespace

// (The binary's one counting allocator serves the text writers' costs too.)
// A request's history holds each tool call's input as a value; the body is
// written from it holding its long strings by view, so a call that wrote a
// whole file costs the request a slice of it at a time, not a copy.
TEST(JsonPiecesCost, AValueHoldsItsLongStringsByView) {
  const nlohmann::json input = {{"path", "/w/f.txt"}, {"content", std::string(std::size_t{8} << 20, 'x')}};
  const std::size_t compact = support::to_compact(input).size();
  std::size_t size = 0;
  counting = true;
  counted = 0;
  {
    support::JsonPieces pieces;
    pieces.value(input);
    size = pieces.size();
  }
  counting = false;
  EXPECT_EQ(size, compact);
  EXPECT_LE(counted, std::size_t{64} << 10);
}

// A stream event whose variant carries a tool's whole input, as a model
// may send it in one event: the input is decoded once, at its size, and
// moved out to the reader, not copied at each tagged level nor grown by
// doubling while it is read.
TEST(DecodeCost, AStringInATaggedValueIsDecodedOnceAtItsSize) {
  const std::size_t bytes = std::size_t{8} << 20;
  const std::string text = R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")" +
                           std::string(bytes, 'z') + R"("}})";
  const std::string_view outer[] = {"content_block_delta"};
  const std::string_view inner[] = {"input_json_delta"};
  // Each member of an object to `read`.
  const auto members_of = [](support::JsonSource& src, const auto& read) {
    return src.read_map("an object", [&](support::MapAccess& members) -> support::DecodeStatus {
      for (;;) {
        auto key = members.next_key();
        if (!key) return tl::make_unexpected(std::move(key.error()));
        if (!*key) return {};
        auto value = members.next_value([&](support::JsonSource& v) { return read(**key, v); });
        if (!value) return value;
      }
    });
  };
  std::string got;
  start_counting();
  const auto status = support::decode_text_with(text, [&](support::JsonSource& src) {
    return src.read_tagged("Event", "type", outer, [&](std::size_t, support::JsonSource& event) {
      return members_of(event, [&](const std::string& key, support::JsonSource& value) -> support::DecodeStatus {
        if (key != "delta") return value.skip();
        return value.read_tagged("Delta", "type", inner, [&](std::size_t, support::JsonSource& delta) {
          return members_of(delta, [&](const std::string&, support::JsonSource& field) -> support::DecodeStatus {
            return support::read_value(field, got);
          });
        });
      });
    });
  });
  counting = false;
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(got.size(), bytes);
  EXPECT_LE(most_held, static_cast<std::int64_t>(bytes + bytes / 4)) << "held " << most_held;
}

// A long string is sized to what it decodes to: text sent as unicode
// escapes (as some JSON writers send everything past ASCII) is held at its
// own size, not at the six bytes each of its escapes takes.
TEST(DecodeCost, ALongStringIsSizedToWhatItDecodesTo) {
  const std::size_t characters = std::size_t{1} << 20;
  const struct {
    const char* name;
    std::string_view escaped;
    std::string_view decoded;
  } rows[] = {
      {"escaped ASCII", "\\u0041", "A"},
      {"two bytes", "\\u00e9", "\xc3\xa9"},
      {"three bytes", "\\u4e2d", "\xe4\xb8\xad"},
      {"a surrogate pair", "\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"short escapes", "\\n", "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text = "\"";
    for (std::size_t i = 0; i < characters; ++i) text += row.escaped;
    text += '"';
    std::string got;
    start_counting();
    const auto status = support::decode_text_with(text, [&](support::JsonSource& src) { return support::read_value(src, got); });
    counting = false;
    ASSERT_TRUE(status) << status.error().message;
    ASSERT_EQ(got.size(), characters * row.decoded.size());
    EXPECT_EQ(got.substr(got.size() - row.decoded.size()), row.decoded);
    EXPECT_LE(most_held, static_cast<std::int64_t>(got.size() + got.size() / 4)) << "held " << most_held;
  }
}

// A string that a control character cuts short fails where it stands: it
// is not first sized to all the text up to a quote megabytes on.
TEST(DecodeCost, AStringCutShortIsNotSizedToTheTextBehindIt) {
  const std::string text =
      "\"" + std::string(std::size_t{128} << 10, 'z') + '\x01' + std::string(std::size_t{16} << 20, 'z') + "\"";
  std::string got;
  start_counting();
  const auto status = support::decode_text_with(text, [&](support::JsonSource& src) { return support::read_value(src, got); });
  counting = false;
  EXPECT_FALSE(status);
  EXPECT_LE(most_held, std::int64_t{1} << 20) << "held " << most_held;
}
