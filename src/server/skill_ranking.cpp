/*
 * Ranks a user's skills against a query by the words they share, and can let a model reorder the
 * result. rank_skills_for_query takes the lexical list from heuristic_skill_matches and, when
 * asked to, passes it to rerank_skill_matches, which builds a prompt, calls a provider with
 * failover, reads the names in the reply and merges them back into the list. If that fails at any
 * step, the lexical list is returned unchanged. mark_selected_matches and the JSON writers work on
 * a finished list. Names are matched between lists in the form normalize_skill_name gives them, so
 * both sides of a comparison have to go through it.
 */
#include "server/skill_ranking.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/failover.hpp"
#include "host/provider_execution.hpp"
#include "server/turn.hpp"
#include "support/utf8.hpp"
#include "support/json_parse.hpp"

namespace server {

namespace {

using ordered = nlohmann::ordered_json;

constexpr const char* kRerankModel = "tarvik-beta";
constexpr std::uint32_t kRerankAttempts = 3;
constexpr std::uint32_t kRerankMaxTokens = 1024;
constexpr const char* kRerankSystem = "Return only a JSON array of skill names ordered from best to worst.";
constexpr const char* kRerankedReason = "reranked by model after heuristic shortlist";
// Both bounds apply to the list after it has been cut to the limit: a single match leaves nothing
// to order, and a limit of 20 that yields 12 matches skips the model.
constexpr std::size_t kRerankMin = 2;
constexpr std::size_t kRerankMax = 8;

bool is_ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool asks_for_rerank(const std::optional<std::string>& strategy) {
  return strategy && support::ascii_lower(*strategy) == "rerank";
}

ordered match_object(const HostedSkillMatch& match) {
  // The ordered JSON type writes members in the order they are assigned here, so moving a line
  // changes the output; the plain json type would sort them by name.
  ordered body;
  body["name"] = match.name;
  body["score"] = match.score;
  body["reason"] = match.reason;
  body["scope"] = match.scope;
  body["selected"] = match.selected;
  return body;
}

// Names and reasons may carry invalid UTF-8 from a skill's file; it is replaced, as the default
// handler would throw.
std::string dump(const ordered& value) { return value.dump(-1, ' ', false, ordered::error_handler_t::replace); }

// The reply's names when `text` is a JSON array of strings only.
std::optional<std::vector<std::string>> string_array(std::string_view text) {
  auto parsed = support::parse_json_bounded(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& item : *parsed) {
    // One item of another type rejects the whole array. An empty array is accepted and gives an
    // empty list, which callers have to tell apart from no array.
    if (!item.is_string()) return std::nullopt;
    names.push_back(item.get<std::string>());
  }
  return names;
}

}  // namespace

std::string hosted_skill_match_json(const HostedSkillMatch& match) { return dump(match_object(match)); }

std::string skill_match_response_json(const std::vector<HostedSkillMatch>& matches) {
  ordered list = ordered::array();
  for (const auto& match : matches) list.push_back(match_object(match));
  ordered body;
  body["matches"] = std::move(list);
  return dump(body);
}

std::vector<std::string> match_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  // Bytes above 127 count as separators, so "Café-2x" gives "caf" and "2x".
  for (unsigned char c : text) {
    if (is_ascii_alnum(c)) {
      current.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

double overlap_score(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return 0.0;
  const std::unordered_set<std::string> left(a.begin(), a.end());
  const std::unordered_set<std::string> right(b.begin(), b.end());
  std::size_t common = 0;
  for (const auto& token : left) common += right.count(token);
  // Dividing by the larger set keeps a long description from scoring high on a few shared words:
  // {pdf, merge} against {merge, pdf, files, fast} gives 2 / 4 = 0.5. Using sets means a repeated
  // word adds nothing.
  return static_cast<double>(common) / static_cast<double>(std::max(left.size(), right.size()));
}

std::vector<HostedSkillMatch> heuristic_skill_matches(const HostedSkillCatalog& catalog, std::string_view query,
                                                      std::size_t limit) {
  const auto query_tokens = match_tokens(query);
  const std::string normalized_query = normalize_skill_name(query);
  std::vector<HostedSkillMatch> matches;
  for (const auto& entry : catalog.entries) {
    if (entry.shadowed) continue;
    const auto& d = entry.definition;
    const double name_score = overlap_score(query_tokens, match_tokens(d.name));
    const double description_score = overlap_score(query_tokens, match_tokens(d.description));
    std::vector<std::string> path_tokens;
    for (const auto& pattern : d.paths) {
      // The words of all the patterns form one list, so a skill with many paths has a larger
      // divisor in its path score.
      for (auto& token : match_tokens(pattern)) path_tokens.push_back(std::move(token));
    }
    const double path_score = overlap_score(query_tokens, path_tokens);
    const std::string normalized_name = normalize_skill_name(d.name);
    const bool exact = normalized_name == normalized_query;
    // The bonus needs at least one query token, because an empty search text would be found in
    // every name.
    const double bonus =
        !query_tokens.empty() && normalized_name.find(normalized_query) != std::string::npos ? 0.15 : 0.0;
    // Summed in this order on purpose: the figures clients see depend on it.
    double score = exact ? 1.0 : 0.55 * name_score + 0.35 * description_score + 0.10 * path_score + bonus;
    // The weights add up to 1, so the bonus can lift the sum to 1.15 and the clamp brings it back
    // to 1. With a name score of 0.5, a description score of 0.25 and no shared path word, the sum
    // is 0.275 + 0.0875 = 0.3625 before any bonus.
    score = std::clamp(score, 0.0, 1.0);
    if (score <= 0.0) continue;
    std::string reason;
    // The reason reports one part of the score, not the sum: a name score of 0.5 over a
    // description score of 0.25 reads "matched skill name tokens (50%)". When the two are equal
    // and above 0, the description is reported.
    if (exact) {
      reason = "exact skill name match";
    } else if (name_score > description_score) {
      reason = fmt::format("matched skill name tokens ({:.0f}%)", name_score * 100.0);
    } else if (description_score > 0.0) {
      reason = fmt::format("matched description keywords ({:.0f}%)", description_score * 100.0);
    } else {
      reason = fmt::format("matched skill paths ({:.0f}%)", path_score * 100.0);
    }
    matches.push_back(HostedSkillMatch{d.name, score, std::move(reason),
                                       std::string(hosted_skill_scope_text(entry.scope)), false});
  }
  // Names break ties, and the stable sort leaves entries equal in both score and name in catalogue
  // order, so the same catalogue and query give the same list.
  std::stable_sort(matches.begin(), matches.end(), [](const HostedSkillMatch& a, const HostedSkillMatch& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.name < b.name;
  });
  // Cut only after sorting, so that the weakest matches are the ones dropped.
  if (matches.size() > limit) matches.resize(limit);
  return matches;
}

std::vector<HostedSkillMatch> rank_skills_for_query(const AppState& state, std::string_view user_id,
                                                    const HostedSkillCatalog& catalog, std::string_view query,
                                                    std::size_t limit, const std::optional<std::string>& strategy) {
  if (limit < 1) limit = 1;
  // The limit is applied before any rerank, so the model can reorder these matches but not bring
  // back a skill that fell below the cut.
  auto matches = heuristic_skill_matches(catalog, query, limit);
  if (matches.size() >= kRerankMin && matches.size() <= kRerankMax && asks_for_rerank(strategy)) {
    // A failed rerank is not the caller's problem: the lexical order stands.
    if (auto reranked = rerank_skill_matches(state, user_id, query, matches)) matches = std::move(*reranked);
  }
  // The length of a reranked list follows from the names in the reply, so the limit is enforced
  // once more.
  if (matches.size() > limit) matches.resize(limit);
  return matches;
}

std::string build_rerank_prompt(std::string_view query, const std::vector<HostedSkillMatch>& shortlist) {
  std::string lines;
  for (std::size_t i = 0; i < shortlist.size(); ++i) {
    if (i > 0) lines += '\n';
    const auto& match = shortlist[i];
    // The score is rounded to two decimals for the prompt only; the merge later uses the full
    // value.
    lines += fmt::format("- {} | heuristic_score={:.2f} | reason={}", match.name, match.score, match.reason);
  }
  return fmt::format(
      "User query:\n{}\n\nShortlisted skills:\n{}\n\nReturn a JSON array of the shortlisted skill names in "
      "descending relevance.",
      query, lines);
}

tl::expected<std::string, std::string> rerank_with_provider(const host::ResolvedProviderExecution& candidate,
                                                            std::string_view prompt) {
  api::MessageRequest request;
  request.model = candidate.model;
  request.max_tokens = kRerankMaxTokens;
  request.system = kRerankSystem;
  request.messages.push_back(api::InputMessage{"user", {api::InputText{std::string(prompt)}}});
  request.stream = false;
  auto response = candidate.client.send_message(request);
  if (!response) return tl::make_unexpected(response.error().message());
  std::string reply;
  bool first = true;
  for (const auto& block : response->content) {
    if (const auto* text = std::get_if<api::OutputText>(&block)) {
      if (!first) reply += "\n\n";
      reply += text->text;
      first = false;
    }
  }
  // An answer without text blocks gives an empty string, not an error; rerank_skill_matches then
  // fails because it finds no names in it.
  return reply;
}

std::vector<std::string> parse_reranked_names(std::string_view reply) {
  // Trying the whole reply first admits an array spread over several lines. The search below needs
  // the array complete on one line, as in a reply with a sentence first and ["a","b"] on the next
  // line.
  if (auto whole = string_array(reply)) return std::move(*whole);
  std::size_t start = 0;
  while (start <= reply.size()) {
    const auto end = reply.find('\n', start);
    std::string_view line = reply.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (support::trim_start_unicode(line).substr(0, 1) == "[") {
      if (auto names = string_array(line)) return std::move(*names);
      // The first line starting with "[" settles the matter: if it is not an array of strings,
      // later lines are not tried.
      return {};
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

tl::expected<std::vector<HostedSkillMatch>, std::string> rerank_skill_matches(
    const AppState& state, std::string_view user_id, std::string_view query,
    const std::vector<HostedSkillMatch>& shortlist) {
  auto candidates = resolve_provider_executions(state.store(), user_id, kRerankModel);
  if (!candidates) return tl::make_unexpected(std::move(candidates.error()));
  if (candidates->empty()) return tl::make_unexpected(std::string("no provider candidates"));
  // Built once, so every attempt and every candidate gets the same question.
  const std::string prompt = build_rerank_prompt(query, shortlist);
  // The connection's own thread waits for the model: a request thread may
  // block, and the answer is needed before this one can be written.
  auto reply = api::run_with_failover(
      *candidates, kRerankAttempts,
      [&](host::ResolvedProviderExecution candidate, const api::FailoverAttempt&) {
        return rerank_with_provider(candidate, prompt);
      },
      api::kNoNotice, api::kNoNotice);
  if (!reply) return tl::make_unexpected(std::move(reply.error()));
  const auto names = parse_reranked_names(*reply);
  if (names.empty()) return tl::make_unexpected(std::string("the model named no skills"));

  std::vector<HostedSkillMatch> reranked;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string wanted = normalize_skill_name(names[i]);
    auto found = std::find_if(shortlist.begin(), shortlist.end(), [&](const HostedSkillMatch& match) {
      return normalize_skill_name(match.name) == wanted;
    });
    // A name outside the shortlist is skipped, so the model cannot introduce a skill, but it still
    // uses up its position i in the score below.
    if (found == shortlist.end()) continue;
    HostedSkillMatch copy = *found;
    copy.reason = kRerankedReason;
    // The first name gets 1.0, the third 0.8, and so on down, but a skill never falls below its
    // lexical score: third place with 0.85 stays at 0.85. The list is not sorted again, so the
    // reply's order holds even where a score exceeds the one before it.
    copy.score = std::max(1.0 - 0.1 * static_cast<double>(i), found->score);
    reranked.push_back(std::move(copy));
  }
  if (reranked.empty()) return tl::make_unexpected(std::string("the model named no shortlisted skill"));
  // Shortlisted skills the model left out follow in their lexical order with their old score and
  // reason, so a partial reply loses none of them.
  std::unordered_set<std::string> placed;
  for (const auto& match : reranked) placed.insert(normalize_skill_name(match.name));
  for (const auto& match : shortlist) {
    if (!placed.count(normalize_skill_name(match.name))) reranked.push_back(match);
  }
  return reranked;
}

std::vector<HostedSkillMatch> mark_selected_matches(std::vector<HostedSkillMatch> matches,
                                                    const std::vector<HostedSkillCatalogEntry>& selected) {
  // Without matches there is nothing to flag, so the list is made from the selection itself, with
  // the full score of 1.0.
  if (matches.empty()) {
    for (const auto& entry : selected) {
      matches.push_back(HostedSkillMatch{entry.definition.name, 1.0, "direct skill selection",
                                         std::string(hosted_skill_scope_text(entry.scope)), true});
    }
    return matches;
  }
  std::unordered_set<std::string> names;
  for (const auto& entry : selected) names.insert(normalize_skill_name(entry.definition.name));
  // The flag is set either way, overwriting what a match came with. A selected skill that is not
  // among the matches is not added.
  for (auto& match : matches) match.selected = names.count(normalize_skill_name(match.name)) > 0;
  return matches;
}

}  // namespace server
