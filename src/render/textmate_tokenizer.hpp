#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "render/textmate_grammar.hpp"

using OnigMatchParamType = struct OnigMatchParamStruct;
using OnigRegionType = struct re_registers;

// Runs a compiled TextMate grammar over a text line by line, carrying the
// stack of open begin/end and begin/while rules from one line to the next.
namespace tarvik::render {

/// Scope stacks interned as a tree, so a token carries one number and each
/// distinct stack is looked up in the theme once.
class ScopePaths {
 public:
  /// The path `parent` extended by `atom`; -1 is the empty path.
  int child(int parent, int atom);
  int parent(int path) const { return nodes_[path].parent; }
  int atom(int path) const { return nodes_[path].atom; }
  std::size_t size() const { return nodes_.size(); }

 private:
  struct Node {
    int parent;
    int atom;
  };
  std::vector<Node> nodes_;
  std::unordered_map<std::uint64_t, int> index_;
};

struct Token {
  std::size_t end;  // the token runs from the previous token's end to here
  int path;         // scope path, -1 for none
};

struct TokenizerLimits {
  std::size_t max_line_bytes = 20000;
  std::chrono::milliseconds line_budget{250};
  unsigned long retry_limit = 200000;  // backtracking steps of one search
};

/// How the patterns are searched. Both give the same tokens: `Plain` runs
/// every search afresh, the simplest reading of the matching rules, and is
/// there to check `Reusing` against.
enum class SearchStrategy { Reusing, Plain };

class Tokenizer {
 public:
  Tokenizer(const CompiledGrammar& grammar, ScopePaths& paths, TokenizerLimits limits = {},
            SearchStrategy strategy = SearchStrategy::Reusing);
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  /// Tokens of `line`, which must end in a newline. False when the line
  /// can't be tokenised (too long, a pattern error, an endless loop or the
  /// time budget spent); the rule stack is then as it was before the line,
  /// so the next line starts where this one did.
  bool tokenize_line(std::string_view line, std::vector<Token>& out);

 private:
  struct Frame {
    int rule;
    int path;       // scopes inside the rule (name and contentName)
    int name_path;  // scopes of its begin and end (name only)
    int end_regex;  // into `grammar_.regexes`, or past its end into `dynamic_`
    int enter_pos;  // where in the current line it began, -1 for an earlier line
  };
  struct Found {
    int regex = -1;
    int start = -1;
    int end = -1;
    int priority = 0;  // the pattern's place among its rivals
  };
  struct CacheEntry {
    std::uint32_t generation = 0;
    int from = 0;
    int start = -1;  // -1: no match from `from` to the end of the text
    bool past_start = false;  // found by a \G pattern's variant without it
    std::vector<int> groups;  // begin and end of each group
  };
  enum class Status { Ok, Failed };

  const Regex* regex(int id) const;
  /// Searches pattern `id` from `pos`; makes it `found` when it beats it.
  Status search(int id, int priority, std::string_view text, int pos, int depth, Found& found);
  CacheEntry& entry(int depth, int id);
  /// The start of `re`'s first match from `from` (only at `from` when
  /// `only_there`), ONIG_MISMATCH, or an Oniguruma error; the groups are
  /// left in `region_`.
  int attempt(OnigRegexType* re, std::string_view text, int from, bool only_there);
  /// Stores an answer: the first match from `from` starts at `start`
  /// (negative: none does), its groups taken from `region_`.
  void record(CacheEntry& entry, int start, int from, std::uint32_t generation);
  const std::vector<int>& groups(int depth, int id) { return entry(depth, id).groups; }
  Status run(std::string_view text, int pos, std::vector<Frame>& stack, std::vector<Token>& out, int depth);
  Status captures(std::string_view text, int regex_id, const std::vector<CaptureRule>& rules, int base,
                  std::vector<Token>& out, int depth);
  int end_regex_for(const Rule& rule, std::string_view text, int begin_regex, int depth);
  int with_scope(int path, int scope);
  void emit(std::vector<Token>& out, std::size_t end, int path);
  bool over_budget();

  const CompiledGrammar& grammar_;
  ScopePaths& paths_;
  TokenizerLimits limits_;
  SearchStrategy strategy_;
  std::vector<Frame> stack_;
  // Answers of earlier searches, one table per nesting depth: a capture's
  // patterns search a shorter text than the line, and keeping their answers
  // apart leaves the line's answers valid across the capture.
  std::vector<std::vector<CacheEntry>> cache_;
  std::vector<std::uint32_t> generation_;  // per depth: the text its entries belong to
  std::uint32_t generations_ = 0;
  std::vector<std::unique_ptr<Regex>> dynamic_;
  std::unordered_map<std::string, int> dynamic_index_;
  OnigRegionType* region_;
  OnigMatchParamType* param_;
  std::chrono::steady_clock::time_point line_start_;
  std::size_t steps_ = 0;
};

}  // namespace tarvik::render
