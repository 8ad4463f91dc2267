/*
 * Parses a typed line into a SlashCommand value and holds the table that describes the commands to
 * users. SlashCommand::parse splits the line into words, wraps them in Args and looks up the first
 * word in entries(); the matching build function picks its fields from Args, and a name found
 * nowhere becomes slash::Unknown. The descriptions in build_specs are a separate table that
 * parsing does not consult, so a new command or alias must be entered in both to be parsed as well
 * as described. Each table is built once, on first use, and only read afterwards.
 */
#include "commands/slash.hpp"

#include <charconv>
#include <span>

#include "support/utf8.hpp"

namespace commands {
namespace {

using Hint = std::optional<std::string_view>;

// Takes the fields in another order than SlashCommandSpec holds them: the summary comes last here
// but third there. A new row must follow this order, since name, hint and summary are all text and
// a swap of hint and summary would still compile.
SlashCommandSpec row(std::string_view name, std::vector<std::string_view> aliases, Hint hint,
                     bool resume, std::string_view summary) {
  return SlashCommandSpec{name, std::move(aliases), summary, hint, resume};
}

// Marks the rows that resume_supported_slash_commands picks out; the others pass false.
constexpr bool kResume = true;

// Rows stay in the order written here, which is also the order callers see. The texts are passed
// as views, which is sound because they are string literals; text assembled at run time would have
// to be kept alive elsewhere.
std::vector<SlashCommandSpec> build_specs() {
  // Stands for a command without arguments, as opposed to one with an empty hint text.
  const Hint none;
  return {
      row("help", {}, none, kResume, "Show available slash commands"),
      row("status", {}, none, kResume, "Show current session status"),
      row("compact", {}, none, kResume, "Compact local session history"),
      row("model", {}, "[model]", false, "Show or switch the active model"),
      row("mode", {}, "[fast|balanced|deep]", false, "Set execution mode preset"),
      row("permissions", {}, "[read-only|workspace-write|danger-full-access]", false,
          "Show or switch the active permission mode"),
      row("clear", {}, "[--confirm]", kResume, "Start a fresh local session"),
      row("cost", {}, none, kResume, "Show cumulative token usage for this session"),
      row("resume", {}, "<session-path>", false, "Load a saved session into the REPL"),
      row("config", {}, "[env|hooks|model|plugins]", kResume, "Inspect Tarvik config files or merged sections"),
      row("memory", {}, none, kResume, "Inspect loaded Tarvik instruction memory files"),
      row("init", {}, none, kResume, "Create a starter TARVIK.md for this repo"),
      row("diff", {}, none, kResume, "Show git diff for current workspace changes"),
      row("version", {}, none, kResume, "Show CLI version and build information"),
      row("bughunter", {}, "[scope]", false, "Inspect the codebase for likely bugs"),
      row("branch", {}, "[list|create <name>|switch <name>]", false, "List, create, or switch git branches"),
      row("worktree", {}, "[list|add <path> [branch]|remove <path>|prune]", false,
          "List, add, remove, or prune git worktrees"),
      row("commit", {}, none, false, "Generate a commit message and create a git commit"),
      row("commit-push-pr", {}, "[context]", false, "Commit workspace changes, push the branch, and open a PR"),
      row("pr", {}, "[context]", false, "Draft or create a pull request from the conversation"),
      row("issue", {}, "[context]", false, "Draft or create a GitHub issue from the conversation"),
      row("ultraplan", {}, "[task]", false, "Run a deep planning prompt with multi-step reasoning"),
      row("teleport", {}, "<symbol-or-path>", false, "Jump to a file or symbol by searching the workspace"),
      row("debug-tool-call", {}, none, false, "Replay the last tool call with debug details"),
      row("export", {}, "[file]", kResume, "Export the current conversation to a file"),
      row("session", {}, "[list|switch <session-id>]", false, "List or switch managed local sessions"),
      row("plugin", {"plugins", "marketplace"},
          "[list|create <name> [--path <dir>]|install <path>|enable <name>|disable <name>|uninstall "
          "<id>|update <id>]",
          false, "Manage Tarvik plugins"),
      row("agents", {}, "[list|create <name> [project|user]]", kResume, "List or scaffold custom agents"),
      row("skills", {}, "[list|create <name> [project|user]]", kResume, "List or scaffold Tarvik skills"),
      row("image", {"img"}, "<prompt>", false, "Image generation is disabled in Tarvik-only mode"),
      row("voice", {"transcribe", "whisper"}, "<file-path>", false,
          "Voice transcription is disabled in Tarvik-only mode"),
      row("speak", {"tts"}, "<text>", false, "Text-to-speech is disabled in Tarvik-only mode"),
      row("vision", {"describe-image"}, "<image-path> [prompt]", false,
          "Vision analysis is disabled in Tarvik-only mode"),
      row("diagram", {"mermaid"}, "<description>", false, "Generate a Mermaid diagram from a description"),
      row("translate", {"tr"}, "<language> <text>", false, "Translate text to a target language"),
      row("tokens", {"count-tokens"}, "[file-path or text]", false, "Estimate token count for text or a file"),
      row("diff-review", {"review"}, "[file]", false, "AI-powered review of current git diff"),
      row("scrape", {}, "<url> [css-selector]", false, "Fetch a URL and extract its text content"),
      row("json", {"api"}, "<url>", false, "Fetch a JSON API endpoint and pretty-print the response"),
      row("dev", {"browser", "playwright"},
          "<install|open URL|screenshot|snap|click REF|type REF TEXT|test DESC|codegen|stop>", false,
          "Control a local browser via Playwright for testing & automation"),
      row("mcp", {}, "[list|create <name> <command> [args...]|add <name> <command> [args...]|remove <name>]",
          false, "List, create, add, or remove MCP servers"),
      row("app", {"apps", "connect"}, "[add <name>|remove <name>|tools <name>|list]", false,
          "Manage connected apps (Gmail, Slack, GitHub, etc.) via Composio"),
      row("knowledge", {"kb"}, "<query>", false,
          "Search the Tarvik knowledge base for expert strategies and insights"),
      row("explore", {"repo-explore"}, "<github-url-or-path>", false,
          "Smart-explore any GitHub repo from its commit history"),
      row("doctor", {}, none, false, "Diagnose CLI installation, config, and Tarvik connectivity"),
      row("login", {}, none, false, "Sign in to Tarvik with OTP or an API key"),
      row("logout", {}, none, false, "Clear saved Tarvik credentials"),
      row("vim", {}, none, false, "Toggle vim keybinding mode for the input editor"),
      row("think", {}, "[prompt]", false, "Force extended thinking for the next prompt"),
      row("effort", {"budget"}, "[category] [low|medium|high|max]", false,
          "Set thinking effort — global or per-action category"),
      row("route", {"routing", "router"}, "[category] [tier]", false,
          "View or edit the per-action model routing table"),
      row("context", {"ctx"}, none, kResume, "Show current context window usage and token budget"),
      row("changelog", {"release-notes"}, "[since-tag-or-date]", false,
          "Generate changelog from git commits since a tag or date"),
      row("add-dir", {"add-directory"}, "<directory-path>", false, "Add a directory to the conversation context"),
      row("exit", {"quit", "q"}, none, false, "Save session and exit"),
      row("sidebar", {}, none, false, "Toggle the sidebar panel"),
      row("swarm", {}, "<task>", false, "Spawn parallel agents to tackle a complex task"),
      row("tarvik", {"qx"}, "<task> [--goal X] [--criteria <cmd>] [--max-turns N]", false,
          "Run autonomous agent — think→act→observe→verify loop"),
      row("ask", {"btw"}, "<question>", false, "Quick question — no tools, no context, fast response"),
      row("user-prompt", {"up"}, "<prompt>", false, "Inject a user message with full tool access"),
      row("hooks", {"hook"}, "[list|add <event> <command>|remove <event> <index>|test <event>]", false,
          "List, add, remove, or test hooks"),
      row("trust", {}, "[add|remove|status]", false, "Trust or untrust the current workspace for hooks and skills"),
      row("undo", {"revert"}, none, false, "Revert all uncommitted file changes made by the agent (git checkout)"),
      row("rules", {}, "[list|<path>]", false, "List active rules from .tarvik/rules/"),
      row("output-style", {"style"}, "[name|list]", false, "List or set output style from .tarvik/output-styles/"),
  };
}

// The separator test handed to split_unicode, so that words break at Unicode whitespace and not
// just at ASCII blanks.
bool is_space(char32_t cp) { return support::is_unicode_whitespace(cp); }

/// What a command's fields are read from.
struct Args {
  // Borrowed from a vector local to SlashCommand::parse, so a build function has to copy whatever
  // it returns. The accessors below do that by making strings.
  std::span<const std::string_view> words;  // after the name
  // The whole line as parse received it, untrimmed and with its slash; rest() needs it because the
  // words no longer tell how they were spaced.
  std::string_view line;
  // An alias stays an alias here. rest() has to strip the spelling that is really in the line, so
  // "/btw why" needs "btw" and not "ask".
  std::string_view name;  // as typed

  // An index past the end gives none, so build functions can ask for optional arguments without
  // checking the count first. For "/branch list", word(0) is "list" and word(1) is none.
  Opt word(std::size_t i) const {
    if (i >= words.size()) return std::nullopt;
    return std::string(words[i]);
  }
  // Puts the words from `from` onward back together with single spaces, so the original spacing is
  // lost. "/mcp add x   y" gives "x y" for joined(1). None means that no word was left, as with
  // joined(1) on "/mcp list".
  Opt joined(std::size_t from) const {
    if (from >= words.size()) return std::nullopt;
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) {
      if (!out.empty()) out += ' ';
      out += words[i];
    }
    return out;
  }
  // Unlike joined(0), this keeps the spacing inside the text, which matters for prompts and other
  // free text.
  Opt rest() const { return remainder_after_command(line, name); }
};

using Build = SlashCommand::Value (*)(const Args&);

// One command with the spellings it answers to. All spellings share one build function, so an
// alias yields the same kind of value as the main name.
struct Entry {
  std::vector<std::string_view> names;
  // A plain function pointer: a lambda in the table can be stored here only if it captures
  // nothing, so everything it needs must come through Args.
  Build build;
};

// Decides how a lone word after "/effort" is read: one listed here is a category, anything else a
// level. The match is exact, so "Code" would count as a level.
const std::vector<std::string_view> kEffortCategories = {"c",   "e",    "r",     "w",       "exp",     "res",
                                                         "doc", "code", "write", "explore", "research"};

// Reads "[category] [level]" where either may stand alone. "/effort code high" sets both, "/effort
// code" only the category, "/effort high" only the level, and a bare "/effort" leaves both unset.
// Values are passed on as typed, without a check that the level exists.
SlashCommand::Value build_effort(const Args& a) {
  slash::Effort effort;
  // With two or more words the position alone decides: the first is the category even if
  // kEffortCategories lacks it, and a third or later word is ignored.
  if (a.words.size() >= 2) {
    effort.category = a.word(0);
    effort.level = a.word(1);
  } else if (a.words.size() == 1) {
    bool category = false;
    for (auto c : kEffortCategories) category = category || a.words[0] == c;
    (category ? effort.category : effort.level) = a.word(0);
  }
  return effort;
}

// The parser's table. parse takes the first entry that lists the typed name, so a spelling
// repeated further down would never be reached. The table is a function-local static, which the
// language initializes once even when several threads make the first call.
const std::vector<Entry>& entries() {
  using namespace slash;
  // The accessor fixes how each argument is read. word(i) takes one token and lets further ones
  // drop, rest() keeps free text as typed, and joined(i) takes the tail after leading tokens:
  // "/translate fr good day" becomes "fr" and "good day". "clear" counts as confirmed only if its
  // very first word is exactly "--confirm". "tarvik" turns a missing rest into empty text, which
  // parses to a value with no field set by the arguments.
  static const std::vector<Entry> table = {
      {{"help"}, [](const Args&) -> SlashCommand::Value { return Help{}; }},
      {{"status"}, [](const Args&) -> SlashCommand::Value { return Status{}; }},
      {{"compact"}, [](const Args&) -> SlashCommand::Value { return Compact{}; }},
      {{"branch"}, [](const Args& a) -> SlashCommand::Value { return Branch{a.word(0), a.word(1)}; }},
      {{"bughunter"}, [](const Args& a) -> SlashCommand::Value { return Bughunter{a.rest()}; }},
      {{"worktree"},
       [](const Args& a) -> SlashCommand::Value { return Worktree{a.word(0), a.word(1), a.word(2)}; }},
      {{"commit"}, [](const Args&) -> SlashCommand::Value { return Commit{}; }},
      {{"commit-push-pr"}, [](const Args& a) -> SlashCommand::Value { return CommitPushPr{a.rest()}; }},
      {{"pr"}, [](const Args& a) -> SlashCommand::Value { return Pr{a.rest()}; }},
      {{"issue"}, [](const Args& a) -> SlashCommand::Value { return Issue{a.rest()}; }},
      {{"ultraplan"}, [](const Args& a) -> SlashCommand::Value { return Ultraplan{a.rest()}; }},
      {{"teleport"}, [](const Args& a) -> SlashCommand::Value { return Teleport{a.rest()}; }},
      {{"debug-tool-call"}, [](const Args&) -> SlashCommand::Value { return DebugToolCall{}; }},
      {{"model"}, [](const Args& a) -> SlashCommand::Value { return Model{a.word(0)}; }},
      {{"mode"}, [](const Args& a) -> SlashCommand::Value { return Mode{a.word(0)}; }},
      {{"permissions"}, [](const Args& a) -> SlashCommand::Value { return Permissions{a.word(0)}; }},
      {{"clear"},
       [](const Args& a) -> SlashCommand::Value { return Clear{!a.words.empty() && a.words[0] == "--confirm"}; }},
      {{"cost"}, [](const Args&) -> SlashCommand::Value { return Cost{}; }},
      {{"resume"}, [](const Args& a) -> SlashCommand::Value { return Resume{a.word(0)}; }},
      {{"config"}, [](const Args& a) -> SlashCommand::Value { return Config{a.word(0)}; }},
      {{"memory"}, [](const Args&) -> SlashCommand::Value { return Memory{}; }},
      {{"init"}, [](const Args&) -> SlashCommand::Value { return Init{}; }},
      {{"diff"}, [](const Args&) -> SlashCommand::Value { return Diff{}; }},
      {{"version"}, [](const Args&) -> SlashCommand::Value { return Version{}; }},
      {{"export"}, [](const Args& a) -> SlashCommand::Value { return Export{a.word(0)}; }},
      {{"session"}, [](const Args& a) -> SlashCommand::Value { return Session{a.word(0), a.word(1)}; }},
      {{"plugin", "plugins", "marketplace"},
       [](const Args& a) -> SlashCommand::Value { return Plugins{a.word(0), a.joined(1)}; }},
      {{"agents"}, [](const Args& a) -> SlashCommand::Value { return Agents{a.rest()}; }},
      {{"skills"}, [](const Args& a) -> SlashCommand::Value { return Skills{a.rest()}; }},
      {{"image", "img"}, [](const Args& a) -> SlashCommand::Value { return Image{a.rest()}; }},
      {{"voice", "transcribe", "whisper"}, [](const Args& a) -> SlashCommand::Value { return Voice{a.word(0)}; }},
      {{"speak", "tts"}, [](const Args& a) -> SlashCommand::Value { return Speak{a.rest()}; }},
      {{"vision", "describe-image"},
       [](const Args& a) -> SlashCommand::Value { return Vision{a.word(0), a.joined(1)}; }},
      {{"diagram", "mermaid"}, [](const Args& a) -> SlashCommand::Value { return Diagram{a.rest()}; }},
      {{"translate", "tr"}, [](const Args& a) -> SlashCommand::Value { return Translate{a.word(0), a.joined(1)}; }},
      {{"tokens", "count-tokens"}, [](const Args& a) -> SlashCommand::Value { return Tokens{a.rest()}; }},
      {{"diff-review", "review"}, [](const Args& a) -> SlashCommand::Value { return DiffReview{a.word(0)}; }},
      {{"scrape"}, [](const Args& a) -> SlashCommand::Value { return Scrape{a.word(0), a.joined(1)}; }},
      {{"json", "api"}, [](const Args& a) -> SlashCommand::Value { return Json{a.word(0)}; }},
      {{"dev", "browser", "playwright"},
       [](const Args& a) -> SlashCommand::Value { return Dev{a.word(0), a.joined(1)}; }},
      {{"mcp"}, [](const Args& a) -> SlashCommand::Value { return Mcp{a.word(0), a.joined(1)}; }},
      {{"app", "apps", "connect"}, [](const Args& a) -> SlashCommand::Value { return App{a.word(0), a.joined(1)}; }},
      {{"knowledge", "kb"}, [](const Args& a) -> SlashCommand::Value { return Knowledge{a.rest()}; }},
      {{"explore", "repo-explore"}, [](const Args& a) -> SlashCommand::Value { return Explore{a.rest()}; }},
      {{"feedback", "fb", "rate"}, [](const Args& a) -> SlashCommand::Value { return Feedback{a.rest()}; }},
      {{"doctor"}, [](const Args&) -> SlashCommand::Value { return Doctor{}; }},
      {{"login"}, [](const Args&) -> SlashCommand::Value { return Login{}; }},
      {{"logout"}, [](const Args&) -> SlashCommand::Value { return Logout{}; }},
      {{"vim"}, [](const Args&) -> SlashCommand::Value { return Vim{}; }},
      {{"think"}, [](const Args& a) -> SlashCommand::Value { return Think{a.rest()}; }},
      {{"effort", "budget"}, build_effort},
      {{"route", "routing", "router"}, [](const Args& a) -> SlashCommand::Value { return Route{a.rest()}; }},
      {{"context", "ctx"}, [](const Args&) -> SlashCommand::Value { return Context{}; }},
      {{"changelog", "release-notes"}, [](const Args& a) -> SlashCommand::Value { return Changelog{a.word(0)}; }},
      {{"add-dir", "add-directory"}, [](const Args& a) -> SlashCommand::Value { return AddDir{a.rest()}; }},
      {{"exit", "quit", "q"}, [](const Args&) -> SlashCommand::Value { return Exit{}; }},
      {{"sidebar"}, [](const Args&) -> SlashCommand::Value { return Sidebar{}; }},
      {{"swarm"}, [](const Args& a) -> SlashCommand::Value { return Swarm{a.rest()}; }},
      {{"tarvik", "qx"},
       [](const Args& a) -> SlashCommand::Value { return parse_tar_vik_args(a.rest().value_or("")); }},
      {{"ask", "btw"}, [](const Args& a) -> SlashCommand::Value { return Ask{a.rest()}; }},
      {{"user-prompt", "up"}, [](const Args& a) -> SlashCommand::Value { return UserPrompt{a.rest()}; }},
      {{"hooks", "hook"}, [](const Args& a) -> SlashCommand::Value { return Hooks{a.word(0), a.word(1), a.joined(2)}; }},
      {{"trust"}, [](const Args& a) -> SlashCommand::Value { return Trust{a.word(0)}; }},
      {{"undo", "revert"}, [](const Args&) -> SlashCommand::Value { return Undo{}; }},
      {{"rules"}, [](const Args& a) -> SlashCommand::Value { return Rules{a.rest()}; }},
      {{"output-style", "style"}, [](const Args& a) -> SlashCommand::Value { return OutputStyle{a.word(0)}; }},
      {{"theme"}, [](const Args& a) -> SlashCommand::Value { return Theme{a.word(0)}; }},
      {{"about"}, [](const Args&) -> SlashCommand::Value { return About{}; }},
      {{"tasks"}, [](const Args&) -> SlashCommand::Value { return Tasks{}; }},
      {{"shortcuts", "keys", "keybindings"}, [](const Args&) -> SlashCommand::Value { return Shortcuts{}; }},
      {{"restore"}, [](const Args& a) -> SlashCommand::Value { return Restore{a.rest()}; }},
      {{"rewind"}, [](const Args& a) -> SlashCommand::Value { return Rewind{a.word(0)}; }},
      {{"privacy"}, [](const Args&) -> SlashCommand::Value { return Privacy{}; }},
      {{"profile"}, [](const Args&) -> SlashCommand::Value { return Profile{}; }},
      {{"settings"}, [](const Args& a) -> SlashCommand::Value { return Settings{a.word(0)}; }},
      {{"commands"}, [](const Args&) -> SlashCommand::Value { return Commands{}; }},
      {{"extensions", "ext"}, [](const Args& a) -> SlashCommand::Value { return Extensions{a.rest()}; }},
      {{"auth"}, [](const Args&) -> SlashCommand::Value { return Auth{}; }},
      {{"editor"}, [](const Args& a) -> SlashCommand::Value { return Editor{a.rest()}; }},
      {{"docs"}, [](const Args& a) -> SlashCommand::Value { return Docs{a.rest()}; }},
      {{"terminal-setup", "terminal"}, [](const Args&) -> SlashCommand::Value { return TerminalSetup{}; }},
      {{"setup-github"}, [](const Args&) -> SlashCommand::Value { return SetupGithub{}; }},
      {{"footer", "statusline"}, [](const Args& a) -> SlashCommand::Value { return Footer{a.rest()}; }},
      {{"plan"}, [](const Args& a) -> SlashCommand::Value { return Plan{a.rest()}; }},
      {{"copy"}, [](const Args& a) -> SlashCommand::Value { return Copy{a.word(0)}; }},
      {{"localai", "local-ai", "serve"}, [](const Args& a) -> SlashCommand::Value { return LocalAi{a.word(0)}; }},
      {{"desktop", "app-desktop", "open-app"}, [](const Args&) -> SlashCommand::Value { return Desktop{}; }},
  };
  return table;
}

// Tells option words from ordinary text by shape, not by a list of known options. Any word
// starting with "--" counts, "--" itself included, and so does a dash with exactly one character
// after it. "-g" and "-5" are flags, while "-" and "-10" are text.
bool is_flag(std::string_view word) {
  // Counts characters rather than bytes, so a dash followed by one non-ASCII letter still has
  // length two.
  const auto chars = support::utf8_char_count(word);
  if (chars >= 2 && word.starts_with("--")) return true;
  return chars == 2 && word.starts_with("-");
}

/// The words up to the next flag, which stays for the caller; `i` moves past
/// the words taken.
Opt collect_until_flag(const std::vector<std::string_view>& words, std::size_t& i) {
  // Since is_flag goes by shape, an unknown option ends the value too. In "--goal all green
  // --check make" the goal is "all green" and `i` is left on "--check".
  std::string out;
  bool any = false;
  while (i < words.size() && !is_flag(words[i])) {
    if (any) out += ' ';
    out += words[i++];
    any = true;
  }
  // A flag directly followed by another flag, or standing last, has no value: the result is none
  // rather than empty text, and `i` has not moved.
  if (!any) return std::nullopt;
  return out;
}

// Accepts only a complete unsigned decimal number with an optional plus sign. "12" and "+12" give
// 12; "", "+", "-1", "12x" and "++5" give none.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // std::from_chars does not accept a leading plus, so it is removed first. Only one is taken off;
  // a second fails the digit test below.
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits are already checked, so what this catches is overflow: 4294967295 still fits,
  // 4294967296 gives none instead of a wrapped value.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The vector lives until the program ends and is not changed after it is built, so references and
// pointers into it stay valid. resume_supported_slash_commands relies on this.
const std::vector<SlashCommandSpec>& slash_command_specs() {
  static const std::vector<SlashCommandSpec> specs = build_specs();
  return specs;
}

// Filters the shared table in its order. The pointers refer to rows of that table, so the caller
// must not delete them and may keep them.
std::vector<const SlashCommandSpec*> resume_supported_slash_commands() {
  std::vector<const SlashCommandSpec*> out;
  for (const auto& spec : slash_command_specs())
    if (spec.resume_supported) out.push_back(&spec);
  return out;
}

// Returns the text after "/name" with the outer whitespace trimmed and the inner spacing kept:
// "/ask  why   so " with "ask" gives "why   so". `name` has to be the whole first word as typed,
// since only the prefix is compared; "pr" against "/prune" would yield "une". parse meets this by
// passing the word it split off.
std::optional<std::string> remainder_after_command(std::string_view line, std::string_view name) {
  const auto trimmed = support::trim_unicode(line);
  const std::string prefix = "/" + std::string(name);
  // The comparison is case-sensitive and expects exactly one slash before the name.
  if (!trimmed.starts_with(prefix)) return std::nullopt;
  const auto rest = support::trim_unicode(trimmed.substr(prefix.size()));
  // A command followed by nothing but whitespace counts as having no argument, so callers never
  // get empty text.
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// Splits the text into options and a task. Options may stand anywhere, and words that belong to
// none of them form the task in order: "fix bug --goal all green -n 5 now" gives the goal "all
// green", 5 turns and the task "fix bug now". A text option runs up to the next flag, so a task
// written right after a goal becomes part of that goal.
slash::Tarvik parse_tar_vik_args(std::string_view text) {
  const auto words = support::split_unicode(text, is_space);
  slash::Tarvik out;
  std::vector<std::string_view> task;
  std::size_t i = 0;
  while (i < words.size()) {
    // Steps past the word before it is examined, so in the branches below `i` already points at
    // the option's value.
    const auto word = words[i++];
    if (word == "-g" || word == "--goal") {
      // Assigned without looking at an earlier value: if an option is repeated the last one
      // counts, and a last one without a value clears what was set before.
      out.goal = collect_until_flag(words, i);
    } else if (word == "-c" || word == "--check" || word == "--criteria") {
      out.criteria = collect_until_flag(words, i);
    } else if (word == "-s" || word == "--cron" || word == "--schedule") {
      out.schedule = collect_until_flag(words, i);
    } else if (word == "-n" || word == "--turns" || word == "--max-turns") {
      // Unlike the text options this one takes a single word, which lets task words follow the
      // number directly.
      out.max_turns = i < words.size() ? parse_u32(words[i]) : std::nullopt;
      // The word is consumed only if it was a number. In "-n many" the limit stays unset and
      // "many" is read again by the next round, where it joins the task.
      if (out.max_turns) ++i;
    } else {
      // Options not known here land in the task as well, so "--fast" is kept as a task word
      // instead of being dropped or reported.
      task.push_back(word);
    }
  }
  // Without task words the field stays unset, so the caller can tell a missing task from a given
  // one.
  if (!task.empty()) {
    std::string joined;
    for (auto w : task) {
      if (!joined.empty()) joined += ' ';
      joined += w;
    }
    out.task = std::move(joined);
  }
  return out;
}

// None means the line is no slash command at all; a slash line with an unfamiliar name still gives
// a value, slash::Unknown. Whitespace before the slash is ignored. "/model x" splits into "model"
// and "x", finds the "model" entry and yields Model with "x".
std::optional<SlashCommand> SlashCommand::parse(std::string_view line) {
  const auto trimmed = support::trim_unicode(line);
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  // Drops the whole run of leading slashes, so "//help" is looked up as "help".
  auto body = trimmed;
  while (!body.empty() && body.front() == '/') body.remove_prefix(1);
  const auto words = support::split_unicode(body, is_space);
  // For a line of slashes only there is no first word; the empty name matches no entry and ends up
  // in Unknown.
  const std::string_view name = words.empty() ? std::string_view{} : words.front();
  // subspan(1) requires at least one element, hence the separate case for no words. The span and
  // the name point into local data and the caller's line, so args must be used before this
  // function returns.
  Args args{words.empty() ? std::span<const std::string_view>{}
                          : std::span<const std::string_view>(words).subspan(1),
            line, name};
  // Names are compared exactly, case included: "/Help" matches nothing here, whereas
  // resolve_custom_command ignores ASCII case.
  for (const auto& entry : entries())
    for (auto accepted : entry.names)
      if (accepted == name) return SlashCommand{entry.build(args)};
  // Carries the name without its slashes but otherwise as typed, so the caller can report it or
  // look it up elsewhere.
  return SlashCommand{slash::Unknown{std::string(name)}};
}

}  // namespace commands
