/*
 * Turns the argument list into one action or an error, starting from values found in the
 * environment. parse_args fills a ScanState, and scan_args feeds it through scan_one until the
 * arguments run out or -p claims the rest as prompt text. An option given again replaces its
 * earlier value, except that --allowedTools values add up; words that no option claims are kept as
 * positional words. After the scan the mode flags are checked first, and from_positional then
 * decides by the first positional word. The smaller parsers report plain strings, which become
 * usage errors on the way out, while errors from the services pass through unchanged.
 */
#include "cli/args.hpp"

#include <charconv>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/process_settings.hpp"
#include "support/clock.hpp"
#include "support/overloaded.hpp"
#include "support/strings.hpp"
#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

constexpr std::string_view kDefaultModel = "tarvik-beta";

bool is_blank(std::string_view text) { return support::trim_unicode(text).empty(); }

// TARVIK_MODEL decides alone once it is set, even to the empty text; only an
// unset (or unreadable) TARVIK_MODEL lets TARVIK_DEFAULT_MODEL speak.
std::string starting_model(const ParseServices& services) {
  const auto value = runtime::launch_defaults().model;
  // The built-in name is used as it stands, without an alias lookup. Any other starting value is
  // resolved before the options are read, so the lookup can run even when --model later replaces
  // its result.
  if (!value || value->empty()) return std::string(kDefaultModel);
  return services.resolve_model_alias(*value);
}

// Everything after the first "=" of `arg` when it is `--name=...`.
std::optional<std::string_view> inline_value(std::string_view arg, std::string_view name) {
  // The size test comes first because it keeps arg[name.size()] in range. With name "--model",
  // "--model=a=b" gives "a=b" and "--model=" gives an empty value rather than none, while
  // "--models=x" fails because an "s" stands where the "=" must be. The returned view points into
  // `arg`.
  if (arg.size() <= name.size() || arg.substr(0, name.size()) != name || arg[name.size()] != '=') {
    return std::nullopt;
  }
  return arg.substr(name.size() + 1);
}

// The state of the scan: the starting values, replaced by each option met.
struct ScanState {
  // Borrowed from parse_args, which sets it before the scan; set_model uses it without a null
  // check.
  const ParseServices* services = nullptr;
  std::string model;
  PermissionMode permission_mode = PermissionMode::DangerFullAccess;
  // Said only while the mode still comes from the environment.
  std::optional<std::string> permission_mode_warning;
  OutputFormat output_format = OutputFormat::Text;
  std::uint16_t port = 3080;
  std::optional<std::string> session_id;
  std::optional<std::string> conversation_id;
  // One entry for each option met, as typed. They are normalized together after the scan, so a bad
  // name is not reported while scanning.
  std::vector<std::string> raw_allowed_tools;
  // Also holds words with dashes that the scan doesn't know. That is how --max-turns, --cwd or
  // --json reach the parser of their subcommand.
  std::vector<std::string> positional;
  bool version = false;
  bool serve = false;
  bool control_socket = false;
  bool acp = false;
  bool headless = false;
  bool no_tui = false;
};

tl::expected<OutputFormat, std::string> parse_output_format(std::string_view value) {
  if (value == "text") return OutputFormat::Text;
  if (value == "json") return OutputFormat::Json;
  return tl::make_unexpected(
      fmt::format("unsupported value for --output-format: {} (expected text or json)", value));
}

// The options that take a value; `apply` stores it.
struct ValueOption {
  std::vector<std::string_view> spellings;  // the "--" ones also take "=VALUE"
  std::string_view missing;
  // A plain function pointer, so an applier can reach only the state and the value it is given. An
  // error it returns ends the scan.
  tl::expected<void, std::string> (*apply)(ScanState&, std::string_view);
};

tl::expected<void, std::string> set_model(ScanState& s, std::string_view v) {
  // Resolved as soon as it is met, so s.model holds a resolved name from here on.
  s.model = s.services->resolve_model_alias(v);
  return {};
}
tl::expected<void, std::string> set_session_id(ScanState& s, std::string_view v) {
  s.session_id = std::string(v);
  return {};
}
tl::expected<void, std::string> set_conversation_id(ScanState& s, std::string_view v) {
  s.conversation_id = std::string(v);
  return {};
}
tl::expected<void, std::string> set_output_format(ScanState& s, std::string_view v) {
  auto format = parse_output_format(v);
  if (!format) return tl::make_unexpected(format.error());
  s.output_format = *format;
  return {};
}
tl::expected<void, std::string> set_permission_mode(ScanState& s, std::string_view v) {
  auto mode = parse_permission_mode_arg(v);
  if (!mode) return tl::make_unexpected(mode.error());
  s.permission_mode = *mode;
  // The mode no longer comes from the environment, so a warning about that value would be untrue.
  s.permission_mode_warning.reset();
  return {};
}
tl::expected<void, std::string> add_allowed_tools(ScanState& s, std::string_view v) {
  s.raw_allowed_tools.emplace_back(v);
  return {};
}

// A new global option with a value needs an applier and a row here; scan_one needs no change. The
// `missing` text is returned as the whole error message.
const ValueOption kValueOptions[] = {
    {{"--model", "-m"}, "missing value for --model", set_model},
    {{"--session-id"}, "missing value for --session-id", set_session_id},
    {{"--conversation-id"}, "missing value for --conversation-id", set_conversation_id},
    {{"--output-format"}, "missing value for --output-format", set_output_format},
    {{"--permission-mode"}, "missing value for --permission-mode", set_permission_mode},
    {{"--allowedTools", "--allowed-tools"}, "missing value for --allowedTools",
     add_allowed_tools},
};

// After PromptFollows the index stands on the first word of the prompt, and the scan must not go
// on.
enum class Step { Next, PromptFollows };

// Handles `args[i]` (and the value it takes); advances `i` past what it used.
tl::expected<Step, std::string> scan_one(const std::vector<std::string>& args, std::size_t& i,
                                         ScanState& s) {
  const std::string_view arg = args[i];
  // Advanced before the option is examined, so in all branches below `i` is already the index of a
  // possible value.
  ++i;
  if (arg == "-V" || arg == "--version") {
    s.version = true;
    return Step::Next;
  }
  if (arg == "--serve") {
    s.serve = true;
    if (i < args.size()) {
      // The port is optional here, so a word that isn't one is left for the next step. "--serve
      // 8080" sets port 8080, while "--serve --acp" keeps 3080 and scans --acp as an option.
      if (auto port = parse_port(args[i])) {
        s.port = *port;
        ++i;
      }
    }
    return Step::Next;
  }
  // With "=" the value clearly belongs to --serve, so a bad one is an error instead of being left
  // for the next step.
  if (auto value = inline_value(arg, "--serve")) {
    auto port = parse_port(*value);
    if (!port) {
      return tl::make_unexpected(
          fmt::format("invalid port for --serve: {} (expected a number 1-65535)", *value));
    }
    s.serve = true;
    s.port = *port;
    return Step::Next;
  }
  if (arg == "--control-socket") s.control_socket = true;
  else if (arg == "--acp") s.acp = true;
  else if (arg == "--headless") s.headless = true;
  else if (arg == "--notui" || arg == "--no-tui") s.no_tui = true;
  else if (arg == "--print") s.output_format = OutputFormat::Text;
  else if (arg == "--dangerously-skip-permissions") {
    // Counts as an explicit choice of mode, so it clears the environment's warning just as
    // --permission-mode does.
    s.permission_mode = PermissionMode::DangerFullAccess;
    s.permission_mode_warning.reset();
  }
  else if (arg == "-p") return Step::PromptFollows;
  else {
    for (const auto& option : kValueOptions) {
      for (std::string_view spelling : option.spellings) {
        if (arg == spelling) {
          if (i >= args.size()) return tl::make_unexpected(std::string(option.missing));
          // The next argument is taken as the value whatever it looks like, even if it begins with
          // a dash. map turns the applier's empty success into Step::Next and lets its error
          // through.
          return option.apply(s, args[i++]).map([] { return Step::Next; });
        }
        // Short spellings have no "=" form: "-m=x" matches nothing here and becomes a positional
        // word.
        if (spelling.starts_with("--")) {
          if (auto value = inline_value(arg, spelling)) {
            return option.apply(s, *value).map([] { return Step::Next; });
          }
        }
      }
    }
    s.positional.emplace_back(arg);
  }
  return Step::Next;
}

tl::expected<CliAction, CliError> from_slash_command(const ScanState& s, const ParseServices& services) {
  // front() needs at least one positional word; from_positional has checked that before it calls
  // this.
  const std::string& first = s.positional.front();
  auto parsed = services.parse_slash_command(support::join(s.positional, " "));
  if (!parsed) return tl::make_unexpected(parsed.error());
  using namespace direct_slash;
  if (std::holds_alternative<NoCommand>(*parsed)) {
    return tl::make_unexpected(usage_error(fmt::format("unknown subcommand: {}", first)));
  }
  if (std::holds_alternative<Help>(*parsed)) return action::Help{};
  if (auto* agents = std::get_if<direct_slash::Agents>(&*parsed)) return action::Agents{agents->args};
  if (auto* skills = std::get_if<direct_slash::Skills>(&*parsed)) return action::Skills{skills->args};
  if (std::holds_alternative<direct_slash::Doctor>(*parsed)) return action::Doctor{false};
  // The table's own name is shown for an unknown command. For a known one that can't run here, the
  // word is shown as it was typed.
  const std::string shown = std::holds_alternative<UnknownName>(*parsed)
                                ? "/" + std::get<UnknownName>(*parsed).name
                                : first;
  return tl::make_unexpected(
      usage_error(fmt::format("unsupported direct slash command outside the REPL: {}", shown)));
}

// Adapts the string errors of the smaller parsers. T may be a single action or CliAction itself,
// since both convert to CliAction.
template <class T>
tl::expected<CliAction, CliError> as_usage(tl::expected<T, std::string> result) {
  if (!result) return tl::make_unexpected(usage_error(std::move(result.error())));
  return CliAction(std::move(*result));
}

tl::expected<CliAction, CliError> from_positional(const ScanState& s, AllowedToolSet allowed,
                                                  const ParseServices& services) {
  // No words at all means an interactive session. From here on `first` and `rest` can rely on a
  // first word being there.
  if (s.positional.empty()) {
    return action::Interactive{s.model, std::move(allowed), s.permission_mode, !s.no_tui,
                               s.headless};
  }
  const std::string& first = s.positional.front();
  const std::vector<std::string> rest(s.positional.begin() + 1, s.positional.end());
  if (first == "-h" || first == "--help") return action::Help{};
  if (first == "agents") return action::Agents{join_optional_args(rest)};
  if (first == "skills") return action::Skills{join_optional_args(rest)};
  if (first == "agent") {
    // The set is moved out here and in the prompt branches, which is sound only because each of
    // them returns at once.
    return as_usage(parse_agent_args(rest, s.model, s.permission_mode, std::move(allowed),
                                     services.resolve_model_alias));
  }
  if (first == "prompt") {
    // Drops the word "prompt" itself, which lets a prompt begin with a subcommand's name: "prompt
    // login fails" sends "login fails", whereas "login fails" selects Login.
    std::string text = support::join(rest, " ");
    if (is_blank(text)) {
      return tl::make_unexpected(usage_error("prompt subcommand requires a prompt string"));
    }
    return action::Prompt{std::move(text), s.model, s.output_format, std::move(allowed),
                          s.permission_mode};
  }
  if (first == "login") return action::Login{};
  if (first == "logout") return action::Logout{};
  if (first == "whoami") return action::Whoami{};
  if (first == "init") return action::Init{};
  if (first == "update") return action::Update{};
  if (first == "uninstall") return action::Uninstall{};
  if (first == "dump-manifests") return action::DumpManifests{};
  if (first == "bootstrap-plan") return action::BootstrapPlan{};
  if (first == "account") return action::Account{rest};
  if (first == "extension" || first == "extensions") return action::Extension{rest};
  if (first == "jail") return action::Jail{rest};
  if (first == "doctor") return as_usage(parse_doctor_args(rest));
  if (first == "--resume") return as_usage(parse_resume_args(rest));
  if (first == "system-prompt") return as_usage(parse_system_prompt_args(rest));
  if (first.starts_with("/")) return from_slash_command(s, services);
  // Nothing matched, so the words are the prompt, including the first: "fix the test" is sent
  // whole. This has to stay last, or it would swallow the subcommands.
  return action::Prompt{support::join(s.positional, " "), s.model, s.output_format, std::move(allowed),
                        s.permission_mode};
}

}  // namespace

StartingPermissionMode permission_mode_from_env(std::optional<std::string_view> value) {
  if (!value) return {};
  const std::string_view mode = support::trim_unicode(*value);
  if (mode.empty() || mode == "danger-full-access") return {};
  if (mode == "workspace-write") return {PermissionMode::WorkspaceWrite, std::nullopt};
  if (mode == "read-only") return {PermissionMode::ReadOnly, std::nullopt};
  // The comparison is exact apart from the trimming, so "Workspace-Write" also lands here and
  // gives ReadOnly with a warning. The warning quotes the value before trimming, passed through
  // neutralize_controls.
  return {PermissionMode::ReadOnly,
          fmt::format("[tarvik] TARVIK_PERMISSION_MODE '{}' is not a permission mode; running read-only. "
                      "Valid modes: read-only, workspace-write, danger-full-access.",
                      support::neutralize_controls(*value))};
}

PermissionMode default_permission_mode() {
  const auto value = runtime::launch_defaults().permission_mode;
  // The view points into the local `value`, which lives until the function returns; only the mode
  // is kept and the warning is dropped.
  return permission_mode_from_env(value ? std::optional<std::string_view>(*value) : std::nullopt).mode;
}

tl::expected<PermissionMode, std::string> parse_permission_mode_arg(std::string_view text) {
  // Stricter than the environment's reading: a blank value is an error here, not DangerFullAccess.
  const std::string_view mode = support::trim_unicode(text);
  if (mode == "read-only") return PermissionMode::ReadOnly;
  if (mode == "workspace-write") return PermissionMode::WorkspaceWrite;
  if (mode == "danger-full-access") return PermissionMode::DangerFullAccess;
  return tl::make_unexpected(fmt::format(
      "unsupported permission mode '{}'. Use read-only, workspace-write, or danger-full-access.",
      text));
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Removes one sign at most, so "+80" gives 80 while "++80" fails the digit check below.
  // from_chars itself accepts no "+".
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The digits are known to be good by now, so what can still fail is the range: 65536 doesn't fit
  // 16 bits and is reported in `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

std::optional<std::string> join_optional_args(const std::vector<std::string>& words) {
  const std::string joined = support::join(words, " ");
  // A view into `joined`, hence the copy made on return.
  const std::string_view trimmed = support::trim_unicode(joined);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

tl::expected<action::PrintSystemPrompt, std::string> parse_system_prompt_args(
    const std::vector<std::string>& words) {
  auto cwd = runtime::turn_working_dir();
  if (!cwd) return tl::make_unexpected(cwd.error().message());
  action::PrintSystemPrompt out{std::move(*cwd), support::today_utc()};
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--cwd" || word == "--date") {
      // Checked before the index moves on, so words[++i] below stays in range. Only the two-word
      // form is known: "--date=X" ends up as an unknown option. When an option is repeated, the
      // last value stays.
      if (i + 1 >= words.size()) return tl::make_unexpected("missing value for " + word);
      if (word == "--cwd") out.cwd = words[++i];
      else out.date = words[++i];
    } else {
      return tl::make_unexpected(fmt::format("unknown system-prompt option: {}", word));
    }
  }
  return out;
}

tl::expected<CliAction, std::string> parse_doctor_args(const std::vector<std::string>& words) {
  for (const auto& word : words) {
    if (word == "--json") continue;
    // The words are judged from left to right and the first decisive one ends the loop: "--json
    // --help" gives Help, but an unknown word before --help gives the error.
    if (word == "-h" || word == "--help") return action::Help{};
    return tl::make_unexpected(fmt::format("unknown doctor option: {}", word));
  }
  // Any word other than "--json" has already returned, so a non-empty list means that JSON was
  // asked for.
  return action::Doctor{!words.empty()};
}

tl::expected<action::ResumeSession, std::string> parse_resume_args(
    const std::vector<std::string>& words) {
  if (words.empty()) return tl::make_unexpected("missing session path for --resume");
  action::ResumeSession out{words.front(), {}};
  // Starting at the second word is valid because the empty list was refused above. Each command
  // has to be one argument together with its own arguments: "/x y" passes, but a separate "y" is
  // refused.
  for (auto it = words.begin() + 1; it != words.end(); ++it) {
    if (!support::trim_start_unicode(*it).starts_with('/')) {
      return tl::make_unexpected("--resume trailing arguments must be slash commands");
    }
    // Stored as typed; leading white space was skipped only for the test.
    out.commands.push_back(*it);
  }
  return out;
}

tl::expected<action::AgentRun, std::string> parse_agent_args(
    const std::vector<std::string>& words, std::string model, PermissionMode permission_mode,
    AllowedToolSet allowed_tools, const std::function<std::string(std::string_view)>& resolve_model) {
  if (words.empty()) return tl::make_unexpected("usage: tarvik agent run <task>\n  Subcommands: run");
  if (words.front() != "run") {
    return tl::make_unexpected(fmt::format(
        "unknown agent subcommand '{}'. Use: tarvik agent run <task>", words.front()));
  }
  action::AgentRun out;
  out.model = std::move(model);
  out.permission_mode = permission_mode;
  out.allowed_tools = std::move(allowed_tools);
  // Writes max_turns only on success. "+5" gives 5, "5x" fails because parsing stops before the
  // end, and a number too large for 64 bits fails through `ec`.
  auto set_max_turns = [&](std::string_view value) -> tl::expected<void, std::string> {
    std::string_view digits = value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t turns = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), turns);
    if (digits.empty() || digits.front() == '-' || ec != std::errc() ||
        end != digits.data() + digits.size()) {
      return tl::make_unexpected(fmt::format("invalid --max-turns value: {}", value));
    }
    out.max_turns = turns;
    return {};
  };
  std::vector<std::string> task_words;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--max-turns" || word == "--model") {
      if (i + 1 >= words.size()) return tl::make_unexpected("missing value for " + word);
      // Steps over the value, so that the loop doesn't take it for a task word.
      const std::string& value = words[++i];
      if (word == "--model") {
        out.model = resolve_model(value);
      } else if (auto ok = set_max_turns(value); !ok) {
        return tl::make_unexpected(ok.error());
      }
    } else if (auto value = inline_value(word, "--max-turns")) {
      if (auto ok = set_max_turns(*value); !ok) return tl::make_unexpected(ok.error());
    } else if (auto value = inline_value(word, "--model")) {
      out.model = resolve_model(*value);
    } else if (word == "--verbose" || word == "-v") {
      out.verbose = true;
    } else {
      // Options may stand between task words, and unknown ones become part of the task: "fix
      // --max-turns 5 bug" gives the task "fix bug" with 5 turns.
      task_words.push_back(word);
    }
  }
  out.task = support::join(task_words, " ");
  // Tested after the loop, because only then is it known whether anything but options was given.
  if (is_blank(out.task)) return tl::make_unexpected("usage: tarvik agent run <task>");
  return out;
}

namespace {

tl::expected<CliAction, CliError> scan_args(const std::vector<std::string>& args, const ParseServices& services,
                                            ScanState& s) {
  std::size_t i = 0;
  while (i < args.size()) {
    // The version flag wins at the end of the scan, so it stops the scan only
    // when nothing follows it that could still fail.
    if ((args[i] == "-V" || args[i] == "--version") && i + 1 == args.size()) {
      return action::Version{};
    }
    auto step = scan_one(args, i, s);
    if (!step) return tl::make_unexpected(usage_error(std::move(step.error())));
    if (*step == Step::PromptFollows) {
      // Takes in everything after -p, so options written there are prompt text: "-p say --acp"
      // sends "say --acp". Options meant for the run must come before it.
      std::string prompt = fmt::format("{}", fmt::join(args.begin() + static_cast<std::ptrdiff_t>(i), args.end(), " "));
      if (is_blank(prompt)) return tl::make_unexpected(usage_error("-p requires a prompt string"));
      auto allowed = services.normalize_allowed_tools(s.raw_allowed_tools);
      if (!allowed) return tl::make_unexpected(allowed.error());
      return action::Prompt{std::move(prompt), s.model, s.output_format, std::move(*allowed),
                            s.permission_mode};
    }
  }
  // The order sets the precedence: version, serve, control socket, then the rest. These three
  // carry no tool set and return before it is normalized, so a bad tool name can't make them fail.
  if (s.version) return action::Version{};
  if (s.serve) return action::Serve{s.model, s.port};
  if (s.control_socket) return action::ControlSocket{};
  // Called even when no --allowedTools was given; what an empty list means is left to the service.
  auto allowed = services.normalize_allowed_tools(s.raw_allowed_tools);
  if (!allowed) return tl::make_unexpected(allowed.error());
  if (s.acp) {
    return action::Acp{std::move(*allowed), s.model, s.session_id, s.conversation_id,
                       s.permission_mode};
  }
  return from_positional(s, std::move(*allowed), services);
}

// The actions that run tools under the permission mode they carry. The
// terminal UI's own engine reads the environment again and says it there.
bool runs_tools(const CliAction& action) {
  // The last lambda catches each action not named above it, so a new action that runs tools must
  // be added here or its mode warning is never given.
  return std::visit(support::overloaded{
                        [](const action::Prompt&) { return true; },
                        [](const action::Interactive& a) { return a.headless || !a.tui; },
                        [](const action::Acp&) { return true; },
                        [](const action::AgentRun&) { return true; },
                        [](const auto&) { return false; },
                    },
                    action);
}

}  // namespace

tl::expected<CliAction, CliError> parse_args(const std::vector<std::string>& args,
                                             const ParseServices& services) {
  ScanState s;
  s.services = &services;
  // Environment values go in before the scan, so that options can replace them.
  s.model = starting_model(services);
  const auto env_mode = runtime::launch_defaults().permission_mode;
  auto starting = permission_mode_from_env(env_mode ? std::optional<std::string_view>(*env_mode) : std::nullopt);
  s.permission_mode = starting.mode;
  s.permission_mode_warning = std::move(starting.warning);
  auto parsed = scan_args(args, services, s);
  // Waits for the finished action, since a later option may have cleared the warning and a failed
  // parse shouldn't add one. An empty `warn` is skipped because calling an empty std::function
  // throws.
  if (parsed && s.permission_mode_warning && services.warn && runs_tools(*parsed)) {
    services.warn(*s.permission_mode_warning);
  }
  return parsed;
}

}  // namespace tarvik
