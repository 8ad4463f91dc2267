#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "events/records.hpp"

// Chooses the model tier and thinking budget of a prompt: the prompt is put
// in one of four categories by counting keywords, and a small table that the
// user may change gives each category a tier and an effort level.
namespace orchestrator::router {

enum class ActionCategory : std::uint8_t { Explore, Research, Code, Write };
enum class ModelTier : std::uint8_t { Fast, Balanced, Capable };
enum class EffortLevel : std::uint8_t { Low, Medium, High, Max };

inline constexpr std::array kCategories{ActionCategory::Explore, ActionCategory::Research, ActionCategory::Code,
                                        ActionCategory::Write};

/// "explore", "research", "code", "write".
std::string_view display(ActionCategory category);
/// "fast", "balanced", "capable".
std::string_view display(ModelTier tier);
/// "low", "medium", "high", "max".
std::string_view display(EffortLevel level);

/// The parsers lower-case ASCII letters and accept only their listed words;
/// anything else, the empty text included, gives none.
/// Explore: "e", "exp", "explore"; research: "r", "res", "research"; code:
/// "c", "code"; write: "w", "doc", "write".
std::optional<ActionCategory> category_from_str_opt(std::string_view text);
/// Fast: "f", "fast"; balanced: "b", "bal", "balanced"; capable: "cap",
/// "capable", "full".
std::optional<ModelTier> tier_from_str_opt(std::string_view text);
/// Low: "1", "l", "low"; medium: "2", "m", "med", "medium"; high: "3", "h",
/// "high"; max: "4", "x", "max".
std::optional<EffortLevel> effort_from_str_opt(std::string_view text);

/// Thinking tokens of an effort level: 1024, 8192, 32000, 128000.
std::uint32_t thinking_budget(EffortLevel level);

/// The category whose keywords the prompt holds most of; code when it holds
/// none. Ties go to write, then code, then research.
ActionCategory classify_prompt(std::string_view prompt);

/// One model name per tier.
struct ModelResolver {
  std::string fast;
  std::string balanced;
  std::string capable;

  /// Every tier on the same model.
  static ModelResolver from_default_model(std::string model);
  const std::string& model_for(ModelTier tier) const;
};

struct RoutingRow {
  ModelTier tier = ModelTier::Capable;
  EffortLevel effort = EffortLevel::High;
};

/// One row per category, in category order.
struct RoutingTable {
  std::array<RoutingRow, 4> rows{{{ModelTier::Fast, EffortLevel::Low},
                                  {ModelTier::Balanced, EffortLevel::Medium},
                                  {ModelTier::Capable, EffortLevel::High},
                                  {ModelTier::Balanced, EffortLevel::Medium}}};

  RoutingRow& row(ActionCategory category) { return rows[static_cast<std::size_t>(category)]; }
  const RoutingRow& row(ActionCategory category) const { return rows[static_cast<std::size_t>(category)]; }
  /// Gives every row `level`; the tiers stay.
  void set_effort_all(EffortLevel level);
  /// The boxed text table, eight lines without a final line feed. Cells pad
  /// but never cut, so a long model name widens its line.
  std::string render_table(const ModelResolver& resolver) const;
};

struct RouteDecision {
  std::string model;
  std::uint32_t thinking_budget = 0;
  ActionCategory category = ActionCategory::Code;
};

struct ModelRouter {
  ModelResolver resolver;
  RoutingTable table;

  /// Every tier on `model`, with the default table.
  static ModelRouter from_default_model(std::string model);

  RouteDecision route_prompt(std::string_view prompt) const;
  /// Explore agents take the explore row and Plan agents the research row
  /// without reading the text; other agents route as route_prompt does.
  RouteDecision route_agent_task(events::AgentType type, std::string_view prompt) const;
  std::string render_table() const { return table.render_table(resolver); }

 private:
  RouteDecision decide(ActionCategory category) const;
};

}  // namespace orchestrator::router
