#include "repl/raw_mode.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>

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

// Only async-signal-safe calls: it runs inside signal handlers.
void restore_terminal() {
  if (!g_active.exchange(false)) return;
  tcsetattr(g_in_fd, TCSANOW, &g_cooked);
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

void install_handlers() {
  struct sigaction action {};
  action.sa_handler = restore_and_reraise;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction previous {};
    sigaction(kSignals[i], nullptr, &previous);
    // A signal the program ignores stays ignored: it ends nothing.
    g_installed[i] = previous.sa_handler != SIG_IGN;
    if (g_installed[i]) sigaction(kSignals[i], &action, &g_previous[i]);
  }
}

void remove_handlers() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (g_installed[i]) sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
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

  g_in_fd = in_fd;
  g_out_fd = out_fd;
  g_cooked = cooked;
  if (!g_atexit_registered.exchange(true)) std::atexit(restore_at_exit);
  install_handlers();
  g_active = true;
  if (tcsetattr(in_fd, TCSANOW, &raw) != 0) {
    int error = errno;
    g_active = false;
    remove_handlers();
    return tl::make_unexpected(support::os_error_text(error));
  }
  ssize_t ignored = write(out_fd, kEnterSequences, sizeof kEnterSequences - 1);
  (void)ignored;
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

}  // namespace tarvik::input
