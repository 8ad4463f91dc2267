#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "server/skill_catalog.hpp"
#include "server/state.hpp"

namespace host {
struct ResolvedProviderExecution;
}

// Which of a user's hosted skills fit a request: a fixed lexical score over
// name, description and path patterns, optionally reordered by the model
// when the caller asks for it. A failed rerank keeps the lexical order; the
// caller never sees the failure.
namespace server {

/// One ranked skill.
struct HostedSkillMatch {
  /// As written in the skill's file.
  std::string name;
  /// In (0, 1].
  double score = 0.0;
  std::string reason;
  /// The catalogue entry's scope text.
  std::string scope;
  bool selected = false;
};

/// The match as a JSON object text (name, score, reason, scope, selected);
/// the score in its shortest round-trip form, always with a fraction.
std::string hosted_skill_match_json(const HostedSkillMatch& match);

/// `{"matches":[...]}`.
std::string skill_match_response_json(const std::vector<HostedSkillMatch>& matches);

/// The text split at every character that is not an ASCII letter or digit,
/// empty pieces dropped, ASCII lower-cased; order and repeats kept.
std::vector<std::string> match_tokens(std::string_view text);

/// Distinct tokens in both lists over the larger distinct count; 0 when
/// either list is empty.
double overlap_score(const std::vector<std::string>& a, const std::vector<std::string>& b);

/// The lexical shortlist: every entry that is not shadowed and scores above
/// 0, best first (ties by name), at most `limit`.
std::vector<HostedSkillMatch> heuristic_skill_matches(const HostedSkillCatalog& catalog, std::string_view query,
                                                      std::size_t limit);

/// The shortlist for `query`, reranked by the model when `strategy` is
/// "rerank" (any case) and the shortlist holds 2 to 8 skills. `limit` below
/// 1 counts as 1. Never fails.
std::vector<HostedSkillMatch> rank_skills_for_query(const AppState& state, std::string_view user_id,
                                                    const HostedSkillCatalog& catalog, std::string_view query,
                                                    std::size_t limit, const std::optional<std::string>& strategy);

/// Asks the model (the user's credential for "tarvik-beta", with failover)
/// to order `shortlist`, and merges its order back. Fails when no provider
/// resolves, every attempt fails, or the reply names no shortlisted skill.
tl::expected<std::vector<HostedSkillMatch>, std::string> rerank_skill_matches(
    const AppState& state, std::string_view user_id, std::string_view query,
    const std::vector<HostedSkillMatch>& shortlist);

std::string build_rerank_prompt(std::string_view query, const std::vector<HostedSkillMatch>& shortlist);

/// One non-streaming model call with the rerank prompt; the text blocks of
/// the answer joined with blank lines, or the provider error's text.
tl::expected<std::string, std::string> rerank_with_provider(const host::ResolvedProviderExecution& candidate,
                                                            std::string_view prompt);

/// The skill names of the reply's JSON array (the whole reply, or else the
/// first line that starts with "["); empty when there is none.
std::vector<std::string> parse_reranked_names(std::string_view reply);

/// Flags the matches whose names are among `selected`; with no matches at
/// all, one "direct skill selection" match per selected entry instead.
std::vector<HostedSkillMatch> mark_selected_matches(std::vector<HostedSkillMatch> matches,
                                                    const std::vector<HostedSkillCatalogEntry>& selected);

}  // namespace server
