#include "engine/ide_detect.hpp"

#include <utility>

#include "config/environment.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace {

// Present with valid UTF-8, whatever the value: editors export some of these
// as empty markers.
bool is_set(std::string_view name) { return runtime::env_text(name).has_value(); }

bool equals(std::string_view name, std::string_view expected) {
  const auto value = runtime::env_text(name);
  return value && *value == expected;
}

// Integrated terminals of VS Code forks all claim TERM_PROGRAM=vscode; the
// fork shows only in its own session variables.
DetectedIde detect_vscode_family() {
  if (is_set("CURSOR_TRACE_ID") || is_set("CURSOR_SESSION_ID")) return DetectedIde::Cursor;
  if (is_set("WINDSURF_SESSION_ID") || is_set("CODEIUM_SESSION_ID")) return DetectedIde::Windsurf;
  if (is_set("VOID_SESSION_ID")) return DetectedIde::Void;
  if (is_set("POSITRON_SESSION_ID") || is_set("POSITRON_VERSION")) return DetectedIde::Positron;
  const auto version = runtime::env_text("VSCODE_CLI_VERSION");
  if (version && version->find("insider") != std::string::npos) return DetectedIde::VsCodeInsiders;
  return DetectedIde::VsCode;
}

// All JetBrains editors share one terminal; the product shows only in the
// path of its VM options file.
DetectedIde detect_jetbrains_product() {
  auto options = runtime::env_text("IDEA_VM_OPTIONS");
  if (!options) options = runtime::env_text("IDE_VM_OPTIONS");
  const std::string text = support::ascii_lower(options.value_or(""));
  static const std::pair<std::string_view, DetectedIde> kProducts[] = {
      {"webstorm", DetectedIde::WebStorm},
      {"pycharm", DetectedIde::PyCharm},
      {"goland", DetectedIde::GoLand},
      {"rustrover", DetectedIde::RustRover},
      {"rider", DetectedIde::Rider},
      {"phpstorm", DetectedIde::PhpStorm},
      {"clion", DetectedIde::CLion},
      {"datagrip", DetectedIde::DataGrip},
      {"androidstudio", DetectedIde::AndroidStudio},
      {"android-studio", DetectedIde::AndroidStudio},
      {"fleet", DetectedIde::Fleet},
  };
  for (const auto& [word, ide] : kProducts) {
    if (text.find(word) != std::string::npos) return ide;
  }
  return DetectedIde::IntelliJIdea;
}

}  // namespace

std::optional<std::string_view> ide_display_name(DetectedIde ide) {
  switch (ide) {
    case DetectedIde::VsCode: return "VS Code";
    case DetectedIde::VsCodeInsiders: return "VS Code Insiders";
    case DetectedIde::Cursor: return "Cursor";
    case DetectedIde::Windsurf: return "Windsurf";
    case DetectedIde::Void: return "Void";
    case DetectedIde::Positron: return "Positron";
    case DetectedIde::Zed: return "Zed";
    case DetectedIde::Replit: return "Replit";
    case DetectedIde::CloudShell: return "Cloud Shell";
    case DetectedIde::IntelliJIdea: return "IntelliJ IDEA";
    case DetectedIde::WebStorm: return "WebStorm";
    case DetectedIde::PyCharm: return "PyCharm";
    case DetectedIde::GoLand: return "GoLand";
    case DetectedIde::RustRover: return "RustRover";
    case DetectedIde::Rider: return "Rider";
    case DetectedIde::PhpStorm: return "PhpStorm";
    case DetectedIde::CLion: return "CLion";
    case DetectedIde::DataGrip: return "DataGrip";
    case DetectedIde::AndroidStudio: return "Android Studio";
    case DetectedIde::Fleet: return "Fleet";
    case DetectedIde::Xcode: return "Xcode";
    case DetectedIde::Neovim: return "Neovim";
    case DetectedIde::Vim: return "Vim";
    case DetectedIde::Emacs: return "Emacs";
    case DetectedIde::SublimeText: return "Sublime Text";
    case DetectedIde::PlainTerminal:
    case DetectedIde::NotDetected: return std::nullopt;
  }
  return std::nullopt;
}

DetectedIde detect_ide() {
  if (equals("TERM_PROGRAM", "vscode")) return detect_vscode_family();
  if (is_set("ZED_TERM") || equals("TERM_PROGRAM", "zed")) return DetectedIde::Zed;
  if (is_set("REPL_ID") || is_set("REPLIT_ENVIRONMENT")) return DetectedIde::Replit;
  if (is_set("CLOUD_SHELL") || is_set("GOOGLE_CLOUD_SHELL")) return DetectedIde::CloudShell;
  if (equals("TERMINAL_EMULATOR", "JetBrains-JediTerm") || is_set("IDEA_INITIAL_DIRECTORY")) {
    return detect_jetbrains_product();
  }
  if (is_set("NVIM") || is_set("NVIM_LISTEN_ADDRESS")) return DetectedIde::Neovim;
  if (is_set("VIM") || is_set("VIMRUNTIME")) return DetectedIde::Vim;
  if (is_set("INSIDE_EMACS") || is_set("EMACS")) return DetectedIde::Emacs;
  if (is_set("__XCODE_BUILT_PRODUCTS_DIR_PATHS")) return DetectedIde::Xcode;
  if (const auto program = runtime::env_text("TERM_PROGRAM");
      program && support::ascii_lower(*program).find("sublime") != std::string::npos) {
    return DetectedIde::SublimeText;
  }
  if (is_set("TERM") || is_set("WT_SESSION")) return DetectedIde::PlainTerminal;
  return DetectedIde::NotDetected;
}

std::string ide_context_string(DetectedIde ide) {
  const auto name = ide_display_name(ide);
  return name ? "User's IDE: " + std::string(*name) : std::string();
}

std::string ide_context_string() { return ide_context_string(detect_ide()); }

}  // namespace runtime
