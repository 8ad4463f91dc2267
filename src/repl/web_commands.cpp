/*
 * Fetches a web address and prints the answer, either as page text or as indented JSON. Both
 * commands announce the fetch first, and a failed fetch is printed while the command itself still
 * succeeds. Page text is then either stripped of tags and cut to a number of lines, or searched
 * for the pieces a selector names.
 */
#include "repl/web_commands.hpp"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "repl/web_requests.hpp"
#include "support/http_status.hpp"
#include "support/strings.hpp"
#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

constexpr std::size_t kMaxPageLines = 50;
constexpr std::size_t kMaxMatches = 20;

// Page text may carry escape sequences meant for the terminal.
void print(const CommandContext& ctx, std::string_view text) { support::write_model_text(ctx.out, text); }

// Lines split at "\n" with a "\r" before the break dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. Blank lines are kept, and a
  // final break adds no extra line: "a\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Cuts the body at each opening of the tag and hands every slice to extract_selector_match. For
// "p" in "<p>a</p><p>b</p>" the openings are at 0 and 8, so the first slice is ">a</p>" and the
// second runs to the end.
std::vector<std::string> select_texts(std::string_view body, const std::string& selector) {
  std::string_view tag = selector;
  while (!tag.empty() && tag.front() == '.') tag.remove_prefix(1);
  const std::string open = fmt::format("<{}", tag);
  std::vector<std::string> texts;
  std::size_t at = body.find(open);
  while (at != std::string_view::npos && texts.size() < kMaxMatches) {
    const std::size_t start = at + open.size();
    const std::size_t next = body.find(open, start);
    // Moves on before the slice is examined, so one without a match is skipped and cannot stall
    // the loop.
    at = next;
    auto text = extract_selector_match(body.substr(start, next == std::string_view::npos ? next : next - start), tag);
    if (text) texts.push_back(std::move(*text));
  }
  return texts;
}

}  // namespace

CommandResult<> run_scrape(const CommandContext& ctx, const std::optional<std::string>& address,
                           const std::optional<std::string>& selector) {
  if (!address) {
    print(ctx, "Usage: /scrape <url> [css-selector]\n  Example: /scrape https://example.com h1\n");
    return {};
  }
  print(ctx, fmt::format("  Fetching {}...\n", *address));
  auto page = fetch_page(*address);
  if (!page) {
    print(ctx, fmt::format("  Fetch failed: {}\n", page.error().message));
    return {};
  }
  print(ctx, fmt::format("  Status: {}\n", support::status_line_text(page->status)));
  const std::string& body = page->body;
  if (!selector) {
    const std::string text = strip_html_tags(body);
    std::vector<std::string> kept;
    for (std::string_view line : split_lines(text)) {
      // The limit counts kept lines only, so blank ones do not use it up.
      if (kept.size() == kMaxPageLines) break;
      if (!support::trim_unicode(line).empty()) kept.emplace_back(line);
    }
    print(ctx, support::join(kept, "\n") + "\n");
    return {};
  }
  const auto texts = select_texts(body, *selector);
  if (texts.empty()) print(ctx, fmt::format("  No matches for selector: {}\n", *selector));
  for (std::size_t i = 0; i < texts.size(); ++i) print(ctx, fmt::format("  [{}] {}\n", i, texts[i]));
  return {};
}

CommandResult<> run_json(const CommandContext& ctx, const std::optional<std::string>& address) {
  if (!address) {
    print(ctx, "Usage: /json <url>\n  Example: /json https://api.github.com/repos/octocat/Hello-World\n");
    return {};
  }
  print(ctx, fmt::format("  Fetching {}...\n", *address));
  auto answer = fetch_json(*address);
  if (!answer) {
    print(ctx, fmt::format("  Fetch failed: {}\n", answer.error().message));
    return {};
  }
  std::string pretty;
  // dump throws when a string holds invalid UTF-8. Formatting comes before the status is printed,
  // so such an answer yields only the error.
  try {
    pretty = answer->value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return tl::make_unexpected(CommandError{e.what()});
  }
  print(ctx, fmt::format("  Status: {}\n\n{}\n", support::status_line_text(answer->status), pretty));
  return {};
}

}  // namespace tarvik
