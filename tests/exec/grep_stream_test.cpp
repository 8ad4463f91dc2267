#include "exec/grep_stream.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fd.hpp"

namespace runtime {
namespace {

// Small bounds, so that files of a few hundred bytes cross every boundary:
// a buffer of 34 bytes, windows over a long line reaching 8 bytes back.
constexpr GrepBounds kSmall{8, 32, std::size_t{1} << 20};

support::UniqueFd file_holding(std::string_view text) {
  support::UniqueFd fd(::memfd_create("grep-stream", MFD_CLOEXEC));
  std::size_t done = 0;
  while (fd && done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n <= 0) return {};
    done += static_cast<std::size_t>(n);
  }
  if (fd) ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

struct Ask {
  std::string pattern;
  bool count = false;
  bool content = false;
  std::size_t before = 0, after = 0;
  bool multiline = false;
  std::size_t max_lines = SIZE_MAX;
};

struct Outcome {
  GrepVerdict verdict = GrepVerdict::searched;
  GrepFileFound found;
};

Outcome streamed(std::string_view text, const Ask& ask, GrepBounds bounds = kSmall) {
  auto matcher = TextMatcher::compile(ask.pattern, {false, ask.multiline});
  EXPECT_TRUE(matcher);
  const support::UniqueFd fd = file_holding(text);
  EXPECT_TRUE(fd);
  GrepFileRequest request;
  request.count = ask.count;
  request.content = ask.content;
  request.before = ask.before;
  request.after = ask.after;
  request.max_lines = ask.max_lines;
  request.prefix = "f";
  Outcome out;
  GrepFileReader reader(bounds);
  out.verdict = reader.search(fd.get(), text.size(), *matcher, request, out.found);
  return out;
}

// The answer of the whole text read at once: every line tested alone,
// windows of context not merged, count over the whole text.
GrepFileFound whole(std::string_view text, const Ask& ask) {
  auto matcher = TextMatcher::compile(ask.pattern, {false, ask.multiline});
  EXPECT_TRUE(matcher);
  GrepFileFound out;
  if (ask.count) {
    out.count = matcher->count_matches(text);
    out.matched = out.count > 0;
    return out;
  }
  std::vector<std::size_t> hits;
  matcher->matching_lines(text, hits);
  out.matched = !hits.empty();
  if (!ask.content) return out;
  const auto lines = split_text_lines(text);
  for (const std::size_t hit : hits) {
    const std::size_t last = std::min(lines.size() - 1, hit + ask.after);
    for (std::size_t k = hit > ask.before ? hit - ask.before : 0; k <= last; ++k) {
      if (out.line_count >= ask.max_lines) return out;
      if (out.line_count++ > 0) out.lines += '\n';
      out.lines += "f:" + std::to_string(k + 1) + ":" + std::string(lines[k]);
    }
  }
  return out;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Files whose lines all fit the buffer are answered as the whole text is,
// wherever the reads cut them: every fixture below is read in pieces of at
// most 34 bytes.
TEST(GrepStreamTest, AnswersAsTheWholeTextWhereverTheReadsCut) {
  const std::string numbered = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += (i % 7 == 3 ? "hit " : "line ") + std::to_string(i) + "\n";
    return s;
  }();
  const struct {
    const char* what;
    std::string text;
  } files[] = {
      {"a match across each read's end", repeat("abcdefghij needle klmnop\n", 12)},
      {"short lines, context across reads", numbered},
      {"CRLF, the \\r and \\n in two reads", repeat("xxxxxxxxxxxxxxx foo\r\nbar\r\n", 8)},
      {"no final line end", repeat("needle and more\n", 5) + "last needle"},
      {"a zero byte after the first read", repeat("plain text line\n", 4) + std::string("zero\0needle\n", 12) + "tail\n"},
      {"characters cut by the reads", repeat("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 needle\n", 9)},
      {"empty lines", repeat("\n\nneedle\n\n", 10)},
      {"a line exactly the bound", std::string(31, 'a') + "b\n" + std::string(32, 'c') + "\r\n" + "needle\n"},
      {"empty", ""},
  };
  const Ask asks[] = {
      {"needle"},
      {"needle", false, true},
      {"needle", false, true, 2, 2},
      {"^hit|needle$", false, true, 1, 3},
      {"foo$", false, true},
      {"^$", false, true, 1, 1},
      {"\\bneedle\\b", false, true},
      {"[a-z]+ \\d+", false, true, 0, 1},
      {"é|€|😀", false, true},
      {"needle", true},
      {"e", true},
      {"", true},
      {"^", true},
      {"$", true},
      {"^line|\\d$", true},
      {"\\bfoo\\b", true},
      {"e.n", true, false, 0, 0, true},
      {"\\n\\n", true},
      {"r\\r\\nb", true},
      {"\\d+\\n[a-z]+", true},
      {"needle", false, true, 3, 3, false, 5},
  };
  // Reads cut in other places: other buffers, windows, reaches.
  const GrepBounds bounds[] = {kSmall, {4, 32, 1 << 20}, {8, 40, 1 << 20}, {13, 57, 1 << 20}};
  for (const auto& bound : bounds) {
    for (const auto& file : files) {
      for (const auto& ask : asks) {
        SCOPED_TRACE(std::string(file.what) + ", pattern " + ask.pattern + (ask.count ? " (count)" : "") +
                     (ask.content ? " (content)" : "") + ", line bound " + std::to_string(bound.line));
        const Outcome got = streamed(file.text, ask, bound);
        const GrepFileFound want = whole(file.text, ask);
        ASSERT_EQ(got.verdict, GrepVerdict::searched);
        EXPECT_EQ(got.found.matched, want.matched);
        EXPECT_EQ(got.found.count, want.count);
        EXPECT_EQ(got.found.lines, want.lines);
        EXPECT_EQ(got.found.line_count, want.line_count);
      }
    }
  }
}

// Bounds whose line holds little more than a chunk: a buffer filled with a
// long line of many-byte characters, or of bytes that only look like the
// start of one, still leaves a window that moves on. The search ends, and
// answers as at the least line bound a reader keeps to.
TEST(GrepStreamTest, ALineBoundBarelyPastAChunkStillMovesOverALongLine) {
  std::string many_bytes = "caf\xc3\xa9 ";
  for (int i = 0; i < 40; ++i) many_bytes += "\xe2\x82\xac";
  for (int i = 0; i < 20; ++i) many_bytes += "\xf0\x9f\x98\x80";
  many_bytes += "foo\nfoo\n";
  const struct {
    const char* what;
    std::string text;
    GrepVerdict verdict;
  } files[] = {
      {"not UTF-8 past a long start", "x\x02\x01\x01" "caf\xc3\xa9 vi\xe2\x82\xac\xfe\x9c\x9e\x87\x87\x87\x87\x87xxf",
       GrepVerdict::skipped},
      {"many-byte characters", many_bytes, GrepVerdict::searched},
  };
  const Ask asks[] = {{"foo$", false, true}, {"foo$"}, {"foo", true}};
  for (const std::size_t chunk : {1u, 4u, 9u}) {
    for (const std::size_t past : {0u, 5u, 9u}) {
      const GrepBounds tight{chunk, chunk + past, 1 << 20};
      const GrepBounds least{chunk, chunk + kGrepLineMargin, 1 << 20};
      for (const auto& file : files) {
        for (const auto& ask : asks) {
          SCOPED_TRACE(std::string(file.what) + ", pattern " + ask.pattern + ", chunk " + std::to_string(chunk) +
                       ", line bound " + std::to_string(tight.line));
          const Outcome got = streamed(file.text, ask, tight);
          const Outcome want = streamed(file.text, ask, least);
          ASSERT_EQ(got.verdict, file.verdict);
          EXPECT_EQ(want.verdict, file.verdict);
          if (file.verdict != GrepVerdict::searched) continue;
          EXPECT_TRUE(got.found.matched);
          EXPECT_EQ(got.found.matched, want.found.matched);
          EXPECT_EQ(got.found.count, want.found.count);
          EXPECT_EQ(got.found.lines, want.found.lines);
          EXPECT_EQ(got.found.line_count, want.found.line_count);
        }
      }
    }
  }
}

// A line longer than the buffer is searched through to its end, a match
// inside it found wherever it lies, and reported as its first bytes with
// its length; the lines around it are read as usual.
TEST(GrepStreamTest, ALineLongerThanTheBufferIsSearchedThroughAndReportedCut) {
  const std::string long_line = std::string(70, 'x') + "needle" + std::string(50, 'y');  // 126 bytes
  const std::string text = "before\n" + long_line + "\nafter needle\n";
  const std::string cut = std::string(32, 'x') + "… [line cut: 126 bytes]";
  const struct {
    const char* what;
    Ask ask;
    bool matched;
    std::string lines;
  } rows[] = {
      {"files", {"needle"}, true, ""},
      {"content", {"needle", false, true}, true, "f:2:" + cut + "\nf:3:after needle"},
      {"content, with context", {"^bef|xneedley", false, true, 0, 1}, true,
       "f:1:before\nf:2:" + cut + "\nf:2:" + cut + "\nf:3:after needle"},
      {"the line as context only", {"after", false, true, 1, 0}, true, "f:2:" + cut + "\nf:3:after needle"},
      {"anchors see the line's own ends", {"^xxx", false, true}, true, "f:2:" + cut},
      {"no false start in a window", {"^y", false, true}, false, ""},
      {"no false end in a window", {"x$", false, true}, false, ""},
      {"the line's true end", {"y$", false, true}, true, "f:2:" + cut},
      {"no match", {"absent", false, true}, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Outcome got = streamed(text, row.ask);
    ASSERT_EQ(got.verdict, GrepVerdict::searched);
    EXPECT_EQ(got.found.matched, row.matched);
    EXPECT_EQ(got.found.lines, row.lines);
  }
  // With no line end at all, a CRLF end, and the match at the very end.
  for (const std::string& tail : {std::string(), std::string("\r\n"), std::string("\n")}) {
    SCOPED_TRACE("ending " + std::to_string(tail.size()));
    const Outcome got = streamed(std::string(200, 'z') + "end" + tail, {"end$", false, true});
    EXPECT_TRUE(got.found.matched);
    EXPECT_EQ(got.found.lines, "f:1:" + std::string(32, 'z') + "… [line cut: 203 bytes]");
  }
}

// The file must be UTF-8 throughout, whatever part of it a read holds: a
// bad byte anywhere (after a match too) leaves the file out, a character
// split by the reads does not.
TEST(GrepStreamTest, TextThatIsNotUtf8AnywhereLeavesTheFileOut) {
  const struct {
    const char* what;
    std::string text;
    GrepVerdict verdict;
  } rows[] = {
      {"a bad byte after the match", "needle\n" + repeat("more text here\n", 10) + "\xff\n", GrepVerdict::skipped},
      {"in a long line", std::string(100, 'a') + "\xC3" + std::string(100, 'a') + "\nneedle\n", GrepVerdict::skipped},
      {"a character cut at the end", "needle\n\xE2\x82", GrepVerdict::skipped},
      {"a character cut by the reads", std::string(33, 'a') + "\xE2\x82\xAC needle\n", GrepVerdict::searched},
  };
  for (const auto& row : rows) {
    for (const bool count : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (count ? " (count)" : ""));
      EXPECT_EQ(streamed(row.text, {"needle", count}).verdict, row.verdict);
    }
  }
}

// Counting holds twice the line bound: a match up to that long is the whole
// text's, even across line ends; a longer one is counted within the reach.
TEST(GrepStreamTest, CountingFindsMatchesAcrossLinesWithinItsReach) {
  const std::string text = repeat("start\n" + repeat("filler\n", 3) + "stop\n", 6);  // 40 bytes a record
  const Ask across{"start(.|\\n)*?stop", true};
  EXPECT_EQ(streamed(text, across).found.count, 6u);
  EXPECT_EQ(whole(text, across).count, 6u);
  // Greedy, one match over the whole text in a single read; read in pieces,
  // each piece's reach ends a match.
  const Ask greedy{"start(.|\\n)*stop", true};
  EXPECT_EQ(streamed(text, greedy, {8, 1024, 1 << 20}).found.count, 1u);
  EXPECT_GE(streamed(text, greedy).found.count, 1u);
}

// What a file's reports hold is bounded: a report past the bound fails the
// file, and before-context lines that no report needs are let go rather
// than held.
TEST(GrepStreamTest, ReportsPastTheBoundFailAndUnneededContextIsLetGo) {
  const GrepBounds tight{8, 32, 200};
  const std::string many = repeat("needle line\n", 40);  // reports of 20 bytes each
  EXPECT_EQ(streamed(many, {"needle", false, true}, tight).verdict, GrepVerdict::too_much);
  EXPECT_EQ(streamed(many, {"needle", false, true, 0, 0, false, 5}, tight).verdict, GrepVerdict::searched);
  // 2,000 lines of context asked for before a match that never comes, and
  // before one that comes after a few lines.
  const std::string quiet = repeat("quiet line\n", 500);
  EXPECT_EQ(streamed(quiet, {"needle", false, true, 2000, 0}, tight).verdict, GrepVerdict::searched);
  EXPECT_EQ(streamed(quiet + "needle\n", {"needle", false, true, 2000, 0}, tight).verdict, GrepVerdict::too_much);
  const Outcome near = streamed(quiet + "needle\n", {"needle", false, true, 2, 0}, tight);
  EXPECT_EQ(near.verdict, GrepVerdict::searched);
  EXPECT_EQ(near.found.lines, "f:499:quiet line\nf:500:quiet line\nf:501:needle");
}

}  // namespace
}  // namespace runtime
