/*
 * Sets up small environments and checks which editor is detected from them, then how that editor
 * is named in the context text. Detection is an ordered list of rules over environment variables,
 * so many cases set two or more variables to pin down which rule is tried first. A case must clear
 * the known variables before it sets its own, or the surroundings of the test run would decide the
 * result.
 */
#include "engine/ide_detect.hpp"

#include <gtest/gtest.h>

#include "config/environment.hpp"

namespace runtime {
namespace {

// Every variable detection reads, so the machine running the tests can't
// leak its own editor into a case.
const char* const kIdeVariables[] = {
    "TERM_PROGRAM", "CURSOR_TRACE_ID", "CURSOR_SESSION_ID", "WINDSURF_SESSION_ID", "CODEIUM_SESSION_ID",
    "VOID_SESSION_ID", "POSITRON_SESSION_ID", "POSITRON_VERSION", "VSCODE_CLI_VERSION", "ZED_TERM", "REPL_ID",
    "REPLIT_ENVIRONMENT", "CLOUD_SHELL", "GOOGLE_CLOUD_SHELL", "TERMINAL_EMULATOR", "IDEA_INITIAL_DIRECTORY",
    "IDEA_VM_OPTIONS", "IDE_VM_OPTIONS", "NVIM", "NVIM_LISTEN_ADDRESS", "VIM", "VIMRUNTIME", "INSIDE_EMACS",
    "EMACS", "__XCODE_BUILT_PRODUCTS_DIR_PATHS", "TERM", "WT_SESSION",
};

TEST(DetectIde, FirstMatchingRuleWins) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    DetectedIde expected;
  };
  // TERM_PROGRAM equal to "vscode" opens a group of its own: Cursor is tried before Windsurf, and
  // if no variant matches the answer is VS Code, even with NVIM set. For many variables being
  // present is enough, so an empty CURSOR_TRACE_ID still means Cursor. JetBrains products come
  // from a search, ignoring case, in the options path. IDEA_VM_OPTIONS hides IDE_VM_OPTIONS when
  // both are set, so a goland path in the second is not looked at. "rider-webstorm" gives WebStorm
  // because that word is tried first, not because of its place in the text. TERM comes after the
  // editors: vim with TERM set is still Vim.
  const Case cases[] = {
      {"nothing set", {}, DetectedIde::NotDetected},
      {"only TERM", {{"TERM", "xterm-256color"}}, DetectedIde::PlainTerminal},
      {"Windows Terminal", {{"WT_SESSION", ""}}, DetectedIde::PlainTerminal},
      {"vscode", {{"TERM_PROGRAM", "vscode"}, {"TERM", "xterm"}}, DetectedIde::VsCode},
      {"empty cursor id still counts", {{"TERM_PROGRAM", "vscode"}, {"CURSOR_TRACE_ID", ""}}, DetectedIde::Cursor},
      {"cursor before windsurf",
       {{"TERM_PROGRAM", "vscode"}, {"CODEIUM_SESSION_ID", "1"}, {"CURSOR_SESSION_ID", "1"}},
       DetectedIde::Cursor},
      {"windsurf", {{"TERM_PROGRAM", "vscode"}, {"CODEIUM_SESSION_ID", "1"}}, DetectedIde::Windsurf},
      {"void", {{"TERM_PROGRAM", "vscode"}, {"VOID_SESSION_ID", "1"}}, DetectedIde::Void},
      {"positron", {{"TERM_PROGRAM", "vscode"}, {"POSITRON_VERSION", "1"}}, DetectedIde::Positron},
      {"insiders", {{"TERM_PROGRAM", "vscode"}, {"VSCODE_CLI_VERSION", "1.90.0-insider"}},
       DetectedIde::VsCodeInsiders},
      {"stable version", {{"TERM_PROGRAM", "vscode"}, {"VSCODE_CLI_VERSION", "1.90.0"}}, DetectedIde::VsCode},
      {"vscode ends detection", {{"TERM_PROGRAM", "vscode"}, {"NVIM", "/tmp/nvim"}}, DetectedIde::VsCode},
      {"vscode is case-sensitive", {{"TERM_PROGRAM", "VSCode"}, {"TERM", "x"}}, DetectedIde::PlainTerminal},
      {"zed by TERM_PROGRAM", {{"TERM_PROGRAM", "zed"}}, DetectedIde::Zed},
      {"zed before replit", {{"ZED_TERM", ""}, {"REPL_ID", "1"}}, DetectedIde::Zed},
      {"replit", {{"REPLIT_ENVIRONMENT", "x"}}, DetectedIde::Replit},
      {"cloud shell", {{"GOOGLE_CLOUD_SHELL", "true"}}, DetectedIde::CloudShell},
      {"jetbrains without options", {{"TERMINAL_EMULATOR", "JetBrains-JediTerm"}}, DetectedIde::IntelliJIdea},
      {"pycharm from its options path",
       {{"TERMINAL_EMULATOR", "JetBrains-JediTerm"}, {"IDEA_VM_OPTIONS", "/opt/PyCharm-2024/bin/pycharm64.vmoptions"}},
       DetectedIde::PyCharm},
      {"IDEA_VM_OPTIONS before IDE_VM_OPTIONS",
       {{"IDEA_INITIAL_DIRECTORY", "/w"}, {"IDEA_VM_OPTIONS", "/x/idea.vmoptions"}, {"IDE_VM_OPTIONS", "/x/goland"}},
       DetectedIde::IntelliJIdea},
      {"IDE_VM_OPTIONS as fallback", {{"IDEA_INITIAL_DIRECTORY", "/w"}, {"IDE_VM_OPTIONS", "/x/GoLand/x"}},
       DetectedIde::GoLand},
      {"word order decides", {{"IDEA_INITIAL_DIRECTORY", "/w"}, {"IDEA_VM_OPTIONS", "rider-webstorm"}},
       DetectedIde::WebStorm},
      {"android studio", {{"IDEA_INITIAL_DIRECTORY", "/w"}, {"IDEA_VM_OPTIONS", "/x/Android-Studio/y"}},
       DetectedIde::AndroidStudio},
      {"other terminal emulator", {{"TERMINAL_EMULATOR", "jetbrains-jediterm"}}, DetectedIde::NotDetected},
      {"neovim under iTerm", {{"TERM_PROGRAM", "iTerm.app"}, {"NVIM", "/tmp/nvim"}}, DetectedIde::Neovim},
      {"vim", {{"VIMRUNTIME", "/usr/share/vim"}, {"TERM", "x"}}, DetectedIde::Vim},
      {"emacs", {{"INSIDE_EMACS", "29.1,comint"}}, DetectedIde::Emacs},
      {"xcode", {{"__XCODE_BUILT_PRODUCTS_DIR_PATHS", "/b"}}, DetectedIde::Xcode},
      {"sublime in any case", {{"TERM_PROGRAM", "Sublime_Text"}, {"TERM", "x"}}, DetectedIde::SublimeText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new override for each case, cleared first and filled second; the other way round would
    // wipe the case's own variables, which are in the same list.
    EnvOverride env;
    for (const char* name : kIdeVariables) env.unset(name);
    for (const auto& [name, value] : c.env) env.set(name, value);
    EXPECT_EQ(detect_ide(), c.expected);
  }
}

// The byte 0xff cannot occur in UTF-8. NVIM is therefore skipped as if absent, although mere
// presence would otherwise select Neovim, and detection goes on to TERM.
TEST(DetectIde, ValueThatIsNotUtf8CountsAsUnset) {
  EnvOverride env;
  for (const char* name : kIdeVariables) env.unset(name);
  env.set("NVIM", "\xff").set("TERM", "x");
  EXPECT_EQ(detect_ide(), DetectedIde::PlainTerminal);
}

// A plain terminal and no detection at all both give an empty string, so a caller can't tell the
// two apart from this text.
TEST(IdeContextString, NamesTheEditorOrNothing) {
  EXPECT_EQ(ide_context_string(DetectedIde::Cursor), "User's IDE: Cursor");
  EXPECT_EQ(ide_context_string(DetectedIde::VsCodeInsiders), "User's IDE: VS Code Insiders");
  EXPECT_EQ(ide_context_string(DetectedIde::SublimeText), "User's IDE: Sublime Text");
  EXPECT_EQ(ide_context_string(DetectedIde::PlainTerminal), "");
  EXPECT_EQ(ide_context_string(DetectedIde::NotDetected), "");

  EnvOverride env;
  for (const char* name : kIdeVariables) env.unset(name);
  // The overload without an argument runs detection itself, so it follows the environment at the
  // time of each call.
  env.set("TERM_PROGRAM", "vscode").set("CURSOR_TRACE_ID", "");
  EXPECT_EQ(ide_context_string(), "User's IDE: Cursor");
  // CURSOR_TRACE_ID is still set here. It counts only inside the "vscode" group, so without
  // TERM_PROGRAM the result falls to the plain terminal and the text is empty.
  env.unset("TERM_PROGRAM").set("TERM", "xterm");
  EXPECT_EQ(ide_context_string(), "");
}

}  // namespace
}  // namespace runtime
