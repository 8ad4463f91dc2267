/*
 * Applies key events to an EditSession and answers with a KeyResult that tells the caller whether
 * the input goes on. handle_key settles the special Control combinations first, then the keys by
 * code, and sends characters to a handler chosen by mode. Command mode edits a line of its own:
 * active_text and active_cursor pick the right pair, so the shared helpers serve both lines.
 * Cursors are byte offsets into UTF-8 text. The yank register lives in EditorState and outlasts
 * the input, while history browsing keeps the unfinished draft in the session.
 */
#include "repl/edit_session.hpp"

#include <algorithm>

#include "repl/text_ops.hpp"
#include "support/utf8.hpp"

namespace tarvik::input {
namespace {

bool is_command(const EditSession& s) { return s.mode == EditorMode::Command; }
// In these two modes characters are commands, not text. Command mode is left out because it takes
// typed text into its own line.
bool is_modal_view(const EditSession& s) { return s.mode == EditorMode::Normal || s.mode == EditorMode::Visual; }

// Every switch to Insert or Normal forgets a selection and a half-typed
// operator, so neither leaks into the next mode.
void enter_mode(EditSession& s, EditorMode mode) {
  s.mode = mode;
  // Only normal_char sets an anchor or an operator, so Plain has nothing to forget.
  if (mode == EditorMode::Insert || mode == EditorMode::Normal) {
    s.visual_anchor.reset();
    s.pending_operator.reset();
  }
}

EditorMode fresh_mode(const EditorState& state) { return state.vim_enabled ? EditorMode::Insert : EditorMode::Plain; }

bool has_whitespace(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // decode_utf8_at moves pos past the character it read; the loop has no other step.
    if (support::is_unicode_whitespace(support::decode_utf8_at(text, pos))) return true;
  }
  return false;
}

// Copies the entry into the buffer, so edits never reach the history itself and are lost on the
// next step. The index must be below history.size(). Visual falls back to Normal because its
// anchor is gone; Insert and Plain stay as they are.
void show_history_entry(const EditorState& state, EditSession& s, std::size_t index) {
  s.history_index = index;
  s.buffer = state.history[index];
  s.cursor = s.buffer.size();
  s.visual_anchor.reset();
  s.pending_operator.reset();
  if (is_modal_view(s)) s.mode = EditorMode::Normal;
}

void history_older(const EditorState& state, EditSession& s) {
  if (state.history.empty()) return;
  std::size_t index = state.history.size() - 1;
  if (!s.history_index) {
    // The draft is saved on the first step back only; saving it later would replace it with a
    // history entry.
    s.history_draft = s.buffer;
  } else {
    // The oldest entry is the end stop: with three entries, repeated Up shows 2, 1, 0 and then 0
    // again.
    index = *s.history_index == 0 ? 0 : *s.history_index - 1;
  }
  show_history_entry(state, s, index);
}

void history_newer(const EditorState& state, EditSession& s) {
  if (!s.history_index) return;
  // With three entries, Down at index 1 shows entry 2; at index 2 the test 3 < 3 fails and the
  // saved draft comes back. The mode is then that of a fresh input, not the one in which browsing
  // began.
  if (*s.history_index + 1 < state.history.size()) {
    show_history_entry(state, s, *s.history_index + 1);
    return;
  }
  s.history_index.reset();
  s.buffer = s.history_draft.value_or("");
  s.history_draft.reset();
  s.cursor = s.buffer.size();
  enter_mode(s, fresh_mode(state));
}

void complete(const EditorState& state, EditSession& s) {
  const std::string& text = s.buffer;
  if (text.empty() || s.cursor != text.size() || text.front() != '/' || has_whitespace(text)) return;
  for (const auto& candidate : state.completions) {
    // The first longer candidate wins, so the order of completions decides. An exact match is
    // passed over, which lets Tab on a finished command go on to a longer one that starts with it.
    if (candidate.size() > text.size() && candidate.starts_with(text)) {
      s.buffer = candidate;
      s.cursor = s.buffer.size();
      return;
    }
  }
}

void delete_line(EditorState& state, EditSession& s) {
  auto range = current_line_delete_range(s.buffer, s.cursor);
  // The register is filled before the erase, because the offsets in range belong to the old
  // buffer. The yanked text starts at line_start, but the erased part at removal_start.
  state.yank_buffer = s.buffer.substr(range.line_start, range.line_end - range.line_start);
  state.yank_linewise = true;
  s.buffer.erase(range.removal_start, range.line_end - range.removal_start);
  s.cursor = std::min(range.removal_start, s.buffer.size());
}

void yank_line(EditorState& state, const EditSession& s) {
  auto range = current_line_delete_range(s.buffer, s.cursor);
  state.yank_buffer = s.buffer.substr(range.line_start, range.line_end - range.line_start);
  state.yank_linewise = true;
}

void paste_below(const EditorState& state, EditSession& s) {
  if (state.yank_buffer.empty()) return;
  std::size_t nl = s.buffer.find('\n', s.cursor);
  // The text goes in after the newline that ends the cursor's line, or at the end of the buffer on
  // the last line. With "a\nb", the cursor at 0 and "x" in the register, at is 2 and the result
  // "a\nx\nb".
  std::size_t at = nl == std::string::npos ? s.buffer.size() : nl + 1;
  std::string text = state.yank_buffer;
  // The last line has no newline to separate it from the paste, so one is put in front: "a" and
  // "x" give "a\nx". The cursor then skips that newline and lands on the x at 2.
  if (at == s.buffer.size() && !s.buffer.empty() && s.buffer.back() != '\n') text.insert(0, 1, '\n');
  if (at < s.buffer.size() && (text.empty() || text.back() != '\n')) text.push_back('\n');
  s.buffer.insert(at, text);
  s.cursor = at + (text.front() == '\n' ? 1 : 0);
}

void normal_char(EditorState& state, EditSession& s, char32_t c) {
  std::optional<char> pending = s.pending_operator;
  // Taken and cleared before the switch, so any other character drops a half-typed operator: d, y,
  // d deletes nothing and leaves a new d pending.
  s.pending_operator.reset();
  switch (c) {
    case U':':
      s.mode = EditorMode::Command;
      // The input in buffer stays untouched. From here on the colon at offset 0 belongs to the
      // line, and the command cursor never goes below 1 until the mode is left.
      s.command_buffer = ":";
      s.command_cursor = 1;
      s.visual_anchor.reset();
      break;
    case U'd':
      if (pending == 'd') delete_line(state, s);
      else s.pending_operator = 'd';
      break;
    case U'y':
      if (pending == 'y') yank_line(state, s);
      else s.pending_operator = 'y';
      break;
    case U'h': move_left(s); break;
    case U'l': move_right(s); break;
    case U'j': s.cursor = move_vertical(s.buffer, s.cursor, 1); break;
    case U'k': s.cursor = move_vertical(s.buffer, s.cursor, -1); break;
    case U'i': enter_mode(s, EditorMode::Insert); break;
    case U'v':
      s.mode = EditorMode::Visual;
      s.visual_anchor = s.cursor;
      break;
    case U'p': paste_below(state, s); break;
    default: break;
  }
}

void visual_char(EditSession& s, char32_t c) {
  switch (c) {
    case U'h': move_left(s); break;
    case U'l': move_right(s); break;
    case U'j': s.cursor = move_vertical(s.buffer, s.cursor, 1); break;
    case U'k': s.cursor = move_vertical(s.buffer, s.cursor, -1); break;
    case U'v': enter_mode(s, EditorMode::Normal); break;
    default: break;
  }
}

void insert_char(EditSession& s, char32_t c) {
  std::string text;
  support::append_utf8(text, c);
  // The cursor advances by the encoded length, so a two-byte character moves it by 2.
  insert_active_text(s, text);
}

KeyResult submit(EditSession& s) {
  std::string text = s.active_text();
  // Trimming serves the comparison only: " /vim " flips the switch, but other text is submitted
  // with its spaces. In Command mode the submitted text includes the colon.
  if (support::trim_unicode(text) == "/vim") return ToggleVim{};
  return Submit{std::move(text)};
}

KeyResult character_key(EditorState& state, EditSession& s, char32_t c) {
  switch (s.mode) {
    case EditorMode::Plain:
    case EditorMode::Insert:
    case EditorMode::Command: insert_char(s, c); break;
    case EditorMode::Normal: normal_char(state, s, c); break;
    case EditorMode::Visual: visual_char(s, c); break;
  }
  return KeepEditing{};
}

}  // namespace

std::string_view mode_name(EditorMode mode) {
  switch (mode) {
    case EditorMode::Plain: return "PLAIN";
    case EditorMode::Insert: return "INSERT";
    case EditorMode::Normal: return "NORMAL";
    case EditorMode::Visual: return "VISUAL";
    case EditorMode::Command: return "COMMAND";
  }
  return "";
}

EditSession EditSession::start(bool vim_enabled) {
  EditSession s;
  s.mode = vim_enabled ? EditorMode::Insert : EditorMode::Plain;
  return s;
}

void move_left(EditSession& s) {
  std::size_t& cursor = s.active_cursor();
  cursor = previous_char_start(s.active_text(), cursor);
  // Keeps the cursor behind the colon, so nothing can be typed in front of it.
  if (is_command(s)) cursor = std::max<std::size_t>(cursor, 1);
}

void move_right(EditSession& s) {
  std::size_t& cursor = s.active_cursor();
  cursor = next_char_end(s.active_text(), cursor);
}

void insert_active_text(EditSession& s, std::string_view text) {
  std::string& active = s.active_text();
  std::size_t& cursor = s.active_cursor();
  active.insert(cursor, text);
  cursor += text.size();
}

void delete_char_under_cursor(EditSession& s) {
  std::string& active = s.active_text();
  std::size_t cursor = s.active_cursor();
  if (cursor >= active.size()) return;
  // The cursor stays where it is, since the following character moves under it.
  active.erase(cursor, next_char_end(active, cursor) - cursor);
}

void handle_paste(EditSession& session, std::string_view text) { insert_active_text(session, text); }

void toggle_vim(EditorState& state, EditSession& session) {
  state.vim_enabled = !state.vim_enabled;
  session = EditSession::start(state.vim_enabled);
}

KeyResult handle_key(EditorState& state, EditSession& s, const KeyEvent& key) {
  // Without this a terminal that reports releases would have each key applied twice.
  if (key.kind == KeyKind::Release) return KeepEditing{};

  if (key.code == KeyCode::Char && (key.mods & kControl)) {
    switch (key.ch) {
      case U'c':
      case U'C':
        // In Command mode the text holds at least the colon, so Control-C there cancels and does
        // not exit.
        if (s.active_text().empty()) return Exit{};
        return Cancel{};
      case U'd':
      case U'D':
        if (s.active_text().empty()) return Exit{};
        delete_char_under_cursor(s);
        return KeepEditing{};
      case U'j':
      case U'J':
        if (!is_modal_view(s)) insert_active_text(s, "\n");
        return KeepEditing{};
      default: return character_key(state, s, key.ch);
    }
  }

  switch (key.code) {
    case KeyCode::Char: return character_key(state, s, key.ch);
    case KeyCode::Enter:
      if (key.mods & kShift) {
        if (!is_modal_view(s)) insert_active_text(s, "\n");
        return KeepEditing{};
      }
      return submit(s);
    case KeyCode::Backspace:
      if (is_modal_view(s)) {
        move_left(s);
      } else if (is_command(s) && s.command_cursor < 2) {
        s.command_buffer.clear();
        s.command_cursor = 0;
        enter_mode(s, EditorMode::Normal);
      } else {
        remove_previous_char(s.active_text(), s.active_cursor());
      }
      break;
    case KeyCode::Delete: delete_char_under_cursor(s); break;
    case KeyCode::Left: move_left(s); break;
    case KeyCode::Right: move_right(s); break;
    case KeyCode::Up:
      // History and completion work on buffer, which is hidden behind the command line in Command
      // mode, so these keys do nothing there.
      if (!is_command(s)) history_older(state, s);
      break;
    case KeyCode::Down:
      if (!is_command(s)) history_newer(state, s);
      break;
    case KeyCode::Home:
      if (is_command(s)) s.command_cursor = 1;
      else s.cursor = line_start(s.buffer, s.cursor);
      break;
    case KeyCode::End:
      if (is_command(s)) s.command_cursor = s.command_buffer.size();
      else s.cursor = line_end(s.buffer, s.cursor);
      break;
    case KeyCode::Tab:
      if (!is_command(s)) complete(state, s);
      break;
    case KeyCode::Esc:
      switch (s.mode) {
        case EditorMode::Plain:
        case EditorMode::Normal: break;
        case EditorMode::Insert:
          // Leaving Insert steps back one character, as vi does; at offset 0 the cursor stays.
          if (s.cursor > 0) s.cursor = previous_char_start(s.buffer, s.cursor);
          enter_mode(s, EditorMode::Normal);
          break;
        case EditorMode::Visual: enter_mode(s, EditorMode::Normal); break;
        case EditorMode::Command:
          s.command_buffer.clear();
          s.command_cursor = 0;
          enter_mode(s, EditorMode::Normal);
          break;
      }
      break;
    case KeyCode::BackTab:
    case KeyCode::Insert:
    case KeyCode::PageUp:
    case KeyCode::PageDown:
    case KeyCode::Function:
    case KeyCode::Other: break;
  }
  return KeepEditing{};
}

}  // namespace tarvik::input
