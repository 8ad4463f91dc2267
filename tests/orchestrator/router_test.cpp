/*
 * Exercises the path from a prompt to a model: the text is classified into a category, the
 * category picks a table row with a tier and an effort, the resolver turns the tier into a model
 * name and the effort becomes a thinking budget. Agent tasks take the same path, except that some
 * agent types fix the category beforehand. The remaining tests cover the word parsers, a change of
 * effort across the table and its printed form.
 */
#include "orchestrator/router.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orchestrator::router {
namespace {

TEST(Router, ClassifiesPrompts) {
  struct Case {
    const char* prompt;
    ActionCategory category;
  };
  // The category with the most matches wins, and the inline notes give the scores. The ties show
  // the precedence: Write wins over Research, Research over Explore, and Code over Explore. Code
  // is also the answer when nothing matches, so an empty prompt needs no special handling by the
  // caller.
  const Case cases[] = {
      {"", ActionCategory::Code},                                    // nothing matched
      {"hello", ActionCategory::Code},                               // nothing matched
      {"Write a function that parses dates", ActionCategory::Code},  // write 1 < code 2
      {"explain how the parser works", ActionCategory::Write},       // research 1 = write 1
      {"review the git diff", ActionCategory::Research},             // research 1 = explore 1
      {"check the fix", ActionCategory::Explore},                    // "fix " needs a blank after it
      {"check the fix now", ActionCategory::Code},                   // explore 1 = code 1
      {"we fixed it; check it", ActionCategory::Explore},            // "fixed" is not "fix "
      {"SHOW ME THE LOG", ActionCategory::Explore},                  // ASCII case folded
      {"list list list files, find x", ActionCategory::Explore},     // repeats count once
      {"summarize the readme", ActionCategory::Write},
      {"compare the options for caching", ActionCategory::Research},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    // Comparing the displayed words makes a failed case show category names.
    EXPECT_EQ(display(classify_prompt(c.prompt)), display(c.category));
  }
}

TEST(Router, RoutesThroughTheTable) {
  ModelRouter router = ModelRouter::from_default_model("m");
  // The names stand in tier order: fast, balanced, capable. Distinct names let the tests tell from
  // the model which tier was chosen, which the single default model "m" could not show.
  router.resolver = {"small", "mid", "big"};
  // The budgets follow the default efforts: low gives 1024, medium 8192 and high 32000. Research
  // and Write share both tier and effort, so only the category tells them apart.
  const struct {
    const char* prompt;
    const char* model;
    std::uint32_t budget;
    ActionCategory category;
  } cases[] = {
      {"show me the files", "small", 1024, ActionCategory::Explore},
      {"design a cache", "mid", 8192, ActionCategory::Research},
      {"refactor the parser", "big", 32000, ActionCategory::Code},
      {"draft release notes", "mid", 8192, ActionCategory::Write},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    const RouteDecision d = router.route_prompt(c.prompt);
    EXPECT_EQ(d.model, c.model);
    EXPECT_EQ(d.thinking_budget, c.budget);
    EXPECT_EQ(d.category, c.category);
  }
}

TEST(Router, AgentTasksOfExploreAndPlanSkipTheClassifier) {
  ModelRouter router = ModelRouter::from_default_model("m");
  router.resolver = {"small", "mid", "big"};
  // The text alone would route as Code to "big", as the General agent below shows. Getting "small"
  // proves that the agent type decided.
  EXPECT_EQ(router.route_agent_task(events::AgentType::Explore, "refactor everything").model, "small");
  EXPECT_EQ(router.route_agent_task(events::AgentType::Plan, "refactor everything").category,
            ActionCategory::Research);
  EXPECT_EQ(router.route_agent_task(events::AgentType::General, "refactor everything").model, "big");
  EXPECT_EQ(router.route_agent_task(events::AgentType::Primary, "show me").category, ActionCategory::Explore);
}

TEST(Router, ParsersTakeOnlyTheirWords) {
  EXPECT_EQ(tier_from_str_opt("FULL"), ModelTier::Capable);
  EXPECT_EQ(tier_from_str_opt("c"), std::nullopt);
  EXPECT_EQ(tier_from_str_opt("Bal"), ModelTier::Balanced);
  EXPECT_EQ(tier_from_str_opt(""), std::nullopt);
  EXPECT_EQ(category_from_str_opt("doc"), ActionCategory::Write);
  EXPECT_EQ(category_from_str_opt("Exp"), ActionCategory::Explore);
  // A known word with a different ending is refused, not matched by its beginning.
  EXPECT_EQ(category_from_str_opt("coding"), std::nullopt);
  EXPECT_EQ(effort_from_str_opt("x"), EffortLevel::Max);
  EXPECT_EQ(effort_from_str_opt("MED"), EffortLevel::Medium);
  EXPECT_EQ(effort_from_str_opt("5"), std::nullopt);
}

TEST(Router, EffortForAllKeepsTiers) {
  ModelRouter router = ModelRouter::from_default_model("m");
  router.table.set_effort_all(EffortLevel::Max);
  // Tiers in row order: explore, research, code, write. Setting the effort must leave them alone,
  // since they decide the model.
  const ModelTier tiers[] = {ModelTier::Fast, ModelTier::Balanced, ModelTier::Capable, ModelTier::Balanced};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(router.table.rows[i].tier, tiers[i]);
    EXPECT_EQ(router.table.rows[i].effort, EffortLevel::Max);
  }
  // One prompt runs on the fast tier and the other on the capable one, yet both get the budget of
  // the maximum effort.
  EXPECT_EQ(router.route_prompt("show me").thinking_budget, 128000u);
  EXPECT_EQ(router.route_prompt("refactor").thinking_budget, 128000u);
}

TEST(Router, RendersTheTable) {
  // Cells are padded to the column width but not shortened, so "balanced" and "capable" push their
  // right border outwards.
  EXPECT_EQ(ModelRouter::from_default_model("claude-x").render_table(),
            "┌──────────┬──────────┬────────┬────────────────────────────┐\n"
            "│ Category │ Effort   │ Tier   │ Model                      │\n"
            "├──────────┼──────────┼────────┼────────────────────────────┤\n"
            "│ explore  │ low      │ fast   │ claude-x                   │\n"
            "│ research │ medium   │ balanced │ claude-x                   │\n"
            "│ code     │ high     │ capable │ claude-x                   │\n"
            "│ write    │ medium   │ balanced │ claude-x                   │\n"
            "└──────────┴──────────┴────────┴────────────────────────────┘");
  // A 30-character name widens its cell instead of being cut.
  const std::string long_name(30, 'n');
  const std::string table = ModelRouter::from_default_model(long_name).render_table();
  EXPECT_NE(table.find("│ " + long_name + " │\n"), std::string::npos);
}

}  // namespace
}  // namespace orchestrator::router
