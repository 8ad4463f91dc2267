#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The built-in slash commands: the table help and completion are made from,
// and the parser every front end reads a typed line with.
namespace commands {

/// One row of the command table.
struct SlashCommandSpec {
  std::string_view name;  // without "/"
  std::vector<std::string_view> aliases;
  std::string_view summary;
  std::optional<std::string_view> argument_hint;
  bool resume_supported = false;
};

/// The 65 rows, in the order help lists them.
const std::vector<SlashCommandSpec>& slash_command_specs();

/// The rows that also work against a session given with --resume, in table
/// order.
std::vector<const SlashCommandSpec*> resume_supported_slash_commands();

using Opt = std::optional<std::string>;

// One type per command; fields absent when the user gave nothing.
namespace slash {
#define TARVIK_SLASH_EQ(T) bool operator==(const T&) const = default
struct Help { TARVIK_SLASH_EQ(Help); };
struct Status { TARVIK_SLASH_EQ(Status); };
struct Compact { TARVIK_SLASH_EQ(Compact); };
struct Branch { Opt action, name; TARVIK_SLASH_EQ(Branch); };
struct Bughunter { Opt scope; TARVIK_SLASH_EQ(Bughunter); };
struct Worktree { Opt action, path, branch; TARVIK_SLASH_EQ(Worktree); };
struct Commit { TARVIK_SLASH_EQ(Commit); };
struct CommitPushPr { Opt context; TARVIK_SLASH_EQ(CommitPushPr); };
struct Pr { Opt context; TARVIK_SLASH_EQ(Pr); };
struct Issue { Opt context; TARVIK_SLASH_EQ(Issue); };
struct Ultraplan { Opt task; TARVIK_SLASH_EQ(Ultraplan); };
struct Teleport { Opt target; TARVIK_SLASH_EQ(Teleport); };
struct DebugToolCall { TARVIK_SLASH_EQ(DebugToolCall); };
struct Model { Opt model; TARVIK_SLASH_EQ(Model); };
struct Mode { Opt mode; TARVIK_SLASH_EQ(Mode); };
struct Permissions { Opt mode; TARVIK_SLASH_EQ(Permissions); };
struct Clear { bool confirm = false; TARVIK_SLASH_EQ(Clear); };
struct Cost { TARVIK_SLASH_EQ(Cost); };
struct Resume { Opt session_path; TARVIK_SLASH_EQ(Resume); };
struct Config { Opt section; TARVIK_SLASH_EQ(Config); };
struct Memory { TARVIK_SLASH_EQ(Memory); };
struct Init { TARVIK_SLASH_EQ(Init); };
struct Diff { TARVIK_SLASH_EQ(Diff); };
struct Version { TARVIK_SLASH_EQ(Version); };
struct Export { Opt path; TARVIK_SLASH_EQ(Export); };
struct Session { Opt action, target; TARVIK_SLASH_EQ(Session); };
struct Plugins { Opt action, target; TARVIK_SLASH_EQ(Plugins); };
struct Agents { Opt args; TARVIK_SLASH_EQ(Agents); };
struct Skills { Opt args; TARVIK_SLASH_EQ(Skills); };
struct Image { Opt prompt; TARVIK_SLASH_EQ(Image); };
struct Voice { Opt path; TARVIK_SLASH_EQ(Voice); };
struct Speak { Opt text; TARVIK_SLASH_EQ(Speak); };
struct Vision { Opt image_path, prompt; TARVIK_SLASH_EQ(Vision); };
struct Diagram { Opt description; TARVIK_SLASH_EQ(Diagram); };
struct Translate { Opt language, text; TARVIK_SLASH_EQ(Translate); };
struct Tokens { Opt input; TARVIK_SLASH_EQ(Tokens); };
struct DiffReview { Opt file; TARVIK_SLASH_EQ(DiffReview); };
struct Scrape { Opt url, selector; TARVIK_SLASH_EQ(Scrape); };
struct Json { Opt url; TARVIK_SLASH_EQ(Json); };
struct Dev { Opt action, args; TARVIK_SLASH_EQ(Dev); };
struct Mcp { Opt action, args; TARVIK_SLASH_EQ(Mcp); };
struct App { Opt action, args; TARVIK_SLASH_EQ(App); };
struct Knowledge { Opt query; TARVIK_SLASH_EQ(Knowledge); };
struct Explore { Opt target; TARVIK_SLASH_EQ(Explore); };
struct Feedback { Opt text; TARVIK_SLASH_EQ(Feedback); };
struct Doctor { TARVIK_SLASH_EQ(Doctor); };
struct Login { TARVIK_SLASH_EQ(Login); };
struct Logout { TARVIK_SLASH_EQ(Logout); };
struct Vim { TARVIK_SLASH_EQ(Vim); };
struct Think { Opt prompt; TARVIK_SLASH_EQ(Think); };
struct Effort { Opt category, level; TARVIK_SLASH_EQ(Effort); };
struct Route { Opt args; TARVIK_SLASH_EQ(Route); };
struct Context { TARVIK_SLASH_EQ(Context); };
struct Changelog { Opt since; TARVIK_SLASH_EQ(Changelog); };
struct AddDir { Opt path; TARVIK_SLASH_EQ(AddDir); };
struct Exit { TARVIK_SLASH_EQ(Exit); };
struct Sidebar { TARVIK_SLASH_EQ(Sidebar); };
struct Swarm { Opt task; TARVIK_SLASH_EQ(Swarm); };
struct Tarvik {
  Opt task, goal, criteria, schedule;
  std::optional<std::uint32_t> max_turns;
  TARVIK_SLASH_EQ(Tarvik);
};
struct Ask { Opt question; TARVIK_SLASH_EQ(Ask); };
struct UserPrompt { Opt prompt; TARVIK_SLASH_EQ(UserPrompt); };
struct Hooks { Opt action, arg, rest; TARVIK_SLASH_EQ(Hooks); };
struct Trust { Opt action; TARVIK_SLASH_EQ(Trust); };
struct Undo { TARVIK_SLASH_EQ(Undo); };
struct Rules { Opt args; TARVIK_SLASH_EQ(Rules); };
struct OutputStyle { Opt style; TARVIK_SLASH_EQ(OutputStyle); };
struct Theme { Opt name; TARVIK_SLASH_EQ(Theme); };
struct About { TARVIK_SLASH_EQ(About); };
struct Tasks { TARVIK_SLASH_EQ(Tasks); };
struct Shortcuts { TARVIK_SLASH_EQ(Shortcuts); };
struct Restore { Opt checkpoint; TARVIK_SLASH_EQ(Restore); };
struct Rewind { Opt steps; TARVIK_SLASH_EQ(Rewind); };
struct Privacy { TARVIK_SLASH_EQ(Privacy); };
struct Profile { TARVIK_SLASH_EQ(Profile); };
struct Settings { Opt section; TARVIK_SLASH_EQ(Settings); };
struct Commands { TARVIK_SLASH_EQ(Commands); };
struct Extensions { Opt args; TARVIK_SLASH_EQ(Extensions); };
struct Auth { TARVIK_SLASH_EQ(Auth); };
struct Editor { Opt command; TARVIK_SLASH_EQ(Editor); };
struct Docs { Opt query; TARVIK_SLASH_EQ(Docs); };
struct TerminalSetup { TARVIK_SLASH_EQ(TerminalSetup); };
struct SetupGithub { TARVIK_SLASH_EQ(SetupGithub); };
struct Footer { Opt value; TARVIK_SLASH_EQ(Footer); };
struct Plan { Opt description; TARVIK_SLASH_EQ(Plan); };
struct Copy { Opt count; TARVIK_SLASH_EQ(Copy); };
struct LocalAi { Opt action; TARVIK_SLASH_EQ(LocalAi); };
struct Desktop { TARVIK_SLASH_EQ(Desktop); };
/// A name nothing else accepts (possibly empty); never the rest of the line.
struct Unknown { std::string name; TARVIK_SLASH_EQ(Unknown); };
#undef TARVIK_SLASH_EQ
}  // namespace slash

/// A parsed slash command.
struct SlashCommand {
  using Value = std::variant<
      slash::Help, slash::Status, slash::Compact, slash::Branch, slash::Bughunter, slash::Worktree,
      slash::Commit, slash::CommitPushPr, slash::Pr, slash::Issue, slash::Ultraplan, slash::Teleport,
      slash::DebugToolCall, slash::Model, slash::Mode, slash::Permissions, slash::Clear, slash::Cost,
      slash::Resume, slash::Config, slash::Memory, slash::Init, slash::Diff, slash::Version,
      slash::Export, slash::Session, slash::Plugins, slash::Agents, slash::Skills, slash::Image,
      slash::Voice, slash::Speak, slash::Vision, slash::Diagram, slash::Translate, slash::Tokens,
      slash::DiffReview, slash::Scrape, slash::Json, slash::Dev, slash::Mcp, slash::App,
      slash::Knowledge, slash::Explore, slash::Feedback, slash::Doctor, slash::Login, slash::Logout,
      slash::Vim, slash::Think, slash::Effort, slash::Route, slash::Context, slash::Changelog,
      slash::AddDir, slash::Exit, slash::Sidebar, slash::Swarm, slash::Tarvik, slash::Ask,
      slash::UserPrompt, slash::Hooks, slash::Trust, slash::Undo, slash::Rules, slash::OutputStyle,
      slash::Theme, slash::About, slash::Tasks, slash::Shortcuts, slash::Restore, slash::Rewind,
      slash::Privacy, slash::Profile, slash::Settings, slash::Commands, slash::Extensions,
      slash::Auth, slash::Editor, slash::Docs, slash::TerminalSetup, slash::SetupGithub,
      slash::Footer, slash::Plan, slash::Copy, slash::LocalAi, slash::Desktop, slash::Unknown>;
  Value value;

  bool operator==(const SlashCommand&) const = default;

  /// The command `line` types; none when it is no slash command at all
  /// (empty, or not starting with "/" once trimmed). Names compare byte for
  /// byte, case-sensitively; a name nothing accepts gives `Unknown`.
  static std::optional<SlashCommand> parse(std::string_view line);
};

/// The trimmed text after "/" + `name` at the start of the trimmed line;
/// none when the line does not start so or nothing follows.
std::optional<std::string> remainder_after_command(std::string_view line, std::string_view name);

/// The autonomous-agent command's fields read from its remainder text.
slash::Tarvik parse_tar_vik_args(std::string_view text);

}  // namespace commands
