#include "discovery/skills.hpp"

#include <algorithm>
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
// a list of characters; each "$" waits in the bucket of the first step whose
// number its digits begin with, and is looked at again only when a
// replacement right after its digits makes them longer. A step matches only
// what was there before it began, as one pass of plain replacement does:
// what a step brings in waits for later steps.
//
// A word that is "$" and the number of a later step ("$1 $2 $3 ...") hands
// every "$" it matches on to that step unchanged but for its number. Such
// hand-overs move a whole bucket at once and leave the characters alone; a
// "$" that was handed on is rewritten only when it reaches a step that does
// something else, so a chain of such words costs one move per step, not
// one per "$" and step.
class PlaceholderSteps {
 public:
  PlaceholderSteps(std::string_view text, const std::vector<std::string_view>& words, std::size_t max_bytes)
      : words_(words), max_digits_(decimal_digits(words.size() - 1)), size_(text.size()) {
    const auto count = static_cast<Node>(text.size());
    // Freed characters are reused, so the text never needs many more nodes
    // than the limit lets it hold. A text that outgrows its first room
    // gets that much at once, which spares the copies of growing six
    // arrays step by step; pages are only touched when used.
    most_nodes_ = std::max(text.size(), max_bytes) + 1;
    reserve(std::min(most_nodes_, std::max<std::size_t>(4 * text.size(), 1u << 16)));
    ch_.push_back('\0');
    next_.push_back(count == 0 ? kEnd : 1);
    prev_.push_back(count);
    for (Node i = 1; i <= count; ++i) {
      ch_.push_back(text[i - 1]);
      next_.push_back(i == count ? kEnd : i + 1);
      prev_.push_back(i - 1);
    }
    waiting_.assign(ch_.size(), 0);
    stale_digits_.assign(ch_.size(), 0);
    chain_.assign(ch_.size(), kEnd);
    for (Node i = 1; i <= count; ++i) {
      if (ch_[i] == '$') wait(i, 0);
    }
  }

  /// Applies the steps in order; stops before the first step that would
  /// take the text past `max_bytes`.
  std::string run(std::size_t max_bytes) {
    std::size_t step = 0;
    while (step < words_.size()) {
      auto found = buckets_.begin();
      if (found == buckets_.end() || found->first != step) {
        // No "$" matches this step, so it changes nothing, but a text that
        // is already past the limit stops here as a rewrite would.
        if (size_ > max_bytes || found == buckets_.end()) break;
        step = found->first;
        continue;
      }
      const std::string_view word = words_[step];
      const std::size_t placeholder = 1 + decimal_digits(step);
      const std::size_t hits = found->second.count;
      const std::size_t next_size = size_ - hits * placeholder + hits * word.size();
      if (next_size > max_bytes) break;
      Bucket bucket = found->second;
      buckets_.erase(found);
      size_ = next_size;
      apply(step, bucket);
      ++step;
    }
    // A "$" handed on and still waiting shows the number of the step it
    // waits for.
    for (auto& [waiting_step, bucket] : buckets_) {
      const std::string number = std::to_string(waiting_step);
      for (Node dollar = bucket.moved.head; dollar != kEnd; dollar = chain_[dollar]) {
        rewrite_digits(dollar, stale_digits_[dollar], number);
      }
    }
    std::string out;
    out.reserve(size_);
    for (Node at = next_[kEnd]; at != kEnd; at = next_[at]) out.push_back(ch_[at]);
    return out;
  }

 private:
  using Node = std::uint32_t;
  // Before the first and after the last character; also the end of a
  // bucket's list, since it is never a "$".
  static constexpr Node kEnd = 0;

  struct List {
    Node head = kEnd;
    Node tail = kEnd;
  };
  // The "$"s waiting for one step: those whose characters are up to date,
  // and those handed on by earlier steps, whose characters still show the
  // number of the step they were first handed on from.
  struct Bucket {
    List fresh;
    List moved;
    std::size_t count = 0;
  };

  // What a word of "$" and digits does to a "$" it replaces: hands it on
  // to a later step (its digits are exactly that step's number), or leaves
  // it waiting for nothing ever again (a leading zero, or a number past the
  // last word), whatever digits follow.
  struct Handover {
    enum class Kind { none, onward, stop } kind = Kind::none;
    std::size_t to = 0;
    std::string_view digits;
  };

  Handover handover(std::size_t step) const {
    const std::string_view word = words_[step];
    if (word.size() < 2 || word[0] != '$') return {};
    const std::string_view digits = word.substr(1);
    for (const char c : digits) {
      if (!is_digit(c)) return {};
    }
    if (digits[0] == '0') return {Handover::Kind::stop, 0, digits};
    std::size_t value = 0;
    for (std::size_t length = 1; length <= digits.size(); ++length) {
      value = value * 10 + static_cast<std::size_t>(digits[length - 1] - '0');
      if (value >= words_.size()) return {Handover::Kind::stop, 0, digits};
      if (value > step) {
        if (length < digits.size()) return {};  // the word's remaining digits move
        return {Handover::Kind::onward, value, digits};
      }
    }
    return {};  // the digits after the "$" decide
  }

  void apply(std::size_t step, Bucket& bucket) {
    const std::size_t shown = decimal_digits(step);
    const Handover move = handover(step);
    if (move.kind == Handover::Kind::onward) {
      for (Node dollar = bucket.fresh.head; dollar != kEnd; dollar = chain_[dollar]) {
        stale_digits_[dollar] = static_cast<std::uint8_t>(shown);
      }
      Bucket& target = buckets_[move.to];
      splice(target.moved, bucket.fresh);
      splice(target.moved, bucket.moved);
      target.count += bucket.count;
      return;
    }
    for (List* list : {&bucket.fresh, &bucket.moved}) {
      const bool moved = list == &bucket.moved;
      for (Node dollar = list->head; dollar != kEnd;) {
        const Node next_dollar = chain_[dollar];
        const std::size_t digits = moved ? stale_digits_[dollar] : shown;
        if (move.kind == Handover::Kind::stop) {
          rewrite_digits(dollar, digits, move.digits);
          waiting_[dollar] = 0;
        } else {
          replace(dollar, step, digits);
        }
        dollar = next_dollar;
      }
    }
  }

  void append(List& list, Node node) { splice(list, List{node, node}); }

  void splice(List& into, const List& from) {
    if (from.head == kEnd) return;
    chain_[from.tail] = kEnd;
    if (into.tail == kEnd) {
      into.head = from.head;
    } else {
      chain_[into.tail] = from.head;
    }
    into.tail = from.tail;
  }

  Node new_node(char c) {
    if (!free_.empty()) {
      const Node node = free_.back();
      free_.pop_back();
      ch_[node] = c;
      waiting_[node] = 0;
      stale_digits_[node] = 0;
      return node;
    }
    if (ch_.size() == ch_.capacity() && ch_.size() < most_nodes_) reserve(most_nodes_);
    ch_.push_back(c);
    next_.push_back(kEnd);
    prev_.push_back(kEnd);
    waiting_.push_back(0);
    stale_digits_.push_back(0);
    chain_.push_back(kEnd);
    return static_cast<Node>(ch_.size() - 1);
  }

  void reserve(std::size_t nodes) {
    ch_.reserve(nodes);
    next_.reserve(nodes);
    prev_.reserve(nodes);
    waiting_.reserve(nodes);
    stale_digits_.reserve(nodes);
    chain_.reserve(nodes);
  }

  // Puts the "$" at `dollar` in the bucket of the first step from `from` on
  // whose number its digits begin with; it stays idle when there is none.
  void wait(Node dollar, std::size_t from) {
    waiting_[dollar] = 0;
    std::size_t value = 0;
    Node at = next_[dollar];
    for (std::size_t length = 1; length <= max_digits_ && at != kEnd && is_digit(ch_[at]); ++length) {
      value = value * 10 + static_cast<std::size_t>(ch_[at] - '0');
      if (value >= words_.size()) return;
      if (value >= from) {
        waiting_[dollar] = 1;
        Bucket& bucket = buckets_[value];
        append(bucket.fresh, dollar);
        ++bucket.count;
        return;
      }
      if (value == 0) return;  // "0" is the only number that starts with a zero
      at = next_[at];
    }
  }

  // Replaces the first `count` digits after `dollar` by `digits`.
  void rewrite_digits(Node dollar, std::size_t count, std::string_view digits) {
    Node after = next_[dollar];
    for (std::size_t i = 0; i < count; ++i) {
      const Node gone = after;
      after = next_[after];
      free_.push_back(gone);
    }
    link_in(dollar, digits, after);
  }

  // Links the characters of `text` between `before` and `after`.
  void link_in(Node before, std::string_view text, Node after) {
    Node last = before;
    for (const char c : text) {
      const Node node = new_node(c);
      next_[last] = node;
      prev_[node] = last;
      last = node;
    }
    next_[last] = after;
    prev_[after] = last;
  }

  // Replaces the "$" and the `digits` digits after it by the step's word.
  void replace(Node dollar, std::size_t step, std::size_t digits) {
    const Node before = prev_[dollar];
    Node after = dollar;
    for (std::size_t i = 0; i <= digits; ++i) {
      const Node gone = after;
      after = next_[after];
      free_.push_back(gone);
    }
    const std::string_view word = words_[step];
    link_in(before, word, after);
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
        if (!waiting_[at]) wait(at, from);
        return;
      }
      // Past the longest step number the new digits cannot matter.
      if (!is_digit(ch_[at]) || ++digits >= max_digits_) return;
    }
  }

  const std::vector<std::string_view>& words_;
  const std::size_t max_digits_;
  std::size_t most_nodes_ = 0;
  std::size_t size_;  // of the text as the steps so far have left it
  std::vector<char> ch_;
  std::vector<Node> next_;
  std::vector<Node> prev_;
  std::vector<std::uint8_t> waiting_;       // 1 while a "$" is in a bucket
  std::vector<std::uint8_t> stale_digits_;  // how many digits a handed-on "$" still shows
  std::vector<Node> chain_;                 // the next "$" in the same bucket list
  std::vector<Node> free_;
  std::map<std::size_t, Bucket> buckets_;
};

std::string apply_word_steps(std::string text, const std::vector<std::string_view>& words) {
  if (words.empty() || text.find('$') == std::string::npos) return text;
  // A step shrinks the text at most to a share of one over the placeholder
  // length, so past this size the first step already breaks the limit.
  const std::size_t longest_placeholder = 1 + decimal_digits(words.size() - 1);
  if (text.size() / longest_placeholder > kMaxExpandedPromptBytes) return text;
  return PlaceholderSteps(text, words, kMaxExpandedPromptBytes).run(kMaxExpandedPromptBytes);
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
