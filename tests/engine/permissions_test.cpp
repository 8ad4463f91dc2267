/*
 * Checks how a permission policy decides on a tool call from the active mode and the mode the tool
 * requires. A call is allowed outright, denied outright, or put to a prompter whose answer becomes
 * the outcome; with no prompter, a call that needs asking is denied. A scripted prompter gives a
 * fixed answer and records what it was asked, so the tests can tell a direct decision from a
 * prompted one.
 */
#include "engine/permissions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace runtime {
namespace {

using M = PermissionMode;

class ScriptedPrompter : public PermissionPrompter {
 public:
  explicit ScriptedPrompter(PermissionPromptDecision answer) : answer_(std::move(answer)) {}
  // Each request is recorded as "tool current->required input" before the fixed answer is
  // returned, so an empty list proves that the policy decided alone.
  PermissionPromptDecision decide(const PermissionRequest& request) override {
    asked.push_back(request.tool_name + " " + std::string(permission_mode_label(request.current_mode)) + "->" +
                    std::string(permission_mode_label(request.required_mode)) + " " + request.input);
    return answer_;
  }
  std::vector<std::string> asked;

 private:
  PermissionPromptDecision answer_;
};

// The whole decision table: rows are the active mode, columns the required
// one. 'a' allow, 'd' deny, '?' ask.
TEST(PermissionPolicy, DecisionTable) {
  const M modes[] = {M::ReadOnly, M::Prompt, M::WorkspaceWrite, M::DangerFullAccess, M::Allow};
  // Row 2, column 3 is '?': in workspace-write, a tool that needs danger-full-access is put to the
  // prompter. One column further, a tool that requires allow is denied without asking. Prompt mode
  // asks for everything above its own level.
  const char* table[] = {
      "adddd",  // read-only
      "aa???",  // prompt
      "aaa?d",  // workspace-write
      "aaaad",  // danger-full-access
      "aaaaa",  // allow
  };
  for (int row = 0; row < 5; ++row) {
    for (int col = 0; col < 5; ++col) {
      const M active = modes[row], required = modes[col];
      SCOPED_TRACE(fmt::format("{} vs {}", permission_mode_label(active), permission_mode_label(required)));
      PermissionPolicy policy = PermissionPolicy(active).with_tool_requirement("t", required);
      ScriptedPrompter prompter(PermissionAllow{});
      // Both calls are made for each cell, since a '?' cell has two outcomes: the prompter's
      // answer, or a denial that speaks of approval to escalate. A 'd' cell uses a different
      // sentence, which names the current mode.
      const auto with = policy.authorize("t", "{}", &prompter);
      const auto without = policy.authorize("t", "{}", nullptr);
      switch (table[row][col]) {
        case 'a':
          EXPECT_EQ(with, PermissionOutcome(PermissionAllow{}));
          EXPECT_TRUE(prompter.asked.empty());
          break;
        case 'd':
          EXPECT_EQ(without, PermissionOutcome(PermissionDeny{fmt::format(
                                 "tool 't' requires {} permission; current mode is {}",
                                 permission_mode_label(required), permission_mode_label(active))}));
          EXPECT_TRUE(prompter.asked.empty());
          break;
        case '?':
          EXPECT_EQ(with, PermissionOutcome(PermissionAllow{}));
          EXPECT_EQ(prompter.asked.size(), 1u);
          EXPECT_EQ(without, PermissionOutcome(PermissionDeny{fmt::format(
                                 "tool 't' requires approval to escalate from {} to {}",
                                 permission_mode_label(active), permission_mode_label(required))}));
          break;
      }
    }
  }
}

// Names are matched exactly, so "Read_File" misses the read_file entry and gets the requirement
// for unlisted tools, danger-full-access.
TEST(PermissionPolicy, UnlistedAndCaseDifferentNamesNeedFullAccess) {
  PermissionPolicy policy = PermissionPolicy(M::ReadOnly).with_tool_requirement("read_file", M::ReadOnly);
  EXPECT_EQ(policy.authorize("Read_File", "{}", nullptr),
            PermissionOutcome(PermissionDeny{
                "tool 'Read_File' requires danger-full-access permission; current mode is read-only"}));
}

TEST(PermissionPolicy, PrompterAnswersPassThroughUnchanged) {
  // The second requirement for "w" replaces the first. If read-only had stayed, prompt mode would
  // allow the call at once and the prompter would never be asked.
  PermissionPolicy policy = PermissionPolicy(M::Prompt).with_tool_requirement("w", M::ReadOnly).with_tool_requirement("w", M::WorkspaceWrite);
  ScriptedPrompter deny(PermissionDeny{"no thanks"});
  EXPECT_EQ(policy.authorize("w", "{\"a\":1}", &deny), PermissionOutcome(PermissionDeny{"no thanks"}));
  EXPECT_EQ(deny.asked, std::vector<std::string>{"w prompt->workspace-write {\"a\":1}"});
  // A modified input comes back as the outcome itself; applying it is left to the caller.
  ScriptedPrompter modify(PermissionModify{nlohmann::json{{"a", 2}}});
  EXPECT_EQ(policy.authorize("w", "{}", &modify), PermissionOutcome(PermissionModify{nlohmann::json{{"a", 2}}}));
  EXPECT_EQ(policy.authorize("w", "{}", nullptr),
            PermissionOutcome(PermissionDeny{"tool 'w' requires approval to escalate from prompt to workspace-write"}));
}

// Labels are matched by case as well: prompt mode's label is "prompt", so "Prompt" gives no mode.
TEST(PermissionMode, LabelsRoundTrip) {
  for (auto mode : {M::ReadOnly, M::Prompt, M::WorkspaceWrite, M::DangerFullAccess, M::Allow}) {
    EXPECT_EQ(permission_mode_from_label(permission_mode_label(mode)), mode);
  }
  EXPECT_FALSE(permission_mode_from_label("Prompt"));
}

}  // namespace
}  // namespace runtime
