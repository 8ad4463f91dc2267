#include "support/output_capture.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace support {
namespace {

// The stream 0123456789abcdef... of `n` bytes.
std::string stream_of(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[i % 36]);
  return out;
}

TEST(HeadTailCapture, KeepsTheStartAndTheEndHoweverTheStreamArrives) {
  struct Case {
    std::size_t cap;
    std::size_t length;
    std::size_t piece;  // bytes per append
  };
  const Case cases[] = {
      {10, 0, 1},      // nothing came
      {10, 7, 3},      // fits: kept whole
      {10, 10, 4},     // exactly the cap
      {10, 11, 1},     // one byte over, byte by byte
      {10, 1000, 1},   // the ring wraps many times
      {10, 1000, 7},   // pieces that straddle the ring's end
      {10, 1000, 64},  // pieces longer than the whole tail
      {11, 500, 13},   // an odd cap: the tail gets the extra byte
      {1, 50, 3},      // no head at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "cap " << c.cap << " length " << c.length << " piece " << c.piece);
    const std::string stream = stream_of(c.length);
    HeadTailCapture capture(c.cap);
    for (std::size_t at = 0; at < stream.size(); at += c.piece) capture.append(std::string_view(stream).substr(at, c.piece));
    EXPECT_EQ(capture.total(), c.length);
    EXPECT_LE(capture.retained(), c.cap);
    if (c.length <= c.cap) {
      EXPECT_EQ(capture.head() + capture.tail(), stream);
      EXPECT_EQ(capture.omitted(), 0u);
      continue;
    }
    const std::size_t head = c.cap / 2;
    const std::size_t tail = c.cap - head;
    EXPECT_EQ(capture.head(), stream.substr(0, head));
    EXPECT_EQ(capture.tail(), stream.substr(stream.size() - tail));
    EXPECT_EQ(capture.omitted(), c.length - c.cap);
    EXPECT_EQ(capture.retained(), c.cap);
    const std::size_t end = std::min<std::size_t>(3, tail);
    EXPECT_EQ(capture.last(end), stream.substr(stream.size() - end));
  }
}

TEST(HeadTailCapture, LastReachesIntoTheHeadWhileTheTailIsShort) {
  HeadTailCapture capture(10);
  capture.append("abcdefg");
  EXPECT_EQ(capture.last(4), "defg");
  EXPECT_EQ(capture.last(100), "abcdefg");
}

TEST(HeadTailText, WholeWhenNothingWasDroppedAndCutAtCharactersOtherwise) {
  EXPECT_EQ(head_tail_text("abc", 0, "def"), "abcdef");
  // A character split between head and tail is whole when nothing was
  // dropped.
  EXPECT_EQ(head_tail_text("a\xC3", 0, "\xA9z"), "a\xC3\xA9z");
  // Dropped bytes: "é" cut at the head's end and "€" cut at the tail's
  // start are left out and counted, not shown as replacement characters.
  EXPECT_EQ(head_tail_text("ab\xC3", 5, "\x82\xAC" "cd"), "ab\n[... 8 bytes of output omitted ...]\ncd");
  EXPECT_EQ(head_tail_text("ab", 1, "cd"), "ab\n[... 1 bytes of output omitted ...]\ncd");
  // Bytes that were never text are still replaced.
  EXPECT_EQ(head_tail_text("\xFF", 0, ""), "\xEF\xBF\xBD");
}

// A command printing far more than the cap: what is held stays within it,
// the rest is counted, and both ends are what the command printed.
TEST(HeadTailCapture, ARunKeepsBothEndsOfAHugeOutput) {
  RunOptions options;
  options.keep_head_and_tail = 1000;
  constexpr std::uint64_t kPrinted = 64'000'000;
  auto result = run_process(
      shell_command("printf START; head -c 64000000 /dev/zero | tr '\\0' x; printf END; echo oops >&2"), options);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->out.size() + result->out_tail.size(), 1000u);
  EXPECT_EQ(result->out_omitted, kPrinted + 8 - 1000);
  EXPECT_TRUE(result->out_truncated);
  EXPECT_EQ(result->out.substr(0, 6), "STARTx");
  EXPECT_EQ(result->out_tail.substr(result->out_tail.size() - 4), "xEND");
  EXPECT_EQ(result->err, "oops\n");
  EXPECT_EQ(result->err_omitted, 0u);
}

}  // namespace
}  // namespace support
