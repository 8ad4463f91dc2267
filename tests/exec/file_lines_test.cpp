#include "exec/file_lines.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "exec/text_search.hpp"
#include "support/fd.hpp"
#include "support/utf8.hpp"

namespace runtime {
namespace {

constexpr auto kAll = std::numeric_limits<std::size_t>::max();

// What the lines of a text are when it is read whole: checked as UTF-8 at
// once, split, and the window cut from the list. The stream must answer the
// same for every text and every way its reads fall.
std::variant<SelectedLines, LineReadError::Kind> read_whole(const std::string& text, const LineWindow& window) {
  if (!support::is_valid_utf8(text)) return LineReadError::Kind::NotUtf8;
  const auto lines = split_text_lines(text);
  SelectedLines out;
  out.total = lines.size();
  out.first = std::min(window.offset, out.total);
  std::size_t last = out.total;
  if (window.limit) last = *window.limit > out.total - out.first ? out.total : out.first + *window.limit;
  for (std::size_t i = out.first; i < last; ++i) {
    if (i > out.first) out.content += '\n';
    out.content.append(lines[i]);
  }
  out.count = last - out.first;
  if (out.content.size() > window.max_bytes) return LineReadError::Kind::TooLarge;
  return out;
}

std::variant<SelectedLines, LineReadError::Kind> read_streamed(const std::string& text, const LineWindow& window,
                                                               std::size_t read_bytes) {
  support::UniqueFd fd(::memfd_create("lines", MFD_CLOEXEC));
  EXPECT_TRUE(fd);
  EXPECT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  auto read = read_selected_lines(fd.get(), window, read_bytes);
  if (!read) return read.error().kind;
  return std::move(*read);
}

std::string describe(const std::variant<SelectedLines, LineReadError::Kind>& result) {
  if (const auto* kind = std::get_if<LineReadError::Kind>(&result)) {
    return "error " + std::to_string(static_cast<int>(*kind));
  }
  const auto& lines = std::get<SelectedLines>(result);
  return "content [" + lines.content + "] first " + std::to_string(lines.first) + " count " +
         std::to_string(lines.count) + " total " + std::to_string(lines.total);
}

// Every text below is read whole and as a stream, with every window and
// with reads small enough that a line end, a "\r\n" and each byte of a
// multi-byte character fall on a read's edge.
TEST(FileLines, AStreamedReadAnswersAsTheWholeText) {
  const std::string long_line = std::string(70'000, 'x') + "\xe2\x82\xac" + std::string(70'000, 'y');
  const std::vector<std::string> texts = {
      "",
      "a",
      "a\n",
      "a\nb",
      "a\nb\n",
      "\n",
      "\n\n",
      "a\n\n",
      "\n\na",
      "l1\r\nl2\r\n",
      "l1\r\nl2",
      "\r\n",
      "\r",
      "x\r",
      "a\r\r\n",
      "a\rb\n",
      "\r\n\r\n\r",
      std::string("nul\0line\n\0", 11),
      "\xc3\xa9\n\xe2\x82\xac\r\n\xf0\x9d\x84\x9e",  // two, three and four bytes
      "\xf0\x9d\x84\x9e\xf0\x9d\x84\x9e\xf0\x9d\x84\x9e\n",
      "ok\xff\n",
      "\x80",
      "a\xc3",                 // cut at the end
      "a\xe2\x82",             // cut at the end
      "a\xf0\x9d\x84",         // cut at the end
      "\xe2\x82\nb",           // cut by a line end
      "\xc3\xa9\xc3",          // a whole one, then a cut one
      "\xc0\xaf",              // overlong
      "\xe0\x80\xaf",          // overlong
      "\xed\xa0\x80",          // a surrogate
      "\xf4\x90\x80\x80",      // past U+10FFFF
      "\xf5\x80\x80\x80",      // no sequence starts so
      "\xe2\x28\xa1",          // a lead followed by ASCII
      "a\n\xe2\x82\xac\n\xff",  // bad only in the last line
      long_line,
      long_line + "\n" + long_line + "\r\n",
      long_line + "\xff",
  };
  // A long text read byte by byte would take millions of reads: its reads
  // fall after the first and the second byte of its "€" instead.
  const std::vector<std::size_t> short_reads = {1, 2, 3, 4, 5, 7, kLineReadBytes};
  const std::vector<std::size_t> long_reads = {70'001, 70'002, kLineReadBytes};
  const std::vector<std::optional<std::size_t>> offsets = {std::nullopt, 0, 1, 2, 5, kAll};
  const std::vector<std::optional<std::size_t>> limits = {std::nullopt, 0, 1, 2, kAll};
  for (const auto& text : texts) {
    for (const auto& offset : offsets) {
      for (const auto& limit : limits) {
        const LineWindow window{offset.value_or(0), limit, kAll};
        const auto whole = read_whole(text, window);
        for (const std::size_t read_bytes : text.size() < 1000 ? short_reads : long_reads) {
          const auto streamed = read_streamed(text, window, read_bytes);
          ASSERT_EQ(describe(streamed), describe(whole))
              << "text of " << text.size() << " bytes starting [" << text.substr(0, 20) << "], offset "
              << offset.value_or(0) << ", limit " << (limit ? std::to_string(*limit) : "none") << ", reads of "
              << read_bytes;
        }
      }
    }
  }
}

// Lines that pass the bound stop the read; one that passes it alone is
// told apart, by its number, from lines that pass it together (fewer lines
// help there, not here). Reads small enough that a line end, a "\r\n" and
// the bound fall on a read's edge.
TEST(FileLines, TheKeptLinesStopAtTheirBound) {
  using Kind = LineReadError::Kind;
  struct Case {
    const char* name;
    std::string text;
    LineWindow window;
    std::optional<std::string> content;  // none: the error below
    Kind kind = Kind::TooLarge;
    std::size_t line = 0;
  };
  const std::string huge(100'000, 'z');
  const Case cases[] = {
      {"exactly the bound", "abcd\nef\n", {0, std::nullopt, 7}, "abcd\nef"},
      {"one byte past it", "abcd\nefg\n", {0, std::nullopt, 7}, std::nullopt},
      {"a dropped \\r is not counted", "abcd\r\nef\r\n", {0, std::nullopt, 7}, "abcd\nef"},
      {"a kept last \\r is", "abcd\nef\r", {0, std::nullopt, 7}, std::nullopt},
      {"a huge line outside the window", "a\nb\n" + huge + "\nc\n", {0, 2, 3}, "a\nb"},
      {"a huge line after the offset's lines", huge + "\nc\nd", {1, std::nullopt, 3}, "c\nd"},
      {"a huge line inside it", "a\n" + huge + "\n", {0, 2, 100}, std::nullopt, Kind::LineTooLong, 2},
      {"one line alone past it", "abcdefgh\n", {0, std::nullopt, 7}, std::nullopt, Kind::LineTooLong, 1},
      {"a line of the bound, its \\r dropped", "abcdefg\r\n", {0, std::nullopt, 7}, "abcdefg"},
      {"a last line past it by its kept \\r", "abcdefg\r", {0, std::nullopt, 7}, std::nullopt,
       Kind::LineTooLong, 1},
      {"a short line, then one past it alone", "ab\ncdefghij\nk\n", {0, std::nullopt, 7}, std::nullopt,
       Kind::LineTooLong, 2},
      {"a short line, then one that fits alone", "abcde\nfghij\n", {0, std::nullopt, 7}, std::nullopt},
      {"past it alone after the offset", "a\nb\n" + huge, {2, std::nullopt, 100}, std::nullopt, Kind::LineTooLong, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t read_bytes : {std::size_t{1}, std::size_t{3}, kLineReadBytes}) {
      support::UniqueFd fd(::memfd_create("lines", MFD_CLOEXEC));
      ASSERT_TRUE(fd);
      ASSERT_EQ(::write(fd.get(), c.text.data(), c.text.size()), static_cast<ssize_t>(c.text.size()));
      ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
      const auto read = read_selected_lines(fd.get(), c.window, read_bytes);
      if (!c.content) {
        ASSERT_FALSE(read) << read->content;
        EXPECT_EQ(read.error().kind, c.kind);
        if (c.kind == Kind::LineTooLong) {
          EXPECT_EQ(read.error().line, c.line);
        }
        continue;
      }
      ASSERT_TRUE(read) << static_cast<int>(read.error().kind);
      EXPECT_EQ(read->content, *c.content);
    }
  }
}

TEST(FileLines, AFailedReadIsTheSystemsError) {
  // A folder opened for reading fails its first read with EISDIR.
  support::UniqueFd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto read = read_selected_lines(fd.get(), LineWindow{0, std::nullopt, kAll});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, LineReadError::Kind::Read);
  EXPECT_EQ(read.error().code, EISDIR);
}

}  // namespace
}  // namespace runtime
