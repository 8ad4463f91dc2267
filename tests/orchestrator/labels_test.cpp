/*
 * Checks the short labels made from a prompt's text: the primary status with its queue count, the
 * background label cut to 40 bytes, and a truncation that counts characters. The two cutting
 * functions measure differently, but neither may split a UTF-8 character.
 */
#include "orchestrator/labels.hpp"

#include <gtest/gtest.h>

namespace orchestrator {
namespace {

TEST(Labels, PrimaryStatusShowsQueuedCount) {
  EXPECT_EQ(primary_status_label("fix the bug", 0), "fix the bug");
  EXPECT_EQ(primary_status_label("fix the bug", 2), "fix the bug [2 queued]");
}

// Eleven four-byte characters take 44 bytes, so ten of them fill the 40 exactly and the last is
// dropped. No dots mark the cut.
TEST(Labels, BackgroundLabelCutsOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string text;
    std::string label;
  };
  const Case cases[] = {
      {"short", "scan", "[background] scan"},
      {"exactly 40 bytes", std::string(40, 'a'), "[background] " + std::string(40, 'a')},
      {"41 bytes", std::string(41, 'a'), "[background] " + std::string(40, 'a')},
      // Byte 40 falls inside the two-byte "é" at bytes 39-40.
      {"inside a character", std::string(39, 'a') + "\u00e9z", "[background] " + std::string(39, 'a')},
      {"four-byte characters", "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"
                               "\U0001F600\U0001F600\U0001F600\U0001F600",
       "[background] \U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"
       "\U0001F600\U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(background_label(c.text), c.label);
  }
}

TEST(Labels, TruncateCountsCharacters) {
  const std::string ten = "\u00e9bcdefghij";
  // The dots count towards the limit, so 4 leaves room for one character. A limit of 3 has no room
  // for text and dots, and the text is simply cut.
  EXPECT_EQ(worker::truncate_utf8(ten, 4), "\u00e9...");
  EXPECT_EQ(worker::truncate_utf8(ten, 3), "\u00e9bc");
  EXPECT_EQ(worker::truncate_utf8(ten, 10), ten);
}

}  // namespace
}  // namespace orchestrator
