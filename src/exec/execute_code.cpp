/*
 * Runs a snippet of Python, JavaScript or shell code as a child process and returns its output
 * with secrets masked. A call picks the interpreter, builds a configuration from the caller's
 * overrides or from environment variables, writes the snippet to a private scratch directory and
 * starts it, wrapped in bwrap when the configuration asks for confinement. The same configuration
 * later drives the redaction, so the values handed to the child are the ones looked for in its
 * output. Checks that need no files come first, and the scratch directory and process group live
 * in locals that must outlast the run.
 */
#include "exec/execute_code.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exec/bash.hpp"
#include "support/output_capture.hpp"
#include "exec/process_limit.hpp"
#include "exec/sandbox.hpp"
#include "config/process_settings.hpp"
#include "config/config_paths.hpp"
#include "config/tool_settings.hpp"
#include "engine/output_masking.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/json_decode.hpp"
#include "support/os_error.hpp"
#include "support/process.hpp"
#include "support/search_path.hpp"
#include "support/strings.hpp"
#include "support/utf8.hpp"

namespace tools {

namespace fs = std::filesystem;

// Relaxed atomic steps are enough for this counter, because only the uniqueness of each number
// matters and no other data is published through it.
std::atomic<std::uint64_t> execute_code_file_counter{0};

namespace {

using Clock = std::chrono::steady_clock;

// Applies when the input names no limit; a confined run's limit may still be lowered afterwards.
constexpr std::uint64_t kDefaultTimeoutMs = 10000;
// This variable and the next three are read only when the caller passes no overrides. The
// interpreter variables in find_language are read in both cases.
constexpr std::string_view kCwdVar = "TARVIK_EXECUTE_CODE_CWD";
constexpr std::string_view kClearEnvVar = "TARVIK_EXECUTE_CODE_CLEAR_ENV";
constexpr std::string_view kAllowlistVar = "TARVIK_EXECUTE_CODE_ENV_ALLOWLIST";
constexpr std::string_view kEnvJsonVar = "TARVIK_EXECUTE_CODE_ENV_JSON";
constexpr std::string_view kScratchName = ".tarvik-execute-code";
constexpr std::string_view kNoSandbox =
    "ExecuteCode runs a server's code only inside a sandbox, and this machine has none (bwrap is not installed)";

// Entries must be upper case, since they are searched for in the upper-cased variable name.
constexpr std::string_view kSensitiveNameParts[] = {"TOKEN",   "SECRET",       "PASSWORD",  "AUTH",
                                                    "API_KEY", "DATABASE_URL", "REDIS_URL", "MONGO_URI"};

using Vars = runtime::ExecuteCodeVariables;
using ProgramVariable = std::optional<std::string> Vars::*;

// One supported language: which setting may name its interpreter, what to search for otherwise,
// and the error when neither gives a program. The views point at string literals, so copies stay
// valid.
struct Language {
  std::string_view label;
  std::string_view variable;
  // A pointer to the member of the settings record that holds this language's interpreter, so one
  // code path can read the setting of whichever language was picked.
  ProgramVariable value;
  // Tried in order; the first one found on the search path wins.
  std::vector<std::string_view> candidates;
  std::string_view not_found;
  std::string_view extension;  // empty: decided by the shell's name
};

// Expects a name already trimmed and in lower case, as execute_code_with_overrides passes it;
// "Python" itself would not match. An unknown name gives nullopt, which the caller turns into an
// error.
std::optional<Language> find_language(std::string_view name) {
  if (name == "py" || name == "python") {
    return Language{"python", "TARVIK_EXECUTE_CODE_PYTHON_BIN", &Vars::python_bin, {"python3", "python"},
                    "python runtime not found", "py"};
  }
  if (name == "js" || name == "node" || name == "javascript") {
    return Language{"javascript", "TARVIK_EXECUTE_CODE_NODE_BIN", &Vars::node_bin, {"node"}, "node runtime not found",
                    "js"};
  }
  if (name == "sh" || name == "bash" || name == "shell") {
    // The extension stays empty because the shell setting may name a PowerShell or cmd program,
    // which build_runtime recognises by file name.
    return Language{"shell", "TARVIK_EXECUTE_CODE_SHELL_BIN", &Vars::shell_bin, {"bash", "sh"},
                    "shell runtime not found", ""};
  }
  return std::nullopt;
}

// Adds the arguments that must stand between the program and the snippet file. A language with a
// fixed extension needs none. For a shell the file name decides: "pwsh" gets "-File" last, so that
// the snippet path follows it, and an extension of ps1, while "bash" gets no arguments and sh.
ExecuteCodeRuntime build_runtime(const Language& language, fs::path program) {
  ExecuteCodeRuntime runtime{std::move(program), {}, std::string(language.label), std::string(language.extension)};
  if (!language.extension.empty()) return runtime;
  const std::string name = support::ascii_lower(runtime.program.filename().native());
  if (name.find("pwsh") != std::string::npos || name.find("powershell") != std::string::npos) {
    runtime.args = {"-NoProfile", "-NonInteractive", "-File"};
    runtime.extension = "ps1";
  } else if (name == "cmd.exe" || name == "cmd") {
    runtime.args = {"/C"};
    runtime.extension = "cmd";
  } else {
    runtime.extension = "sh";
  }
  return runtime;
}

std::string not_unicode(std::string_view variable) {
  return fmt::format("{}: environment variable was not valid unicode", variable);
}

// The value `raw` of `variable` when set; an error when it is set to bytes
// that are not UTF-8, since guessing at such a setting would run with the
// wrong one.
tl::expected<std::optional<std::string>, std::string> text_var(std::string_view variable,
                                                               const std::optional<std::string>& raw) {
  // Three outcomes: an error, a success holding nullopt for an unset variable, and a success
  // holding the text. Callers therefore test the result first and then the optional inside it.
  if (!raw) return std::optional<std::string>{};
  if (!support::is_valid_utf8(*raw)) return tl::make_unexpected(not_unicode(variable));
  return raw;
}

tl::expected<fs::path, std::string> working_dir() {
  auto cwd = runtime::turn_working_dir();
  if (!cwd) return tl::make_unexpected(support::os_error_text(cwd.error()));
  return *cwd;
}

// The error_code overload makes a path that cannot be examined count as no directory instead of
// throwing; is_file does the same.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

fs::path system_temp_dir() {
  auto dir = runtime::temp_dir_setting();
  return dir ? fs::path(*dir) : fs::path("/tmp");
}

// Splits at commas, semicolons and Unicode white space, dropping empty names: "A, B;;C" gives A, B
// and C. The text is walked by code point so that a multi-byte space is seen whole and other
// multi-byte characters are copied unbroken.
std::vector<std::string> split_allowlist(std::string_view text) {
  std::vector<std::string> names;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = support::decode_utf8_at(text, pos);
    if (cp == U',' || cp == U';' || support::is_unicode_whitespace(cp)) {
      if (!current.empty()) names.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied explicitly before the next
      // name is collected.
      current.clear();
    } else {
      current.append(text.substr(start, pos - start));
    }
  }
  // The last name has no separator after it, so the loop leaves it in `current`.
  if (!current.empty()) names.push_back(std::move(current));
  return names;
}

// Builds the configuration from the caller's values alone, without reading the four sandbox
// variables. Fails when the working directory cannot be read or is not an existing directory.
tl::expected<ExecuteCodeSandboxConfig, std::string> config_from_overrides(const ExecuteCodeSandboxOverrides& o) {
  ExecuteCodeSandboxConfig config;
  if (o.cwd) {
    config.cwd = *o.cwd;
  } else {
    auto cwd = working_dir();
    if (!cwd) return tl::make_unexpected(cwd.error());
    config.cwd = std::move(*cwd);
  }
  if (!is_dir(config.cwd)) {
    return tl::make_unexpected(
        fmt::format("ExecuteCode sandbox cwd must point to an existing directory: {}", config.cwd.string()));
  }
  // An absent optional keeps the configuration's default, while a present but empty list replaces
  // it.
  if (o.env_allowlist) config.env_allowlist = *o.env_allowlist;
  if (o.env) config.env = *o.env;
  config.clear_env = o.clear_env;
  config.protected_paths = o.protected_paths;
  config.confine = o.confine;
  config.readable = o.readable;
  config.writable = o.writable;
  config.hidden = o.hidden;
  config.network = o.network;
  config.strict_process_limit = o.strict_process_limit;
  config.scratch_dir = config.cwd / kScratchName;
  return config;
}

// Builds the configuration from the environment. A set but malformed variable ends the call with
// an error that names it, so a mistyped setting is not silently ignored.
tl::expected<ExecuteCodeSandboxConfig, std::string> config_from_environment() {
  ExecuteCodeSandboxConfig config;
  const runtime::ExecuteCodeVariables vars = runtime::execute_code_variables();

  auto cwd_var = text_var(kCwdVar, vars.cwd);
  if (!cwd_var) return tl::make_unexpected(cwd_var.error());
  if (*cwd_var) {
    const std::string trimmed(support::trim_unicode(**cwd_var));
    // A blank directory is an error here, unlike a blank interpreter setting or blank JSON, which
    // count as unset.
    if (trimmed.empty()) return tl::make_unexpected(fmt::format("{} must not be empty", kCwdVar));
    std::error_code ec;
    // A relative value is resolved against the process's current directory, not against the turn's
    // folder that working_dir returns.
    fs::path cwd = fs::absolute(trimmed, ec);
    if (ec || !is_dir(cwd)) {
      return tl::make_unexpected(fmt::format("{} must point to an existing directory: {}", kCwdVar, trimmed));
    }
    config.cwd = std::move(cwd);
  } else {
    auto cwd = working_dir();
    if (!cwd) return tl::make_unexpected(cwd.error());
    config.cwd = std::move(*cwd);
  }

  auto clear = text_var(kClearEnvVar, vars.clear_env);
  if (!clear) return tl::make_unexpected(clear.error());
  // Case and surrounding white space are ignored, so " Yes " turns clearing on. An empty value and
  // the "off" words leave the default as it is; any other word is an error.
  if (*clear) {
    const std::string value = support::ascii_lower(support::trim_unicode(**clear));
    if (value == "1" || value == "true" || value == "yes" || value == "on") {
      config.clear_env = true;
    } else if (!(value.empty() || value == "0" || value == "false" || value == "no" || value == "off")) {
      return tl::make_unexpected(
          fmt::format("{} must be one of: 1, 0, true, false, yes, no, on, off (got {})", kClearEnvVar, value));
    }
  }

  auto allowlist = text_var(kAllowlistVar, vars.env_allowlist);
  if (!allowlist) return tl::make_unexpected(allowlist.error());
  if (*allowlist) config.env_allowlist = split_allowlist(**allowlist);

  auto env_json = text_var(kEnvJsonVar, vars.env_json);
  if (!env_json) return tl::make_unexpected(env_json.error());
  // Blank text is skipped before decoding, because it is not valid JSON and would otherwise fail
  // the call.
  if (*env_json && !support::trim_unicode(**env_json).empty()) {
    auto env = support::decode_text<std::map<std::string, std::string>>(**env_json);
    if (!env) {
      return tl::make_unexpected(
          fmt::format("{} must be a JSON object of string values: {}", kEnvJsonVar, env.error().message));
    }
    config.env = std::move(*env);
  }

  // Runs share no scratch file names: each makes a private directory of its
  // own below this one (see ScratchFile). Without an explicit directory that
  // is the system temp directory itself, where a fixed shared name could be
  // taken over by another user.
  config.scratch_dir = *cwd_var ? config.cwd / kScratchName : system_temp_dir();
  return config;
}

// Brings code and path to one form, with ASCII letters in lower case and backslashes as slashes,
// so the two compare equal across those spellings. Letters outside ASCII are left alone.
std::string normalise_for_match(std::string_view text) {
  std::string out = support::ascii_lower(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Plain substring search over the code text: with "/srv/Data" protected, code holding
// "/SRV/data/x" is a hit. Returns the first path in list order that occurs, in its own spelling
// for the error message.
std::optional<std::string> protected_path_hit(std::string_view code, const std::vector<fs::path>& paths) {
  const std::string haystack = normalise_for_match(code);
  for (const auto& path : paths) {
    const std::string needle = normalise_for_match(support::utf8_lossy(path.native()));
    // An empty needle would be found in any text and refuse all code, so it is skipped.
    if (!needle.empty() && haystack.find(needle) != std::string::npos) return path.string();
  }
  return std::nullopt;
}

// The run's private directory and the snippet in it, removed on every way out.
class ScratchFile {
 public:
  // Makes the directory, then the file in it. On failure nothing of the run's own directory is
  // left, but `scratch_dir` itself stays, since other runs may be using it.
  static tl::expected<ScratchFile, std::string> create(const fs::path& scratch_dir, std::string_view code,
                                                       std::string_view extension) {
    std::error_code ec;
    fs::create_directories(scratch_dir, ec);
    if (ec) return tl::make_unexpected(support::os_error_text(ec));
    std::string tmpl = (scratch_dir / "tarvik-execute-code-XXXXXX").native();
    // mkdtemp makes the directory with mode 0700.
    if (::mkdtemp(tmpl.data()) == nullptr) return tl::make_unexpected(support::os_error_text(errno));
    const fs::path dir(tmpl);
    // Takes ownership before anything else can fail, so that each early return below removes the
    // new directory through the destructor.
    ScratchFile scratch(dir);
    const std::uint64_t number = execute_code_file_counter.fetch_add(1, std::memory_order_relaxed);
    // For process 4242 and the first Python snippet this gives "snippet-4242-0.py". The extension
    // is the one build_runtime chose.
    scratch.file_ = dir / fmt::format("snippet-{}-{}.{}", ::getpid(), number, extension);
    auto written = support::create_file_exclusive(scratch.file_, code, 0600);
    if (!written) return tl::make_unexpected(support::os_error_text(written.error()));
    // The call succeeded but reported that the file was already there; running it would mean
    // running text that is not this snippet.
    if (!*written) return tl::make_unexpected(fmt::format("scratch file already exists: {}", scratch.file_.string()));
    return scratch;
  }

  // The source must end with an empty `dir_`, because its destructor would otherwise delete the
  // directory the new object now owns. A plain path move does not promise an empty source.
  ScratchFile(ScratchFile&& other) noexcept
      : dir_(std::exchange(other.dir_, {})), file_(std::exchange(other.file_, {})) {}
  ScratchFile& operator=(ScratchFile&&) = delete;
  ~ScratchFile() {
    // Empty only after a move; the directory then belongs to another object.
    if (dir_.empty()) return;
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  const fs::path& file() const { return file_; }

 private:
  explicit ScratchFile(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
  fs::path file_;
};

// The allowlisted variables set to text, as each would be read alone (the
// first of a repeated name counts): what the child is handed and what its
// output must not show.
std::map<std::string, std::string> allowlisted_values(const std::vector<std::string>& names) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : runtime::inherited_environment()) {
    if (std::find(names.begin(), names.end(), name) != names.end()) out.emplace(std::move(name), std::move(value));
  }
  // Done after the loop on purpose: if the first entry of a repeated name is not UTF-8, the name
  // is dropped, rather than a later entry taking its place.
  std::erase_if(out, [](const auto& entry) { return !support::is_valid_utf8(entry.second); });
  return out;
}

// Later steps overwrite earlier ones: the cleared environment's defaults, then the allowlisted
// variables, then the explicit ones. An allowlisted HOME thus replaces the working directory set
// here, and an explicit HOME replaces both.
support::EnvChanges child_env(const ExecuteCodeSandboxConfig& config) {
  support::EnvChanges env;
  env.replace = config.clear_env;
  if (config.clear_env) {
    const std::string cwd = support::utf8_lossy(config.cwd.native());
    env.set["PWD"] = cwd;
    env.set["HOME"] = cwd;
    env.set["TMPDIR"] = cwd;
  }
  for (auto& [name, value] : allowlisted_values(config.env_allowlist)) env.set[name] = std::move(value);
  for (const auto& [name, value] : config.env) env.set[name] = value;
  return env;
}

// Whether `path` is `folder` or lies below it, compared by whole components and by text alone:
// "/home/a" contains "/home/a/x" but not "/home/ab". Links are not resolved, so callers pass each
// form that matters.
bool contains(const fs::path& folder, const fs::path& path) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The folders a confined run must be shown (read-only) to start `program`.
// An interpreter outside the system's folders (a version manager's under
// HOME, a venv, /opt) is shown with its install prefix, the folder above its
// bin/ (or a version manager's shims/, whose scripts run the versions beside
// them), where its libraries live: the prefix of the path it is started at
// (a venv's, with its packages) and of the file that path leads to. Never a
// prefix that would show what confined code must not see (HOME, the
// configuration homes, a hidden folder, the whole root): the run is then
// refused, naming the interpreter, rather than started where it would fail
// with a bare "No such file or directory".
tl::expected<std::vector<fs::path>, std::string> interpreter_folders(const fs::path& program,
                                                                     std::string_view variable,
                                                                     const ExecuteCodeSandboxConfig& config) {
  std::error_code ec;
  const fs::path real = fs::canonical(program, ec);
  if (ec) {
    return tl::make_unexpected(fmt::format("ExecuteCode cannot use the interpreter {}: {}", program.string(),
                                           support::os_error_text(ec)));
  }
  // What the run must not see at all, and HOME, which it must not see
  // whole (a version manager's folder in it may be shown).
  std::vector<fs::path> unseen;
  for (const auto& path : config.hidden) unseen.push_back(path);
  for (const auto& home : {runtime::user_config_home(), runtime::managed_config_home()}) {
    if (home && !home->empty()) unseen.push_back(*home);
  }
  const auto home = runtime::raw_home_dir();
  std::vector<fs::path> folders;
  // Both paths are needed. For a venv started at /work/venv/bin/python3 that leads to
  // /opt/py/bin/python3, the folders are /work/venv and /opt/py, unless a path is already shown to
  // confined code.
  for (const fs::path& path : {fs::absolute(program, ec).lexically_normal(), real}) {
    if (runtime::shown_to_confined_code(path)) continue;
    fs::path folder = path.parent_path();
    // /home/u/bin/tool gives /home/u here; when that is HOME, the check further down refuses it.
    if (folder.filename() == "bin" || folder.filename() == "shims") folder = folder.parent_path();
    const auto refuse = [&](const fs::path& held) {
      return tl::make_unexpected(fmt::format(
          "ExecuteCode cannot run the interpreter {} in the sandbox: it would have to show {}, which overlaps {}; "
          "set {} to an interpreter installed elsewhere",
          program.string(), folder.string(), held.string(), variable));
    };
    // A program directly in /bin, when not already shown, would have the whole root as its prefix.
    if (folder == folder.root_path()) return refuse(folder);
    // Checks the secret both with links resolved and as written, since either form may fall under
    // the folder. `inside_too` also counts a folder that lies within the secret.
    const auto overlaps = [&](const fs::path& secret, bool inside_too) {
      fs::path resolved = fs::weakly_canonical(secret, ec);
      if (ec) resolved = secret.lexically_normal();
      for (const fs::path& form : {resolved, secret.lexically_normal()}) {
        if (contains(folder, form) || (inside_too && contains(form, folder))) return true;
      }
      return false;
    };
    for (const auto& secret : unseen) {
      if (overlaps(secret, true)) return refuse(secret);
    }
    // Passes false, so a folder inside HOME is accepted and only one that is HOME or holds it is
    // refused.
    if (home && !home->empty() && overlaps(*home, false)) return refuse(*home);
    // The started path and its target often share one prefix, which is listed once.
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  return folders;
}

}  // namespace

// The ordered JSON type keeps keys in the order they are assigned, so the order of these lines is
// the order in the output.
void to_json(nlohmann::ordered_json& out, const ExecuteCodeProcessOutput& output) {
  out = nlohmann::ordered_json::object();
  out["language"] = output.language;
  out["stdout"] = output.stdout_text;
  out["stderr"] = output.stderr_text;
  out["exitCode"] = output.exit_code;
  out["durationMs"] = output.duration_ms;
  out["timedOut"] = output.timed_out;
  out["stdoutRedactions"] = output.stdout_redactions;
  out["stderrRedactions"] = output.stderr_redactions;
}

// A bare name is looked up along the search path, while an absolute path or one with several
// components is checked as it stands: "./tool" counts as two and is not searched for. The result
// has its links resolved where possible.
std::optional<fs::path> resolve_command_path(std::string_view name) {
  const auto existing = [](const fs::path& path) -> std::optional<fs::path> {
    if (!is_file(path)) return std::nullopt;
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
  };
  const fs::path given(name);
  std::size_t components = 0;
  for (const auto& part : given) {
    if (!part.empty()) ++components;
  }
  if (given.is_absolute() || components > 1) return existing(given);

  const auto path = runtime::program_search_path(runtime::EnvForm::Raw);
  if (!path) return std::nullopt;
  for (const auto& dir : support::program_search_dirs(*path)) {
    if (auto hit = existing(dir / given)) return hit;
  }
  return std::nullopt;
}

// A setting that is not blank decides alone: if it names no file the call fails, rather than
// falling back to the candidates and running another interpreter than the one asked for.
tl::expected<fs::path, std::string> resolve_execute_code_program(std::string_view variable,
                                                                 const std::optional<std::string>& setting,
                                                                 std::span<const std::string_view> candidates,
                                                                 std::string_view not_found) {
  auto value = text_var(variable, setting);
  if (!value) return tl::make_unexpected(value.error());
  if (*value) {
    const std::string_view trimmed = support::trim_unicode(**value);
    if (!trimmed.empty()) {
      fs::path program(trimmed);
      if (program.is_relative()) {
        auto cwd = working_dir();
        // A relative setting is taken from the turn's folder. The path is returned without
        // resolving links, so a venv's interpreter is still started at the venv's own path.
        if (!cwd) return tl::make_unexpected(cwd.error());
        program = *cwd / program;
      }
      if (is_file(program)) return program;
      return tl::make_unexpected(fmt::format("{} does not point to a file: {}", variable, program.string()));
    }
  }
  for (std::string_view candidate : candidates) {
    if (auto found = resolve_command_path(candidate)) return *found;
  }
  return tl::make_unexpected(std::string(not_found));
}

// Either test is enough. Name parts match anywhere, so AUTHOR counts as sensitive because it
// contains AUTH; a harmless name still counts when its value looks like a secret.
bool is_sensitive_execute_code_env(std::string_view name, std::string_view value) {
  const std::string upper = support::ascii_upper(name);
  for (std::string_view part : kSensitiveNameParts) {
    if (upper.find(part) != std::string::npos) return true;
  }
  return runtime::likely_contains_secrets(value);
}

// The general masking goes first, then the exact values of this run's own sensitive variables are
// replaced by their names.
RedactedText redact_execute_code_output(std::string text, const ExecuteCodeSandboxConfig& config) {
  runtime::MaskedOutput masked = runtime::mask_tool_output(std::move(text));
  RedactedText out{std::move(masked.text), masked.pattern_hits + masked.env_hits};

  std::map<std::string, std::string> sensitive;
  for (auto& [name, value] : allowlisted_values(config.env_allowlist)) {
    if (is_sensitive_execute_code_env(name, value)) sensitive[name] = std::move(value);
  }
  // An explicit value overwrites an allowlisted one of the same name, matching which of the two
  // child_env hands to the child.
  for (const auto& [name, value] : config.env) {
    if (is_sensitive_execute_code_env(name, value)) sensitive[name] = value;
  }
  // Short values would blank out ordinary words and numbers.
  for (const auto& [name, value] : sensitive) {
    if (value.size() < 8 || out.text.find(value) == std::string::npos) continue;
    out.text = support::replace_all(out.text, value, fmt::format("[REDACTED:{}]", name));
    // Adds one per variable, however many times its value occurred in the text.
    ++out.count;
  }
  return out;
}

// Runs one snippet; null `overrides` means the environment decides the configuration. A non-zero
// exit, a passed time limit and a cancel are results, while errors are kept for input, setup and
// start failures and for a lost watcher.
tl::expected<ExecuteCodeProcessOutput, std::string> execute_code_with_overrides(
    ExecuteCodeInput input, const ExecuteCodeSandboxOverrides* overrides) {
  if (support::trim_unicode(input.code).empty()) return tl::make_unexpected(std::string("code must not be empty"));
  const std::string name = support::ascii_lower(support::trim_unicode(input.language));
  const auto language = find_language(name);
  if (!language) {
    return tl::make_unexpected(
        fmt::format("unsupported ExecuteCode language: {} (expected python, javascript, or shell)", name));
  }
  // `language->value` binds before `.*`, so this reads the chosen member from the fresh settings
  // record, which lives until the call has returned.
  auto program = resolve_execute_code_program(language->variable, runtime::execute_code_variables().*language->value,
                                              language->candidates, language->not_found);
  if (!program) return tl::make_unexpected(program.error());
  const ExecuteCodeRuntime runtime = build_runtime(*language, std::move(*program));

  auto config = overrides ? config_from_overrides(*overrides) : config_from_environment();
  if (!config) return tl::make_unexpected(config.error());
  // Asked before the scratch file is made, so a machine without the wrapper is refused early
  // instead of running the code unconfined.
  if (config->confine && !runtime::command_exists("bwrap")) return tl::make_unexpected(std::string(kNoSandbox));
  // Only an unconfined run has its text searched; a confined one passes its hidden folders to the
  // sandbox instead.
  if (!config->confine) {
    if (auto hit = protected_path_hit(input.code, config->protected_paths)) {
      return tl::make_unexpected(fmt::format("ExecuteCode may not access protected path `{}` in hosted sessions", *hit));
    }
  }

  // Must stay in scope until the process has ended, because its destructor deletes the snippet the
  // interpreter reads.
  auto scratch = ScratchFile::create(config->scratch_dir, input.code, runtime.extension);
  if (!scratch) return tl::make_unexpected(scratch.error());

  const auto started = Clock::now();
  std::uint64_t limit = input.timeout_ms.value_or(kDefaultTimeoutMs);
  // However long the code asked for, confined code ends at the cap.
  if (config->confine) limit = std::min(limit, static_cast<std::uint64_t>(runtime::kConfinedMaxWallTime.count()));
  support::Command command;
  command.argv.push_back(runtime.program.string());
  command.argv.insert(command.argv.end(), runtime.args.begin(), runtime.args.end());
  command.argv.push_back(scratch->file().string());
  // In the folder the turn holds, by its descriptor: its name may have been
  // made a link to another folder since.
  if (auto in = support::start_in(command, config->cwd); !in) return tl::make_unexpected(std::move(in.error().message));
  command.env = child_env(*config);
  // Declared outside the block so that the group still exists while the process runs.
  std::optional<runtime::ConfinedGroup> group;
  if (config->confine) {
    // Uses the program path before it is wrapped. A refusal here ends the call, and the scratch
    // directory goes with it.
    auto interpreter = interpreter_folders(runtime.program, language->variable, *config);
    if (!interpreter) return tl::make_unexpected(std::move(interpreter.error()));
    runtime::ConfinedRun run{config->cwd, config->readable};
    run.readable.insert(run.readable.end(), interpreter->begin(), interpreter->end());
    run.also_writable = config->writable;
    run.hidden = config->hidden;
    run.network = config->network;
    // The snippet is listed by itself because its directory can be the system temp directory,
    // outside the folders the run is shown.
    run.inputs = {scratch->file()};
    // The turn's folder is bound as the turn holds it, by its descriptor,
    // never found by its name again.
    for (const auto& folder : config->writable.empty() ? config->readable : config->writable) {
      // Looks through the writable folders, or the readable ones when none is writable, and stops
      // at the first that the turn holds.
      if (!support::held_folder_at(folder)) continue;
      auto held = support::folder_descriptor(folder);
      if (!held) return tl::make_unexpected(fmt::format("the turn's folder cannot be opened: {}", held.error().message));
      // Shared between the run description and the command, so the descriptor stays open as long
      // as either still refers to it.
      run.held = std::make_shared<const support::UniqueFd>(std::move(*held));
      run.held_path = folder;
      command.folder = run.held;
      break;
    }
    auto confined = runtime::build_confined_command(command.argv, run);
    if (!confined) return tl::make_unexpected(std::string(kNoSandbox));
    const auto bwrap = resolve_command_path(confined->program);
    if (!bwrap) return tl::make_unexpected(std::string(kNoSandbox));
    // An error ends the call, while a success holding nothing lets the run go on without a group.
    auto made = runtime::ConfinedGroup::for_confined_run(runtime::kConfinedMaxProcesses, runtime::kConfinedMaxMemory,
                                                         config->strict_process_limit);
    if (!made) return tl::make_unexpected(std::move(made.error()));
    if (*made) group.emplace(std::move(**made));
    // The old argv was already passed to build_confined_command, so it may be replaced by the
    // wrapper's own only now.
    command.argv = {bwrap->string()};
    command.argv.insert(command.argv.end(), confined->args.begin(), confined->args.end());
    // Set after child_env has filled the environment, so the sandbox's values win over variables
    // of the same name.
    for (auto& [name, value] : confined->env) command.env.set[name] = std::move(value);
  }
  support::RunOptions options;
  options.keep_head_and_tail = support::kMaxToolOutputBytes;
  options.deadline = runtime::time_limit_from_millis(limit);
  options.grace = support::command_stop_grace();
  // A cancelled turn stops its code at once, whatever time limit it asked for.
  options.cancel = runtime::current_command_cancel();
  options.end_with_engine = true;
  if (config->confine) {
    options.limits = runtime::confined_limits();
    if (group) group->enter(options.limits);
  }

  auto result = support::run_process(command, options);
  if (!result) {
    // A non-zero code is an errno to put into words; with zero, the message itself carries the
    // reason.
    if (result.error().code != 0) return tl::make_unexpected(support::os_error_text(result.error().code));
    return tl::make_unexpected(std::move(result.error().message));
  }

  std::string out = support::head_tail_text(result->out, result->out_omitted, result->out_tail);
  std::string err = support::head_tail_text(result->err, result->err_omitted, result->err_tail);
  // A stop kills what is left when its grace ends, the watcher with it: a
  // time limit and a cancel read as themselves, not as a lost watcher.
  if (result->watcher_lost && !result->timed_out && !result->cancelled) {
    return tl::make_unexpected(runtime::lost_watcher_message(*result, out, err));
  }
  // The time limit is tested first, so a run marked both timed out and cancelled reads as timed
  // out.
  if (result->timed_out) {
    err = runtime::stderr_with_timeout(err, limit);
  } else if (result->cancelled) {
    err = runtime::stderr_with_cancel(err);
  }

  ExecuteCodeProcessOutput output;
  output.language = runtime.language;
  output.timed_out = result->timed_out;
  // A reported exit code is kept even after a time-out. Without one, 124 stands for the time
  // limit, as in the `timeout` utility, and 1 for any other end.
  if (result->exit_code) {
    output.exit_code = *result->exit_code;
  } else {
    output.exit_code = result->timed_out ? 124 : 1;
  }
  // Done last, on the joined head and tail, so that the text returned is exactly the text that was
  // masked.
  auto redacted_out = redact_execute_code_output(std::move(out), *config);
  auto redacted_err = redact_execute_code_output(std::move(err), *config);
  output.stdout_text = std::move(redacted_out.text);
  output.stdout_redactions = redacted_out.count;
  output.stderr_text = std::move(redacted_err.text);
  output.stderr_redactions = redacted_err.count;
  // Counts from just after the snippet was written, so it includes the sandbox setup and the
  // redaction as well as the run.
  output.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  return output;
}

}  // namespace tools
