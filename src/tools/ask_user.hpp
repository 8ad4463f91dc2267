#pragma once

#include <string_view>

#include <unistd.h>

#include "engine/tool_outcome.hpp"
#include "exec/tool_records.hpp"

// The AskUser tool as the dispatcher answers it: a question on the process's
// terminal. Front ends with a question channel of their own (the terminal UI,
// the HTTP server) answer AskUser in their tool executors before it gets here.
namespace tools {

/// The refusal of AskUser where standard input and output carry a protocol
/// (headless JSON lines, the agent protocol, the HTTP server's process): a
/// terminal question would corrupt the stream and swallow a protocol line.
inline constexpr std::string_view kAskUserProtocolRefusal =
    "AskUser cannot ask on the terminal here: standard input and output carry the front end's protocol. "
    "Ask the user in your reply instead.";

/// The descriptors a question is asked on: the process's own unless a
/// caller (a test) hands others.
struct TerminalStreams {
  int input_fd = STDIN_FILENO;
  int output_fd = STDOUT_FILENO;
};

/// Prints the question (and numbered options) on `terminal`, reads one line
/// and answers {question, response, selected_option} as pretty JSON. An
/// option is chosen by its number or by its text (ASCII case ignored); end of
/// input reads as an empty line, which takes the default when there is one.
/// Fails with "Failed to read input: ..." when reading fails. Callers whose
/// stdio carries a protocol never come here (see kAskUserProtocolRefusal).
runtime::ToolOutcome run_ask_user(AskUserInput input, const TerminalStreams& terminal = {});

}  // namespace tools
