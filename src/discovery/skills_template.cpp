#include "discovery/skills.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/utf8.hpp"

namespace runtime {

namespace fs = std::filesystem;

namespace {

// Each "$N" step rewrites the previous step's output, so arguments that hold
// further placeholders ("$1$1 $2$2 ...") double the text at every word. The
// arguments can come from a request (hosted skills), so a step that would
// take the prompt past this size is not applied, nor is any step after it.
constexpr std::size_t kMaxExpandedPromptBytes = 4u << 20;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t start = 0;
  for (std::size_t hit; (hit = text.find(from, start)) != std::string::npos; start = hit + from.size()) {
    out.append(text, start, hit - start);
    out.append(to);
  }
  if (start == 0) return;
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t decimal_digits(std::size_t n) {
  std::size_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

// Gives the text that rewriting the whole text once per word would give
// ("$0" by word 0, then "$1" by word 1, ..., each step on the previous
// step's output), without reading the whole text at every step. The text is
// a list of characters; each "$" waits for the first step whose number its
// digits begin with, and is looked at again only when a replacement right
// after its digits makes them longer. A step matches only what was there
// before it began, as one pass of plain replacement does: what a step brings
// in waits for later steps.
class PlaceholderSteps {
 public:
  PlaceholderSteps(std::string_view text, const std::vector<std::string_view>& words)
      : words_(words), max_digits_(decimal_digits(words.size() - 1)), size_(text.size()) {
    const auto count = static_cast<Node>(text.size());
    ch_.reserve(text.size() + 1);
    next_.reserve(text.size() + 1);
    prev_.reserve(text.size() + 1);
    ch_.push_back('\0');
    next_.push_back(count == 0 ? kEnd : 1);
    prev_.push_back(count);
    for (Node i = 1; i <= count; ++i) {
      ch_.push_back(text[i - 1]);
      next_.push_back(i == count ? kEnd : i + 1);
      prev_.push_back(i - 1);
    }
    waiting_.assign(ch_.size(), kIdle);
    for (Node i = 1; i <= count; ++i) {
      if (ch_[i] == '$') wait(i, 0);
    }
  }

  /// Applies the steps in order; stops before the first step that would
  /// take the text past `max_bytes`.
  std::string run(std::size_t max_bytes) {
    std::size_t step = 0;
    while (step < words_.size()) {
      auto bucket = buckets_.begin();
      if (bucket == buckets_.end() || bucket->first != step) {
        // No "$" matches this step, so it changes nothing, but a text that
        // is already past the limit stops here as a rewrite would.
        if (size_ > max_bytes || bucket == buckets_.end()) break;
        step = bucket->first;
        continue;
      }
      const std::vector<Node> dollars = std::move(bucket->second);
      buckets_.erase(bucket);
      const std::string_view word = words_[step];
      const std::size_t placeholder = 1 + decimal_digits(step);
      const std::size_t hits = dollars.size();
      if (size_ - hits * placeholder + hits * word.size() > max_bytes) break;
      for (const Node dollar : dollars) replace(dollar, step, placeholder);
      ++step;
    }
    std::string out;
    out.reserve(size_);
    for (Node at = next_[kEnd]; at != kEnd; at = next_[at]) out.push_back(ch_[at]);
    return out;
  }

 private:
  using Node = std::uint32_t;
  static constexpr Node kEnd = 0;  // before the first and after the last character
  static constexpr std::uint32_t kIdle = UINT32_MAX;

  Node new_node(char c) {
    if (!free_.empty()) {
      const Node node = free_.back();
      free_.pop_back();
      ch_[node] = c;
      waiting_[node] = kIdle;
      return node;
    }
    ch_.push_back(c);
    next_.push_back(kEnd);
    prev_.push_back(kEnd);
    waiting_.push_back(kIdle);
    return static_cast<Node>(ch_.size() - 1);
  }

  // Puts the "$" at `dollar` in the bucket of the first step from `from` on
  // whose number its digits begin with; it stays idle when there is none.
  void wait(Node dollar, std::size_t from) {
    waiting_[dollar] = kIdle;
    std::size_t value = 0;
    Node at = next_[dollar];
    for (std::size_t length = 1; length <= max_digits_ && at != kEnd && is_digit(ch_[at]); ++length) {
      value = value * 10 + static_cast<std::size_t>(ch_[at] - '0');
      if (value >= words_.size() || value >= kIdle) return;
      if (value >= from) {
        waiting_[dollar] = static_cast<std::uint32_t>(value);
        buckets_[value].push_back(dollar);
        return;
      }
      if (value == 0) return;  // "0" is the only number that starts with a zero
      at = next_[at];
    }
  }

  void replace(Node dollar, std::size_t step, std::size_t placeholder) {
    const Node before = prev_[dollar];
    Node after = dollar;
    for (std::size_t i = 0; i < placeholder; ++i) {
      const Node gone = after;
      after = next_[after];
      free_.push_back(gone);
    }
    const std::string_view word = words_[step];
    Node last = before;
    for (const char c : word) {
      const Node node = new_node(c);
      next_[last] = node;
      prev_[node] = last;
      last = node;
    }
    next_[last] = after;
    prev_[after] = last;
    size_ = size_ - placeholder + word.size();

    for (Node at = next_[before]; at != after; at = next_[at]) {
      if (ch_[at] == '$') wait(at, step + 1);
    }
    if (!word.empty() && is_digit(word.front())) lengthened(before, step + 1);
  }

  // Digits brought in right after a "$" and its digits make them longer. A
  // "$" that waits keeps its step (longer digits only spell larger numbers);
  // an idle one may now have a step to wait for.
  void lengthened(Node end_of_digits, std::size_t from) {
    std::size_t digits = 0;
    for (Node at = end_of_digits; at != kEnd; at = prev_[at]) {
      if (ch_[at] == '$') {
        if (waiting_[at] == kIdle) wait(at, from);
        return;
      }
      // Past the longest step number the new digits cannot matter.
      if (!is_digit(ch_[at]) || ++digits >= max_digits_) return;
    }
  }

  const std::vector<std::string_view>& words_;
  const std::size_t max_digits_;
  std::size_t size_;
  std::vector<char> ch_;
  std::vector<Node> next_;
  std::vector<Node> prev_;
  std::vector<std::uint32_t> waiting_;  // the step a "$" waits for, or kIdle
  std::vector<Node> free_;
  std::map<std::size_t, std::vector<Node>> buckets_;
};

std::string apply_word_steps(std::string text, const std::vector<std::string_view>& words) {
  if (words.empty() || text.find('$') == std::string::npos) return text;
  // A step shrinks the text at most to a share of one over the placeholder
  // length, so past this size the first step already breaks the limit.
  const std::size_t longest_placeholder = 1 + decimal_digits(words.size() - 1);
  if (text.size() / longest_placeholder > kMaxExpandedPromptBytes) return text;
  return PlaceholderSteps(text, words).run(kMaxExpandedPromptBytes);
}

}  // namespace

std::string expand_prompt_template(std::string_view text, std::string_view arguments,
                                   const std::optional<fs::path>& skill_dir) {
  std::string out(text);
  replace_all(out, "$ARGUMENTS", arguments);
  out = apply_word_steps(std::move(out), split_unicode_words(arguments));
  if (skill_dir) replace_all(out, "${TARVIK_SKILL_DIR}", support::utf8_lossy(skill_dir->string()));
  return out;
}

}  // namespace runtime
