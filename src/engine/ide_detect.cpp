/*
 * Works out from environment variables which editor or terminal the engine runs in, and words it
 * as a line of context. detect_ide takes the first sign that matches, so the order of its tests
 * settles cases where several are present. Two editor families share one sign and are told apart
 * by a helper each. ide_context_string goes through ide_display_name, where a missing name leads
 * to an empty string.
 */
#include "engine/ide_detect.hpp"

#include <utility>

#include "config/process_settings.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace {

// An unset variable equals nothing, not even an empty text, and the comparison is case-sensitive.
bool equals(const std::optional<std::string>& value, std::string_view expected) {
  return value && *value == expected;
}

// Integrated terminals of VS Code forks all claim TERM_PROGRAM=vscode; the
// fork shows only in its own session variables.
DetectedIde detect_vscode_family(const IdeVariables& env) {
  if (env.cursor) return DetectedIde::Cursor;
  if (env.windsurf) return DetectedIde::Windsurf;
  if (env.void_editor) return DetectedIde::Void;
  if (env.positron) return DetectedIde::Positron;
  // Reached when no fork has shown itself. An unset version, or one without "insider" in lower
  // case, means the regular VS Code.
  const auto& version = env.vscode_cli_version;
  if (version && version->find("insider") != std::string::npos) return DetectedIde::VsCodeInsiders;
  return DetectedIde::VsCode;
}

// All JetBrains editors share one terminal; the product shows only in the
// path of its VM options file.
DetectedIde detect_jetbrains_product(const IdeVariables& env) {
  // Lower-cased because the table words are, so a path containing "PyCharm" matches. An unset
  // variable becomes an empty text, matches no word and ends as IntelliJ IDEA.
  const std::string text = support::ascii_lower(env.jetbrains_vm_options.value_or(""));
  // The words may occur anywhere in the path, and the table order decides when two of them do. New
  // words must be in lower case.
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

// The views point to string literals, so they stay valid for the whole run.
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
    // Listed by name instead of under a default, so a compiler that warns about unhandled
    // enumerators can point out a new editor that lacks a name.
    case DetectedIde::PlainTerminal:
    case DetectedIde::NotDetected: return std::nullopt;
  }
  return std::nullopt;
}

DetectedIde detect_ide() {
  const IdeVariables env = ide_variables();
  // Tested first, so a Vim started inside a VS Code terminal is reported as VS Code or one of its
  // forks.
  if (equals(env.term_program, "vscode")) return detect_vscode_family(env);
  if (env.zed || equals(env.term_program, "zed")) return DetectedIde::Zed;
  if (env.replit) return DetectedIde::Replit;
  if (env.cloud_shell) return DetectedIde::CloudShell;
  // Either sign is enough; the helper then picks the product, with IntelliJ IDEA as the fallback.
  if (equals(env.terminal_emulator, "JetBrains-JediTerm") || env.jetbrains_start_dir) {
    return detect_jetbrains_product(env);
  }
  if (env.neovim) return DetectedIde::Neovim;
  if (env.vim) return DetectedIde::Vim;
  if (env.emacs) return DetectedIde::Emacs;
  if (env.xcode) return DetectedIde::Xcode;
  // Matches part of the name in any case, unlike the exact comparisons above.
  if (const auto& program = env.term_program;
      program && support::ascii_lower(*program).find("sublime") != std::string::npos) {
    return DetectedIde::SublimeText;
  }
  // Comes last because it says just that there is a terminal, which would otherwise hide a more
  // specific answer.
  if (env.terminal) return DetectedIde::PlainTerminal;
  return DetectedIde::NotDetected;
}

// For a plain terminal or no detection the result is empty, so no half-finished "User's IDE: "
// line appears.
std::string ide_context_string(DetectedIde ide) {
  const auto name = ide_display_name(ide);
  return name ? "User's IDE: " + std::string(*name) : std::string();
}

std::string ide_context_string() { return ide_context_string(detect_ide()); }

}  // namespace runtime
