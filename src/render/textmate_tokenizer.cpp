#include "render/textmate_tokenizer.hpp"

#include <string>

#include <oniguruma.h>

namespace tarvik::render {

namespace {

// Nested capture patterns and rules that push without consuming are bounded
// so a grammar that loops can't hang the renderer.
constexpr int kMaxDepth = 8;
constexpr std::size_t kMaxStack = 200;

std::string escape_for_regex(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\|(){}[]^$.*+?-#").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int ScopePaths::child(int parent, int atom) {
  const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(parent)) << 32) |
                            static_cast<std::uint32_t>(atom);
  auto [it, fresh] = index_.try_emplace(key, static_cast<int>(nodes_.size()));
  if (fresh) nodes_.push_back(Node{parent, atom});
  return it->second;
}

Tokenizer::Tokenizer(const CompiledGrammar& grammar, ScopePaths& paths, TokenizerLimits limits,
                     SearchStrategy strategy)
    : grammar_(grammar), paths_(paths), limits_(limits), strategy_(strategy), cache_(kMaxDepth + 1), generation_(kMaxDepth + 1, 0) {
  region_ = onig_region_new();
  param_ = onig_new_match_param();
  onig_initialize_match_param(param_);
  onig_set_retry_limit_in_match_of_match_param(param_, limits_.retry_limit);
  onig_set_retry_limit_in_search_of_match_param(param_, limits_.retry_limit);
  const Rule& root = grammar_.rules[grammar_.root];
  const int path = with_scope(-1, root.scope);
  stack_.push_back(Frame{grammar_.root, path, path, -1, -1});
}

Tokenizer::~Tokenizer() {
  onig_region_free(region_, 1);
  onig_free_match_param(param_);
}

int Tokenizer::with_scope(int path, int scope) {
  if (scope < 0) return path;
  for (int atom : grammar_.scopes[scope]) path = paths_.child(path, atom);
  return path;
}

const Regex* Tokenizer::regex(int id) const {
  if (id < 0) return nullptr;
  const std::size_t fixed = grammar_.regexes.size();
  if (static_cast<std::size_t>(id) < fixed) return grammar_.regexes[id].get();
  return dynamic_[id - fixed].get();
}

void Tokenizer::emit(std::vector<Token>& out, std::size_t end, int path) {
  const std::size_t start = out.empty() ? 0 : out.back().end;
  if (end <= start) return;
  if (!out.empty() && out.back().path == path) {
    out.back().end = end;
  } else {
    out.push_back(Token{end, path});
  }
}

bool Tokenizer::over_budget() {
  return (++steps_ & 63) == 0 && std::chrono::steady_clock::now() - line_start_ > limits_.line_budget;
}

Tokenizer::CacheEntry& Tokenizer::entry(int depth, int id) {
  auto& table = cache_[depth];
  if (table.size() <= static_cast<std::size_t>(id)) table.resize(grammar_.regexes.size() + dynamic_.size());
  return table[id];
}

Tokenizer::Status Tokenizer::search(int id, int priority, std::string_view text, int pos, int depth, Found& found) {
  const Regex* re = regex(id);
  if (!re) return Status::Ok;  // a pattern Oniguruma rejected never matches
  // Only a match that starts before the best one so far can win, or at the
  // same place from an earlier pattern.
  const int limit = found.start < 0 ? static_cast<int>(text.size()) + 1
                                    : found.start + (priority < found.priority ? 1 : 0);
  if (limit <= pos) return Status::Ok;
  // Many long patterns end by looking for a bracket: a line without one
  // past `pos` is answered without running them. Looked at only where a
  // search would run, as answers kept from earlier searches cost nothing.
  auto hopeless = [&] {
    return strategy_ == SearchStrategy::Reusing && !re->required().empty() &&
           text.find_first_of(re->required(), pos) == std::string_view::npos;
  };
  // Searches run to the end of the line even when only an early match could
  // win: Oniguruma's search range bounds where its literal prefilter looks,
  // not where a match may start, and a single anchored attempt skips that
  // prefilter, which for the long patterns of some grammars costs more than
  // searching the whole line. The whole-line answer is kept for the
  // searches after it.
  CacheEntry& entry = this->entry(depth, id);
  const std::uint32_t generation = generation_[depth];
  const bool current = strategy_ == SearchStrategy::Reusing && entry.generation == generation &&
                       entry.from <= pos && (entry.start < 0 || entry.start >= pos);
  if (!re->anchored_to_start()) {
    if (!current) {
      const int r = hopeless() ? ONIG_MISMATCH : attempt(re->get(), text, pos, false);
      if (r < 0 && r != ONIG_MISMATCH) return Status::Failed;
      record(entry, r, pos, generation);
    }
  } else if (!re->past_start() || strategy_ == SearchStrategy::Plain) {
    const int r = hopeless() ? ONIG_MISMATCH : attempt(re->get(), text, pos, false);
    if (r < 0 && r != ONIG_MISMATCH) return Status::Failed;
    record(entry, r, pos, generation);
  } else {
    // \G holds only where the search starts, so there the pattern itself is
    // tried; past that point the variant without \G finds the same, and its
    // answer stays good while later searches start before it.
    if (hopeless()) {
      // Neither here nor past here.
      record(entry, ONIG_MISMATCH, pos + 1, generation);
      entry.past_start = true;
      return Status::Ok;
    }
    const int r = attempt(re->get(), text, pos, true);
    if (r < 0 && r != ONIG_MISMATCH) return Status::Failed;
    if (r >= 0) {
      record(entry, r, pos, generation);
    } else if (!(current && entry.past_start && entry.start != pos)) {
      const int past = attempt(re->past_start(), text, pos + 1, false);
      if (past < 0 && past != ONIG_MISMATCH) return Status::Failed;
      record(entry, past, pos + 1, generation);
      entry.past_start = true;
    }
  }
  if (entry.start >= 0 && entry.start < limit) found = Found{id, entry.start, entry.groups[1], priority};
  return Status::Ok;
}

int Tokenizer::attempt(OnigRegexType* re, std::string_view text, int from, bool only_there) {
  if (from > static_cast<int>(text.size())) return ONIG_MISMATCH;
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  if (only_there) {
    const int r = onig_match_with_param(re, begin, end, begin + from, region_, ONIG_OPTION_NONE, param_);
    return r >= 0 ? from : r;
  }
  return onig_search_with_param(re, begin, end, begin + from, end, region_, ONIG_OPTION_NONE, param_);
}

void Tokenizer::record(CacheEntry& entry, int start, int from, std::uint32_t generation) {
  entry.generation = generation;
  entry.past_start = false;
  entry.from = from;
  entry.start = start >= 0 ? start : -1;
  entry.groups.clear();
  if (start < 0) return;
  for (int g = 0; g < region_->num_regs; ++g) {
    entry.groups.push_back(region_->beg[g]);
    entry.groups.push_back(region_->end[g]);
  }
}

int Tokenizer::end_regex_for(const Rule& rule, std::string_view text, int begin_regex, int depth) {
  if (rule.end_regex >= 0) return rule.end_regex;
  // The end refers to what the begin captured (a heredoc's word, a fence's
  // length): substitute it, quoted, and compile that pattern once.
  const auto& g = groups(depth, begin_regex);
  std::string source;
  const std::string& src = rule.end_source;
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (src[i] == '\\' && i + 1 < src.size() && src[i + 1] >= '0' && src[i + 1] <= '9') {
      const std::size_t n = src[i + 1] - '0';
      if (2 * n + 1 < g.size() && g[2 * n] >= 0) source += escape_for_regex(text.substr(g[2 * n], g[2 * n + 1] - g[2 * n]));
      ++i;
    } else if (src[i] == '\\' && i + 1 < src.size()) {
      source += src[i];
      source += src[++i];
    } else {
      source += src[i];
    }
  }
  auto [it, fresh] = dynamic_index_.try_emplace(source, -1);
  if (fresh) {
    dynamic_.push_back(Regex::compile(source));
    it->second = static_cast<int>(grammar_.regexes.size() + dynamic_.size() - 1);
  }
  return it->second;
}

Tokenizer::Status Tokenizer::captures(std::string_view text, int regex_id, const std::vector<CaptureRule>& rules,
                                      int base, std::vector<Token>& out, int depth) {
  const std::vector<int> g = groups(depth, regex_id);  // a copy: nested searches at this depth reuse the entry
  const int match_end = g[1];
  struct Open {
    int end;
    int path;
  };
  std::vector<Open> open;
  int cursor = out.empty() ? 0 : static_cast<int>(out.back().end);
  auto current = [&] { return open.empty() ? base : open.back().path; };
  for (std::size_t i = 0; i < rules.size() && 2 * i + 1 < g.size(); ++i) {
    const CaptureRule& rule = rules[i];
    const int s = g[2 * i], e = g[2 * i + 1];
    if ((rule.scope < 0 && rule.rule < 0) || s < 0 || s >= e || s < cursor) continue;
    while (!open.empty() && open.back().end <= s) {
      emit(out, open.back().end, open.back().path);
      cursor = std::max(cursor, open.back().end);
      open.pop_back();
    }
    emit(out, s, current());
    cursor = s;
    const int path = with_scope(current(), rule.scope);
    if (rule.rule >= 0 && depth < kMaxDepth) {
      std::vector<Frame> inner{Frame{rule.rule, path, path, -1, s}};
      if (run(text.substr(0, e), s, inner, out, depth + 1) == Status::Failed) return Status::Failed;
      emit(out, e, path);
      cursor = e;
    } else {
      open.push_back(Open{e, path});
    }
  }
  while (!open.empty()) {
    emit(out, open.back().end, open.back().path);
    open.pop_back();
  }
  emit(out, match_end, base);
  return Status::Ok;
}

Tokenizer::Status Tokenizer::run(std::string_view text, int pos, std::vector<Frame>& stack, std::vector<Token>& out,
                                 int depth) {
  const int len = static_cast<int>(text.size());
  // Each capture is a text of its own: answers found over another capture at
  // this depth must not be reused.
  if (depth > 0) generation_[depth] = ++generations_;
  while (pos < len) {
    if (over_budget()) return Status::Failed;
    Frame& top = stack.back();
    const Rule& rule = grammar_.rules[top.rule];
    Found found;
    const bool has_end = rule.kind == Rule::Kind::BeginEnd;
    // Patterns compete by position, then by their order; the end pattern
    // comes first, or last with applyEndPatternLast. Short patterns are
    // tried first so the long ones search the fewest positions.
    const int count = static_cast<int>(rule.scan.size());
    if (has_end && search(top.end_regex, rule.end_last ? count : -1, text, pos, depth, found) == Status::Failed) {
      return Status::Failed;
    }
    for (int i : rule.scan_order) {
      if (search(grammar_.rules[rule.scan[i]].regex, i, text, pos, depth, found) == Status::Failed) return Status::Failed;
    }
    const int child_id = found.priority >= 0 && found.priority < count ? rule.scan[found.priority] : -1;
    if (found.start < 0) break;
    emit(out, found.start, top.path);
    if (child_id < 0) {
      const Frame popped = top;
      if (stack.size() == 1) return Status::Failed;
      if (captures(text, found.regex, rule.end_captures, popped.name_path, out, depth) == Status::Failed) {
        return Status::Failed;
      }
      stack.pop_back();
      // An end that consumed nothing where its begin did nothing either
      // would loop forever: the rest of the line keeps the outer scopes.
      if (found.end == pos && popped.enter_pos == pos) break;
      pos = found.end;
      continue;
    }
    const Rule& child = grammar_.rules[child_id];
    const int outer_path = top.path;
    const int name_path = with_scope(outer_path, child.scope);
    if (captures(text, found.regex, child.captures, name_path, out, depth) == Status::Failed) return Status::Failed;
    if (child.kind == Rule::Kind::Match) {
      if (found.end == pos) break;  // an empty match would repeat forever
      pos = found.end;
      continue;
    }
    if (found.end == pos && stack.back().rule == child_id && stack.back().enter_pos == pos) break;
    if (stack.size() >= kMaxStack) return Status::Failed;
    const int end_regex = end_regex_for(child, text, found.regex, depth);
    stack.push_back(Frame{child_id, with_scope(name_path, child.content_scope), name_path, end_regex, found.start});
    pos = found.end;
  }
  emit(out, text.size(), stack.back().path);
  return Status::Ok;
}

bool Tokenizer::tokenize_line(std::string_view line, std::vector<Token>& out) {
  out.clear();
  if (line.size() > limits_.max_line_bytes) return false;
  line_start_ = std::chrono::steady_clock::now();
  steps_ = 0;
  generation_[0] = ++generations_;
  std::vector<Frame> stack = stack_;
  for (auto& frame : stack) frame.enter_pos = -1;
  int pos = 0;
  // A begin/while rule stays open only while its while pattern matches at
  // the start of each following line.
  for (std::size_t i = 1; i < stack.size(); ++i) {
    const Rule& rule = grammar_.rules[stack[i].rule];
    if (rule.kind != Rule::Kind::BeginWhile) continue;
    Found found;
    if (search(stack[i].end_regex, 0, line, pos, 0, found) == Status::Failed) return false;
    if (found.start < 0) {
      stack.resize(i);
      break;
    }
    emit(out, found.start, stack[i - 1].path);
    if (captures(line, found.regex, rule.end_captures, stack[i].name_path, out, 0) == Status::Failed) return false;
    pos = found.end;
  }
  if (run(line, pos, stack, out, 0) == Status::Failed) {
    out.clear();
    return false;
  }
  stack_ = std::move(stack);
  return true;
}

}  // namespace tarvik::render
