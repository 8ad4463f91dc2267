#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace runtime {

/// Permission levels, compared by this order.
enum class PermissionMode : std::uint8_t { ReadOnly, Prompt, WorkspaceWrite, DangerFullAccess, Allow };

/// "read-only", "prompt", "workspace-write", "danger-full-access", "allow".
constexpr std::string_view permission_mode_label(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::ReadOnly: return "read-only";
    case PermissionMode::Prompt: return "prompt";
    case PermissionMode::WorkspaceWrite: return "workspace-write";
    case PermissionMode::DangerFullAccess: return "danger-full-access";
    case PermissionMode::Allow: return "allow";
  }
  return "danger-full-access";
}

/// The mode whose label is exactly `label`; none otherwise.
constexpr std::optional<PermissionMode> permission_mode_from_label(std::string_view label) {
  for (auto mode : {PermissionMode::ReadOnly, PermissionMode::Prompt, PermissionMode::WorkspaceWrite,
                    PermissionMode::DangerFullAccess, PermissionMode::Allow}) {
    if (permission_mode_label(mode) == label) return mode;
  }
  return std::nullopt;
}

}  // namespace runtime
