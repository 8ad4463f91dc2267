/*
 * Checks what the token, teleport and disabled media commands print and, for the first two, the
 * errors they return. The token estimate is tested alone first; the commands then run against the
 * fixture's repository and write to a capture that take() reads and empties, so a check sees only
 * what was printed since the last take(). Missing arguments and searches without a match count as
 * success with a message, while an unreadable file or an absent rg is an error.
 */
#include "repl/utility_commands.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_fixtures.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using fixtures::write_text;
using ::testing::HasSubstr;

TEST(EstimateTokens, CodeOrProseAndCounts) {
  // 80 bytes with three code-like characters is code (3 > 80 / 40).
  const std::string code = "a.b()" + std::string(75, 'x');
  // Two code-like characters do not exceed 80 / 40 = 2, so this text of the same length stays
  // prose.
  const std::string prose = "a.b(" + std::string(76, 'x');
  struct Case {
    const char* name;
    std::string text;
    TokenEstimate want;
  };
  // The fields are bytes, words, lines, whether it is code, and tokens. The expected tokens fit
  // rounding up bytes / 3.5 for code and bytes / 4.5 for prose: 80 bytes give 22.9, so 23, or
  // 17.8, so 18.
  const Case cases[] = {
      {"code", code, {80, 1, 1, true, 23}},
      {"prose", prose, {80, 1, 1, false, 18}},
      {"empty is prose", "", {0, 0, 0, false, 0}},
      {"final line break starts no line", "a\nb\nc\n\n", {7, 3, 4, false, 2}},
      {"no final line break", "a\nb\nc", {5, 3, 3, false, 2}},
      {"one line", "hello world", {11, 2, 1, false, 3}},
      {"bytes, not letters", "\u00e9t\u00e9", {5, 1, 1, false, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimate_tokens(c.text), c.want);
  }
}

class UtilityCommandsTest : public fixtures::GitRepoTest {};

TEST_F(UtilityCommandsTest, TokensOfAFileTextAndErrors) {
  ASSERT_TRUE(run_tokens(ctx_, std::nullopt, "m"));
  EXPECT_EQ(out_.take(),
            "Usage: /tokens <file-path or text>\n  Example: /tokens src/main.rs\n  Example: /tokens \"Hello world\"\n");

  // The four brackets in these 13 bytes are enough to count as code, and 13 / 3.5 = 3.7 rounds up
  // to 4.
  write_text(repo() / "src" / "main.rs", "fn main() {}\n");
  ASSERT_TRUE(run_tokens(ctx_, std::string("src/main.rs"), "tarvik-beta"));
  EXPECT_EQ(out_.take(), "Token estimate\n  Source           src/main.rs\n  Characters       13\n  Words            3\n"
                         "  Lines            1\n  Content type     code\n  Est. tokens      ~4\n"
                         "  Model            tarvik-beta\n");

  // Text that names nothing in the repository is counted as it stands. The directory "src" below
  // does exist, so it gives an error and is not counted as text.
  ASSERT_TRUE(run_tokens(ctx_, std::string("hello there"), "m"));
  EXPECT_THAT(out_.take(), HasSubstr("  Source           (inline text)\n  Characters       11\n"));

  auto dir = run_tokens(ctx_, std::string("src"), "m");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "Is a directory (os error 21)");

  write_text(repo() / "bin.dat", "\xff\xfe");
  auto binary = run_tokens(ctx_, std::string("bin.dat"), "m");
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().message, "stream did not contain valid UTF-8");
}

TEST_F(UtilityCommandsTest, TeleportFindsNamesAndLines) {
  ASSERT_TRUE(run_teleport(ctx_, std::string("   ")));
  EXPECT_EQ(out_.take(), "Usage: /teleport <symbol-or-path>\n");

  ASSERT_TRUE(run_teleport(ctx_, std::string("Foo")));
  EXPECT_EQ(out_.take(), "Teleport\n  Target           Foo\n  Result           no matches found\n");

  // Twelve names match, but the list stops at 10. These files hold "plain", so the content match
  // can come only from lib.rs.
  for (int i = 0; i < 12; ++i) write_text(repo() / "widgets" / fmt::format("widget{:02}.txt", i), "plain\n");
  write_text(repo() / "lib.rs", "fn widget_count() {}\n");
  ASSERT_TRUE(run_teleport(ctx_, std::string(" widget ")));
  const std::string text = out_.take();
  EXPECT_THAT(text, ::testing::StartsWith("Teleport\n  Target           widget\n\nFile matches\n  widgets/widget"));
  std::size_t listed = 0;
  for (std::size_t at = text.find("  widgets/"); at != std::string::npos; at = text.find("  widgets/", at + 1)) ++listed;
  EXPECT_EQ(listed, 10u);
  EXPECT_THAT(text, HasSubstr("\n\nContent matches\n./lib.rs:1:fn widget_count() {}\n"));
}

TEST_F(UtilityCommandsTest, TeleportSearchesForATargetThatLooksLikeAnOption) {
  // The file's name lacks "-x", so the section for file matches is left out altogether.
  write_text(repo() / "flags.txt", "use -x to be verbose\n");
  ASSERT_TRUE(run_teleport(ctx_, std::string("-x")));
  EXPECT_EQ(out_.take(), "Teleport\n  Target           -x\n\nContent matches\n./flags.txt:1:use -x to be verbose\n");

  // An option of rg that would run a command is only ever a search pattern.
  const fs::path marker = root() / "ran";
  ASSERT_TRUE(run_teleport(ctx_, "--pre=touch " + marker.string()));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(UtilityCommandsTest, TeleportCutsLongContentAndNeedsRipgrep) {
  std::string many;
  // 400 lines of 12 bytes make 4800 bytes even before path and line number are added, enough to
  // pass the limit.
  for (int i = 0; i < 400; ++i) many += "needle line\n";
  write_text(repo() / "big.txt", many);
  ASSERT_TRUE(run_teleport(ctx_, std::string("needle")));
  EXPECT_THAT(out_.take(), ::testing::EndsWith("\n\u2026[truncated]\n"));

  // Done last, because the search above needs rg. Without it the command must fail, and not report
  // that nothing was found.
  fs::remove(bin() / "rg");
  auto missing = run_teleport(ctx_, std::string("needle"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, ::testing::StartsWith("/teleport needs ripgrep (rg), which could not be started: "));
}

TEST_F(UtilityCommandsTest, DisabledFeaturesCheckTheirArgument) {
  const std::string hint = "  Use Tarvik model/tool workflows after `tarvik login`.\n";
  // A missing file is reported in place of the notice that the feature is disabled.
  run_vision(ctx_, std::string("missing.png"));
  EXPECT_EQ(out_.take(), "  File not found: missing.png\n");
  run_vision(ctx_, std::string("README.md"));
  EXPECT_EQ(out_.take(),
            "Vision requests through external provider subscriptions are disabled in this Tarvik-only build.\n" + hint);
  // A directory gets past the check, so the path has to exist but need not be a regular file.
  fs::create_directories(repo() / "clips");
  run_voice(ctx_, std::string("clips"));
  EXPECT_EQ(out_.take(),
            "Audio transcription through external provider subscriptions is disabled in this Tarvik-only build.\n" +
                hint);
  run_voice(ctx_, std::nullopt);
  EXPECT_EQ(out_.take(), "Usage: /voice <audio-file>\n  Supported: mp3, wav, m4a, webm, mp4, ogg, flac\n");
  run_image(ctx_, std::string("a cat"));
  EXPECT_EQ(out_.take(),
            "Image generation through external provider subscriptions is disabled in this Tarvik-only build.\n" + hint);
  run_speak(ctx_, std::nullopt);
  EXPECT_EQ(out_.take(), "Usage: /speak <text>\n  Example: /speak Hello, this is Tarvik speaking.\n");
}

}  // namespace
}  // namespace tarvik
