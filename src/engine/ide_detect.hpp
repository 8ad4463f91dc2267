#pragma once

#include <optional>
#include <string>
#include <string_view>

// Which editor or terminal the engine runs in, told by the variables editors
// set in their integrated terminals.
namespace runtime {

enum class DetectedIde {
  VsCode,
  VsCodeInsiders,
  Cursor,
  Windsurf,
  Void,
  Positron,
  Zed,
  Replit,
  CloudShell,
  IntelliJIdea,
  WebStorm,
  PyCharm,
  GoLand,
  RustRover,
  Rider,
  PhpStorm,
  CLion,
  DataGrip,
  AndroidStudio,
  Fleet,
  Xcode,
  Neovim,
  Vim,
  Emacs,
  SublimeText,
  /// A terminal is known but no editor.
  PlainTerminal,
  NotDetected,
};

/// The editor's display name, e.g. "VS Code"; none for PlainTerminal and
/// NotDetected.
std::optional<std::string_view> ide_display_name(DetectedIde ide);

/// The editor named by the environment; reads variables only and always
/// gives a value (NotDetected when nothing matches).
DetectedIde detect_ide();

/// "User's IDE: <name>", or the empty text when `ide` has no display name.
std::string ide_context_string(DetectedIde ide);

/// `ide_context_string(detect_ide())`.
std::string ide_context_string();

}  // namespace runtime
