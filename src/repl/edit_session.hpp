#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "repl/keys.hpp"

// The editing state machine of the REPL's line editor: what each key does to
// the input, with no terminal involved.
namespace tarvik::input {

enum class EditorMode { Plain, Insert, Normal, Visual, Command };

/// "PLAIN", "INSERT", "NORMAL", "VISUAL" or "COMMAND".
std::string_view mode_name(EditorMode mode);

/// What outlives one input: the history, the yank register and the vim switch.
struct EditorState {
  std::vector<std::string> completions;  // Tab candidates, in order
  std::vector<std::string> history;      // oldest first; only the REPL appends
  std::string yank_buffer;
  bool yank_linewise = false;
  bool vim_enabled = false;
};

/// The state of one input being edited.
struct EditSession {
  std::string buffer;
  std::size_t cursor = 0;
  std::string command_buffer;  // starts with ":" while Command mode is in use
  std::size_t command_cursor = 0;
  std::optional<std::size_t> history_index;
  std::optional<std::string> history_draft;
  std::optional<std::size_t> visual_anchor;
  std::optional<char> pending_operator;  // 'd' or 'y'
  EditorMode mode = EditorMode::Plain;
  std::size_t rendered_cursor_row = 0;  // rows from the top of the last drawing to the cursor

  /// A fresh input: Insert mode with vim on, Plain otherwise.
  static EditSession start(bool vim_enabled);

  std::string& active_text() { return mode == EditorMode::Command ? command_buffer : buffer; }
  const std::string& active_text() const { return mode == EditorMode::Command ? command_buffer : buffer; }
  std::size_t& active_cursor() { return mode == EditorMode::Command ? command_cursor : cursor; }
  std::size_t active_cursor() const { return mode == EditorMode::Command ? command_cursor : cursor; }
};

struct Submit {
  std::string text;
  bool operator==(const Submit&) const = default;
};
struct Cancel {
  bool operator==(const Cancel&) const = default;
};
struct Exit {
  bool operator==(const Exit&) const = default;
};
/// How one read ends: a submitted text, a cancelled input, or leaving the REPL.
using ReadOutcome = std::variant<Submit, Cancel, Exit>;

struct KeepEditing {
  bool operator==(const KeepEditing&) const = default;
};
/// "/vim" was submitted: the caller wipes the input, flips the switch with
/// toggle_vim and tells the user.
struct ToggleVim {
  bool operator==(const ToggleVim&) const = default;
};
using KeyResult = std::variant<KeepEditing, ToggleVim, Submit, Cancel, Exit>;

// Cursor and text operations on the active text.
void move_left(EditSession& session);
void move_right(EditSession& session);
void insert_active_text(EditSession& session, std::string_view text);
void delete_char_under_cursor(EditSession& session);

/// Applies one key to the session. Release events do nothing.
KeyResult handle_key(EditorState& state, EditSession& session, const KeyEvent& key);

/// Inserts pasted text at the active cursor, in every mode: a paste is text,
/// whatever characters it holds.
void handle_paste(EditSession& session, std::string_view text);

/// Flips the vim switch and starts the session over.
void toggle_vim(EditorState& state, EditSession& session);

}  // namespace tarvik::input
