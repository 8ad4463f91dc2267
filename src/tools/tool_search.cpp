/*
 * Answers a tool search in one pass over the catalogue, with no state kept between calls. The core
 * tools are filtered out first; then the trimmed, lower-cased query goes either to an exact
 * lookup, when it starts with "select:", or to a scored keyword search. Both compare names by
 * their canonical tokens, so case and punctuation in a name do not matter, and both return names
 * as the catalogue spells them. The result also echoes the query and its normalised form.
 */
#include "tools/tool_search.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/utf8.hpp"
#include "tools/dispatch_util.hpp"

namespace tools {
namespace {

// Compared with catalogue names exactly, case included: a core tool spelled differently there
// would turn up in the results.
constexpr std::string_view kCoreTools[] = {"bash",      "read_file",   "write_file",
                                           "edit_file", "glob_search", "grep_search"};
constexpr std::size_t kDefaultLimit = 5;
constexpr std::string_view kSelectPrefix = "select:";

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  return support::split_unicode(text, support::is_unicode_whitespace);
}

struct DeferredTool {
  std::string name;
  std::string description;
};

std::vector<DeferredTool> deferred_tools(std::span<const BuiltinTool> catalogue) {
  std::vector<DeferredTool> tools;
  for (const auto& spec : catalogue) {
    if (std::find(std::begin(kCoreTools), std::end(kCoreTools), spec.name) != std::end(kCoreTools)) continue;
    tools.push_back({std::string(spec.name), std::string(spec.description)});
  }
  return tools;
}

// Results follow the order of the list, not of the catalogue. Unknown names are skipped without
// using up `limit`, and a name asked for twice is returned twice.
std::vector<std::string> select_tools(std::string_view list, const std::vector<DeferredTool>& tools,
                                      std::size_t limit) {
  std::vector<std::string> found;
  for (std::string_view piece : support::split_unicode(list, [](char32_t cp) { return cp == U','; })) {
    if (found.size() >= limit) break;
    piece = support::trim_unicode(piece);
    if (piece.empty()) continue;
    const std::string wanted = canonical_tool_token(piece);
    for (const auto& tool : tools) {
      if (canonical_tool_token(tool.name) == wanted) {
        found.push_back(tool.name);
        break;
      }
    }
  }
  return found;
}

struct Terms {
  std::vector<std::string> required;
  std::vector<std::string> scoring;  // required first, then optional
};

// "+edit notebook" gives required {"edit"} and scoring {"edit", "notebook"}: a required term both
// filters and scores. A lone "+" is dropped.
Terms split_terms(std::string_view lowered_query) {
  Terms terms;
  std::vector<std::string> optional;
  for (std::string_view term : split_whitespace(lowered_query)) {
    if (term.front() == '+') {
      if (term.size() > 1) terms.required.emplace_back(term.substr(1));
    } else {
      optional.emplace_back(term);
    }
  }
  terms.scoring = terms.required;
  terms.scoring.insert(terms.scoring.end(), optional.begin(), optional.end());
  return terms;
}

std::vector<std::string> keyword_search(std::string_view lowered_query, const std::vector<DeferredTool>& tools,
                                        std::size_t limit) {
  const Terms terms = split_terms(lowered_query);
  std::vector<std::pair<std::int32_t, std::string>> scored;
  for (const auto& tool : tools) {
    const std::string name = support::unicode_lower(tool.name);
    const std::string description = support::unicode_lower(tool.description);
    const std::string name_token = canonical_tool_token(tool.name);
    // Terms hold no white space, so the blanks between the parts keep a term from matching across
    // two of them.
    const std::string haystack = fmt::format("{} {} {}", name, description, name_token);
    const std::string token_haystack =
        fmt::format("{} {}", name_token, normalize_tool_search_query(tool.description));

    // Required terms are matched as typed, not as tokens: "+web-fetch" does not find the name
    // "WebFetch" unless the description has that spelling.
    const bool has_required = std::all_of(terms.required.begin(), terms.required.end(),
                                          [&](const std::string& term) { return contains(haystack, term); });
    if (!has_required) continue;

    std::int32_t score = 0;
    // The points add up, per term. For a tool named "WebFetch" whose description matches nothing,
    // "webfetch" earns 2+8+4+12+3 = 29, "web_fetch" 12+3 = 15 through its token alone, and "web"
    // 2+4+3 = 9.
    for (const auto& term : terms.scoring) {
      const std::string term_token = canonical_tool_token(term);
      if (contains(haystack, term)) score += 2;
      if (term == name) score += 8;
      if (contains(name, term)) score += 4;
      if (term_token == name_token) score += 12;
      if (contains(token_haystack, term_token)) score += 3;
    }
    // An empty query has no terms, so every tool scores 0 and is kept; the sort then lists them by
    // name up to the limit.
    if (score == 0 && !lowered_query.empty()) continue;
    scored.emplace_back(score, tool.name);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<std::string> found;
  for (auto& entry : scored) {
    if (found.size() >= limit) break;
    found.push_back(std::move(entry.second));
  }
  return found;
}

}  // namespace

std::string canonical_tool_token(std::string_view text) {
  std::string token;
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) token.push_back(c);
    else if (c >= 'A' && c <= 'Z') token.push_back(static_cast<char>(c - 'A' + 'a'));
  }
  // Cut after filtering, so "Edit_Tool" and "edit" both give "edit". Just one suffix goes:
  // "tooltool" gives "tool".
  if (token.size() >= 4 && token.ends_with("tool")) token.resize(token.size() - 4);
  return token;
}

std::string normalize_tool_search_query(std::string_view text) {
  const auto pieces = support::split_unicode(
      support::trim_unicode(text), [](char32_t cp) { return cp == U',' || support::is_unicode_whitespace(cp); });
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ' ';
    out += canonical_tool_token(pieces[i]);
  }
  return out;
}

runtime::ToolOutcome run_tool_search(ToolSearchInput input, std::span<const BuiltinTool> catalogue) {
  const std::vector<DeferredTool> tools = deferred_tools(catalogue);
  const std::size_t limit = input.max_results ? std::max<std::size_t>(*input.max_results, 1) : kDefaultLimit;
  const std::string_view query = support::trim_unicode(input.query);
  // Lower-cased after trimming, so "  SELECT:Name" still takes the exact lookup.
  const std::string lowered = support::unicode_lower(query);

  std::vector<std::string> matches;
  if (lowered.size() >= kSelectPrefix.size() && lowered.starts_with(kSelectPrefix)) {
    matches = select_tools(std::string_view(lowered).substr(kSelectPrefix.size()), tools, limit);
  } else {
    matches = keyword_search(lowered, tools, limit);
  }

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["matches"] = matches;
  out["query"] = query;
  out["normalized_query"] = normalize_tool_search_query(query);
  // Counts the tools searched, not the matches, so it can exceed the length of `matches`.
  out["total_deferred_tools"] = tools.size();
  out["pending_mcp_servers"] = nullptr;
  return to_pretty_json(out);
}

}  // namespace tools
