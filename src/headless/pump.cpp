#include "headless/pump.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "support/fd.hpp"
#include "support/line_reader.hpp"
#include "support/os_error.hpp"
#include "support/overloaded.hpp"
#include "support/utf8.hpp"

namespace tui::headless {
namespace {

constexpr std::size_t kOutputBuffer = 8192;
// A buffer a large event (a tool's answer of megabytes) grew past this is
// given back once written, not kept for the rest of the session.
constexpr std::size_t kKeptBuffer = std::size_t{1} << 20;

void diagnostic(std::FILE* out, std::string_view line) {
  fmt::print(out, "[headless] {}\n", line);
  std::fflush(out);
}

// Writes all of `data` in pieces the descriptor has room for, so no write
// blocks where the stop could not be seen. The system's error number on
// failure, ETIMEDOUT when the front end took nothing for the grace period
// after the stop.
int write_all(int fd, std::string_view data, const PumpIo& io, int done_fd) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  while (!data.empty()) {
    // Either the orchestrator's end or the front end's quit or end of
    // input starts the grace period; poll skips a descriptor of -1.
    pollfd fds[3] = {{fd, POLLOUT, 0}, {io.stop_fd, POLLIN, 0}, {done_fd, POLLIN, 0}};
    const nfds_t count = deadline ? 1 : 3;
    int wait = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      wait = static_cast<int>(left.count());
    }
    const int ready = ::poll(fds, count, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (count == 3 && (fds[1].revents != 0 || fds[2].revents != 0)) {
      deadline = std::chrono::steady_clock::now() + io.stop_grace;
    }
    if (fds[0].revents == 0) continue;
    // Room for at least PIPE_BUF bytes is what POLLOUT promises on a pipe.
    const ssize_t n = ::write(fd, data.data(), std::min<std::size_t>(data.size(), PIPE_BUF));
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      if (deadline) deadline = std::chrono::steady_clock::now() + io.stop_grace;
      continue;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return errno;
  }
  return 0;
}

}  // namespace

struct InputReader::State {
  int input_fd = 0;
  support::Sender<events::Action> actions;
  std::FILE* diagnostics = stderr;
  int done_fd = -1;
  support::UniqueFd wake_read;
  support::UniqueFd wake_write;
  std::thread thread;

  // The front end has said it is done: told before the quit is queued,
  // since a full action channel may hold the quit back.
  void signal_done() const {
    if (done_fd < 0) return;
    const char byte = 0;
    [[maybe_unused]] auto ignored = ::write(done_fd, &byte, 1);
  }

  // One input line, its line end already cut off. False ends reading.
  bool handle_line(std::string_view raw) {
    const std::string_view line = support::trim_unicode(raw);
    if (line.empty()) return true;
    auto action = events::read_action(line);
    if (!action) {
      diagnostic(diagnostics, fmt::format("JSON parse error: {} \u2014 line: {}", action.error().message,
                                          support::line_for_diagnostic(line)));
      return true;
    }
    if (std::holds_alternative<events::Quit>(*action)) signal_done();
    if (!actions.send(std::move(*action))) {
      diagnostic(diagnostics, "Action channel closed, stopping stdin reader");
      return false;
    }
    return true;
  }

  void read_loop() {
    support::LineReader lines({input_fd, support::kMaxProtocolLineBytes, wake_read ? wake_read.get() : -1});
    for (bool reading = true; reading;) {
      auto next = lines.next();
      reading = std::visit(
          support::overloaded{
              [&](support::Line& line) { return handle_line(line.text); },
              [&](support::LineTooLong& line) {
                // The peer's next line is still read: one runaway action
                // must not end the session.
                diagnostic(diagnostics,
                           fmt::format("JSON parse error: line longer than {} bytes \u2014 line: {}\u2026",
                                       support::kMaxProtocolLineBytes,
                                       support::utf8_prefix(line.start, support::kShownLineBytes)));
                return true;
              },
              [&](support::LineNotUtf8&) {
                diagnostic(diagnostics, "stdin read error: stream did not contain valid UTF-8");
                return false;
              },
              [&](support::ReadFailed& failed) {
                diagnostic(diagnostics, fmt::format("stdin read error: {}", support::os_error_text(failed.code)));
                return false;
              },
              [&](support::EndOfInput&) {
                signal_done();
                return false;
              },
              [](support::ReadStopped&) { return false; },
              [](support::ReadTimedOut&) { return true; },
          },
          next);
    }
  }
};

InputReader::InputReader(int input_fd, support::Sender<events::Action> actions, std::FILE* diagnostics, int done_fd)
    : state_(std::make_shared<State>(State{input_fd, std::move(actions), diagnostics, done_fd, {}, {}, {}})) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) == 0) {
    state_->wake_read.reset(wake[0]);
    state_->wake_write.reset(wake[1]);
  }
  state_->thread = std::thread([state = state_] {
    state->read_loop();
    diagnostic(state->diagnostics, "stdin reader exited");
    // No more actions will come: the orchestrator may finish and end.
    state->actions.close();
  });
}

InputReader::~InputReader() { stop(); }

void InputReader::stop() {
  if (!state_->thread.joinable()) return;
  if (state_->wake_write) {
    const char byte = 0;
    [[maybe_unused]] auto ignored = ::write(state_->wake_write.get(), &byte, 1);
  }
  // A reader held up by a full action channel is let go as well.
  state_->actions.close();
  state_->thread.join();
}

PumpEnd run(support::Receiver<events::UiEvent> events, support::Sender<events::Action> actions, const PumpIo& io) {
  int done_pipe[2] = {-1, -1};
  if (::pipe2(done_pipe, O_CLOEXEC | O_NONBLOCK) != 0) done_pipe[0] = done_pipe[1] = -1;
  const support::UniqueFd done_read(done_pipe[0]);
  const support::UniqueFd done_write(done_pipe[1]);
  InputReader reader(io.input_fd, actions, io.diagnostics, done_write ? done_write.get() : -1);

  PumpEnd end = PumpEnd::EventsClosed;
  std::string buffer;
  buffer.reserve(kOutputBuffer);
  const int done_fd = done_read ? done_read.get() : -1;
  int error = 0;
  // An event whose diff runs to tens of megabytes goes out as it is
  // written, a piece at a time, behind the events queued before it.
  const events::EventFlush flush = [&](std::string& out) {
    error = write_all(io.output_fd, out, io, done_fd);
    out.clear();
    return error == 0;
  };
  bool open = true;
  while (open) {
    auto event = events.recv();
    if (!event) {
      diagnostic(io.diagnostics, "event channel closed, shutting down");
      break;
    }
    // Events already queued go out in one write; the last one queued is
    // written as soon as it is serialised, so none waits for a later one.
    for (;;) {
      if (!std::holds_alternative<events::Tick>(*event)) {
        // Written where it goes: an event that carries a tool's answer is
        // as large as the answer, and a copy of it beside would be too.
        if (!events::append_ui_event(buffer, *event, flush)) break;
        buffer += '\n';
      }
      if (buffer.size() >= kOutputBuffer) break;
      auto next = events.try_recv();
      if (next.status != support::RecvStatus::Received) {
        if (next.status == support::RecvStatus::Closed) open = false;
        break;
      }
      event = std::move(next.value);
    }
    if (error == 0) error = write_all(io.output_fd, buffer, io, done_fd);
    if (error != 0) {
      diagnostic(io.diagnostics,
                 error == ETIMEDOUT
                     ? fmt::format("stdout write error: the front end took no output for {} ms", io.stop_grace.count())
                     : fmt::format("stdout write error: {}", support::os_error_text(error)));
      end = PumpEnd::OutputFailed;
      break;
    }
    buffer.clear();
    if (buffer.capacity() > kKeptBuffer) {
      std::string().swap(buffer);
      buffer.reserve(kOutputBuffer);
    }
    if (!open) diagnostic(io.diagnostics, "event channel closed, shutting down");
  }

  // Nobody reads events any more: senders waiting for room must fail now
  // rather than hold up the shutdown.
  events.close();
  while (events.try_recv().status == support::RecvStatus::Received) {
  }
  reader.stop();
  return end;
}

}  // namespace tui::headless
