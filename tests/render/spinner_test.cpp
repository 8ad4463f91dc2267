/*
 * Checks the text a spinner writes for its running frames and its final marks. A temporary file
 * takes the terminal's place: a test passes it to the spinner, then reads back what arrived. The
 * spinner holds its own frame position, so the order of calls on one object decides which frame
 * comes next.
 */
#include "render/spinner.hpp"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace tarvik::render {
namespace {

// Kept as a string of its own: in one literal, the 7 or 8 right behind \x1b would be read as part
// of the hex escape.
const std::string E = "\x1b";

// Captures what one spinner call writes.
class Capture {
 public:
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  // Reads back what was written since the last take and swaps in a fresh file, so outputs don't
  // mix. The earlier pointer is closed here, so file() has to be called again for each write.
  std::string take() {
    std::string out;
    std::rewind(file_);
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fclose(file_);
    file_ = std::tmpfile();
    return out;
  }

 private:
  std::FILE* file_;
};

TEST(Spinner, TickDrawsTheNextFrameInPlace) {
  const ColorTheme theme;
  Spinner spinner;
  Capture out;
  ASSERT_TRUE(spinner.tick("Tarvik is thinking...", theme, out.file()));
  // ESC 7 saves the cursor and ESC 8 restores it, so a tick redraws the line and leaves the cursor
  // where it was.
  EXPECT_EQ(out.take(), E + "7" + E + "[1G" + E + "[2K" + E + "[38;5;12m⠋ Tarvik is thinking..." + E + "[0m" + E + "8");
  ASSERT_TRUE(spinner.tick("x", theme, out.file()));
  EXPECT_NE(out.take().find("⠙ x"), std::string::npos);
}

TEST(Spinner, FramesStartOverAfterAFinalMarkAndWrapAfterTen) {
  const ColorTheme theme;
  Spinner spinner;
  Capture out;
  ASSERT_TRUE(spinner.tick("a", theme, out.file()));
  ASSERT_TRUE(spinner.tick("a", theme, out.file()));
  ASSERT_TRUE(spinner.finish("Tarvik responded", theme, out.file()));
  EXPECT_EQ(spinner.frame_index(), 0u);
  out.take();
  // finish put the index back to 0, so these ten ticks draw frames 0 to 9 and end on the last one.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(spinner.tick("a", theme, out.file()));
  EXPECT_NE(out.take().find("⠏ a"), std::string::npos);
  ASSERT_TRUE(spinner.tick("a", theme, out.file()));
  EXPECT_NE(out.take().find("⠋ a"), std::string::npos);  // the eleventh
}

TEST(Spinner, FinalMarks) {
  struct Case {
    const char* name;
    bool failed;
    bool no_color;
    std::string expected;
  };
  const Case cases[] = {
      {"finish", false, false, E + "[1G" + E + "[2K" + E + "[38;5;10m✔ Tarvik responded\n" + E + "[0m"},
      {"fail", true, false, E + "[1G" + E + "[2K" + E + "[38;5;9m✘ Tarvik responded\n" + E + "[0m"},
      {"finish without colour", false, true, E + "[1G" + E + "[2K" + E + "[m✔ Tarvik responded\n" + E + "[0m"},
  };
  const ColorTheme theme;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spinner spinner(c.no_color);
    Capture out;
    const auto r = c.failed ? spinner.fail("Tarvik responded", theme, out.file())
                            : spinner.finish("Tarvik responded", theme, out.file());
    ASSERT_TRUE(r);
    EXPECT_EQ(out.take(), c.expected);
  }
}

TEST(Spinner, LabelControlCharactersAreNeutralisedAndWriteErrorsReturned) {
  const ColorTheme theme;
  Spinner spinner;
  Capture out;
  ASSERT_TRUE(spinner.finish("a\x1b[2Jb\x07", theme, out.file()));
  // Just the control bytes are replaced; the [2J behind the escape stays as ordinary text.
  EXPECT_NE(out.take().find("a\uFFFD[2Jb\uFFFD\n"), std::string::npos);
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // So short a text fits in the stdio buffer, so the error shows up inside tick only if tick
  // flushes the stream.
  EXPECT_FALSE(spinner.tick("x", theme, full));
  std::fclose(full);
}

}  // namespace
}  // namespace tarvik::render
