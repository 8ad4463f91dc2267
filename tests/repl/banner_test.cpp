/*
 * Draws the startup banner into memory and checks its bytes and its pauses. draw() hands
 * animate_startup_banner a callback that records each requested pause instead of waiting, so
 * timing can be compared without real delays. lines_of() then splits the text, and the tests pick
 * rows by fixed index: 0 is the title rule, 1 to 12 the content rows, 13 the closing rule. A row
 * added or moved in the banner shifts these indexes.
 */
#include "repl/banner.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_stream.hpp"

namespace tarvik {
namespace {

using std::chrono::milliseconds;

BannerFacts plain_facts() {
  BannerFacts facts;
  facts.display_name = "Ann";
  facts.model_label = "tarvik-beta";
  facts.provider_label = "Tarvik Inc";
  facts.working_dir = "/work/project";
  facts.version = "2.0.44";
  return facts;
}

// Keeps the piece after the last newline even when it is empty: "a\nb\n" gives "a", "b" and "".
// The line count and lines[15] in the box test depend on that.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  lines.push_back(text.substr(start));
  return lines;
}

struct Drawn {
  std::string text;
  std::vector<milliseconds> sleeps;
};

Drawn draw(const BannerFacts& facts) {
  CaptureStream out;
  Drawn drawn;
  animate_startup_banner(out.file(), facts, [&](milliseconds ms) { drawn.sleeps.push_back(ms); });
  // Must be copied out here, since the stream frees its buffer when draw() returns.
  drawn.text = out.text();
  return drawn;
}

TEST(Banner, VisibleWidthSkipsEscapesAndCountsCharacters) {
  EXPECT_EQ(visible_width("\x1b[38;5;39mab\x1b[0m"), 2u);
  // Three characters but six bytes (3 + 1 + 2), so counting bytes would fail here.
  EXPECT_EQ(visible_width("─ é"), 3u);
  EXPECT_EQ(fill_column("\x1b[1mab\x1b[0m", 4), "\x1b[1mab\x1b[0m  ");
  EXPECT_EQ(fill_column("abcdef", 3), "abcdef");  // never cut
}

TEST(Banner, DrawsTheFramedBoxWithHiddenCursor) {
  const auto drawn = draw(plain_facts());
  ASSERT_EQ(drawn.text.rfind("\x1b[?25l", 0), 0u);
  const auto lines = lines_of(drawn.text);
  // Title rule, twelve rows, closing rule, cursor shown, then an empty line.
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[14], "\x1b[?25h");
  EXPECT_EQ(lines[15], "");
  EXPECT_EQ(lines[13], "\x1b[38;5;39m└" + [] {
    std::string s;
    for (int i = 0; i < 45; ++i) s += "─";
    s += "┴";
    for (int i = 0; i < 33; ++i) s += "─";
    return s;
  }() + "┘\x1b[0m");

  const std::string bar = "\x1b[38;5;39m│\x1b[0m ";
  for (int row = 1; row <= 12; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(lines[row].rfind(bar, 0), 0u);
    // Border, space, 44 columns, border, space, 31 columns, border.
    EXPECT_EQ(visible_width(lines[row]), 1 + 1 + 44 + 1 + 1 + 31 + 1u);
  }
  EXPECT_NE(lines[2].find("\x1b[38;5;252m\x1b[1mWelcome back, Ann!\x1b[0m"), std::string::npos);
  EXPECT_NE(lines[10].find("tarvik-beta · Tarvik Inc"), std::string::npos);
  EXPECT_NE(lines[12].find("\x1b[2m/work/project\x1b[0m"), std::string::npos);
}

TEST(Banner, TitleRuleIsTypedOneCharacterAtATime) {
  const auto drawn = draw(plain_facts());
  const std::string title = " Tarvik CLI v2.0.44 ";  // 20 characters: 58 dashes fill to 78
  const std::size_t rule_chars = 2 + title.size() + 1 + 58 + 1;
  // 82 typed characters and 12 rows make 94 pauses; the closing rule and the cursor sequence add
  // none.
  ASSERT_EQ(drawn.sleeps.size(), rule_chars + 12);
  std::size_t fast = 0;
  // Each comparison adds 0 or 1. 60 of the 82 are fast, which leaves 22 for the slower pause
  // checked below.
  for (std::size_t i = 0; i < rule_chars; ++i) fast += drawn.sleeps[i] == milliseconds(3);
  EXPECT_EQ(fast, 1u + 58 + 1);  // every "─"
  for (std::size_t i = 0; i < rule_chars; ++i)
    EXPECT_TRUE(drawn.sleeps[i] == milliseconds(3) || drawn.sleeps[i] == milliseconds(15));
  for (std::size_t i = rule_chars; i < drawn.sleeps.size(); ++i) EXPECT_EQ(drawn.sleeps[i], milliseconds(25));
  // Every title letter carries its own colour and reset, so the title can't be found as plain
  // text.
  EXPECT_NE(drawn.text.find("\x1b[38;5;45mT\x1b[0m\x1b[38;5;45ma\x1b[0m"), std::string::npos);
}

TEST(Banner, DetailsRowFromTheAccountFacts) {
  struct Case {
    const char* name;
    BannerFacts facts;
    std::string expected;  // the details text, empty for a blank row
  };
  auto with_org = plain_facts();
  with_org.organization = "Acme";
  auto full = plain_facts();
  full.user_name = "ann";
  full.email = "ann@example.com";
  full.plan = "Pro";
  full.organization = "Acme";
  const Case cases[] = {
      {"none", plain_facts(), ""},
      {"organization only", with_org, "Acme's Organization"},
      {"all", full, "ann · ann@example.com · Pro · Acme's Organization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = lines_of(draw(c.facts).text);
    // A blank row is 44 bare spaces with no dim sequence around them. Otherwise the padding
    // follows the reset and counts visible columns only.
    const std::string expected_left =
        c.expected.empty() ? std::string(44, ' ') : fill_column("  \x1b[2m" + c.expected + "\x1b[0m", 44);
    EXPECT_EQ(lines[11], "\x1b[38;5;39m│\x1b[0m " + expected_left + "\x1b[38;5;39m│\x1b[0m " + std::string(31, ' ') +
                             "\x1b[38;5;39m│\x1b[0m");
  }
}

TEST(Banner, LongValuesAreNotCut) {
  auto facts = plain_facts();
  // 61 characters against a column of 44, so the row has to grow wider than its neighbours.
  facts.working_dir = "/" + std::string(60, 'd');
  const auto lines = lines_of(draw(facts).text);
  EXPECT_NE(lines[12].find(facts.working_dir), std::string::npos);
  EXPECT_GT(visible_width(lines[12]), 1 + 1 + 44 + 1 + 1 + 31 + 1u);
}

}  // namespace
}  // namespace tarvik
