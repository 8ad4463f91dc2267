#include "repl/raw_mode.hpp"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "support/interrupt.hpp"
#include "support/os_error.hpp"

namespace tarvik::input {
namespace {

// Bracketed paste on, and the keyboard protocol level that reports Esc,
// Shift+Enter and modified keys as sequences of their own; terminals that do
// not know a request ignore it.
constexpr char kEnterSequences[] = "\x1b[?2004h\x1b[>1u";
constexpr char kLeaveSequences[] = "\x1b[<u\x1b[?2004l";

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT};

// Read by signal handlers, so plain globals set before they are armed.
std::atomic<bool> g_active{false};
int g_in_fd = -1;
int g_out_fd = -1;
struct termios g_cooked {};
struct sigaction g_previous[std::size(kSignals)];
bool g_installed[std::size(kSignals)] = {};
std::atomic<bool> g_atexit_registered{false};
// The editor's mode asked the terminal for its key reports; the quiet mode
// asked for nothing, and must not pop a setting someone else pushed.
std::atomic<bool> g_send_leave{false};

// Only async-signal-safe calls: it runs inside signal handlers.
void restore_terminal() {
  if (!g_active.exchange(false)) return;
  tcsetattr(g_in_fd, TCSANOW, &g_cooked);
  if (!g_send_leave.load()) return;
  ssize_t ignored = write(g_out_fd, kLeaveSequences, sizeof kLeaveSequences - 1);
  (void)ignored;
}

extern "C" void restore_and_reraise(int sig) {
  int saved_errno = errno;
  restore_terminal();
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (kSignals[i] == sig) sigaction(sig, &g_previous[i], nullptr);
  }
  // The signal is blocked while this handler runs; it is delivered again,
  // to the disposition the program had before, as soon as the handler returns.
  raise(sig);
  errno = saved_errno;
}

extern "C" void restore_at_exit() { restore_terminal(); }

extern "C" void raise_interrupt_on_signal(int) { support::raise_interrupt(); }

void install_handlers() {
  struct sigaction action {};
  action.sa_handler = restore_and_reraise;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction previous {};
    sigaction(kSignals[i], nullptr, &previous);
    // A signal the program ignores, or Ctrl-C while it cancels what runs,
    // ends nothing: it is left as it is. Any other handler the engine sets
    // ends it after its own work (stopping the running programs' groups,
    // showing a hidden input again), so the terminal is restored first and
    // the signal then passed on to it.
    const bool ends_nothing = previous.sa_handler == SIG_IGN ||
                              ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == raise_interrupt_on_signal);
    g_installed[i] = !ends_nothing;
    if (g_installed[i]) sigaction(kSignals[i], &action, &g_previous[i]);
  }
}

void remove_handlers() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (g_installed[i]) sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
}

// Switches to `raw` with everything armed to switch back to `cooked`.
tl::expected<void, std::string> arm(int in_fd, int out_fd, const struct termios& cooked, const struct termios& raw,
                                    bool send_leave) {
  g_in_fd = in_fd;
  g_out_fd = out_fd;
  g_cooked = cooked;
  g_send_leave = send_leave;
  if (!g_atexit_registered.exchange(true)) std::atexit(restore_at_exit);
  install_handlers();
  g_active = true;
  if (tcsetattr(in_fd, TCSANOW, &raw) != 0) {
    int error = errno;
    g_active = false;
    remove_handlers();
    return tl::make_unexpected(support::os_error_text(error));
  }
  return {};
}

}  // namespace

tl::expected<RawMode, std::string> RawMode::enter(int in_fd, int out_fd) {
  struct termios cooked {};
  if (tcgetattr(in_fd, &cooked) != 0) return tl::make_unexpected(support::os_error_text(errno));
  struct termios raw = cooked;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // Output processing stays on, so a newline written while editing still
  // returns to the first column.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  if (auto armed = arm(in_fd, out_fd, cooked, raw, true); !armed) return tl::make_unexpected(armed.error());
  ssize_t ignored = write(out_fd, kEnterSequences, sizeof kEnterSequences - 1);
  (void)ignored;
  RawMode mode;
  mode.owner_ = true;
  return mode;
}

tl::expected<RawMode, std::string> RawMode::enter_quiet(int in_fd) {
  struct termios cooked {};
  if (tcgetattr(in_fd, &cooked) != 0) return tl::make_unexpected(support::os_error_text(errno));
  struct termios quiet = cooked;
  // Carriage return stays what the key sent, so the editor reads it as
  // Enter later, not as the Control+J a translated line feed would be.
  quiet.c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR | ICRNL);
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  if (auto armed = arm(in_fd, in_fd, cooked, quiet, false); !armed) return tl::make_unexpected(armed.error());
  RawMode mode;
  mode.owner_ = true;
  return mode;
}

RawMode::RawMode(RawMode&& other) noexcept : owner_(other.owner_) { other.owner_ = false; }

RawMode::~RawMode() {
  if (!owner_) return;
  restore_terminal();
  remove_handlers();
}

namespace {

HeldKeys* g_held = nullptr;
std::string g_typed_ahead;

}  // namespace

HeldKeys::HeldKeys(int fd) : fd_(fd) {
  // A turn a command runs inside another keeps the outer hold.
  if (g_held || !isatty(fd)) return;
  if (auto mode = RawMode::enter_quiet(fd)) mode_.emplace(std::move(*mode));
  g_held = this;
}

HeldKeys::~HeldKeys() {
  if (g_held == this) g_held = nullptr;
}

HeldKeysPause::HeldKeysPause() {
  if (!g_held || !g_held->mode_) return;
  held_ = g_held;
  // Whatever is waiting now was typed before the question was shown.
  for (;;) {
    struct pollfd p {held_->fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(held_->fd_, buf, sizeof buf);
    if (n <= 0) break;
    g_typed_ahead.append(buf, static_cast<std::size_t>(n));
  }
  held_->mode_.reset();
}

HeldKeysPause::~HeldKeysPause() {
  if (!held_) return;
  if (auto mode = RawMode::enter_quiet(held_->fd_)) held_->mode_.emplace(std::move(*mode));
}

std::string take_typed_ahead() { return std::exchange(g_typed_ahead, {}); }

CtrlCInterrupts::CtrlCInterrupts() {
  struct sigaction action {};
  action.sa_handler = raise_interrupt_on_signal;
  sigemptyset(&action.sa_mask);
  // Restarted calls: the threads of the engine need not expect EINTR; the
  // waits that must end on Ctrl-C poll the interrupt instead.
  action.sa_flags = SA_RESTART;
  installed_ = sigaction(SIGINT, &action, &previous_) == 0;
}

CtrlCInterrupts::~CtrlCInterrupts() {
  if (installed_) sigaction(SIGINT, &previous_, nullptr);
}

}  // namespace tarvik::input
