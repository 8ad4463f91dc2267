#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "repl/edit_session.hpp"
#include "repl/keys.hpp"
#include "support/input_lines.hpp"

namespace tarvik::input {

struct EditorError {
  std::string message;
};

/// Reads the REPL's inputs: on a terminal with in-place editing, history,
/// completion and optional vim modes; from a pipe or file as plain lines.
class LineEditor {
 public:
  LineEditor(std::string prompt, std::vector<std::string> completions);

  /// One input from standard input, drawn on standard output. An error of
  /// the terminal or of either stream is returned; end of input is Exit.
  tl::expected<ReadOutcome, EditorError> read_line();
  /// The same over the given descriptors.
  tl::expected<ReadOutcome, EditorError> read_line(int in_fd, int out_fd);

  /// Until `until`, Control+C on an empty line cancels instead of ending
  /// the editor: a Control+C pressed as a reply shows up was meant for that
  /// reply, though the reply may have ended and the prompt come back a
  /// moment before the key arrived.
  void ctrl_c_cancels_until(std::chrono::steady_clock::time_point until) { ctrl_c_cancels_until_ = until; }

  /// History, yank register and vim switch; the REPL appends to the history.
  EditorState& state() { return state_; }
  const EditorState& state() const { return state_; }

 private:
  tl::expected<ReadOutcome, EditorError> read_terminal(int in_fd, int out_fd);
  tl::expected<ReadOutcome, EditorError> read_plain(int in_fd, int out_fd);
  support::InputBuffer& input_for(int fd);

  std::string prompt_;
  EditorState state_;
  /// Read ahead from a descriptor other than standard input (which has the
  /// process's shared buffer).
  std::unique_ptr<support::InputBuffer> own_input_;
  /// Keys decoded past the one that ended the last read (keys typed ahead
  /// arrive together): the next read starts with them.
  std::deque<InputEvent> pending_;
  std::chrono::steady_clock::time_point ctrl_c_cancels_until_{};
};

}  // namespace tarvik::input
