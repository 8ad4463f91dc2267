#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_decode.hpp"

// The sandbox settings as the configuration states them; the shell runner
// turns them into a request for one command.
namespace runtime {

/// How much of the file system a sandboxed command sees.
enum class FilesystemIsolationMode { Off, WorkspaceOnly, AllowList };

/// The configuration label: "off", "workspace-only" or "allow-list".
constexpr std::string_view filesystem_isolation_mode_label(FilesystemIsolationMode mode) {
  switch (mode) {
    case FilesystemIsolationMode::Off: return "off";
    case FilesystemIsolationMode::WorkspaceOnly: return "workspace-only";
    case FilesystemIsolationMode::AllowList: return "allow-list";
  }
  return "off";
}

/// The mode a configuration label names (exact match); none for any other text.
constexpr std::optional<FilesystemIsolationMode> parse_filesystem_isolation_mode(
    std::string_view label) {
  if (label == "off") return FilesystemIsolationMode::Off;
  if (label == "workspace-only") return FilesystemIsolationMode::WorkspaceOnly;
  if (label == "allow-list") return FilesystemIsolationMode::AllowList;
  return std::nullopt;
}

/// Reads the label as a JSON string (or {"label": null}); any other label or
/// kind fails with the shared reader texts ("unknown variant `x`, expected
/// one of `off`, `workspace-only`, `allow-list`").
support::DecodeStatus decode_json(support::JsonSource& src, FilesystemIsolationMode& out);

/// Sandbox settings from the configuration's `sandbox` key. An absent option
/// means "not configured", so the shell tool can apply its own default.
struct SandboxConfig {
  std::optional<bool> enabled;
  std::optional<bool> namespace_restrictions;
  std::optional<bool> network_isolation;
  std::optional<FilesystemIsolationMode> filesystem_mode;
  std::vector<std::string> allowed_mounts;

  bool operator==(const SandboxConfig&) const = default;
};

}  // namespace runtime
