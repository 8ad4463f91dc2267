// What the escape-free stream holds of a large write: a slice, not a copy
// of the whole.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cli/plain_stdout.hpp"
#include "counting_new.hpp"

namespace tarvik {
namespace {

// `--output-format json` writes its answer, each tool's whole output in
// it, in one write: 16 MiB goes through the filter holding a slice of it
// at a time, and comes out whole with its sequences taken out.
TEST(EscapeFreeStream, ALargeWriteIsFilteredASliceAtATime) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* stream = open_escape_free_stream(fds[1]);
  ASSERT_NE(stream, nullptr);
  std::string text(std::size_t{16} << 20, 'x');
  for (std::size_t at = 0; at + 8 < text.size(); at += 1 << 20) text.replace(at, 5, "\x1b[31m");
  std::string got;
  std::thread reader([&] {
    char buffer[1 << 16];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  });
  largest = 0;
  counting = true;
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), stream);
  const int flushed = std::fflush(stream);
  counting = false;
  std::fclose(stream);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(written, text.size());
  EXPECT_EQ(flushed, 0);
  EXPECT_LE(largest, std::size_t{1} << 20) << "asked " << largest << " at once to filter " << text.size();
  EXPECT_EQ(got.size(), text.size() - 16 * 5);
  EXPECT_EQ(got.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace tarvik
