/*
 * Runs a handful of slash commands against the workspace directory in the command context. Each
 * one first deals with a missing argument by printing its usage, which counts as success. The
 * token and search commands then gather text, from a file, the argument or ripgrep, and return
 * failures to the caller as errors, while the remaining ones only print. Output passes through one
 * local print helper, so text from files, arguments and child processes takes the same route to
 * the terminal.
 */
#include "repl/utility_commands.hpp"

#include <vector>

#include <fmt/format.h>

#include "repl/git_workflow.hpp"
#include "support/files.hpp"
#include "support/strings.hpp"
#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLoginHint = "  Use Tarvik model/tool workflows after `tarvik login`.\n";
// Both limits apply to /teleport: the first to listed paths, the second to the text of the content
// matches.
constexpr std::size_t kMaxFileMatches = 10;
constexpr std::size_t kMaxContentChars = 4000;

// Everything these commands print may carry text of the model, the
// repository or git, none of which may drive the terminal.
void print(const CommandContext& ctx, std::string_view text) { support::write_model_text(ctx.out, text); }

bool is_code_like(char c) {
  return c == '#' || c == '(' || c == ')' || c == '.' || c == ':' || c == ';' || c == '{' || c == '}';
}

// An absolute path replaces the workspace directory in the join, and a directory counts as
// existing. The error_code overload keeps a failed lookup from throwing: inline text too long to
// be a file name simply gives false.
bool entry_exists(const CommandContext& ctx, const std::string& path) {
  std::error_code ec;
  return fs::exists(ctx.cwd / path, ec) && !ec;
}

// The features below need provider subscriptions this build does not carry.
void disabled(const CommandContext& ctx, std::string_view message) {
  // Nothing adds a line break between the two prints, so the message must end with its own.
  print(ctx, message);
  print(ctx, kLoginHint);
}

}  // namespace

TokenEstimate estimate_tokens(std::string_view text) {
  TokenEstimate estimate;
  estimate.bytes = text.size();
  estimate.words = support::split_unicode(text, support::is_unicode_whitespace).size();
  // Counts line breaks, plus one for a last line without a break: "a\nb" and "a\nb\n" both give 2.
  // Empty text stays at 0, and the check also guards back(), which needs a character.
  if (!text.empty()) {
    for (char c : text) estimate.lines += c == '\n';
    if (text.back() != '\n') ++estimate.lines;
  }
  std::size_t code_like = 0;
  for (char c : text) code_like += is_code_like(c);
  // Whole-number division sets the bound: at 79 bytes it is 1, so two such characters are needed
  // for code. Below 40 bytes it is 0 and a single one is enough.
  estimate.code = code_like > estimate.bytes / 40;
  // bytes / 3.5 and bytes / 4.5, rounded up, in whole numbers.
  const std::uint64_t doubled = std::uint64_t{estimate.bytes} * 2;
  const std::uint64_t divisor = estimate.code ? 7 : 9;
  // Adding divisor - 1 before dividing rounds up. For 11 bytes, prose gives (22 + 8) / 9 = 3 and
  // code gives (22 + 6) / 7 = 4; 0 bytes give 0.
  estimate.tokens = (doubled + divisor - 1) / divisor;
  return estimate;
}

CommandResult<> run_tokens(const CommandContext& ctx, const std::optional<std::string>& argument,
                           std::string_view model) {
  if (!argument) {
    print(ctx,
          "Usage: /tokens <file-path or text>\n  Example: /tokens src/main.rs\n  Example: /tokens \"Hello world\"\n");
    return {};
  }
  std::string text;
  std::string source;
  // An existing entry wins over inline text, so a word that is also a file name in the workspace
  // is read as that file. Anything else is estimated as typed.
  if (entry_exists(ctx, *argument)) {
    auto read = support::read_file(ctx.cwd / *argument);
    if (!read) return tl::make_unexpected(CommandError{support::os_error_text(read.error())});
    // The existence check and the read are separate steps, so the entry may vanish in between. An
    // empty result is therefore reported as a missing file instead of being dereferenced.
    if (!*read) return tl::make_unexpected(CommandError{"No such file or directory (os error 2)"});
    if (!support::is_valid_utf8(**read)) {
      return tl::make_unexpected(CommandError{"stream did not contain valid UTF-8"});
    }
    text = std::move(**read);
    source = *argument;
  } else {
    text = *argument;
    source = "(inline text)";
  }
  const TokenEstimate e = estimate_tokens(text);
  print(ctx, fmt::format("Token estimate\n  Source           {}\n  Characters       {}\n  Words            {}\n"
                         "  Lines            {}\n  Content type     {}\n  Est. tokens      ~{}\n  Model            {}\n",
                         source, e.bytes, e.words, e.lines, e.code ? "code" : "prose", e.tokens, model));
  return {};
}

// Runs rg twice in the workspace: once to list files, whose paths are filtered here, and once to
// search their contents. The path filter is a literal, case-sensitive substring test, whereas rg
// reads the target as a regular expression and, with -S, ignores case unless the pattern has
// capitals.
CommandResult<> run_teleport(const CommandContext& ctx, const std::optional<std::string>& argument) {
  // Trimming comes before the test, so an argument of white space alone gets the usage text too.
  const std::string target = argument ? std::string(support::trim_unicode(*argument)) : std::string();
  if (target.empty()) {
    print(ctx, "Usage: /teleport <symbol-or-path>\n");
    return {};
  }
  // Only a failure to run rg becomes an error here. How the run ended is left to the succeeded
  // checks below.
  const auto search = [&](const std::vector<std::string>& argv) -> CommandResult<support::ProcessResult> {
    auto run = run_captured(ctx.cwd, argv);
    if (!run) {
      return tl::make_unexpected(
          CommandError{fmt::format("/teleport needs ripgrep (rg), which could not be started: {}", run.error().message)});
    }
    return run;
  };

  auto files = search({"rg", "--files"});
  if (!files) return tl::make_unexpected(files.error());
  std::vector<std::string> file_matches;
  if (succeeded(*files)) {
    if (!support::is_valid_utf8(files->out)) {
      return tl::make_unexpected(CommandError{"rg --files: output is not valid UTF-8"});
    }
    std::string_view rest = files->out;
    // Takes one line per pass and stops at the tenth match, so the paths shown are the first in
    // rg's own order. The views point into files->out, hence the copy made for each match.
    while (!rest.empty() && file_matches.size() < kMaxFileMatches) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find(target) != std::string_view::npos) file_matches.emplace_back(line);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }

  // The target goes after -e so that one starting with "-" is searched for,
  // never read as an option of rg (some of which run commands).
  auto content = search({"rg", "-n", "-S", "--color", "never", "-e", target, "."});
  if (!content) return tl::make_unexpected(content.error());

  // The heading and target form a single element, although they print as two lines. The no-match
  // test below relies on this: a size of 1 means that neither section was added.
  std::vector<std::string> lines{"Teleport\n  Target           " + target};
  if (!file_matches.empty()) {
    lines.emplace_back();
    lines.emplace_back("File matches");
    for (const auto& path : file_matches) lines.push_back("  " + path);
  }
  // rg exits with 1 when nothing matched, so an unsuccessful run leaves this section out and does
  // not fail the command.
  if (succeeded(*content)) {
    if (!support::is_valid_utf8(content->out)) {
      return tl::make_unexpected(CommandError{"rg: output is not valid UTF-8"});
    }
    if (!support::trim_unicode(content->out).empty()) {
      lines.emplace_back();
      lines.emplace_back("Content matches");
      lines.push_back(truncate_for_prompt(content->out, kMaxContentChars));
    }
  }
  if (lines.size() == 1) lines.emplace_back("  Result           no matches found");
  print(ctx, support::join(lines, "\n") + "\n");
  return {};
}

// The file is looked up before the notice, so a mistyped path is reported as such.
void run_vision(const CommandContext& ctx, const std::optional<std::string>& image_path) {
  if (!image_path) {
    print(ctx, "Usage: /vision <image-path> [prompt]\n  Example: /vision screenshot.png What does this show?\n");
    return;
  }
  if (!entry_exists(ctx, *image_path)) {
    print(ctx, fmt::format("  File not found: {}\n", *image_path));
    return;
  }
  disabled(ctx, "Vision requests through external provider subscriptions are disabled in this Tarvik-only build.\n");
}

void run_image(const CommandContext& ctx, const std::optional<std::string>& prompt) {
  if (!prompt) {
    print(ctx, "Usage: /image <prompt>\n  Example: /image a sunset over mountains in watercolor style\n");
    return;
  }
  disabled(ctx,
           "Image generation through external provider subscriptions is disabled in this Tarvik-only build.\n");
}

// There is nothing to look up here: whatever text is given, even an empty one, leads to the
// notice.
void run_speak(const CommandContext& ctx, const std::optional<std::string>& text) {
  if (!text) {
    print(ctx, "Usage: /speak <text>\n  Example: /speak Hello, this is Tarvik speaking.\n");
    return;
  }
  disabled(ctx, "Text-to-speech through external provider subscriptions is disabled in this Tarvik-only build.\n");
}

// Takes the same steps as run_vision: usage, then the file lookup, then the notice.
void run_voice(const CommandContext& ctx, const std::optional<std::string>& audio_path) {
  if (!audio_path) {
    print(ctx, "Usage: /voice <audio-file>\n  Supported: mp3, wav, m4a, webm, mp4, ogg, flac\n");
    return;
  }
  if (!entry_exists(ctx, *audio_path)) {
    print(ctx, fmt::format("  File not found: {}\n", *audio_path));
    return;
  }
  disabled(ctx,
           "Audio transcription through external provider subscriptions is disabled in this Tarvik-only build.\n");
}

}  // namespace tarvik
