/*
 * Compiles TextMate grammars held as embedded JSON into flat, index-linked tables of rules, scopes
 * and regular expressions. The builder walks the JSON nodes of the base grammar, follows includes
 * into its repositories and into other grammars, and gives each node it reaches one rule id. Once
 * the rules exist, a second pass expands nested groups into a flat scan list per rule and orders
 * it by pattern cost. Each pattern is compiled through Oniguruma on the way, together with a
 * variant for searches past the start anchor and a set of characters a match needs.
 */
#include "render/textmate_grammar.hpp"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <map>
#include <mutex>
#include <unordered_map>

#include <oniguruma.h>

#include <nlohmann/json.hpp>

namespace tarvik::render {

namespace {

// Oniguruma has to be set up before the first onig_new. The once flag makes threads that compile
// their first patterns at the same time wait for a single setup.
void initialise_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

using Json = nlohmann::json;

// Where a rule sits while its includes are resolved: `grammar` is what $self means, `repositories`
// are the name tables in view. Both point into parsed documents, so those must outlive it. It is
// copied for each rule, which keeps a nested repository visible to that rule's descendants and
// hidden from its siblings.
struct Context {
  const Json* grammar = nullptr;
  std::vector<const Json*> repositories;  // innermost last
};

// Writes rules, scopes, atoms and regexes into `out`, which it refers to and doesn't own.
// `set_base` has to come before the first `rule_for`, since an include of $base dereferences that
// pointer.
class Builder {
 public:
  Builder(std::span<const EmbeddedGrammar> grammars, CompiledGrammar& out) : grammars_(grammars), out_(out) {}

  const Json* document(std::string_view scope) {
    for (std::size_t i = 0; i < grammars_.size(); ++i) {
      if (grammars_[i].scope == scope) return document(i);
    }
    return nullptr;
  }

  // Parses a grammar on first use and keeps the result. A failure is stored as null, so a grammar
  // that can't be read isn't parsed again at its next include. The parser is told not to throw;
  // bad JSON gives a value that isn't an object.
  const Json* document(std::size_t index) {
    auto it = documents_.find(index);
    if (it != documents_.end()) return it->second.get();
    const auto text = embedded_text(grammars_[index].json, grammars_[index].json_size);
    auto parsed = std::make_unique<Json>(text ? Json::parse(*text, nullptr, false) : Json());
    const Json* doc = parsed->is_object() ? parsed.get() : nullptr;
    // Moving the pointer hands over ownership but leaves the JSON object where it is, so `doc`
    // stays valid.
    documents_.emplace(index, doc ? std::move(parsed) : nullptr);
    return doc;
  }

  static Context root_context(const Json& grammar) {
    Context ctx{&grammar, {}};
    if (auto it = grammar.find("repository"); it != grammar.end() && it->is_object()) ctx.repositories.push_back(&*it);
    return ctx;
  }

  void set_base(const Json& base) { base_ = &base; }

  // Returns the id of the rule for `node`, building it on the first visit. The memo goes by the
  // node's address alone, so the context of the first visit decides how the includes below it
  // resolve.
  int rule_for(const Json& node, const Context& outer) {
    if (auto it = memo_.find(&node); it != memo_.end()) return it->second;
    const int id = static_cast<int>(out_.rules.size());
    out_.rules.emplace_back();
    // The id is recorded before the children are visited, which is what ends recursion. With the
    // root as rule 0, a $self deep inside finds 0 here instead of descending again.
    memo_[&node] = id;
    if (!node.is_object()) return id;

    Context ctx = outer;
    // The grammar's own repository was already added by `root_context`; the address check keeps it
    // from being added twice.
    if (auto it = node.find("repository"); it != node.end() && it->is_object() && &node != ctx.grammar) {
      ctx.repositories.push_back(&*it);
    }
    // Filled in locally and moved into place at the end: building children appends to
    // `out_.rules`, which may reallocate and would leave a reference to the slot dangling.
    Rule rule;
    if (auto inc = node.find("include"); inc != node.end() && inc->is_string() && !node.contains("match") &&
                                         !node.contains("begin")) {
      // An include that can't be resolved leaves this rule without patterns, so it adds nothing to
      // a scan list.
      if (int target = resolve_include(inc->get<std::string>(), ctx); target >= 0) rule.patterns.push_back(target);
      out_.rules[id] = std::move(rule);
      return id;
    }
    // A grammar's own "name" is a display name; its scope is scopeName.
    rule.scope = scope_of(node, &node == ctx.grammar ? "scopeName" : "name");
    rule.content_scope = scope_of(node, "contentName");
    if (auto m = node.find("match"); m != node.end() && m->is_string()) {
      rule.kind = Rule::Kind::Match;
      rule.regex = add_regex(m->get<std::string>());
      rule.captures = captures(node, "captures", ctx);
    } else if (auto b = node.find("begin"); b != node.end() && b->is_string()) {
      rule.regex = add_regex(b->get<std::string>());
      const bool has_while = node.contains("while");
      rule.kind = has_while ? Rule::Kind::BeginWhile : Rule::Kind::BeginEnd;
      const char* end_key = has_while ? "while" : "end";
      auto e = node.find(end_key);
      // A rule without an end stays open to the end of the block.
      rule.end_source = (e != node.end() && e->is_string()) ? e->get<std::string>() : "\\x{FFFF}";
      // An end such as \1 depends on the text its begin matched, so it can't be compiled here and
      // only its source is kept.
      if (!has_backreference(rule.end_source)) rule.end_regex = add_regex(rule.end_source);
      // Grammars write this flag as a boolean or as a number; true and 1 both set it.
      if (auto last = node.find("applyEndPatternLast"); last != node.end()) {
        rule.end_last = (last->is_boolean() && last->get<bool>()) || (last->is_number() && last->get<double>() != 0);
      }
      // The plain "captures" key serves both ends of the rule when the specific key is missing.
      rule.captures = captures(node, node.contains("beginCaptures") ? "beginCaptures" : "captures", ctx);
      rule.end_captures = captures(node, has_while ? (node.contains("whileCaptures") ? "whileCaptures" : "captures")
                                                   : (node.contains("endCaptures") ? "endCaptures" : "captures"),
                                   ctx);
    }
    if (auto p = node.find("patterns"); p != node.end() && p->is_array()) {
      // Children keep the order of the grammar, which `flatten` carries over into the scan list.
      for (const auto& child : *p) rule.patterns.push_back(rule_for(child, ctx));
    }
    out_.rules[id] = std::move(rule);
    return id;
  }

  // Stores the space-separated names under `key` as a list of atom ids and returns its index in
  // `out_.scopes`, or -1 when there is no name. Runs of spaces add nothing: in "a  b" the second
  // space gives end == pos and is skipped, leaving two atoms.
  int scope_of(const Json& node, const char* key) {
    auto it = node.find(key);
    if (it == node.end() || !it->is_string()) return -1;
    std::vector<int> atoms;
    const std::string text = it->get<std::string>();
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t space = text.find(' ', pos);
      const std::size_t end = space == std::string::npos ? text.size() : space;
      if (end > pos) atoms.push_back(atom(text.substr(pos, end - pos)));
      pos = end + 1;
    }
    if (atoms.empty()) return -1;
    out_.scopes.push_back(std::move(atoms));
    return static_cast<int>(out_.scopes.size() - 1);
  }

  // Gives equal names the same id, which is the name's index in `out_.atoms`. The size is read
  // before the push, so a new name gets the index it is about to occupy.
  int atom(const std::string& name) {
    auto [it, fresh] = atoms_.try_emplace(name, static_cast<int>(out_.atoms.size()));
    if (fresh) out_.atoms.push_back(name);
    return it->second;
  }

 private:
  // Steps over escapes in pairs, so an escaped backslash followed by 1 is not taken for \1.
  static bool has_backreference(std::string_view pattern) {
    for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
      if (pattern[i] != '\\') continue;
      if (pattern[i + 1] >= '0' && pattern[i + 1] <= '9') return true;
      ++i;  // an escaped backslash
    }
    return false;
  }

  // A pattern that fails to compile still takes a slot, holding null. The index stays valid, and
  // users of the table have to check the entry.
  int add_regex(const std::string& source) {
    out_.regexes.push_back(Regex::compile(source));
    return static_cast<int>(out_.regexes.size() - 1);
  }

  // The result is indexed by group number: keys "1" and "3" give four rows, with 0 and 2 left at
  // their defaults. Keys that aren't whole numbers from 0 to 99 are skipped, which also bounds the
  // size of the vector.
  std::vector<CaptureRule> captures(const Json& node, const char* key, const Context& ctx) {
    std::vector<CaptureRule> out;
    auto it = node.find(key);
    if (it == node.end() || !it->is_object()) return out;
    for (const auto& [number, capture] : it->items()) {
      char* end = nullptr;
      const long group = std::strtol(number.c_str(), &end, 10);
      if (end == number.c_str() || *end != '\0' || group < 0 || group > 99 || !capture.is_object()) continue;
      // Keys come sorted as text, "10" before "2", so the vector may only grow; resizing to a
      // smaller group would drop rows already filled.
      if (out.size() <= static_cast<std::size_t>(group)) out.resize(group + 1);
      CaptureRule& row = out[group];
      row.scope = scope_of(capture, "name");
      // A capture with its own patterns becomes a rule of its own, to be applied inside the
      // captured text.
      if (capture.contains("patterns")) row.rule = rule_for(capture, ctx);
    }
    return out;
  }

  // Turns an include into a rule id, or -1 when its target isn't found. $self and $base start from
  // a fresh root context, so repositories nested around the include don't leak into them.
  int resolve_include(const std::string& ref, const Context& ctx) {
    if (ref == "$self") return rule_for(*ctx.grammar, root_context(*ctx.grammar));
    if (ref == "$base") return rule_for(*base_, root_context(*base_));
    if (!ref.empty() && ref[0] == '#') {
      const std::string name = ref.substr(1);
      // Searched from the innermost repository outwards, so a nested entry hides an outer one of
      // the same name.
      for (auto repo = ctx.repositories.rbegin(); repo != ctx.repositories.rend(); ++repo) {
        if (auto it = (*repo)->find(name); it != (*repo)->end()) return rule_for(*it, ctx);
      }
      return -1;
    }
    // Another grammar, whole or one of its repository rules; one we don't
    // embed is left out, and its text is shown in the enclosing colour.
    const std::size_t hash = ref.find('#');
    // "source.css#value" asks for the document "source.css" and then its entry "value". Without a
    // hash, substr up to npos yields the whole reference.
    const Json* other = document(ref.substr(0, hash));
    if (!other) return -1;
    Context other_ctx = root_context(*other);
    if (hash == std::string::npos) return rule_for(*other, other_ctx);
    if (other_ctx.repositories.empty()) return -1;
    auto it = other_ctx.repositories[0]->find(ref.substr(hash + 1));
    if (it == other_ctx.repositories[0]->end()) return -1;
    return rule_for(*it, other_ctx);
  }

  std::span<const EmbeddedGrammar> grammars_;
  CompiledGrammar& out_;
  std::map<std::size_t, std::unique_ptr<Json>> documents_;
  // Keyed by node address, which works because `documents_` keeps each parsed grammar alive and in
  // place as long as the builder.
  std::unordered_map<const Json*, int> memo_;
  std::unordered_map<std::string, int> atoms_;
  const Json* base_ = nullptr;
};

void flatten(const std::vector<Rule>& rules, int id, std::vector<int>& out, std::vector<int>& seen, int stamp);

// The builder and its parsed JSON end with this function; what is returned links its parts by
// index.
std::optional<CompiledGrammar> compile(std::span<const EmbeddedGrammar> grammars, std::size_t base) {
  CompiledGrammar out;
  Builder builder(grammars, out);
  const Json* doc = builder.document(base);
  if (!doc) return std::nullopt;
  builder.set_base(*doc);
  out.root = builder.rule_for(*doc, Builder::root_context(*doc));
  // Sized once the rule table is complete. The loop below adds no rules, so the references it
  // holds into the table stay valid.
  std::vector<int> seen(out.rules.size(), -1);
  for (std::size_t i = 0; i < out.rules.size(); ++i) {
    Rule& rule = out.rules[i];
    // The rule's own index serves as the stamp, so `seen` needs no clearing between rules; the
    // initial -1 equals no index.
    for (int child : rule.patterns) flatten(out.rules, child, rule.scan, seen, static_cast<int>(i));
    // A rule without a usable regex costs 0 and sorts to the front.
    auto cost = [&](int index) {
      const int regex = out.rules[rule.scan[index]].regex;
      return regex >= 0 && out.regexes[regex] ? out.regexes[regex]->size() : 0;
    };
    // Holds positions in `scan`, not rule ids, so the grammar's priority can still be read from
    // it. Costs of 40, 5 and 5 give the order 1, 2, 0; the stable sort keeps equal costs in
    // grammar order.
    rule.scan_order.resize(rule.scan.size());
    for (std::size_t k = 0; k < rule.scan.size(); ++k) rule.scan_order[k] = static_cast<int>(k);
    std::stable_sort(rule.scan_order.begin(), rule.scan_order.end(),
                     [&](int a, int b) { return cost(a) < cost(b); });
  }
  return out;
}

// Appends the non-group rules reachable from `id` in grammar order, each once per stamp. Marking a
// group before entering it also stops groups that include each other.
void flatten(const std::vector<Rule>& rules, int id, std::vector<int>& out, std::vector<int>& seen, int stamp) {
  if (id < 0 || seen[id] == stamp) return;
  seen[id] = stamp;
  const Rule& rule = rules[id];
  if (rule.kind != Rule::Kind::Group) {
    out.push_back(id);
    return;
  }
  for (int child : rule.patterns) flatten(rules, child, out, seen, stamp);
}

// `pattern` with each \G replaced by an assertion that always fails;
// none when a \G sits inside a character class, where that can't be done.
std::optional<std::string> without_start_anchor(std::string_view pattern) {
  std::string out;
  // Depth of nested brackets, since Oniguruma allows a class within a class.
  int in_class = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'G') {
        if (in_class > 0) return std::nullopt;
        out += "(?!)";
      } else {
        // Escapes are copied as pairs, so \[ doesn't change the depth and the G after an escaped
        // backslash isn't read as an anchor.
        out += c;
        out += pattern[i + 1];
      }
      ++i;
      continue;
    }
    if (c == '[') ++in_class;
    if (c == ']' && in_class > 0) --in_class;
    out += c;
  }
  return out;
}

// Reads a pattern far enough to find characters one of which any match must
// contain or be followed by. Anything it doesn't fully understand gives no
// set, which only costs the search it would have spared.
class RequiredCharacters {
 public:
  using Set = std::bitset<256>;

  explicit RequiredCharacters(std::string_view p) : p_(p) {}

  std::optional<Set> run() {
    auto set = sequence();
    // A stray closing parenthesis stops `sequence` early; the leftover text then means the pattern
    // wasn't understood.
    if (!ok_ || i_ != p_.size()) return std::nullopt;
    return set;
  }

 private:
  // Alternatives up to a closing parenthesis or the end: the union of their
  // sets when each has one.
  std::optional<Set> sequence() {
    std::optional<Set> all;
    bool every = true;
    for (;;) {
      // The set of the latest element that must match stands for the whole alternative. For
      // "ab|cd" the sets are {b} and {d}, and the union is {b, d}; "ab?" falls back to {a}.
      std::optional<Set> last;
      while (ok_ && i_ < p_.size() && p_[i_] != '|' && p_[i_] != ')') {
        auto item = this->item();
        if (item) last = item;
      }
      if (!ok_) return std::nullopt;
      // One alternative without a set spoils the union, because a match could go through it and
      // contain none of the characters.
      if (!last) every = false;
      else all = all ? (*all | *last) : *last;
      if (i_ < p_.size() && p_[i_] == '|') {
        ++i_;
        continue;
      }
      break;
    }
    return every ? all : std::nullopt;
  }

  // One element with its quantifier; its set when it must match.
  std::optional<Set> item() {
    std::optional<Set> set;
    const char c = p_[i_];
    if (c == '\\') {
      set = escape();
    } else if (c == '[') {
      set = char_class();
    } else if (c == '(') {
      set = group();
    } else if (c == '.' || c == '^' || c == '$') {
      ++i_;
    } else if (c == '*' || c == '+' || c == '?' || c == '{') {
      // A quantifier with nothing before it, or a brace Oniguruma would take
      // as a literal: too rare to be worth reading.
      ok_ = false;
      return std::nullopt;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      skip_character();  // a quantifier applies to the whole character
    } else {
      set = single(static_cast<unsigned char>(c));
      ++i_;
    }
    if (!ok_) return std::nullopt;
    // The quantifier has to be consumed even when the element has no set, or the next `item` would
    // start on it and give up.
    return quantifier() ? set : std::nullopt;
  }

  // Skips a quantifier; true when there is none (the element must match).
  bool quantifier() {
    bool required = true;
    // Loops because quantifiers stack. In "a+?" the lazy mark counts as optional too, which merely
    // loses a set.
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (c == '?' || c == '*') {
        required = false;
        ++i_;
      } else if (c == '+') {
        ++i_;
      } else if (c == '{') {
        const std::size_t close = p_.find('}', i_);
        if (close == std::string_view::npos) {
          ok_ = false;
          return false;
        }
        const std::string_view body = p_.substr(i_ + 1, close - i_ - 1);
        if (body.empty() || body.find_first_not_of("0123456789,") != std::string_view::npos) {
          ok_ = false;  // a literal brace: not worth telling apart
          return false;
        }
        // {2,3} still requires the element, while {0,1} and {,3} allow none of it.
        if (body[0] == ',' || body[0] == '0') required = false;
        i_ = close + 1;
      } else {
        break;
      }
    }
    return required;
  }

  static Set single(unsigned char c) {
    Set s;
    s.set(c);
    return s;
  }

  static bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

  std::optional<Set> escape() {
    if (i_ + 1 >= p_.size()) {
      ok_ = false;
      return std::nullopt;
    }
    const char e = p_[i_ + 1];
    if (static_cast<unsigned char>(e) >= 0x80) {
      ++i_;
      skip_character();
      return std::nullopt;
    }
    i_ += 2;
    // An escaped punctuation character stands for itself: \. gives the set {.}.
    if (!is_word(e)) return single(static_cast<unsigned char>(e));
    if (e == 'n') return single('\n');
    if (e == 't') return single('\t');
    if (e == 'r') return single('\r');
    // Escapes with an argument: skip it whole so its characters aren't
    // taken for elements.
    if (e == 'x' || e == 'o' || e == 'p' || e == 'P') {
      if (i_ < p_.size() && p_[i_] == '{') return skip_to('}');
      if (e == 'x') {
        while (i_ < p_.size() && std::isxdigit(static_cast<unsigned char>(p_[i_]))) ++i_;
      }
      if (e == 'o') ok_ = false;
      return std::nullopt;
    }
    if (e == 'u') {
      for (int k = 0; k < 4 && i_ < p_.size() && std::isxdigit(static_cast<unsigned char>(p_[i_])); ++k) ++i_;
      return std::nullopt;
    }
    if (e == 'g' || e == 'k') {
      if (i_ < p_.size() && p_[i_] == '<') return skip_to('>');
      if (i_ < p_.size() && p_[i_] == '\'') {
        // Steps past the opening quote, which is the same character as the closing one and would
        // otherwise be found first.
        ++i_;
        return skip_to('\'');
      }
      ok_ = false;
      return std::nullopt;
    }
    if (e >= '0' && e <= '9') {
      while (i_ < p_.size() && std::isdigit(static_cast<unsigned char>(p_[i_]))) ++i_;
      return std::nullopt;
    }
    if (e == 'c' || e == 'C' || e == 'M') ok_ = false;  // control and meta characters
    return std::nullopt;  // a class (\w, \s, \h ...) or an anchor
  }

  // A UTF-8 character of several bytes.
  void skip_character() {
    ++i_;
    while (i_ < p_.size() && (static_cast<unsigned char>(p_[i_]) & 0xC0) == 0x80) ++i_;
  }

  // Moves just past the next `close`. It returns no set in either case, so callers can return its
  // result directly.
  std::optional<Set> skip_to(char close) {
    const std::size_t at = p_.find(close, i_);
    if (at == std::string_view::npos) {
      ok_ = false;
    } else {
      i_ = at + 1;
    }
    return std::nullopt;
  }

  // A class gives its characters when it lists plain ones only.
  std::optional<Set> char_class() {
    // Anything beyond plain characters clears `simple`, but reading goes on, because `i_` must end
    // up after the closing bracket.
    Set set;
    bool simple = true;
    ++i_;
    if (i_ < p_.size() && p_[i_] == '^') {
      simple = false;
      ++i_;
    }
    // A bracket right after the opening is a literal: "[]a]" gives the characters ] and a.
    if (i_ < p_.size() && p_[i_] == ']') {
      set.set(']');
      ++i_;
    }
    int depth = 1;
    while (i_ < p_.size() && depth > 0) {
      const char c = p_[i_];
      if (c == '\\') {
        if (i_ + 1 >= p_.size()) break;
        const char e = p_[i_ + 1];
        if (e == 'n') set.set('\n');
        else if (e == 't') set.set('\t');
        else if (e == 'r') set.set('\r');
        else if (is_word(e) || static_cast<unsigned char>(e) >= 0x80) simple = false;
        else set.set(static_cast<unsigned char>(e));
        i_ += 2;
        continue;
      }
      if (c == '[') {
        ++depth;
        simple = false;
      } else if (c == ']') {
        --depth;
      } else if (c == '-' || c == '&' || static_cast<unsigned char>(c) >= 0x80) {
        simple = false;  // ranges and intersections
      } else {
        set.set(static_cast<unsigned char>(c));
      }
      ++i_;
    }
    if (depth > 0) {
      ok_ = false;
      return std::nullopt;
    }
    // An empty set would claim that no character can satisfy the class, so it is treated as
    // unknown.
    if (simple && set.none()) simple = false;
    return simple ? std::optional<Set>(set) : std::nullopt;
  }

  std::optional<Set> group() {
    ++i_;
    bool counts = true;  // its contents must match at or after the start
    if (i_ < p_.size() && p_[i_] == '?') {
      const std::string_view rest = p_.substr(i_ + 1);
      if (rest.starts_with(":") || rest.starts_with(">") || rest.starts_with("=")) {
        i_ += 2;
      } else if (rest.starts_with("!")) {
        i_ += 2;
        // The contents are still read, to find the closing parenthesis, but what must not match
        // can't be required.
        counts = false;
      } else if (rest.starts_with("<=") || rest.starts_with("<!")) {
        i_ += 3;
        counts = false;  // looks behind the start
      } else if (rest.starts_with("#")) {
        skip_to(')');
        return std::nullopt;
      } else if (rest.starts_with("<") || rest.starts_with("'")) {
        const char close = rest[0] == '<' ? '>' : '\'';
        i_ += 2;
        skip_to(close);
      } else {
        // The sets are exact about case, so reading on past an option such as (?i) would give
        // wrong ones.
        ok_ = false;  // options, conditions, absence: not read
        return std::nullopt;
      }
    }
    auto set = sequence();
    if (!ok_ || i_ >= p_.size() || p_[i_] != ')') {
      ok_ = false;
      return std::nullopt;
    }
    ++i_;
    return counts ? set : std::nullopt;
  }

  std::string_view p_;
  std::size_t i_ = 0;
  // Once false it stays false, and `run` then reports no set whatever was collected.
  bool ok_ = true;
};

}  // namespace

// The set as a string of bytes in ascending order: "ab|cd" gives "bd". An empty result means
// nothing is known about the pattern, not that it can't match.
std::string required_characters(std::string_view pattern) {
  std::string out;
  if (auto set = RequiredCharacters(pattern).run()) {
    for (int c = 0; c < 256; ++c) {
      if ((*set)[c]) out += static_cast<char>(c);
    }
  }
  return out;
}

// Returns null when Oniguruma rejects the pattern; the `Regex` takes ownership of both compiled
// forms.
std::unique_ptr<Regex> Regex::compile(std::string_view pattern) {
  initialise_oniguruma();
  auto build = [](std::string_view source) -> OnigRegex {
    OnigRegex regex = nullptr;
    OnigErrorInfo info;
    const auto* start = reinterpret_cast<const OnigUChar*>(source.data());
    if (onig_new(&regex, start, start + source.size(), ONIG_OPTION_CAPTURE_GROUP, ONIG_ENCODING_UTF8,
                 ONIG_SYNTAX_DEFAULT, &info) != ONIG_NORMAL) {
      return nullptr;
    }
    return regex;
  };
  OnigRegex regex = build(pattern);
  if (!regex) return nullptr;
  const auto past_start = without_start_anchor(pattern);
  // The rewrite copies everything but \G unchanged, so a difference means the pattern has one.
  // "\Gfoo" becomes "(?!)foo", and no result at all means a \G inside a class, which counts as
  // anchored too.
  const bool anchored = !past_start || *past_start != pattern;
  // Stays null when there is no \G, when it couldn't be replaced, or when the rewritten pattern
  // doesn't compile.
  OnigRegex past = anchored && past_start ? build(*past_start) : nullptr;
  return std::unique_ptr<Regex>(new Regex(regex, past, anchored, pattern.size(), required_characters(pattern)));
}

Regex::~Regex() {
  onig_free(regex_);
  if (past_start_) onig_free(past_start_);
}

// `base` is an index into `grammars` and must be in range, as it is used unchecked. The result is
// empty when the base grammar can't be read as a JSON object or an exception stops the build.
std::optional<CompiledGrammar> compile_grammar(std::span<const EmbeddedGrammar> grammars, std::size_t base) {
  try {
    return compile(grammars, base);
  } catch (const std::exception&) {
    return std::nullopt;  // a grammar of an unexpected shape: its code is shown plain
  }
}

}  // namespace tarvik::render
