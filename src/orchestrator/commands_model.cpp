// How later primary turns run: the model, the routing table (tier and
// thinking effort per kind of request), execution modes and the permission
// mode. Every change lives in the orchestrator's memory only.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "api/model_catalog.hpp"
#include "api/providers.hpp"
#include "orchestrator/slash_dispatch.hpp"
#include "support/utf8.hpp"

namespace orchestrator::slash {
namespace {

using router::EffortLevel;

constexpr std::string_view kProvider = "Tarvik Inc";

// Fills in the fields that ask_option leaves to its caller. The views are copied into the option's
// own strings, so literals and short-lived text both work as arguments; without a detail, that
// field stays as ask_option made it.
events::AskUserOption option(std::string_view value, std::string_view label, std::string_view description,
                             std::optional<std::string_view> detail, std::string_view badge) {
  auto out = ask_option(std::string(value), std::string(label));
  out.description = std::string(description);
  if (detail) out.detail = std::string(*detail);
  out.badge = std::string(badge);
  return out;
}

// Gives the mode name that fits one effort applied to all categories. For low, medium and max it
// is the reverse of the mapping in mode(), so the two have to change together. High belongs to no
// selectable mode: /effort max announces "deep", while /effort high announces "custom".
std::string_view mode_for_effort(EffortLevel level) {
  switch (level) {
    case EffortLevel::Low: return "fast";
    case EffortLevel::Medium: return "balanced";
    case EffortLevel::High: return "custom";
    case EffortLevel::Max: return "deep";
  }
  // Reached only by a value outside the cases above. With no default label in the switch,
  // compilers that warn about unhandled enumerators can still point out a new level.
  return "custom";
}

// Only sends the event and leaves the routing table alone, so each caller updates the table and
// the sidebar snapshot before announcing.
void announce_mode(AgentOrchestrator& o, std::string_view mode) {
  o.ui_tx.send(events::ExecutionModeChanged{std::string(mode)});
}

// The sidebar shows the routing; keep its snapshot true without sending.
void routing_changed(AgentOrchestrator& o) { o.sync_sidebar_snapshot(); }

// Merges the available models with the fetched catalog. The full built-in list is used only when
// both of those yield nothing, so the picker normally doesn't show models from that list alone.
std::vector<std::string> model_names() {
  std::vector<std::string> names;
  for (const auto name : api::available_models()) names.emplace_back(name);
  // A catalog that can't be fetched is no error here: the names gathered so far are used as they
  // are.
  if (auto catalog = api::fetch_catalog_model_ids()) names.insert(names.end(), catalog->begin(), catalog->end());
  if (names.empty()) {
    for (const auto name : api::all_models()) names.emplace_back(name);
  }
  // std::unique drops only neighbouring equals, so the sort has to come first. A name from both
  // sources then appears once: b, a, b sorts to a, b, b and ends as a, b.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

events::AskUserOption model_option(const std::string& name, const std::string& current) {
  auto out = ask_option(name, name);
  out.description = std::string(kProvider);
  out.detail = fmt::format("{} max output tokens", api::max_tokens_for_model(name));
  if (name == current) out.badge = "current";
  return out;
}

// An argument skips the picker and isn't checked against the known names, which is how a local or
// custom model can be set directly. Both ways then share the code after the branch, which replaces
// the model name and the whole router.
void model(AgentOrchestrator& o, const Args& args) {
  std::string answer;
  if (args) {
    answer = *args;
  } else {
    const std::string current = o.config.model;
    std::vector<events::AskUserOption> options;
    for (const auto& name : model_names()) options.push_back(model_option(name, current));
    std::sort(options.begin(), options.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
    const bool listed = std::any_of(options.begin(), options.end(), [&](const auto& x) { return x.value == current; });
    // The current model may be a custom name that no list contains. It is added after the sort so
    // that it stays on top, and so that the value passed to the picker as the current choice is
    // among the options.
    if (!listed) {
      auto first = model_option(current, current);
      first.badge = "current";
      options.insert(options.begin(), std::move(first));
    }
    answer = o.ask_user(AskUserPrompt::searchable_picker(fmt::format("Select a model. Current: {}", current),
                                                         std::move(options), current,
                                                         "Filter models or type a local/custom model name"));
  }
  // An empty answer, picked or typed, leaves model and routing as they were.
  if (answer.empty()) return;
  // Resolved once, before anything is stored, so that the config, the router, the message and the
  // event all carry the same name and not the alias the user typed.
  const std::string resolved = api::resolve_model_alias(answer);
  o.config.model = resolved;
  // A new model starts from the default table: every tier on it, efforts
  // back to their defaults.
  o.router = router::ModelRouter::from_default_model(resolved);
  routing_changed(o);
  info(o, fmt::format("Model changed to: {}", resolved));
  o.ui_tx.send(events::ModelInfo{resolved, std::string(kProvider)});
}

// Last step of both the typed and the interactive form of /route. It writes only the tier, so an
// effort set for this row with /effort survives. The snapshot is synced after the write, since it
// would otherwise show the old tier.
void set_row_tier(AgentOrchestrator& o, router::ActionCategory category, router::ModelTier tier) {
  o.router.table.row(category).tier = tier;
  routing_changed(o);
  announce_mode(o, "custom");
  info(o, fmt::format("Routing updated: {} -> {}\n\n{}", router::display(category), router::display(tier),
                      o.router.render_table()));
}

// Takes three forms: "reset", a category with a tier, or no argument, which asks for the category
// and then its tier. Nothing is changed until all the input for the chosen form has been accepted.
void route(AgentOrchestrator& o, const Args& args) {
  // Tested before the split into words, because "reset" is a single word and would otherwise end
  // in the usage warning. Case and surrounding blanks don't matter: " RESET " works too.
  if (args && support::ascii_lower(support::trim_unicode(*args)) == "reset") {
    // Rebuilt from the model now in the config, so a reset drops edited tiers and efforts but
    // keeps the model chosen with /model.
    o.router = router::ModelRouter::from_default_model(o.config.model);
    routing_changed(o);
    announce_mode(o, "custom");
    info(o, fmt::format("Routing reset.\n\n{}", o.router.render_table()));
    return;
  }
  if (args) {
    const auto words = split_words(*args);
    if (words.size() != 2) {
      warn(o, "Usage: /route <category> <fast|balanced|capable>\n\nRun /route with no args to use the interactive "
              "picker.");
      return;
    }
    const auto category = router::category_from_str_opt(words[0]);
    const auto tier = router::tier_from_str_opt(words[1]);
    // Both words are parsed before either is used, so one bad word leaves the table untouched.
    if (!category || !tier) {
      warn(o, "Usage: /route <category> <fast|balanced|capable>\n\nExample: /route code capable");
      return;
    }
    set_row_tier(o, *category, *tier);
    return;
  }
  std::vector<events::AskUserOption> categories;
  for (const auto category : router::kCategories) {
    const auto tier = router::display(o.router.table.row(category).tier);
    auto out = ask_option(std::string(router::display(category)), std::string(router::display(category)));
    out.description = fmt::format("Current routing tier: {}", tier);
    out.group = "category";
    out.badge = std::string(tier);
    categories.push_back(std::move(out));
  }
  const std::string chosen =
      o.ask_user(AskUserPrompt::picker("Select a routing category to update.", std::move(categories), std::nullopt));
  // The answer must be one of the offered values exactly.
  const auto* found = std::find_if(router::kCategories.begin(), router::kCategories.end(),
                                   [&](auto category) { return router::display(category) == chosen; });
  // An answer that matches no category, an empty one included, ends in a view of the current table
  // instead of a warning.
  if (found == router::kCategories.end()) {
    info(o, o.router.render_table());
    return;
  }
  const auto category = *found;
  std::vector<events::AskUserOption> tiers{
      option("fast", "Fast", "Cheapest and quickest model tier", std::nullopt, "fast"),
      option("balanced", "Balanced", "Middle-ground model tier", std::nullopt, "balanced"),
      option("capable", "Capable", "Strongest tier for complex tasks", std::nullopt, "strong"),
  };
  const auto tier = router::tier_from_str_opt(o.ask_user(AskUserPrompt::picker(
      fmt::format("Select the routing tier for {}.", router::display(category)), std::move(tiers),
      std::string(router::display(o.router.table.row(category).tier)))));
  // An answer that names no tier ends the command without a message, and the table keeps its row.
  if (!tier) return;
  set_row_tier(o, category, *tier);
}

constexpr std::string_view kEffortUsage = "Usage: /effort <level> or /effort <category> <level>";

// The number of words decides the scope: one sets all categories, two set a single one, and no
// argument only shows the table. Other counts fall through to the usage line at the end.
void effort(AgentOrchestrator& o, const Args& args) {
  if (!args) {
    info(o, o.router.render_table());
    return;
  }
  const auto words = split_words(*args);
  if (words.size() == 1) {
    const auto level = router::effort_from_str_opt(words[0]);
    if (!level) {
      warn(o, fmt::format("Unknown effort level: {}. Use: low, medium, high, max.", words[0]));
      return;
    }
    o.router.table.set_effort_all(*level);
    routing_changed(o);
    announce_mode(o, mode_for_effort(*level));
    info(o, fmt::format("Effort set to {} for all categories.", router::display(*level)));
    return;
  }
  if (words.size() == 2) {
    const auto category = router::category_from_str_opt(words[0]);
    const auto level = router::effort_from_str_opt(words[1]);
    // When either word fails to parse, control drops to the usage warning below, and neither the
    // table nor the announced mode changes.
    if (category && level) {
      o.router.table.row(*category).effort = *level;
      routing_changed(o);
      // A single edited row is announced as "custom" whatever the level, even if all rows happen
      // to end up equal; the table isn't compared with the named modes.
      announce_mode(o, "custom");
      info(o, fmt::format("Effort for {} set to {}.", router::display(*category), router::display(*level)));
      return;
    }
  }
  warn(o, std::string(kEffortUsage));
}

// Same table change as /effort max. Nothing here restores the earlier efforts after a prompt, so
// the level stays until another command replaces it.
void think(AgentOrchestrator& o, const Args&) {
  o.router.table.set_effort_all(EffortLevel::Max);
  routing_changed(o);
  info(o, "Extended thinking enabled. Effort set to MAX for all categories. The next prompt will use maximum "
          "reasoning depth.");
}

void mode(AgentOrchestrator& o, const Args& args) {
  std::string answer;
  if (args) {
    answer = std::string(support::trim_unicode(*args));
  } else {
    answer = o.ask_user(AskUserPrompt::picker(
        "Select an execution mode.",
        {option("fast", "Fast", "Low effort for quick turns and lightweight tasks", "Best for speed", "quick"),
         option("balanced", "Balanced", "Medium effort for everyday work", "Recommended default", "default"),
         option("deep", "Deep", "Maximum effort for harder reasoning", "Best for complex problem solving", "max")},
        "balanced"));
  }
  // The lowered copy is what gets compared and announced, while the messages quote the text as
  // given: /mode DEEP announces "deep" and reports "Execution mode set to DEEP".
  const std::string lowered = support::ascii_lower(answer);
  std::optional<EffortLevel> level;
  // At most one of these tests matches, so level stays empty for all other text. "custom" is among
  // that text: it is a mode that other commands announce, not one that can be selected here.
  if (lowered == "fast") level = EffortLevel::Low;
  if (lowered == "balanced") level = EffortLevel::Medium;
  if (lowered == "deep") level = EffortLevel::Max;
  if (!level) {
    if (!answer.empty()) warn(o, fmt::format("Unknown mode: {}. Use: fast, balanced, deep.", answer));
    return;
  }
  // Only efforts are set here; tiers chosen with /route stay in place.
  o.router.table.set_effort_all(*level);
  routing_changed(o);
  announce_mode(o, lowered);
  info(o, fmt::format("Execution mode set to {}. Effort is now {} for all categories.", answer,
                      router::display(*level)));
}

void permissions(AgentOrchestrator& o, const Args& args) {
  std::string answer;
  if (args) {
    answer = std::string(support::trim_unicode(*args));
  } else {
    // The label serves both as text in the question and as the picker's current value, so the
    // option values below need to be spelled as the labels are.
    const std::string current(runtime::permission_mode_label(o.config.permission_mode));
    answer = o.ask_user(AskUserPrompt::picker(
        fmt::format("Select a permission level. Current: {}", current),
        {option("prompt", "Default", "Ask before sensitive tool calls", "Best for normal interactive use", "safe"),
         option("read-only", "Plan", "Read-only planning and exploration", "No file edits or destructive tools",
                "readonly"),
         option("workspace-write", "Accept Edits", "Auto-approve file changes in the workspace",
                "Still prompts for higher-risk actions", "edit"),
         option("danger-full-access", "Danger", "Full auto-approve for tools and edits",
                "Only use when you trust the current task", "full")},
        current));
  }
  const auto parsed = parse_permission_mode(answer);
  if (!parsed) {
    // An empty answer is passed over in silence, and unknown text is named in a warning. In both
    // cases the permission mode stays as it was.
    if (!answer.empty()) {
      warn(o, fmt::format("Unknown permission mode: {}. Use: prompt, read-only, workspace-write, or "
                          "danger-full-access.",
                          answer));
    }
    return;
  }
  o.config.permission_mode = *parsed;
  // Taken from the parsed mode, not from the answer, so the event and the message show the mode's
  // own label however the user spelled it.
  const std::string name(runtime::permission_mode_label(*parsed));
  o.ui_tx.send(events::PermissionModeChanged{name});
  info(o, fmt::format("Permission mode changed to: {}", name));
}

const CommandRow kRows[] = {
    {{"model", "m"}, model},
    {{"route", "router", "routing"}, route},
    {{"effort", "budget"}, effort},
    {{"think"}, think},
    {{"mode"}, mode},
    {{"permissions", "perm"}, permissions},
};

}  // namespace

// The span points into a static array, so it stays valid for the whole run.
std::span<const CommandRow> model_commands() { return kRows; }

}  // namespace orchestrator::slash
