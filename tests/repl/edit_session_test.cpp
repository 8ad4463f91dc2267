/*
 * Drives the line editor's key handling with prepared lists of key events, no terminal needed, and
 * checks the resulting buffer, cursor, mode and outcome. typed(), k(), ctrl() and the two
 * operators build a list, and run() passes it key by key to handle_key. State is split in two:
 * EditorState holds what outlives a prompt, such as the vim switch, history, completions and yank
 * register, while EditSession holds the text being edited. vim_enabled must therefore be set
 * before run(), which starts the session from it. Pastes take a separate path through
 * handle_paste.
 */
#include "repl/edit_session.hpp"

#include <gtest/gtest.h>

namespace tarvik::input {
namespace {

using Keys = std::vector<KeyEvent>;

KeyEvent k(KeyCode code, unsigned mods = 0) { return KeyEvent{code, 0, mods, KeyKind::Press}; }
// The event carries the plain letter plus the modifier, not the control byte: Control+C is 'c'
// with kControl, not 0x03.
KeyEvent ctrl(char32_t c) { return KeyEvent{KeyCode::Char, c, kControl, KeyKind::Press}; }

// Makes one press per byte, so the text has to be ASCII; a multi-byte character would fall apart
// into several keys.
Keys typed(std::string_view text) {
  Keys keys;
  for (char c : text) keys.push_back(KeyEvent{KeyCode::Char, static_cast<char32_t>(c), 0, KeyKind::Press});
  return keys;
}

// The left side must already be a Keys, which is why the cases write Keys{kEsc} + typed(":"): two
// bare events have no operator.
Keys operator+(Keys a, const Keys& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Keys operator+(Keys a, KeyEvent b) {
  a.push_back(b);
  return a;
}

const KeyEvent kEnter = k(KeyCode::Enter);
const KeyEvent kEsc = k(KeyCode::Esc);
const KeyEvent kUp = k(KeyCode::Up);
const KeyEvent kDown = k(KeyCode::Down);
const KeyEvent kLeft = k(KeyCode::Left);
const KeyEvent kTab = k(KeyCode::Tab);
const KeyEvent kBackspace = k(KeyCode::Backspace);

struct Driven {
  EditSession session;
  // Starting as KeepEditing lets an empty key list read as "editing".
  KeyResult last = KeepEditing{};
};

// Feeds the keys the way the editor does: /vim flips the switch and starts
// over; any other outcome ends the run.
Driven run(EditorState& state, const Keys& keys) {
  Driven r{EditSession::start(state.vim_enabled)};
  for (const auto& key : keys) {
    r.last = handle_key(state, r.session, key);
    if (std::holds_alternative<ToggleVim>(r.last)) {
      // The session is replaced but the loop goes on, so later keys reach the fresh session. If
      // the toggle was the final key, last still holds ToggleVim.
      toggle_vim(state, r.session);
    } else if (!std::holds_alternative<KeepEditing>(r.last)) {
      // Keys after a Submit, Cancel or Exit are dropped, so a key that ends the run too early
      // shows up as a wrong outcome.
      break;
    }
  }
  return r;
}

std::string outcome_text(const KeyResult& result) {
  // The prefix keeps an empty submission ("submit:") distinct from the other outcomes. A submitted
  // command line brings its own colon, hence "submit::wq".
  if (auto* s = std::get_if<Submit>(&result)) return "submit:" + s->text;
  if (std::holds_alternative<Cancel>(result)) return "cancel";
  if (std::holds_alternative<Exit>(result)) return "exit";
  if (std::holds_alternative<ToggleVim>(result)) return "toggle";
  return "editing";
}

TEST(EditSession, KeysGiveTheseOutcomes) {
  struct Case {
    const char* name;
    bool vim;
    Keys keys;
    std::string outcome;
  };
  // Control+C exits on an empty buffer, but one blank is enough to make it cancel, and so is an
  // open command line. Control+D after "ab" and Left has the cursor at 1 and removes "b". In the
  // Home and End case the buffer is "ab\ncd": Home goes to offset 3, the start of the second line,
  // so X lands there and not before "ab", and End puts Y after "cd".
  const Case cases[] = {
      {"typing and Enter", false, typed("hello") + kEnter, "submit:hello"},
      {"Enter on an empty buffer", false, Keys{kEnter}, "submit:"},
      {"Control+C on an empty buffer exits", false, Keys{ctrl(U'c')}, "exit"},
      {"Control+C on a blank cancels", false, typed(" ") + ctrl(U'c'), "cancel"},
      {"Control+C in Command mode cancels", true, Keys{kEsc} + typed(":") + ctrl(U'c'), "cancel"},
      {"Control+D on an empty buffer exits", false, Keys{ctrl(U'd')}, "exit"},
      {"Control+D with text deletes under the cursor", false, typed("ab") + kLeft + ctrl(U'd') + kEnter,
       "submit:a"},
      {"Control+D at the end of the text does nothing", false, typed("ab") + ctrl(U'd') + kEnter, "submit:ab"},
      {"Control+A inserts the letter", false, Keys{ctrl(U'a')} + kEnter, "submit:a"},
      {"Control+J inserts a newline", false, typed("a") + ctrl(U'j') + typed("b") + kEnter, "submit:a\nb"},
      {"Shift+Enter inserts a newline", false, typed("a") + k(KeyCode::Enter, kShift) + typed("b") + kEnter,
       "submit:a\nb"},
      {"/vim followed by more text is text", false, typed("/vim x") + kEnter, "submit:/vim x"},
      {"Command mode submits the command line", true, Keys{kEsc} + typed(":wq") + kEnter, "submit::wq"},
      {"Backspace right after the colon leaves Command mode", true,
       typed("ab") + kEsc + typed(":") + kBackspace + kEnter, "submit:ab"},
      {"cursor movement edits in the middle", false, typed("helo") + kLeft + typed("l") + kEnter, "submit:hello"},
      {"Home and End on the current line", false,
       typed("ab") + ctrl(U'j') + typed("cd") + k(KeyCode::Home) + typed("X") + k(KeyCode::End) + typed("Y") +
           kEnter,
       "submit:ab\nXcdY"},
      {"page keys do nothing", false, typed("a") + k(KeyCode::PageUp) + k(KeyCode::Function) + kEnter, "submit:a"},
      {"release events do nothing", false,
       Keys{KeyEvent{KeyCode::Char, U'a', 0, KeyKind::Release}} + typed("b") + kEnter, "submit:b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditorState state;
    state.vim_enabled = c.vim;
    EXPECT_EQ(outcome_text(run(state, c.keys).last), c.outcome);
  }
}

TEST(EditSession, SubmittingVimTogglesAndStartsOver) {
  EditorState state;
  // Blanks around the command are ignored, whereas "/vim x" in the table above is ordinary text.
  Driven r = run(state, typed("  /vim ") + kEnter);
  EXPECT_TRUE(state.vim_enabled);
  EXPECT_EQ(r.session.mode, EditorMode::Insert);
  EXPECT_EQ(r.session.buffer, "");
  // The same state goes in again, so this run begins in Insert mode and the second toggle returns
  // to Plain.
  r = run(state, typed("/vim") + kEnter);
  EXPECT_FALSE(state.vim_enabled);
  EXPECT_EQ(r.session.mode, EditorMode::Plain);
}

TEST(EditSession, HistoryBrowsingKeepsTheDraft) {
  struct Case {
    const char* name;
    Keys keys;
    std::string buffer;
  };
  // The newest entry is last in the list, so Up walks towards the front. The first Up puts "draft"
  // aside and Down past the newest entry brings it back. In the last case "second!" is dropped by
  // the next Up, which moves on to "first" as if nothing had been typed.
  const Case cases[] = {
      {"Up shows the newest entry", Keys{kUp}, "second"},
      {"Up twice shows the older entry", Keys{kUp, kUp}, "first"},
      {"Up beyond the oldest stays on it", Keys{kUp, kUp, kUp}, "first"},
      {"Up, Up, Down, Down returns the draft", typed("draft") + kUp + kUp + kDown + kDown, "draft"},
      {"Down when not browsing does nothing", typed("draft") + kDown, "draft"},
      {"editing a shown entry keeps browsing", Keys{kUp} + typed("!") + kUp, "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditorState state;
    state.history = {"first", "second"};
    Driven r = run(state, c.keys);
    EXPECT_EQ(r.session.buffer, c.buffer);
    // A shown entry, like the restored draft, leaves the cursor at its end.
    EXPECT_EQ(r.session.cursor, c.buffer.size());
    // Edits made while browsing change the buffer, not the stored entries.
    EXPECT_EQ(state.history, (std::vector<std::string>{"first", "second"}));
  }
  EditorState empty;
  Driven r = run(empty, typed("x") + kUp);
  EXPECT_EQ(r.session.buffer, "x");
  // With nothing to show, Up must not enter browsing at all.
  EXPECT_FALSE(r.session.history_index);
}

TEST(EditSession, HistoryInVimModes) {
  EditorState state;
  state.vim_enabled = true;
  state.history = {"old"};
  // Visual becomes Normal when an entry is shown; leaving history goes back
  // to Insert.
  Driven r = run(state, typed("ab") + kEsc + typed("v") + kUp);
  EXPECT_EQ(r.session.mode, EditorMode::Normal);
  // The anchor has to go with the mode, since it marked a position in the text that "old"
  // replaced.
  EXPECT_FALSE(r.session.visual_anchor);
  // Up is pressed in Normal mode, yet Down restores the draft in Insert mode; the mode before
  // browsing isn't remembered.
  r = run(state, typed("ab") + kEsc + kUp + kDown);
  EXPECT_EQ(r.session.mode, EditorMode::Insert);
  EXPECT_EQ(r.session.buffer, "ab");
}

TEST(EditSession, TabCompletesSlashCommands) {
  struct Case {
    const char* name;
    Keys keys;
    std::string buffer;
  };
  const Case cases[] = {
      {"first candidate that extends the text", typed("/he") + kTab, "/help"},
      {"a candidate equal to the text is skipped", typed("/help") + kTab, "/helpful"},
      {"text with a blank does not complete", typed("/help me") + kTab, "/help me"},
      {"cursor inside the text does not complete", typed("/he") + kLeft + kTab, "/he"},
      {"text without a slash does not complete", typed("he") + kTab, "he"},
      {"no candidate: nothing", typed("/zz") + kTab, "/zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditorState state;
    // Order decides: "/he" fits all three and takes "/help". From "/help" the equal entry is
    // skipped, "/hello" doesn't begin with the text, and "/helpful" is left.
    state.completions = {"/help", "/hello", "/helpful"};
    EXPECT_EQ(run(state, c.keys).session.buffer, c.buffer);
  }
}

TEST(EditSession, VimModesAndTheirKeys) {
  struct Case {
    const char* name;
    std::string start;  // typed in Insert mode first
    Keys keys;
    std::string buffer;
    // An offset into the whole buffer, newlines included, not a column.
    std::size_t cursor;
    EditorMode mode;
    // The register after the run; an empty value also proves that nothing was yanked on the way.
    std::string yank;
  };
  const KeyEvent esc = kEsc;
  // Esc steps left, so "abc\nde" starts at offset 5, column 1, and k lands on offset 1. In "a\nb",
  // dd removes "b" with the newline before it but yanks just "b"; p then supplies the newline and
  // puts the cursor at 2. yy on the first line yanks "a\n", which p inserts at offset 2. In "dhd"
  // the h cancels the pending d and still moves from 1 to 0, and the last d merely waits for a
  // second.
  const Case cases[] = {
      {"Esc at offset 0 only changes the mode", "", Keys{esc}, "", 0, EditorMode::Normal, ""},
      {"Esc at offset 3 also moves left", "abc", Keys{esc}, "abc", 2, EditorMode::Normal, ""},
      {"h and l move", "abc", Keys{esc} + typed("hhl"), "abc", 1, EditorMode::Normal, ""},
      {"j and k keep the column", "abc\nde", Keys{esc} + typed("k"), "abc\nde", 1, EditorMode::Normal, ""},
      {"i returns to Insert", "ab", Keys{esc} + typed("iX"), "aXb", 2, EditorMode::Insert, ""},
      {"dd on the last line takes its newline", "a\nb", Keys{esc} + typed("dd"), "a", 1, EditorMode::Normal, "b"},
      {"dd then p gives the line back below", "a\nb", Keys{esc} + typed("ddp"), "a\nb", 2, EditorMode::Normal,
       "b"},
      {"yy yanks the line with its newline", "a\nb", Keys{esc} + typed("kyy"), "a\nb", 0, EditorMode::Normal,
       "a\n"},
      {"yy then p pastes below the line", "a\nb", Keys{esc} + typed("kyyp"), "a\na\nb", 2, EditorMode::Normal,
       "a\n"},
      {"d then another key drops the operator", "ab", Keys{esc} + typed("dhd"), "ab", 0, EditorMode::Normal, ""},
      {"p with an empty register does nothing", "ab", Keys{esc} + typed("p"), "ab", 1, EditorMode::Normal, ""},
      {"Backspace in Normal moves left", "ab", Keys{esc, kBackspace}, "ab", 0, EditorMode::Normal, ""},
      {"v starts Visual, v returns", "ab", Keys{esc} + typed("vv"), "ab", 1, EditorMode::Normal, ""},
      {"Visual has no operators", "ab", Keys{esc} + typed("vhdx"), "ab", 0, EditorMode::Visual, ""},
      {"Control+J does nothing in Normal", "ab", Keys{esc, ctrl(U'j')}, "ab", 1, EditorMode::Normal, ""},
      {"Esc leaves Command mode", "ab", Keys{esc} + typed(":q") + esc, "ab", 1, EditorMode::Normal, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditorState state;
    state.vim_enabled = true;
    Driven r = run(state, typed(c.start) + c.keys);
    EXPECT_EQ(r.session.buffer, c.buffer);
    EXPECT_EQ(r.session.cursor, c.cursor);
    EXPECT_EQ(r.session.mode, c.mode);
    EXPECT_EQ(state.yank_buffer, c.yank);
  }
}

TEST(EditSession, CommandLineCursorNeverBeforeTheColon) {
  EditorState state;
  state.vim_enabled = true;
  // The colon is part of command_buffer, so 1 is the lowest position. From 2 the first Left
  // reaches it, and the other two and Home stay there.
  Driven r = run(state, Keys{kEsc} + typed(":w") + kLeft + kLeft + kLeft + k(KeyCode::Home));
  EXPECT_EQ(r.session.command_buffer, ":w");
  EXPECT_EQ(r.session.command_cursor, 1u);
  EXPECT_EQ(r.session.mode, EditorMode::Command);
}

TEST(EditSession, PasteIsInsertedAsTextInEveryMode) {
  // Control characters and escape sequences inside a paste must not act as
  // keys: neither submit, cancel nor switch modes.
  const std::string pasted = "rm -rf\x03\r\x1b[A:q\n";
  for (bool vim : {false, true}) {
    SCOPED_TRACE(vim ? "vim" : "plain");
    EditorState state;
    state.vim_enabled = vim;
    EditSession session = EditSession::start(vim);
    // Normal mode is the harder case, because typed letters there are commands and not text.
    if (vim) handle_key(state, session, kEsc);
    // Goes round handle_key, so no byte is looked up as a key; the mode stays as it was and even
    // Normal inserts the text.
    handle_paste(session, pasted);
    EXPECT_EQ(session.buffer, pasted);
    EXPECT_EQ(session.cursor, pasted.size());
    EXPECT_EQ(session.mode, vim ? EditorMode::Normal : EditorMode::Plain);
  }
}

}  // namespace
}  // namespace tarvik::input
