/*
 * Decides whether a session is large enough to shrink, picks the split between summarised and kept
 * messages, and writes the summary as line-based text that later calls parse again.
 * compact_session drives this: should_compact gates it, the split moves back to keep tool calls
 * with their results, build_summary describes the older range, and merge_summaries folds in a
 * summary found at the front. Writers and parsers share exact wording, such as the preamble and
 * the timeline heading, so changing one side means changing the other. No state outlives a call.
 */
#include "engine/compact.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/strings.hpp"
#include "support/utf8.hpp"
#include "support/overloaded.hpp"

namespace runtime {
namespace {

using support::overloaded;

// Earlier summaries are recognised by this exact opening, so it must never
// change without also accepting the old wording.
constexpr std::string_view kPreamble =
    "This session is being continued from a previous conversation that ran out of context. The summary "
    "below covers the earlier portion of the conversation.\n\n";
// extract_existing_compacted_summary cuts at this sentence by exact match. If the wording changes,
// messages written with the old one keep that sentence in the text the function returns.
constexpr std::string_view kPreservedLine = "Recent messages are preserved verbatim.";
constexpr std::string_view kResumeInstruction =
    "Continue the conversation from where it left off without asking the user any further questions. "
    "Resume directly \xE2\x80\x94 do not acknowledge the summary, do not recap what was happening, and do not "
    "preface with continuation text.";

// The limits ending in Chars count Unicode characters, not bytes, and leave out the ellipsis that
// truncate_summary appends.
constexpr std::size_t kBlockSummaryChars = 160;
constexpr std::size_t kRequestChars = 160;
constexpr std::size_t kCurrentWorkChars = 200;
constexpr std::size_t kMaxListedItems = 3;
constexpr std::size_t kMaxKeyFiles = 8;

bool is_blank(std::string_view text) { return support::trim_unicode(text).empty(); }

// Lines split at "\n" with a "\r" before it dropped; a final line feed does
// not start another (empty) line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into text, so the caller's buffer has to outlive the result. "a\r\n\nb\n"
  // gives "a", an empty line and "b"; empty text gives no lines at all.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    // The last piece has no line feed after it, so a "\r" at its end is kept as ordinary text.
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

std::size_t estimate_block_tokens(const ContentBlock& block) {
  // Ids, the error flag and the image media type are left out of the count; image data counts by
  // its stored size.
  const std::size_t bytes = std::visit(
      overloaded{
          [](const TextBlock& b) { return b.text.size(); },
          [](const ToolUseBlock& b) { return b.name.size() + b.input.size(); },
          [](const ToolResultBlock& b) { return b.tool_name.size() + b.output.size(); },
          [](const ImageBlock& b) { return b.data.size(); },
      },
      block);
  // Integer division drops the remainder, and the added 1 makes even an empty block count: 10
  // bytes give 10 / 4 + 1 = 3, and 0 bytes give 1.
  return bytes / 4 + 1;
}

std::size_t estimate_messages_tokens(const std::vector<ConversationMessage>& messages, std::size_t from) {
  std::size_t total = 0;
  for (std::size_t i = from; i < messages.size(); ++i) {
    for (const auto& block : messages[i].blocks) total += estimate_block_tokens(block);
  }
  return total;
}

// Skips text blocks that hold only whitespace, so a message made of tool calls or blank text
// yields none. The returned view borrows from the message and must not outlive it.
std::optional<std::string_view> first_text(const ConversationMessage& message) {
  for (const auto& block : message.blocks) {
    if (const auto* text = std::get_if<TextBlock>(&block); text && !is_blank(text->text)) return text->text;
  }
  return std::nullopt;
}

// Applies the same test as compact_session, so both agree on whether message 0 is an earlier
// summary or an ordinary message.
bool opens_with_summary(const Session& session) {
  return !session.messages.empty() && extract_existing_compacted_summary(session.messages.front()).has_value();
}

// A tool result left in the kept window without its call would be refused by
// the gateway, so the window grows back to the earliest message holding such
// a call, until every result in the window has its call there too (or has no
// call anywhere in the summarised part).
std::size_t widen_for_tool_calls(const std::vector<ConversationMessage>& messages, std::size_t start,
                                 std::size_t keep_from) {
  // A pass either returns or moves keep_from to a smaller index that is at least start, so the
  // loop ends. Another pass is needed because the messages just added may hold results whose own
  // calls lie further back.
  for (;;) {
    std::set<std::string> calls_in_window;
    std::set<std::string> missing_calls;
    for (std::size_t i = keep_from; i < messages.size(); ++i) {
      for (const auto& block : messages[i].blocks) {
        // Calls are collected in reading order, so a result matches only a call that comes before
        // it.
        if (const auto* use = std::get_if<ToolUseBlock>(&block)) calls_in_window.insert(use->id);
        const auto* result = std::get_if<ToolResultBlock>(&block);
        if (result && calls_in_window.count(result->tool_use_id) == 0) missing_calls.insert(result->tool_use_id);
      }
    }
    if (missing_calls.empty()) return keep_from;
    std::size_t widened = keep_from;
    // Stops at the earliest message holding one of the missing calls. With keep_from 8 and missing
    // calls in messages 5 and 6, the window starts at 5, which takes in both.
    for (std::size_t i = start; i < keep_from && widened == keep_from; ++i) {
      for (const auto& block : messages[i].blocks) {
        const auto* use = std::get_if<ToolUseBlock>(&block);
        if (use && missing_calls.count(use->id) > 0) widened = i;
      }
    }
    // What is still missing has no call between start and keep_from, so growing the window further
    // would not help.
    if (widened == keep_from) return keep_from;
    keep_from = widened;
  }
}

bool is_path_punctuation(char c) {
  switch (c) {
    case '"': case '\'': case '(': case ')': case ',': case '.': case ':': case ';': case '`':
      return true;
    default:
      return false;
  }
}

// The extension of the last path component the way a path library sees it:
// trailing separators and "." components are not components, ".." has no
// extension, and a lone leading dot (".rs") starts a hidden name instead.
std::optional<std::string_view> path_extension(std::string_view path) {
  // "src/a.rs/./" loses "/", then "/.", then stops at "src/a.rs", whose extension is "rs".
  for (;;) {
    if (!path.empty() && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
    } else {
      break;
    }
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A name ending in a dot, such as "notes.", gets an empty extension rather than none; the lookup
  // in has_source_extension rejects it just the same.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool has_source_extension(std::string_view path) {
  const auto extension = path_extension(path);
  if (!extension) return false;
  static constexpr std::array<std::string_view, 6> kExtensions = {"rs", "ts", "tsx", "js", "json", "md"};
  // Lowering the extension lets "docs/README.MD" match "md", so the table entries must stay in
  // lower case.
  const std::string lowered = support::ascii_lower(*extension);
  return std::find(kExtensions.begin(), kExtensions.end(), lowered) != kExtensions.end();
}

std::vector<std::string> collect_key_files(const std::vector<ConversationMessage>& messages, std::size_t from,
                                           std::size_t to) {
  std::vector<std::string> files;
  auto add = [&files](std::string_view text) {
    for (auto& path : extract_file_candidates(text)) files.push_back(std::move(path));
  };
  // The range is half open: from is included and to is not, as in the other helpers that take
  // both.
  for (std::size_t i = from; i < to; ++i) {
    for (const auto& block : messages[i].blocks) {
      std::visit(overloaded{
                     [&](const TextBlock& b) { add(b.text); },
                     [&](const ToolUseBlock& b) { add(b.input); },
                     [&](const ToolResultBlock& b) { add(b.output.view()); },
                     [](const ImageBlock&) {},
                 },
                 block);
    }
  }
  // Sorting puts equal paths side by side, which std::unique needs, and also decides which paths
  // survive the cap: of ten distinct paths the first eight in byte order stay, whatever their age
  // or number of mentions.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  if (files.size() > kMaxKeyFiles) files.resize(kMaxKeyFiles);
  return files;
}

// A plain substring search on lowered text, with no word boundaries: "spending" matches through
// "pending". New words in the list must be lower case.
bool mentions_pending_work(std::string_view text) {
  const std::string lowered = support::ascii_lower(text);
  for (std::string_view word : {"todo", "next", "pending", "follow up", "remaining"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

// Up to three texts picked newest first from [from, to), returned oldest first.
template <class Pick>
std::vector<std::string> recent_texts(const std::vector<ConversationMessage>& messages, std::size_t from,
                                      std::size_t to, Pick pick) {
  std::vector<std::string> picked;
  // The test compares i and then lowers it, so the body sees to - 1 down to from and no wrapped
  // index, even when from is 0. With from 2 and to 5 the visits are 4, 3, 2.
  for (std::size_t i = to; i-- > from && picked.size() < kMaxListedItems;) {
    if (auto text = pick(messages[i])) picked.push_back(truncate_summary(*text, kRequestChars));
  }
  std::reverse(picked.begin(), picked.end());
  return picked;
}

// Headings and single facts start in column 0, and list items are indented by two. The timeline
// goes last because extract_summary_highlights stops at its heading: a section placed after it
// would be taken for timeline entries and left out of the highlights.
std::string build_summary(const std::vector<ConversationMessage>& messages, std::size_t from, std::size_t to) {
  std::vector<std::string> lines = {"<summary>", "Conversation summary:"};

  std::size_t users = 0, assistants = 0, tools = 0;
  std::vector<std::string> tool_names;
  for (std::size_t i = from; i < to; ++i) {
    switch (messages[i].role) {
      case MessageRole::User: ++users; break;
      case MessageRole::Assistant: ++assistants; break;
      case MessageRole::Tool: ++tools; break;
      // System messages count in the total but have no figure of their own, so the three figures
      // can add up to less than the total.
      case MessageRole::System: break;
    }
    for (const auto& block : messages[i].blocks) {
      if (const auto* use = std::get_if<ToolUseBlock>(&block)) tool_names.push_back(use->name);
      if (const auto* result = std::get_if<ToolResultBlock>(&block)) tool_names.push_back(result->tool_name);
    }
  }
  lines.push_back(fmt::format("- Scope: {} earlier messages compacted (user={}, assistant={}, tool={}).", to - from,
                              users, assistants, tools));

  std::sort(tool_names.begin(), tool_names.end());
  tool_names.erase(std::unique(tool_names.begin(), tool_names.end()), tool_names.end());
  if (!tool_names.empty()) lines.push_back(fmt::format("- Tools mentioned: {}.", fmt::join(tool_names, ", ")));

  const auto requests = recent_texts(messages, from, to, [](const ConversationMessage& m) {
    return m.role == MessageRole::User ? first_text(m) : std::nullopt;
  });
  if (!requests.empty()) {
    lines.emplace_back("- Recent user requests:");
    for (const auto& request : requests) lines.push_back("  - " + request);
  }

  // Messages of every role qualify here, unlike the requests above, and one message may be listed
  // in both places. Only its first non-blank text is examined.
  const auto pending = recent_texts(messages, from, to, [](const ConversationMessage& m) {
    auto text = first_text(m);
    return text && mentions_pending_work(*text) ? text : std::nullopt;
  });
  if (!pending.empty()) {
    lines.emplace_back("- Pending work:");
    for (const auto& item : pending) lines.push_back("  - " + item);
  }

  const auto files = collect_key_files(messages, from, to);
  if (!files.empty()) lines.push_back(fmt::format("- Key files referenced: {}.", fmt::join(files, ", ")));

  // Takes the newest message in the range that has text, passing over later ones with only tool
  // calls or results. If none has text, the line is left out.
  for (std::size_t i = to; i-- > from;) {
    if (auto text = first_text(messages[i])) {
      lines.push_back("- Current work: " + truncate_summary(*text, kCurrentWorkChars));
      break;
    }
  }

  lines.emplace_back("- Key timeline:");
  for (std::size_t i = from; i < to; ++i) {
    std::vector<std::string> parts;
    for (const auto& block : messages[i].blocks) parts.push_back(summarize_block(block));
    lines.push_back(fmt::format("  - {}: {}", role_word(messages[i].role), fmt::join(parts, " | ")));
  }
  lines.emplace_back("</summary>");
  return support::join(lines, "\n");
}

// The timeline lines of a formatted summary, up to the first empty line.
std::vector<std::string> extract_timeline(std::string_view formatted) {
  // Expects text that went through format_compact_summary; otherwise the closing summary tag would
  // be read as a timeline entry. The heading itself is not returned, and without it the result is
  // empty.
  std::vector<std::string> timeline;
  bool inside = false;
  for (std::string_view raw : split_lines(formatted)) {
    const std::string_view line = support::trim_end_unicode(raw);
    if (!inside) {
      inside = line == "- Key timeline:";
      continue;
    }
    if (line.empty()) break;
    timeline.emplace_back(line);
  }
  return timeline;
}

std::string merge_summaries(std::string_view earlier, std::string_view fresh) {
  // Only highlights survive from the earlier summary. Its timeline is dropped, so repeated
  // compaction does not pile up old timelines.
  const auto previous = extract_summary_highlights(earlier);
  const std::string formatted = format_compact_summary(fresh);
  const auto highlights = extract_summary_highlights(formatted);
  const auto timeline = extract_timeline(formatted);

  std::vector<std::string> lines = {"<summary>", "Conversation summary:"};
  auto section = [&lines](const char* heading, const std::vector<std::string>& items) {
    if (items.empty()) return;
    lines.emplace_back(heading);
    // Items gain two spaces per merge: "- Scope: ..." becomes "  - Scope: ..." under its heading,
    // and after the next merge both heading and item sit two spaces deeper. Older context thus
    // stays nested under the heading it came with.
    for (const auto& item : items) lines.push_back("  " + item);
  };
  section("- Previously compacted context:", previous);
  section("- Newly compacted context:", highlights);
  section("- Key timeline:", timeline);
  lines.emplace_back("</summary>");
  return support::join(lines, "\n");
}

}  // namespace

std::size_t estimate_session_tokens(const Session& session) { return estimate_messages_tokens(session.messages, 0); }

bool should_compact(const Session& session, const CompactionConfig& config) {
  const std::size_t start = opens_with_summary(session) ? 1 : 0;
  // The subtraction cannot wrap, since start is 1 only when a first message exists. With 10
  // preserved, a summary plus 10 messages gives 11 - 1 = 10 and stays as is; one more message
  // gives 11 and lets the size test decide.
  if (session.messages.size() - start <= config.preserve_recent_messages) return false;
  return estimate_messages_tokens(session.messages, start) >= config.max_estimated_tokens;
}

CompactionResult compact_session(const Session& session, const CompactionConfig& config) {
  // Copied up front because both early exits return it.
  CompactionResult unchanged{{}, {}, session, 0};
  if (!should_compact(session, config)) return unchanged;

  const auto& messages = session.messages;
  const std::optional<std::string> earlier =
      messages.empty() ? std::nullopt : extract_existing_compacted_summary(messages.front());
  const std::size_t start = earlier ? 1 : 0;
  const std::size_t count = messages.size();
  // should_compact has ensured that more than the preserved number follow start, so this index
  // lies past start. With 25 messages, an earlier summary at 0 and 10 preserved, start is 1 and
  // keep_from 15: messages 1 to 14 are summarised, 15 to 24 stay, and removed_message_count
  // becomes 14 unless the window widens.
  std::size_t keep_from = count > config.preserve_recent_messages ? count - config.preserve_recent_messages : 0;
  keep_from = widen_for_tool_calls(messages, start, keep_from);
  if (keep_from <= start) return unchanged;

  const std::string fresh = build_summary(messages, start, keep_from);
  // fresh covers only the messages after the old summary, so without the merge everything
  // compacted before would be lost.
  std::string summary = earlier ? merge_summaries(*earlier, fresh) : fresh;

  CompactionResult result;
  result.formatted_summary = format_compact_summary(summary);
  // With preserve_recent_messages at 0 the window is empty, and the continuation must then not say
  // that messages were preserved.
  const bool preserved_any = keep_from < count;
  // The summary message carries no usage, so UsageTracker::from_session adds nothing for it.
  ConversationMessage continuation{
      MessageRole::System, {TextBlock{get_compact_continuation_message(summary, true, preserved_any)}}, std::nullopt};
  result.compacted_session.version = session.version;
  result.compacted_session.messages.reserve(count - keep_from + 1);
  result.compacted_session.messages.push_back(std::move(continuation));
  result.compacted_session.messages.insert(result.compacted_session.messages.end(), messages.begin() + keep_from,
                                           messages.end());
  result.removed_message_count = keep_from - start;
  result.summary = std::move(summary);
  return result;
}

// Already formatted text is accepted too: with no tags to find, only blank lines are collapsed and
// the ends trimmed. extract_summary_highlights depends on this, as it is given both forms.
std::string format_compact_summary(std::string_view summary) {
  std::string text(summary);

  constexpr std::string_view kAnalysisOpen = "<analysis>";
  constexpr std::string_view kAnalysisClose = "</analysis>";
  const std::size_t analysis_open = text.find(kAnalysisOpen);
  const std::size_t analysis_close = text.find(kAnalysisClose);
  if (analysis_open != std::string::npos && analysis_close != std::string::npos) {
    text = text.substr(0, analysis_open) + text.substr(analysis_close + kAnalysisClose.size());
  }

  constexpr std::string_view kSummaryOpen = "<summary>";
  constexpr std::string_view kSummaryClose = "</summary>";
  // Looks for the first opening tag and the first closing tag after it. An opening tag that is not
  // closed stays in the text.
  if (const std::size_t open = text.find(kSummaryOpen); open != std::string::npos) {
    const std::size_t content_start = open + kSummaryOpen.size();
    if (const std::size_t close = text.find(kSummaryClose, content_start); close != std::string::npos) {
      const std::string content = text.substr(content_start, close - content_start);
      const std::string tagged = fmt::format("{}{}{}", kSummaryOpen, content, kSummaryClose);
      // The whole tagged span is the search text, so an identical second copy is rewritten as
      // well.
      text = support::replace_all(text, tagged, fmt::format("Summary:\n{}", support::trim_unicode(content)));
    }
  }

  std::string out;
  bool previous_blank = false;
  for (std::string_view line : split_lines(text)) {
    // A run keeps its first blank line and drops the rest. Lines of only whitespace count as
    // blank.
    const bool blank = is_blank(line);
    if (blank && previous_blank) continue;
    out.append(line);
    out.push_back('\n');
    previous_blank = blank;
  }
  // Trimming also removes the line feed that the loop adds after the last line.
  return std::string(support::trim_unicode(out));
}

// With both flags set the order is preamble, summary, empty line, preserved notice, resume
// instruction. extract_existing_compacted_summary relies on this order when it cuts the tail.
std::string get_compact_continuation_message(std::string_view summary, bool suppress_follow_up_questions,
                                             bool recent_messages_preserved) {
  std::string out(kPreamble);
  out += format_compact_summary(summary);
  if (recent_messages_preserved) {
    out += "\n\n";
    out += kPreservedLine;
  }
  if (suppress_follow_up_questions) {
    out += "\n";
    out += kResumeInstruction;
  }
  return out;
}

std::string truncate_summary(std::string_view text, std::size_t max_chars) {
  if (support::utf8_char_count(text) <= max_chars) return std::string(text);
  // The cut falls on a character boundary, so a multi-byte sequence is not split. With max_chars
  // 3, "abcde" becomes "abc" plus the three-byte ellipsis, 6 bytes in all.
  std::string out(text.substr(0, support::utf8_prefix_bytes_for_chars(text, max_chars)));
  out += "\xE2\x80\xA6";
  return out;
}

// The block is flattened before the cut, so the label counts towards the limit: for a tool named
// "read", "tool_use read(" takes 14 of the 160 characters.
std::string summarize_block(const ContentBlock& block) {
  const std::string raw = std::visit(
      overloaded{
          [](const TextBlock& b) { return b.text; },
          [](const ToolUseBlock& b) { return fmt::format("tool_use {}({})", b.name, b.input); },
          [](const ToolResultBlock& b) {
            return fmt::format("tool_result {}: {}{}", b.tool_name, b.is_error ? "error " : "", b.output);
          },
          [](const ImageBlock& b) { return fmt::format("[image {}]", b.media_type); },
      },
      block);
  return truncate_summary(raw, kBlockSummaryChars);
}

std::optional<std::string> extract_existing_compacted_summary(const ConversationMessage& message) {
  // The role test keeps a user message that quotes the preamble from being taken for a summary.
  if (message.role != MessageRole::System) return std::nullopt;
  const auto text = first_text(message);
  if (!text || text->size() < kPreamble.size() || text->substr(0, kPreamble.size()) != kPreamble) {
    return std::nullopt;
  }
  std::string_view rest = text->substr(kPreamble.size());
  // The resume instruction follows the preserved notice, so this cut removes both. The next one
  // covers a message written without the notice.
  if (const std::size_t cut = rest.find(fmt::format("\n\n{}", kPreservedLine)); cut != std::string_view::npos) {
    rest = rest.substr(0, cut);
  }
  if (const std::size_t cut = rest.find(fmt::format("\n{}", kResumeInstruction)); cut != std::string_view::npos) {
    rest = rest.substr(0, cut);
  }
  return std::string(support::trim_unicode(rest));
}

std::vector<std::string> extract_summary_highlights(std::string_view summary) {
  const std::string formatted = format_compact_summary(summary);
  std::vector<std::string> highlights;
  for (std::string_view raw : split_lines(formatted)) {
    const std::string_view line = support::trim_end_unicode(raw);
    // The highlights end here; the timeline is read separately by extract_timeline when a merge
    // needs it.
    if (line == "- Key timeline:") break;
    if (line.empty() || line == "Summary:" || line == "Conversation summary:") continue;
    highlights.emplace_back(line);
  }
  return highlights;
}

std::vector<std::string> extract_file_candidates(std::string_view text) {
  std::vector<std::string> candidates;
  // Punctuation goes from the two ends only: "(src/main.rs)," gives "src/main.rs", with the inner
  // dot kept.
  auto consider = [&candidates](std::string_view token) {
    while (!token.empty() && is_path_punctuation(token.front())) token.remove_prefix(1);
    while (!token.empty() && is_path_punctuation(token.back())) token.remove_suffix(1);
    // The slash tells a path from a bare name: "main.rs" alone is not listed. "src/main.cpp" is
    // not either, as its extension is not in the table.
    if (token.find('/') != std::string_view::npos && has_source_extension(token)) candidates.emplace_back(token);
  };
  // Tokens end at any White_Space character, not only ASCII blanks.
  std::size_t token_start = std::string_view::npos;
  // decode_utf8_at moves pos past the character it reads, which is why the loop has no step of its
  // own. The saved start, at, lets a token end before the whitespace rather than after it.
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const bool space = support::is_unicode_whitespace(support::decode_utf8_at(text, pos));
    if (space && token_start != std::string_view::npos) {
      consider(text.substr(token_start, at - token_start));
      token_start = std::string_view::npos;
    } else if (!space && token_start == std::string_view::npos) {
      token_start = at;
    }
  }
  // Text that ends inside a token has no whitespace to close it, so the last token is handed over
  // here.
  if (token_start != std::string_view::npos) consider(text.substr(token_start));
  return candidates;
}

}  // namespace runtime
