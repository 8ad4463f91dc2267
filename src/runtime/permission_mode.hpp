#pragma once

#include <cstdint>
#include <string_view>

namespace runtime {

/// How much a conversation may do, weakest first; levels compare by this
/// order, and each tool declares the level it requires.
enum class PermissionMode : std::uint8_t { ReadOnly, Prompt, WorkspaceWrite, DangerFullAccess, Allow };

/// The mode's label as denial messages and prompters show it:
/// "read-only", "prompt", "workspace-write", "danger-full-access", "allow".
constexpr std::string_view permission_mode_label(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::ReadOnly: return "read-only";
    case PermissionMode::Prompt: return "prompt";
    case PermissionMode::WorkspaceWrite: return "workspace-write";
    case PermissionMode::DangerFullAccess: return "danger-full-access";
    case PermissionMode::Allow: return "allow";
  }
  return "read-only";
}

}  // namespace runtime
