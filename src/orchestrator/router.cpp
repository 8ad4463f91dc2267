/*
 * Turns a prompt into a model name and a thinking budget. The prompt is lower-cased and scored
 * against four keyword lists, the best score picks a category, the category picks a row of the
 * routing table, and the row's tier and effort are turned into the model and the token budget.
 * Agent types with a fixed purpose skip the scoring and go straight to their row. The word parsers
 * and the text table serve to change and show those same settings.
 */
#include "orchestrator/router.hpp"

#include <initializer_list>
#include <span>

#include "support/utf8.hpp"

namespace orchestrator::router {

namespace {

// Keywords are compared with their blanks: "fix " does not match "fixed",
// nor a prompt that ends in "fix".
constexpr std::string_view kExploreWords[] = {
    "read ", "show ", "list ", "find ", "search ", "look at ", "what is", "where is", "how many", "count ",
    "git status", "git log", "git diff", "git show", "ls ", "cat ", "grep ", "open ", "check ", "show me", "what does",
    "print "};
// Entries without a trailing blank also match inside longer words: "plan" counts in "planning" and
// in "explanation", and "analys" covers both "analysis" and "analyse".
constexpr std::string_view kResearchWords[] = {
    "plan", "design", "architect", "analyze", "analys", "investigate", "explore how", "research", "compare", "review",
    "audit", "evaluate", "assess", "explain how", "why does", "why is", "how does", "how should", "what approach",
    "strategy", "trade-off", "tradeoff", "pros and cons", "options for"};
constexpr std::string_view kCodeWords[] = {
    "implement", "refactor", "fix ", "bug ", "add ", "create ", "build ", "write code", "write a function",
    "write a method", "modify ", "change ", "update ", "patch ", "rewrite ", "optimize", "debug", "test ",
    "write test", "add test", "migrate", "port ", "convert ", "extract ", "inline ", "rename ", "move ", "split ",
    "merge ", "hook ", "endpoint", "handler", "middleware", "component", "function", "method", "class ", "struct ",
    "enum ", "api ", "route ", "query ", "mutation"};
constexpr std::string_view kWriteWords[] = {
    "write ", "document", "describe", "explain ", "summarize", "draft ", "compose", "generate ", "changelog", "readme",
    "commit message", "pr description", "comment ", "docstring", "jsdoc", "rustdoc", "annotation", "translate",
    "reword", "rephrase"};

// Adjacent string literals join silently when a comma between them is lost, which would merge two
// keywords into one. The fixed sizes turn that into a build error, so they must be updated
// whenever a keyword is added or removed.
static_assert(std::size(kExploreWords) == 22);
static_assert(std::size(kResearchWords) == 24);
static_assert(std::size(kCodeWords) == 43);
static_assert(std::size(kWriteWords) == 20);

// How many of the keywords occur; each counts once however often it occurs.
int count_keywords(std::string_view text, std::span<const std::string_view> words) {
  int count = 0;
  for (auto word : words) {
    // Overlapping keywords score separately: "show me the log" holds both "show " and "show me"
    // and so scores 2 for explore.
    if (text.find(word) != std::string_view::npos) ++count;
  }
  return count;
}

template <class E>
std::optional<E> parse_word(std::string_view text, std::initializer_list<std::pair<std::string_view, E>> words) {
  // Only the input is lowered, so the listed words must be lower case themselves. The whole text
  // has to equal a word: "MAX" parses, while "max " with a trailing blank does not.
  const std::string lowered = support::ascii_lower(text);
  for (const auto& [word, value] : words) {
    if (lowered == word) return value;
  }
  return std::nullopt;
}

// Pads `text` with blanks to `width` characters; longer text is kept whole.
void pad_cell(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  const std::size_t chars = support::utf8_char_count(text);
  // Width is measured in characters because a multi-byte letter would otherwise get too little
  // padding. The comparison also guards the unsigned subtraction, which would wrap to a huge count
  // for text wider than the cell.
  if (chars < width) out.append(width - chars, ' ');
}

}  // namespace

std::string_view display(ActionCategory category) {
  switch (category) {
    case ActionCategory::Explore: return "explore";
    case ActionCategory::Research: return "research";
    case ActionCategory::Code: return "code";
    case ActionCategory::Write: return "write";
  }
  // Reached only by a value outside the enumerators, which then reads as the category that
  // classify_prompt gives a prompt without keywords.
  return "code";
}

std::string_view display(ModelTier tier) {
  switch (tier) {
    case ModelTier::Fast: return "fast";
    case ModelTier::Balanced: return "balanced";
    case ModelTier::Capable: return "capable";
  }
  return "capable";
}

std::string_view display(EffortLevel level) {
  switch (level) {
    case EffortLevel::Low: return "low";
    case EffortLevel::Medium: return "medium";
    case EffortLevel::High: return "high";
    case EffortLevel::Max: return "max";
  }
  return "high";
}

std::optional<ActionCategory> category_from_str_opt(std::string_view text) {
  using C = ActionCategory;
  return parse_word<C>(text, {{"e", C::Explore}, {"exp", C::Explore}, {"explore", C::Explore},
                              {"r", C::Research}, {"res", C::Research}, {"research", C::Research},
                              {"c", C::Code}, {"code", C::Code},
                              {"w", C::Write}, {"doc", C::Write}, {"write", C::Write}});
}

std::optional<ModelTier> tier_from_str_opt(std::string_view text) {
  using T = ModelTier;
  return parse_word<T>(text, {{"f", T::Fast}, {"fast", T::Fast},
                              {"b", T::Balanced}, {"bal", T::Balanced}, {"balanced", T::Balanced},
                              {"cap", T::Capable}, {"capable", T::Capable}, {"full", T::Capable}});
}

std::optional<EffortLevel> effort_from_str_opt(std::string_view text) {
  using L = EffortLevel;
  // "m" already means medium, so max has "x" as its one-letter form.
  return parse_word<L>(text, {{"1", L::Low}, {"l", L::Low}, {"low", L::Low},
                              {"2", L::Medium}, {"m", L::Medium}, {"med", L::Medium}, {"medium", L::Medium},
                              {"3", L::High}, {"h", L::High}, {"high", L::High},
                              {"4", L::Max}, {"x", L::Max}, {"max", L::Max}});
}

std::uint32_t thinking_budget(EffortLevel level) {
  switch (level) {
    case EffortLevel::Low: return 1024;
    case EffortLevel::Medium: return 8192;
    case EffortLevel::High: return 32000;
    case EffortLevel::Max: return 128000;
  }
  // A value outside the enumerators gets the budget of High, in step with the "high" that display
  // returns for it.
  return 32000;
}

ActionCategory classify_prompt(std::string_view prompt) {
  const std::string lowered = support::ascii_lower(prompt);
  const int explore = count_keywords(lowered, kExploreWords);
  const int research = count_keywords(lowered, kResearchWords);
  const int code = count_keywords(lowered, kCodeWords);
  const int write = count_keywords(lowered, kWriteWords);
  // This test has to come first: with four zeros every comparison on the next line holds, and the
  // prompt would end up as Write.
  if (explore == 0 && research == 0 && code == 0 && write == 0) return ActionCategory::Code;
  // The order of these tests settles ties. "add a comment to the parser" scores 1 for code ("add
  // ") and 1 for write ("comment "), and goes to Write. "write a function" scores 1 for write but
  // 2 for code, since "function" counts as well, and falls through to Code.
  if (write >= explore && write >= research && write >= code) return ActionCategory::Write;
  // Write needs no further comparison, because some other count is known to be higher than it
  // here.
  if (code >= explore && code >= research) return ActionCategory::Code;
  if (research >= explore) return ActionCategory::Research;
  return ActionCategory::Explore;
}

// Braced initializers are evaluated from left to right, so both copies are taken before the last
// one moves the string away.
ModelResolver ModelResolver::from_default_model(std::string model) { return {model, model, std::move(model)}; }

const std::string& ModelResolver::model_for(ModelTier tier) const {
  switch (tier) {
    case ModelTier::Fast: return fast;
    case ModelTier::Balanced: return balanced;
    case ModelTier::Capable: return capable;
  }
  return capable;
}

void RoutingTable::set_effort_all(EffortLevel level) {
  for (auto& r : rows) r.effort = level;
}

std::string RoutingTable::render_table(const ModelResolver& resolver) const {
  std::string out =
      "┌──────────┬──────────┬────────┬────────────────────────────┐\n"
      "│ Category │ Effort   │ Tier   │ Model                      │\n"
      "├──────────┼──────────┼────────┼────────────────────────────┤\n";
  // The cell widths 8, 8, 6 and 26 are the border runs of 10, 10, 8 and 28 less one blank on each
  // side, so borders, header and widths must be changed together.
  for (auto category : kCategories) {
    const RoutingRow& r = row(category);
    out += "│ ";
    pad_cell(out, display(category), 8);
    out += " │ ";
    pad_cell(out, display(r.effort), 8);
    out += " │ ";
    pad_cell(out, display(r.tier), 6);
    out += " │ ";
    pad_cell(out, resolver.model_for(r.tier), 26);
    out += " │\n";
  }
  out += "└──────────┴──────────┴────────┴────────────────────────────┘";
  return out;
}

ModelRouter ModelRouter::from_default_model(std::string model) {
  return {ModelResolver::from_default_model(std::move(model)), RoutingTable{}};
}

RouteDecision ModelRouter::decide(ActionCategory category) const {
  const RoutingRow& r = table.row(category);
  // The model name is copied into the decision, so later changes to the resolver do not reach it.
  // With the default table, Code gives the capable model and 32000 tokens, and Explore the fast
  // model and 1024.
  return {resolver.model_for(r.tier), thinking_budget(r.effort), category};
}

RouteDecision ModelRouter::route_prompt(std::string_view prompt) const { return decide(classify_prompt(prompt)); }

RouteDecision ModelRouter::route_agent_task(events::AgentType type, std::string_view prompt) const {
  switch (type) {
    case events::AgentType::Explore: return decide(ActionCategory::Explore);
    // The research row applies whatever the prompt says; with the default table that is the
    // balanced model and 8192 tokens.
    case events::AgentType::Plan: return decide(ActionCategory::Research);
    case events::AgentType::Primary:
    case events::AgentType::General: return route_prompt(prompt);
  }
  return route_prompt(prompt);
}

}  // namespace orchestrator::router
