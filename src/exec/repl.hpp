#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "exec/tool_records.hpp"

// The REPL tool: one snippet handed to a fresh interpreter on its command
// line (`python3 -c`, `node -e`, `pwsh -Command`, `bash -lc`).
namespace tools {

/// The interpreter for a language: started by its bare name with `option`
/// before the code.
struct ReplRuntime {
  std::string program;
  std::string option;
};

/// The first installed candidate for `language` (trimmed, ASCII
/// lower-cased): "unsupported REPL language: {}" for an unlisted name, else
/// "{python,node,powershell,shell} runtime not found" when none is on PATH.
tl::expected<ReplRuntime, std::string> resolve_repl_runtime(std::string_view language);

struct ReplOutput {
  std::string language;     // the input's text, untouched
  std::string stdout_text;  // key "stdout"
  std::string stderr_text;  // key "stderr"
  std::int32_t exit_code = 0;
  std::uint64_t duration_ms = 0;
};

/// Keys "language", "stdout", "stderr", "exitCode", "durationMs".
void to_json(nlohmann::ordered_json& out, const ReplOutput& output);

/// Runs the snippet in the engine's own working directory and environment
/// and returns the ReplOutput as two-space indented JSON. A process ended by
/// a signal reports exit code 1. With `timeout_ms` the run is stopped at the
/// limit: exit code 124 and the time-out message at the end of stderr. Fails
/// with the error text on empty code, an unknown language, a missing
/// interpreter or a failed start.
tl::expected<std::string, std::string> run_repl(ReplInput input);

}  // namespace tools
