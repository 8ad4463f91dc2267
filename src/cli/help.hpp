#pragma once

#include <optional>
#include <string>
#include <vector>

// The two texts the command line prints about itself.
namespace tarvik {

/// A slash command usable with `--resume`, as the help lists it.
struct ResumeSafeCommand {
  std::string name;  // without the "/"
  std::optional<std::string> argument_hint;
};

/// What the slash-command table contributes to the help.
struct SlashCommandHelp {
  std::string help_text;  // the table's own help block, without a final newline
  std::vector<ResumeSafeCommand> resume_safe;
};

/// The five-line version report with the build constants, without a final
/// newline.
std::string version_report();

/// The whole `--help` text, ending in a newline. Without `slash` (no
/// slash-command table in this build) the slash-command section and the
/// resume-safe line are left out.
std::string help_text(const std::optional<SlashCommandHelp>& slash);

}  // namespace tarvik
