#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "exec/tool_records.hpp"

// The ExecuteCode tool: a snippet of Python, JavaScript or shell code is
// written to a private scratch file and run by a local interpreter under a
// time limit; secrets are masked in what it prints. Also the interpreter
// lookup that the REPL and PowerShell runners share.
namespace tools {

/// Settings a hosting caller imposes on one run instead of the environment.
struct ExecuteCodeSandboxOverrides {
  std::optional<std::map<std::string, std::string>> env;  // set in the child
  std::vector<std::filesystem::path> protected_paths;     // the code may not name them
  std::optional<std::filesystem::path> cwd;
  std::optional<std::vector<std::string>> env_allowlist;  // engine variables passed on
  bool clear_env = false;
  /// Run inside the sandbox (runtime::build_confined_command) and within its
  /// limits: only `cwd` and `writable` writable, only those, `readable` and
  /// the system's programs visible, no network unless `network`. The
  /// sandbox, not the code's text, then decides what is reached, so
  /// `protected_paths` are not searched for. Without a sandbox on this
  /// machine the code is refused, never run unconfined.
  bool confine = false;
  std::vector<std::filesystem::path> readable;
  /// Confined: further folders it may write, folders it must not see even
  /// inside those, and whether it keeps the host's network
  /// (runtime::ConfinedRun).
  std::vector<std::filesystem::path> writable;
  std::vector<std::filesystem::path> hidden;
  bool network = false;
  /// Confined as root: refused when no pids cgroup bounds its processes (a
  /// tenant's code); otherwise it runs with its other limits.
  bool strict_process_limit = true;
};

/// A resolved interpreter: `program`, then `args`, then the script path.
struct ExecuteCodeRuntime {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::string language;   // "python", "javascript" or "shell"
  std::string extension;  // of the scratch file
};

/// The settings of one run after resolution.
struct ExecuteCodeSandboxConfig {
  std::filesystem::path cwd;
  /// Where the run's private directory (mode 0700) is made.
  std::filesystem::path scratch_dir;
  std::vector<std::string> env_allowlist;
  std::vector<std::filesystem::path> protected_paths;
  std::map<std::string, std::string> env;
  bool clear_env = false;
  bool confine = false;
  std::vector<std::filesystem::path> readable;
  std::vector<std::filesystem::path> writable;
  std::vector<std::filesystem::path> hidden;
  bool network = false;
  bool strict_process_limit = true;
};

/// Numbers scratch files within the process; the value before the increment
/// goes into the file name.
extern std::atomic<std::uint64_t> execute_code_file_counter;

/// The tool's result.
struct ExecuteCodeProcessOutput {
  std::string language;
  std::string stdout_text;  // key "stdout"
  std::string stderr_text;  // key "stderr"
  std::int32_t exit_code = 0;
  std::uint64_t duration_ms = 0;
  bool timed_out = false;
  std::uint32_t stdout_redactions = 0;
  std::uint32_t stderr_redactions = 0;
};

/// Keys "language", "stdout", "stderr", "exitCode", "durationMs", "timedOut",
/// "stdoutRedactions", "stderrRedactions", in that order.
void to_json(nlohmann::ordered_json& out, const ExecuteCodeProcessOutput& output);

/// Runs `input.code` once. Settings come from `overrides` when given, else
/// from the TARVIK_EXECUTE_CODE_* variables. Returns the error text when the
/// input or settings are refused, the interpreter is missing or the child
/// cannot be started; a non-zero exit or a passed time limit is a result.
/// The scratch file and its private directory are gone when this returns.
tl::expected<ExecuteCodeProcessOutput, std::string> execute_code_with_overrides(
    ExecuteCodeInput input, const ExecuteCodeSandboxOverrides* overrides = nullptr);

/// The interpreter named by `setting`, the raw value of the variable
/// `variable` (a path, relative ones against the working directory; it must
/// be a file), else the first of `candidates` found by
/// `resolve_command_path`; `not_found` when none is.
tl::expected<std::filesystem::path, std::string> resolve_execute_code_program(
    std::string_view variable, const std::optional<std::string>& setting,
    std::span<const std::string_view> candidates, std::string_view not_found);

/// A name with a directory part is taken as a path, else looked up on the
/// absolute entries of PATH;
/// the canonical path of the first existing file (the execute bit is not
/// checked), or none.
std::optional<std::filesystem::path> resolve_command_path(std::string_view name);

struct RedactedText {
  std::string text;
  std::uint32_t count = 0;  // per pattern or variable replaced, not per occurrence
};

/// Masks secret formats and credential variables, then replaces each value
/// of 8 bytes or more of a sensitive allow-listed or configured variable by
/// "[REDACTED:NAME]".
RedactedText redact_execute_code_output(std::string text, const ExecuteCodeSandboxConfig& config);

/// True when the name looks like a credential's (TOKEN, SECRET, PASSWORD,
/// AUTH, API_KEY, DATABASE_URL, REDIS_URL, MONGO_URI in any case) or the
/// value looks like one.
bool is_sensitive_execute_code_env(std::string_view name, std::string_view value);

}  // namespace tools
