/*
 * Draws a framed, two-column start screen on a terminal, animated by pauses that the caller
 * supplies as a callback. Account values are gathered into one record, turned into coloured
 * strings, then written piece by piece with a flush before each pause. Colour codes take bytes but
 * no columns, so cells are padded by a width count that skips them.
 */
#include "repl/banner.hpp"

#include <array>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/account_facts.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

constexpr std::string_view kBlue = "\x1b[38;5;39m";
constexpr std::string_view kCyan = "\x1b[38;5;45m";
constexpr std::string_view kGrey = "\x1b[38;5;252m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

constexpr std::size_t kLeftWidth = 44;
constexpr std::size_t kRightWidth = 31;
constexpr std::size_t kTitleRuleWidth = 78;

// The short form "QX" in block letters, five rows high.
constexpr std::array<std::string_view, 5> kFirstLetter = {
    " █████ ", "██   ██", "██   ██", "██  ██ ", " ███ ██"};
constexpr std::array<std::string_view, 5> kSecondLetter = {
    "██   ██", " ██ ██ ", "  ███  ", " ██ ██ ", "██   ██"};

// Takes a string rather than a char because "─" is several bytes in UTF-8.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The letters are 7 columns wide, so padding the first to 9 leaves a gap of two. `row` must be
// below 5, as the array access is unchecked.
std::string logo_row(std::size_t row) {
  return fmt::format("  {}{}{}{}{}", kBlue, fill_column(kFirstLetter[row], 9), kCyan,
                     fill_column(kSecondLetter[row], 7), kReset);
}

// Absent facts leave no stray separator, and with none present the result is empty, which the
// caller turns into a blank cell.
std::string details_line(const BannerFacts& facts) {
  std::vector<std::string> parts;
  if (facts.user_name) parts.push_back(*facts.user_name);
  if (facts.email) parts.push_back(*facts.email);
  if (facts.plan) parts.push_back(*facts.plan);
  if (facts.organization) parts.push_back(*facts.organization + "'s Organization");
  return fmt::format("{}", fmt::join(parts, " · "));
}

void put(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

}  // namespace

// Values are matched by position, so their order must follow `BannerFacts`; swapping two of the
// same type would still compile.
BannerFacts banner_facts(const api::StartupAccountInfo& account, std::string working_dir, std::string version) {
  return BannerFacts{account.display_name, account.model,         account.company_name, account.user_name,
                     account.email,        account.plan,          account.organization, std::move(working_dir),
                     std::move(version)};
}

// Counts one column per decoded character. An escape sequence runs from ESC to the first ASCII
// letter and counts nothing: "\x1b[1mHi\x1b[0m" gives 2. An unterminated one swallows the rest of
// the text.
std::size_t visible_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '\x1b') {
      ++pos;
      while (pos < text.size()) {
        const char c = text[pos++];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) break;
      }
      continue;
    }
    support::decode_utf8_at(text, pos);
    ++width;
  }
  return width;
}

// Only pads: text already at or over `width` comes back uncut.
std::string fill_column(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t have = visible_width(text);
  if (have < width) out.append(width - have, ' ');
  return out;
}

void animate_startup_banner(std::FILE* out, const BannerFacts& facts, const BannerSleep& sleep) {
  const std::string greeting = fmt::format("Welcome back, {}!", facts.display_name);
  const std::string model_line = fmt::format("{} · {}", facts.model_label, facts.provider_label);
  const std::string details = details_line(facts);
  const std::string title = fmt::format(" Tarvik CLI v{} ", facts.version);

  put(out, "\x1b[?25l");

  // Typed out one character at a time; the rule's dashes go faster than the
  // title's letters.
  const std::size_t title_len = support::utf8_char_count(title);
  // The check keeps the unsigned subtraction from wrapping to a huge count. Version "1.0.0" makes
  // a 19-column title, hence 59 dashes.
  const std::size_t dashes = title_len > kTitleRuleWidth ? 0 : kTitleRuleWidth - title_len;
  const std::string rule = "─ " + title + " " + repeat("─", dashes) + "─";
  for (std::size_t pos = 0; pos < rule.size();) {
    const std::size_t start = pos;
    support::decode_utf8_at(rule, pos);
    // Whole characters are cut out, since colour codes written between the bytes of one "─" would
    // break it.
    const std::string_view ch(rule.data() + start, pos - start);
    put(out, fmt::format("{}{}{}", kCyan, ch, kReset));
    // Without a flush before each pause, buffered output could appear all at once.
    std::fflush(out);
    sleep(std::chrono::milliseconds(ch == "─" ? 3 : 15));
  }
  put(out, "\n");

  const auto grey = [](std::string_view text) { return fmt::format("{}{}{}", kGrey, text, kReset); };
  // Each coloured cell ends with a reset, so its style doesn't run into the padding and border
  // that follow.
  const std::array<std::pair<std::string, std::string>, 12> rows = {{
      {"", fmt::format("{}{}Tips for getting started{}", kCyan, kBold, kReset)},
      {fmt::format("  {}{}{}{}", kGrey, kBold, greeting, kReset),
       fmt::format("{}Run {}/init{}{} to create an{}", kGrey, kBold, kReset, kGrey, kReset)},
      {"", grey("TARVIK.md file with")},
      {logo_row(0), grey("instructions for Tarvik")},
      {logo_row(1), fmt::format("{}{}{}", kBlue, repeat("─", kRightWidth), kReset)},
      {logo_row(2), fmt::format("{}{}Recent activity{}", kCyan, kBold, kReset)},
      {logo_row(3), fmt::format("{}No recent activity{}", kDim, kReset)},
      {logo_row(4), ""},
      {"", ""},
      {fmt::format("  {}{}{}", kGrey, model_line, kReset), ""},
      {details.empty() ? std::string() : fmt::format("  {}{}{}", kDim, details, kReset), ""},
      {fmt::format("  {}{}{}", kDim, facts.working_dir, kReset), ""},
  }};
  for (const auto& [left, right] : rows) {
    put(out, fmt::format("{}│{} {}{}│{} {}{}│{}\n", kBlue, kReset, fill_column(left, kLeftWidth), kBlue, kReset,
                         fill_column(right, kRightWidth), kBlue, kReset));
    std::fflush(out);
    sleep(std::chrono::milliseconds(25));
  }

  put(out, fmt::format("{}└{}┴{}┘{}\n", kBlue, repeat("─", 45), repeat("─", 33), kReset));
  std::fflush(out);
  // Undoes the hiding done before the title was typed.
  put(out, "\x1b[?25h");
  std::fflush(out);
  put(out, "\n");
  std::fflush(out);
}

}  // namespace tarvik
