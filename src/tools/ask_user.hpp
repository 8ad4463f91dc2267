#pragma once

#include <unistd.h>

#include "engine/tool_outcome.hpp"
#include "exec/tool_records.hpp"

// The AskUser tool as the dispatcher answers it: a question on the process's
// terminal. Front ends with a question channel of their own (the terminal UI,
// the HTTP server) answer AskUser in their tool executors before it gets here.
namespace tools {

/// Marks standard input and output as carrying a protocol (headless JSON
/// lines, the agent protocol, the HTTP server's process), where a terminal
/// question would corrupt the stream and swallow a protocol line. The modes
/// that own stdio set it at start-up.
void set_protocol_stdio(bool on);

/// Whether `set_protocol_stdio(true)` is in force.
bool protocol_stdio();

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
/// Fails with "Failed to read input: ..." when reading fails, and without
/// touching the streams when stdio carries a protocol.
runtime::ToolOutcome run_ask_user(AskUserInput input, const TerminalStreams& terminal = {});

}  // namespace tools
