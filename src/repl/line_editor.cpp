#include "repl/line_editor.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "repl/frame.hpp"
#include "repl/keys.hpp"
#include "repl/raw_mode.hpp"
#include "support/os_error.hpp"
#include "support/overloaded.hpp"
#include "support/utf8.hpp"

namespace tarvik::input {
namespace {

// How long an escape waits for the rest of a sequence before it counts as
// the Esc key on its own. Terminals send a sequence in one write, so a short
// wait suffices even over ssh.
constexpr int kEscapeTimeoutMs = 50;
// How often an idle editor looks whether the window changed its width, to
// draw the input again for the new one.
constexpr int kResizeCheckMs = 250;

tl::unexpected<EditorError> io_error(std::string what, int error) {
  return tl::make_unexpected(EditorError{fmt::format("{}: {}", what, support::os_error_text(error))});
}

tl::expected<void, EditorError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("write to standard output", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Bytes from `fd`, std::nullopt when `timeout_ms` (-1: none) passed first.
tl::expected<std::optional<std::string>, EditorError> read_some(int fd, int timeout_ms) {
  for (;;) {
    struct pollfd p {fd, POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return io_error("read from the terminal", errno);
    }
    if (ready == 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return io_error("read from the terminal", errno);
    }
    if (n == 0) return tl::make_unexpected(EditorError{"read from the terminal: end of input"});
    return std::string(buf, static_cast<std::size_t>(n));
  }
}

ScreenSize screen_size(int fd) {
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return {};
  return {ws.ws_col, ws.ws_row};
}

bool is_ctrl_c(const KeyEvent& key) {
  return key.code == KeyCode::Char && (key.mods & kControl) != 0 && (key.ch == U'c' || key.ch == U'C');
}

std::string vim_notice(bool enabled) { return fmt::format("Vim mode {}.\n", enabled ? "enabled" : "disabled"); }

}  // namespace

LineEditor::LineEditor(std::string prompt, std::vector<std::string> completions) : prompt_(std::move(prompt)) {
  state_.completions = std::move(completions);
}

tl::expected<ReadOutcome, EditorError> LineEditor::read_line() {
  // Whatever the REPL printed through stdio must reach the screen before the
  // editor writes past it.
  std::fflush(stdout);
  return read_line(STDIN_FILENO, STDOUT_FILENO);
}

tl::expected<ReadOutcome, EditorError> LineEditor::read_line(int in_fd, int out_fd) {
  if (isatty(in_fd) && isatty(out_fd)) return read_terminal(in_fd, out_fd);
  return read_plain(in_fd, out_fd);
}

tl::expected<ReadOutcome, EditorError> LineEditor::read_terminal(int in_fd, int out_fd) {
  auto raw = RawMode::enter(in_fd, out_fd);
  if (!raw) return tl::make_unexpected(EditorError{"failed to enable raw mode: " + raw.error()});

  EditSession session = EditSession::start(state_.vim_enabled);
  std::size_t drawn_width = 0;
  auto draw = [&]() -> tl::expected<void, EditorError> {
    const ScreenSize size = screen_size(out_fd);
    auto frame = render_frame(session, prompt_, state_.vim_enabled, size);
    if (!frame) return tl::make_unexpected(EditorError{frame.error().message});
    auto written = write_all(out_fd, frame->bytes);
    if (written) session.rendered_cursor_row = frame->cursor_row;
    drawn_width = size.width;
    return written;
  };
  // A terminal that changed width has wrapped the last drawing anew: the
  // cursor now sits as many rows below its first row as the same drawing
  // takes at the new width. Counting the old rows would erase too few and
  // leave a stale copy of a wrapped input above the new one.
  auto follow_resize = [&]() -> bool {
    const ScreenSize size = screen_size(out_fd);
    if (size.width == drawn_width) return false;
    if (auto reflowed = render_frame(session, prompt_, state_.vim_enabled, size)) {
      session.rendered_cursor_row = reflowed->cursor_row;
    }
    return true;
  };
  if (auto drawn = draw(); !drawn) return tl::make_unexpected(drawn.error());

  // Keys typed while the REPL was busy come first, in the order typed.
  KeyDecoder decoder;
  if (std::string ahead = take_typed_ahead() + input_for(in_fd).take_held(); !ahead.empty()) {
    for (auto& event : decoder.feed(ahead)) pending_.push_back(std::move(event));
  }
  for (;;) {
    if (pending_.empty()) {
      const bool escape_pending = decoder.has_pending() && !decoder.in_paste();
      auto bytes = read_some(in_fd, escape_pending ? kEscapeTimeoutMs : kResizeCheckMs);
      if (!bytes) return tl::make_unexpected(bytes.error());
      if (*bytes || escape_pending) {
        for (auto& event : *bytes ? decoder.feed(**bytes) : decoder.timeout()) pending_.push_back(std::move(event));
      }
    }
    // Before any key changes the input, while it is still what was drawn.
    const bool resized = follow_resize();
    if (pending_.empty()) {
      if (resized) {
        if (auto drawn = draw(); !drawn) return tl::make_unexpected(drawn.error());
      }
      continue;
    }

    while (!pending_.empty()) {
      const InputEvent event = std::move(pending_.front());
      pending_.pop_front();
      std::optional<ReadOutcome> outcome;
      tl::expected<void, EditorError> written;
      std::visit(support::overloaded{
                     [&](const PasteEvent& paste) { handle_paste(session, paste.text); },
                     [&](const KeyEvent& key) {
                       KeyResult result = handle_key(state_, session, key);
                       if (std::holds_alternative<Exit>(result) && is_ctrl_c(key) &&
                           std::chrono::steady_clock::now() < ctrl_c_cancels_until_) {
                         result = Cancel{};
                       }
                       std::visit(support::overloaded{
                                      [](const KeepEditing&) {},
                                      [&](const ToggleVim&) {
                                        std::string bytes = clear_sequence(session.rendered_cursor_row);
                                        toggle_vim(state_, session);
                                        bytes += vim_notice(state_.vim_enabled);
                                        written = write_all(out_fd, bytes);
                                      },
                                      [&](const Submit& submit) {
                                        written = write_all(out_fd, finalize_frame(session, prompt_,
                                                                                   state_.vim_enabled));
                                        outcome = submit;
                                      },
                                      [&](const Cancel& cancel) {
                                        written = write_all(out_fd, clear_sequence(session.rendered_cursor_row) + "\n");
                                        outcome = cancel;
                                      },
                                      [&](const Exit& exit) {
                                        written = write_all(out_fd, clear_sequence(session.rendered_cursor_row) + "\n");
                                        outcome = exit;
                                      },
                                  },
                                  result);
                     },
                 },
                 event);
      if (!written) return tl::make_unexpected(written.error());
      // Keys after this one stay for the next read.
      if (outcome) return *outcome;
    }
    if (auto drawn = draw(); !drawn) return tl::make_unexpected(drawn.error());
  }
}

tl::expected<ReadOutcome, EditorError> LineEditor::read_plain(int in_fd, int out_fd) {
  for (;;) {
    if (auto written = write_all(out_fd, prompt_); !written) return tl::make_unexpected(written.error());
    auto read = input_for(in_fd).read_line();
    if (!read) return tl::make_unexpected(EditorError{read.error().message});
    if (!*read) return Exit{};
    std::string line = std::move(**read);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (support::trim_unicode(line) == "/vim") {
      state_.vim_enabled = !state_.vim_enabled;
      if (auto written = write_all(out_fd, vim_notice(state_.vim_enabled)); !written) {
        return tl::make_unexpected(written.error());
      }
      continue;
    }
    return Submit{std::move(line)};
  }
}

// Standard input is read through the process's shared buffer, so a line
// read ahead here is there for the approval question and the AskUser tool.
support::InputBuffer& LineEditor::input_for(int fd) {
  if (fd == STDIN_FILENO) return support::stdin_input();
  if (!own_input_ || own_input_->fd() != fd) own_input_ = std::make_unique<support::InputBuffer>(fd);
  return *own_input_;
}

}  // namespace tarvik::input
