#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render/embedded_assets.hpp"

using OnigRegexType = struct re_pattern_buffer;

// A TextMate grammar compiled for matching: its rules flattened into one
// table (includes resolved, other embedded grammars pulled in by scope
// name) and every fixed pattern compiled once with Oniguruma.
namespace tarvik::render {

/// One compiled Oniguruma pattern.
class Regex {
 public:
  /// The compiled pattern, or none when Oniguruma rejects it.
  static std::unique_ptr<Regex> compile(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  OnigRegexType* get() const { return regex_; }
  /// True when the pattern uses \G, whose meaning depends on where a
  /// search starts, so an earlier search's answer can't be reused.
  bool anchored_to_start() const { return anchored_; }
  /// For a pattern with \G: the same pattern with \G never matching, which
  /// finds what the pattern finds past a search's first position and so
  /// can be reused like any other; null when it doesn't compile.
  OnigRegexType* past_start() const { return past_start_; }
  /// Length of the pattern's source: a rough measure of a search's cost.
  std::size_t size() const { return size_; }
  /// Characters one of which every match holds or is followed by (see
  /// `required_characters`); empty when none is known.
  const std::string& required() const { return required_; }

 private:
  Regex(OnigRegexType* regex, OnigRegexType* past_start, bool anchored, std::size_t size, std::string required)
      : regex_(regex), past_start_(past_start), anchored_(anchored), size_(size), required_(std::move(required)) {}
  OnigRegexType* regex_;
  OnigRegexType* past_start_;
  bool anchored_;
  std::size_t size_;
  std::string required_;
};

/// Characters of which one must occur at or after the start of any match of
/// `pattern`, within the match or in what it looks ahead at: a text with
/// none of them past the search start can't match, so the search is
/// skipped. Empty when the pattern gives no such set (or isn't understood).
std::string required_characters(std::string_view pattern);

struct CaptureRule {
  int scope = -1;  // index into `CompiledGrammar::scopes`, or -1
  int rule = -1;   // rule whose patterns tokenise the captured text, or -1
};

struct Rule {
  enum class Kind { Match, BeginEnd, BeginWhile, Group };
  Kind kind = Kind::Group;
  int scope = -1;          // name
  int content_scope = -1;  // contentName
  int regex = -1;          // match, or begin
  int end_regex = -1;      // end, or while; -1 when it refers to the begin's groups
  std::string end_source;  // end or while pattern as written
  bool end_last = false;   // applyEndPatternLast
  std::vector<CaptureRule> captures;      // match, or beginCaptures
  std::vector<CaptureRule> end_captures;  // endCaptures, or whileCaptures
  std::vector<int> patterns;              // as written (groups included)
  std::vector<int> scan;                  // patterns with groups flattened
  std::vector<int> scan_order;            // indices into `scan`, shortest pattern first
};

struct CompiledGrammar {
  std::vector<Rule> rules;
  int root = 0;
  std::vector<std::unique_ptr<Regex>> regexes;  // null where the pattern failed to compile
  std::vector<std::string> atoms;               // one scope name each ("keyword.control")
  std::vector<std::vector<int>> scopes;         // a rule's name: its atoms in order
};

/// Compiles the grammar `base` (by index into `grammars`), pulling in the
/// other grammars it includes by scope name; none when its JSON is unusable.
std::optional<CompiledGrammar> compile_grammar(std::span<const EmbeddedGrammar> grammars, std::size_t base);

}  // namespace tarvik::render
