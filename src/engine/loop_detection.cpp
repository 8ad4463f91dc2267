#include "engine/loop_detection.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace runtime::loop_detection {

namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

std::uint64_t fnv1a64_update(std::uint64_t hash, std::string_view bytes) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= kFnvPrime;
  }
  return hash;
}

bool is_char_start(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

// Byte offsets of every character of `text`, and its length at the end.
std::vector<std::size_t> char_offsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_char_start(text[i])) offsets.push_back(i);
  }
  offsets.push_back(text.size());
  return offsets;
}

// Tables, list items and headings: text whose shape repeats by design.
bool is_markup(std::string_view piece) {
  const bool table = piece.find('|') != std::string_view::npos && piece.find("---") != std::string_view::npos;
  return table || piece.starts_with("- ") || piece.starts_with("* ") || piece.starts_with("1. ") ||
         piece.starts_with("#");
}

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) { return fnv1a64_update(kFnvOffsetBasis, bytes); }

LoopCheck LoopDetectionService::trip(std::string message) {
  tripped_ = true;
  ++detections_;
  loop_message_ = std::move(message);
  return {loop_message_, detections_};
}

void LoopDetectionService::reset_content() {
  content_history_.clear();
  window_sightings_.clear();
  next_window_ = 0;
}

LoopCheck LoopDetectionService::turn_started() {
  if (tripped_) return {loop_message_, detections_};
  ++turn_count_;
  if (turn_count_ < limits_.max_turns) return {};
  return trip(fmt::format("Turn budget exceeded: {} turns (max {})", turn_count_, limits_.max_turns));
}

LoopCheck LoopDetectionService::check_content(std::string_view piece) {
  if (tripped_) return {loop_message_, detections_};
  if (piece.find("```") != std::string_view::npos) {
    reset_content();
    content_paused_ = true;
    return {};
  }
  if (is_markup(piece)) {
    reset_content();
    content_paused_ = false;
  } else if (content_paused_) {
    return {};
  }

  content_history_.append(piece);
  if (content_history_.size() > kContentHistoryBytes) {
    std::size_t cut = content_history_.size() - kContentHistoryBytes;
    while (cut < content_history_.size() && !is_char_start(content_history_[cut])) ++cut;
    // The scan position counts characters of the history: it moves with
    // the text dropped in front of it, so the scan carries on where it was
    // (sightings already counted stay counted).
    const std::size_t dropped_chars = char_offsets(std::string_view(content_history_).substr(0, cut)).size() - 1;
    next_window_ = next_window_ > dropped_chars ? next_window_ - dropped_chars : 0;
    content_history_.erase(0, cut);
  }
  if (content_history_.size() < kContentWindowChars) return {};

  const auto offsets = char_offsets(content_history_);
  const std::size_t chars = offsets.size() - 1;
  // Each window is recorded once: a stream of tiny pieces must not count
  // one window again at every piece.
  std::size_t start = next_window_;
  for (; start + kContentWindowChars <= chars; start += kContentWindowChars) {
    const std::string_view window(content_history_.data() + offsets[start],
                                  offsets[start + kContentWindowChars] - offsets[start]);
    if (++window_sightings_[fnv1a64(window)] >= limits_.content_threshold) {
      next_window_ = start;
      const std::size_t from = start >= 20 ? start - 20 : 0;
      const std::size_t to = std::min(start + kContentWindowChars, chars);
      const std::string_view snippet(content_history_.data() + offsets[from], offsets[to] - offsets[from]);
      return trip(fmt::format("Repeating content detected: \"{}...\"", snippet));
    }
  }
  next_window_ = start;
  return {};
}

LoopCheck LoopDetectionService::check_tool_call(std::string_view tool_name, std::string_view input) {
  if (tripped_) return {loop_message_, detections_};
  reset_content();
  content_paused_ = false;
  std::uint64_t hash = fnv1a64_update(kFnvOffsetBasis, tool_name);
  hash = fnv1a64_update(hash, ":");
  hash = fnv1a64_update(hash, input);
  if (last_call_hash_ == hash) {
    ++repeat_count_;
    if (repeat_count_ > kAllowedRepeats) {
      return trip(fmt::format("Repeated tool call: {} ({} identical calls in a row)", tool_name, repeat_count_));
    }
    return {};
  }
  last_call_hash_ = hash;
  repeat_count_ = 1;
  return {};
}

std::string loop_failure_text(const LoopCheck& check) {
  return check.message ? *check.message : std::string("loop detection triggered");
}

std::string loop_error_text(const LoopCheck& check) {
  return fmt::format("Loop detected — aborting to prevent infinite execution. {}",
                     check.message ? *check.message : std::string("Infinite loop detected"));
}

}  // namespace runtime::loop_detection
