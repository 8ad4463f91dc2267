#include "engine/permissions.hpp"

#include <fmt/format.h>

namespace runtime {

PermissionMode PermissionPolicy::required_mode(const std::string& tool_name) const {
  auto it = tool_requirements_.find(tool_name);
  return it == tool_requirements_.end() ? PermissionMode::DangerFullAccess : it->second;
}

PermissionOutcome PermissionPolicy::authorize(const std::string& tool_name, const std::string& input,
                                              PermissionPrompter* prompter) const {
  const PermissionMode required = required_mode(tool_name);
  if (active_mode_ == PermissionMode::Allow || active_mode_ >= required) return PermissionAllow{};

  const bool may_ask = active_mode_ == PermissionMode::Prompt ||
                       (active_mode_ == PermissionMode::WorkspaceWrite &&
                        required == PermissionMode::DangerFullAccess);
  if (may_ask) {
    if (prompter != nullptr) {
      return prompter->decide(PermissionRequest{tool_name, input, active_mode_, required});
    }
    return PermissionDeny{fmt::format("tool '{}' requires approval to escalate from {} to {}", tool_name,
                                      permission_mode_label(active_mode_), permission_mode_label(required))};
  }
  return PermissionDeny{fmt::format("tool '{}' requires {} permission; current mode is {}", tool_name,
                                    permission_mode_label(required), permission_mode_label(active_mode_))};
}

}  // namespace runtime
