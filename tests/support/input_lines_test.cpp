/*
 * Feeds text through a real pipe into InputBuffer and checks how read_line cuts it into lines. One
 * block written at once comes back line by line with its breaks kept, a cancel leaves the partial
 * line in the buffer for the next call, and a bad descriptor surfaces as an error code.
 */
#include "support/input_lines.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace support {
namespace {

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void write(const std::string& text) {
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_writer() {
    ::close(fds[1]);
    // The destructor skips -1, so the number is not closed twice.
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST(InputBuffer, HandsOutLinesOfABlockOneByOne) {
  Pipe pipe;
  pipe.write("one\ntwo\r\nthree");
  pipe.close_writer();
  InputBuffer input(pipe.fds[0]);
  EXPECT_EQ(input.read_line().value(), std::optional<std::string>("one\n"));
  EXPECT_EQ(input.read_line().value(), std::optional<std::string>("two\r\n"));
  // The last line of the input may lack its break; then the end.
  EXPECT_EQ(input.read_line().value(), std::optional<std::string>("three"));
  // End of input is a success holding nullopt, not an error, and it repeats.
  EXPECT_EQ(input.read_line().value(), std::nullopt);
  EXPECT_EQ(input.read_line().value(), std::nullopt);
}

TEST(InputBuffer, ACancelEndsTheWaitAndKeepsWhatCame) {
  Pipe pipe;
  // Without a line break, read_line has to go on waiting until the cancel.
  pipe.write("half a li");
  InputBuffer input(pipe.fds[0]);
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    stop = true;
  });
  auto cut = input.read_line([&] { return stop.load(); });
  canceller.join();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, EINTR);
  // The part already read is the start of the next line.
  pipe.write("ne\nrest\n");
  EXPECT_EQ(input.read_line().value(), std::optional<std::string>("half a line\n"));
  EXPECT_EQ(input.take_held(), "rest\n");
}

TEST(InputBuffer, ABadDescriptorIsAnError) {
  auto read = read_input_line(-1, [] { return false; });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, EBADF);
}

}  // namespace
}  // namespace support
