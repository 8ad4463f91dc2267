#include "render/markdown_stream.hpp"

#include "render/style.hpp"
#include "render/terminal_renderer.hpp"
#include "support/utf8.hpp"

namespace tarvik::render {

namespace {

// What a whole rendering puts between the end of a paragraph, list, code
// block or table and the next block.
constexpr std::string_view kBlockSeparator = "\n\n";

enum class LineKind { Fence, Blank, Other, Undecided };

bool is_fence_start(std::string_view text) {
  return text.size() >= 3 && (text.compare(0, 3, "```") == 0 || text.compare(0, 3, "~~~") == 0);
}

// Length of a UTF-8 sequence from its first byte (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

void MarkdownStreamState::reset_scan() {
  line_start_ = scan_ = lead_end_ = 0;
  lead_done_ = false;
  in_fence_ = false;
}

std::optional<std::string> MarkdownStreamState::push(const TerminalRenderer& renderer, std::string_view delta) {
  pending_.append(delta);
  std::size_t boundary = 0;
  bool found = false;

  // Advances over the current line's leading white space, which may arrive
  // split across pushes, even inside one character.
  auto scan_lead = [&](std::size_t limit, bool complete) {
    while (!lead_done_ && lead_end_ < limit) {
      std::size_t len = sequence_length(static_cast<unsigned char>(pending_[lead_end_]));
      if (lead_end_ + len > limit) {
        if (!complete) return;  // the rest of the character is still to come
        len = limit - lead_end_;
      }
      std::size_t pos = lead_end_;
      const char32_t cp = support::decode_utf8_at(std::string_view(pending_).substr(0, lead_end_ + len), pos);
      if (!is_unicode_space(cp)) {
        lead_done_ = true;
        return;
      }
      lead_end_ = pos;
    }
  };
  auto classify = [&](std::size_t line_end, bool complete) {
    scan_lead(line_end, complete);
    if (!lead_done_) return complete || lead_end_ == line_end ? LineKind::Blank : LineKind::Undecided;
    const std::string_view rest = std::string_view(pending_).substr(lead_end_, line_end - lead_end_);
    if (is_fence_start(rest)) return LineKind::Fence;
    if (rest.size() < 3 && !complete) return LineKind::Undecided;
    return LineKind::Other;
  };

  // Whole lines: the scan state carries over for good.
  if (lead_end_ < line_start_) lead_end_ = line_start_;
  while (true) {
    const std::size_t nl = pending_.find('\n', scan_ > line_start_ ? scan_ : line_start_);
    if (nl == std::string::npos) break;
    const std::size_t end = nl + 1;
    // The newline is white space, so a line of spaces is blank.
    const LineKind kind = classify(end, true);
    if (kind == LineKind::Fence) {
      if (in_fence_) {
        boundary = end;
        found = true;
      }
      in_fence_ = !in_fence_;
    } else if (kind == LineKind::Blank && !in_fence_) {
      boundary = end;
      found = true;
    }
    line_start_ = scan_ = lead_end_ = end;
    lead_done_ = false;
  }
  scan_ = pending_.size();

  // The unfinished last line counts as it stands, but decides nothing for
  // later pushes: more text may still join it.
  if (line_start_ < pending_.size()) {
    const LineKind kind = classify(pending_.size(), false);
    if ((kind == LineKind::Fence && in_fence_) || (kind == LineKind::Blank && !in_fence_)) {
      boundary = pending_.size();
      found = true;
    }
  }
  if (!found) return std::nullopt;

  std::string ready = pending_.substr(0, boundary);
  pending_.erase(0, boundary);
  if (pending_.empty() || boundary > line_start_) {
    reset_scan();
  } else {
    // Cut at a line end outside a fence: the state after it stays valid.
    line_start_ -= boundary;
    lead_end_ -= boundary;
    scan_ -= boundary;
  }
  return release(renderer, ready);
}

std::optional<std::string> MarkdownStreamState::finish(const TerminalRenderer& renderer) {
  std::string rest = std::move(pending_);
  pending_.clear();
  reset_scan();
  if (trim_unicode(rest).empty()) {
    released_ = false;
    return std::nullopt;
  }
  std::string rendered = release(renderer, rest);
  released_ = false;
  return rendered;
}

std::string MarkdownStreamState::release(const TerminalRenderer& renderer, const std::string& text) {
  std::string rendered = renderer.render_markdown(text);
  // A piece of only blank lines renders as nothing and separates nothing.
  if (rendered.empty()) return rendered;
  if (released_) rendered.insert(0, kBlockSeparator);
  released_ = true;
  return rendered;
}

}  // namespace tarvik::render
