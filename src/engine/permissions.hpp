#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "config/permission_mode.hpp"

// Whether one tool call may run: the conversation's active mode against the
// mode the tool requires, asking the front end's prompter where a person may
// approve the gap.
namespace runtime {

struct PermissionRequest {
  std::string tool_name;
  std::string input;
  PermissionMode current_mode;
  PermissionMode required_mode;
};

struct PermissionAllow {
  friend bool operator==(const PermissionAllow&, const PermissionAllow&) = default;
};
struct PermissionDeny {
  std::string reason;
  friend bool operator==(const PermissionDeny&, const PermissionDeny&) = default;
};
struct PermissionModify {
  nlohmann::json input;
  friend bool operator==(const PermissionModify&, const PermissionModify&) = default;
};

/// The prompter's answer and the policy's answer share these three cases.
using PermissionPromptDecision = std::variant<PermissionAllow, PermissionDeny, PermissionModify>;
using PermissionOutcome = PermissionPromptDecision;

/// Asks a person (terminal, UI, ...) about one call; may block while waiting.
class PermissionPrompter {
 public:
  virtual ~PermissionPrompter() = default;
  virtual PermissionPromptDecision decide(const PermissionRequest& request) = 0;
};

class PermissionPolicy {
 public:
  explicit PermissionPolicy(PermissionMode active_mode) : active_mode_(active_mode) {}

  /// Records the mode `tool_name` requires; a repeated name gets the new mode.
  PermissionPolicy& with_tool_requirement(std::string tool_name, PermissionMode mode) & {
    tool_requirements_[std::move(tool_name)] = mode;
    return *this;
  }
  PermissionPolicy&& with_tool_requirement(std::string tool_name, PermissionMode mode) && {
    tool_requirements_[std::move(tool_name)] = mode;
    return std::move(*this);
  }

  PermissionMode active_mode() const { return active_mode_; }
  /// The recorded requirement; unlisted tools require danger-full-access.
  PermissionMode required_mode(const std::string& tool_name) const;
  const std::map<std::string, PermissionMode>& tool_requirements() const { return tool_requirements_; }

  /// Allow, Deny with a fixed text, or the prompter's answer unchanged.
  PermissionOutcome authorize(const std::string& tool_name, const std::string& input,
                              PermissionPrompter* prompter) const;

 private:
  PermissionMode active_mode_;
  std::map<std::string, PermissionMode> tool_requirements_;
};

}  // namespace runtime
