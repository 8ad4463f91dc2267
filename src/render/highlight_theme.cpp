/*
 * Reduces theme JSON to a flat list of selectors with colours, then answers a lookup by scoring
 * every entry against a stack of scopes. Parsing is lenient: a rule it can't use is skipped, so a
 * damaged theme gives fewer colours and not an error. Two properties of the list matter to
 * `foreground`: entries stay in document order, since the index breaks ties, and no entry has
 * empty `parts`, since the last part is read unchecked.
 */
#include "render/highlight_theme.hpp"

#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

namespace tarvik::render {

namespace {

// Accepts 3, 4, 6 or 8 hex digits after `#`; the alpha digits of the 4 and 8 forms are neither
// read nor checked. A single digit is doubled by multiplying by 17, so `#f80` gives 255, 136, 0.
std::optional<Rgb> parse_color(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  auto hex = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int n = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      const char c = text[i];
      const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      n = n * 16 + d;
    }
    return len == 1 ? n * 17 : n;
  };
  if (text.empty() || text[0] != '#') return std::nullopt;
  const std::size_t digits = text.size() - 1;
  const std::size_t step = (digits == 3 || digits == 4) ? 1 : (digits == 6 || digits == 8) ? 2 : 0;
  if (step == 0) return std::nullopt;
  auto r = hex(1, step), g = hex(1 + step, step), b = hex(1 + 2 * step, step);
  if (!r || !g || !b) return std::nullopt;
  return Rgb{static_cast<std::uint8_t>(*r), static_cast<std::uint8_t>(*g), static_cast<std::uint8_t>(*b)};
}

// A prefix counts only when it ends at a dot or at the scope's end: `string` matches
// `string.quoted` but not `strings`.
bool selector_matches(std::string_view selector, std::string_view scope) {
  return scope.size() >= selector.size() && scope.compare(0, selector.size(), selector) == 0 &&
         (scope.size() == selector.size() || scope[selector.size()] == '.');
}

// Blank pieces are dropped, so repeated separators are harmless and callers may read the first
// character of each piece.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find(sep, pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(pos, end - pos);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t' || piece.front() == '\n')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t' || piece.back() == '\n')) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    pos = end + 1;
  }
  return out;
}

}  // namespace

HighlightTheme HighlightTheme::parse(std::string_view json) {
  HighlightTheme theme;
  // The `false` turns exceptions off: malformed text gives a discarded value, which is not an
  // object and so ends in the empty theme.
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object()) return theme;
  if (auto colors = doc.find("colors"); colors != doc.end() && colors->is_object()) {
    if (auto fg = colors->find("editor.foreground"); fg != colors->end()) theme.plain_ = parse_color(*fg);
  }
  auto rules = doc.find("tokenColors");
  if (rules == doc.end() || !rules->is_array()) return theme;
  for (const auto& rule : *rules) {
    if (!rule.is_object()) continue;
    auto settings = rule.find("settings");
    if (settings == rule.end() || !settings->is_object()) continue;
    auto fg = settings->find("foreground");
    if (fg == settings->end()) continue;
    auto color = parse_color(*fg);
    if (!color) continue;
    auto scope = rule.find("scope");
    // This comes after `editor.foreground` was read, so a rule without a scope overrides it, and
    // the last such rule wins.
    if (scope == rule.end()) {
      theme.plain_ = color;  // the rule without a scope sets plain text
      continue;
    }
    std::vector<std::string> selectors;
    if (scope->is_string()) {
      selectors = split(scope->get<std::string>(), ',');
    } else if (scope->is_array()) {
      for (const auto& s : *scope) {
        if (s.is_string()) {
          for (auto& piece : split(s.get<std::string>(), ',')) selectors.push_back(std::move(piece));
        }
      }
    }
    for (const auto& selector : selectors) {
      auto parts = split(selector, ' ');
      // Exclusions ("a - b") are rare in themes; such a rule is left out
      // rather than applied where it was meant not to be.
      bool exclusion = false;
      for (const auto& p : parts) exclusion = exclusion || p == "-" || p[0] == '-';
      if (parts.empty() || exclusion) continue;
      // Each comma-separated alternative becomes an entry of its own: `a b, c` adds {a, b} and {c}
      // with the same colour.
      theme.entries_.push_back(Entry{std::move(parts), *color});
    }
  }
  return theme;
}

std::optional<Rgb> HighlightTheme::foreground(const std::vector<std::string_view>& scopes) const {
  // (depth of the scope the last part matched, its dots, parts, rule order)
  std::tuple<int, int, int, int> best{-1, -1, -1, -1};
  std::optional<Rgb> color = plain_;
  for (std::size_t e = 0; e < entries_.size(); ++e) {
    const auto& parts = entries_[e].parts;
    // Goes from the deepest scope outwards, so the first position where the whole selector fits is
    // this entry's best and the loop can stop there.
    for (int i = static_cast<int>(scopes.size()) - 1; i >= 0; --i) {
      if (!selector_matches(parts.back(), scopes[i])) continue;
      int next = i - 1;
      bool ok = true;
      // The other parts are matched from right to left, each to the nearest scope further out,
      // with gaps allowed. For parts {meta, string} and scopes {source, meta.a, other, string.b},
      // `string` takes index 3, `other` is passed over and `meta` takes index 1.
      for (int p = static_cast<int>(parts.size()) - 2; p >= 0 && ok; --p) {
        while (next >= 0 && !selector_matches(parts[p], scopes[next])) --next;
        ok = next >= 0;
        --next;
      }
      if (!ok) continue;
      const int dots = static_cast<int>(std::count(parts.back().begin(), parts.back().end(), '.'));
      // Tuples compare from the left, so depth outranks dots: at equal depth `string.quoted` (one
      // dot) beats `string`. The entry index makes every score distinct.
      std::tuple<int, int, int, int> score{i, dots, static_cast<int>(parts.size()), static_cast<int>(e)};
      if (score > best) {
        best = score;
        color = entries_[e].color;
      }
      break;
    }
  }
  return color;
}

}  // namespace tarvik::render
