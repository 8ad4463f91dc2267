/*
 * Drives LineReader over real pipes and checks what successive calls to next return: lines,
 * over-long or ill-formed lines, end of input, a deadline, a stop signal or a read error. describe
 * turns each result into a short string, so a whole stream can be compared as a list. read_lines
 * feeds a stream from a second thread and collects until the end; the timing and stop tests hold
 * the pipe ends themselves to decide when bytes arrive.
 */
#include "support/line_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "poll.hpp"
#include "support/fd.hpp"
#include "support/overloaded.hpp"

namespace support {
namespace {

using namespace std::chrono_literals;

// Owns both ends. A reader sees the end of input only once the write end is closed, so a test that
// keeps this struct alive keeps the stream open.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe() {
  int fds[2] = {-1, -1};
  // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. After a
  // failure the descriptors stay -1.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void write_all(int fd, std::string_view data) {
  // write may accept only part of the data, so the rest is offered again until nothing is left.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string describe(const LineResult& result) {
  // std::visit needs a handler for every alternative and one common return type, hence the
  // std::string around plain literals.
  return std::visit(overloaded{
                        [](const Line& l) { return "line:" + l.text; },
                        [](const LineTooLong& l) { return "too long:" + l.start; },
                        [](const LineNotUtf8&) { return std::string("not utf-8"); },
                        [](const EndOfInput&) { return std::string("end"); },
                        [](const ReadStopped&) { return std::string("stopped"); },
                        [](const ReadTimedOut&) { return std::string("timed out"); },
                        [](const ReadFailed& f) { return "failed:" + std::to_string(f.code); },
                    },
                    result);
}

// Everything `reader` yields up to and including the end of input.
std::vector<std::string> read_all(LineReader& reader) {
  std::vector<std::string> out;
  for (;;) {
    // Each call gets a fresh deadline, so the limit bounds the wait for one result and not for the
    // whole stream.
    out.push_back(describe(reader.next(std::chrono::steady_clock::now() + testing_support::kPollLimit)));
    // The size check ends the loop if a result that is not an end, such as a lasting read error,
    // keeps repeating.
    if (out.back() == "end" || out.back() == "timed out" || out.size() > 100000) return out;
  }
}

// The input is written from a thread of its own, so a stream far larger
// than the pipe's buffer goes through too.
std::vector<std::string> read_lines(const std::string& input, std::size_t cap) {
  Pipe pipe = make_pipe();
  // The write end moves into the thread's closure and closes with it; left in this function, it
  // would keep the reader from seeing the end of input.
  std::thread writer([&input, fd = std::move(pipe.write)] { write_all(fd.get(), input); });
  LineReader reader({pipe.read.get(), cap, -1});
  // Reading must come before the join: with input larger than the pipe's buffer the writer blocks
  // until someone reads.
  auto out = read_all(reader);
  writer.join();
  return out;
}

TEST(LineReader, CutsTheStreamIntoLines) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> expected;
  };
  const std::string at_cap(8, 'x');
  // With a cap of 8, eight bytes plus "\r\n" still make a line, so the dropped carriage return
  // does not count. Only one is dropped: "b\r\r\n" keeps the other. An over-long line shows its
  // start beyond the cap, here all 10 or 16 bytes.
  const Case cases[] = {
      {"line feeds", "a\nbc\n", {"line:a", "line:bc", "end"}},
      {"carriage return before the line feed dropped", "a\r\nb\r\r\n", {"line:a", "line:b\r", "end"}},
      {"last line without a line end", "a\nlast", {"line:a", "line:last", "end"}},
      {"blank lines are lines", "\n\n", {"line:", "line:", "end"}},
      {"empty input", "", {"end"}},
      {"a line at the cap is whole", at_cap + "\n", {"line:" + at_cap, "end"}},
      {"at the cap with a carriage return", at_cap + "\r\n", {"line:" + at_cap, "end"}},
      {"over the cap is skipped, the next line read", "0123456789\nok\n", {"too long:0123456789", "line:ok", "end"}},
      {"over the cap without a line end", "0123456789abcdef", {"too long:0123456789abcdef", "end"}},
      {"not UTF-8, the next line read", "a\xff\nok\n", {"not utf-8", "line:ok", "end"}},
      {"not UTF-8 as the last unended line", "ok\n\xc3", {"line:ok", "not utf-8", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_lines(c.input, 8), c.expected);
  }
}

TEST(LineReader, AHugeLineIsReportedWithItsStartAndSkipped) {
  // Far more than the cap and than one read: the reader must neither keep
  // it nor lose the line after it.
  const std::string huge = "{\"id\":1," + std::string(3 << 20, 'x');
  const auto out = read_lines(huge + "\n{}\n", 1024);
  // Fatal, as the lines below index into the list; the third entry is the end.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "too long:" + huge.substr(0, kShownLineBytes));
  EXPECT_EQ(out[1], "line:{}");
}

TEST(LineReader, NoCapAtAll) {
  // At SIZE_MAX any sum such as cap + 1 wraps to 0, which would make this short line look too
  // long.
  EXPECT_EQ(read_lines("abc\n", SIZE_MAX), (std::vector<std::string>{"line:abc", "end"}));
}

TEST(LineReader, ManySmallLinesInOneRead) {
  std::string input;
  std::vector<std::string> expected;
  // Makes 108,890 bytes and 20,001 results with the end, which stays below the limit in read_all.
  for (int i = 0; i < 20000; ++i) {
    input += std::to_string(i) + "\n";
    expected.push_back("line:" + std::to_string(i));
  }
  expected.push_back("end");
  EXPECT_EQ(read_lines(input, 64), expected);
}

TEST(LineReader, DeadlineKeepsThePartOfALineAlreadyRead) {
  Pipe pipe = make_pipe();
  LineReader reader({pipe.read.get(), 64, -1});
  write_all(pipe.write.get(), "par");
  const auto start = std::chrono::steady_clock::now();
  // The write end stays open, so "par" is neither a finished line nor a last unended one, and the
  // call can only run into its deadline.
  EXPECT_EQ(describe(reader.next(start + 50ms)), "timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  write_all(pipe.write.get(), "t\n");
  EXPECT_EQ(describe(reader.next(std::chrono::steady_clock::now() + testing_support::kPollLimit)), "line:part");
}

TEST(LineReader, StopDescriptorEndsAWaitButNotBeforeBufferedLines) {
  Pipe input = make_pipe();
  Pipe stop = make_pipe();
  LineReader reader({input.read.get(), 64, stop.read.get()});
  write_all(input.write.get(), "a\nb\n");
  EXPECT_EQ(describe(reader.next()), "line:a");
  // The stop is raised while "b" is still unread; it must take effect only when the reader would
  // have to wait for more input.
  write_all(stop.write.get(), "x");
  EXPECT_EQ(describe(reader.next()), "line:b");
  EXPECT_EQ(describe(reader.next()), "stopped");

  Pipe input2 = make_pipe();
  Pipe stop2 = make_pipe();
  LineReader waiting({input2.read.get(), 64, stop2.read.get()});
  std::thread stopper([&] {
    // The pause lets next start waiting first, so the stop has to wake a blocked call that has no
    // deadline.
    std::this_thread::sleep_for(30ms);
    write_all(stop2.write.get(), "x");
  });
  EXPECT_EQ(describe(waiting.next()), "stopped");
  stopper.join();
}

TEST(LineReader, ReadErrorIsReportedAndStays) {
  // A directory polls readable and fails to read.
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  LineReader reader({dir.get(), 64, -1});
  const auto first = describe(reader.next());
  EXPECT_EQ(first, "failed:" + std::to_string(EISDIR));
  // A second call must give the same failure again, not an end of input or a wait.
  EXPECT_EQ(describe(reader.next()), first);
}

TEST(LineForDiagnostic, CutsAtTheShownBoundOnACharacter) {
  EXPECT_EQ(line_for_diagnostic("short"), "short");
  EXPECT_EQ(line_for_diagnostic(std::string(kShownLineBytes, 'a')), std::string(kShownLineBytes, 'a'));
  // A two-byte character straddling the bound is left out whole.
  const std::string straddling = std::string(kShownLineBytes - 1, 'a') + "\xC3\xA9" + "tail";
  // The bound falls between the two bytes of the character, so the cut moves back by one byte and
  // an ellipsis marks it. Text exactly at the bound, as above, gets no ellipsis.
  EXPECT_EQ(line_for_diagnostic(straddling), std::string(kShownLineBytes - 1, 'a') + "\u2026");
}

}  // namespace
}  // namespace support
