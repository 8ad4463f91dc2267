/*
 * Runs the uninstall command: it shows what will go, waits for a single-key answer, then takes
 * away the configuration directory, the PATH lines in the shell start-up files and the executable.
 * The paths are gathered beforehand into one facts value, so the removals look nothing up in the
 * environment again. The answer is read with the terminal in raw mode, and that mode ends before
 * any result is printed. A removal that fails is reported as a warning and the following ones
 * still run; just a failed flush of the question or a failed read of the answer ends the command
 * with an error.
 */
#include "cli/uninstall.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/release.hpp"
#include "cli/tui_launcher.hpp"
#include "config/process_settings.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Compared with a whole line, so it must equal what start-up writes character for character; an
// indented or extended variant is not recognised.
constexpr std::string_view kMarker = "# Tarvik CLI";

// Puts a terminal into raw mode for as long as it lives.
class RawMode {
 public:
  static tl::expected<RawMode, std::string> enter(int fd) {
    // The old settings are kept before anything changes, and an object exists only once raw mode
    // is on. A failure in either call therefore leaves nothing for a destructor to restore.
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return tl::make_unexpected(fmt::format("enter raw mode: {}", std::strerror(errno)));
    termios raw = saved;
    ::cfmakeraw(&raw);
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return tl::make_unexpected(fmt::format("enter raw mode: {}", std::strerror(errno)));
    return RawMode(fd, saved);
  }
  // Returning the object inside `expected` moves it. The source gets -1, so its destructor does
  // nothing and the terminal isn't switched back while the new owner still reads.
  RawMode(RawMode&& other) noexcept : fd_(std::exchange(other.fd_, -1)), saved_(other.saved_) {}
  RawMode& operator=(RawMode&&) = delete;
  ~RawMode() {
    if (fd_ >= 0) ::tcsetattr(fd_, TCSANOW, &saved_);
  }

 private:
  RawMode(int fd, termios saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
};

// Waits up to `ms` for input; true when some is ready.
tl::expected<bool, std::string> wait_input(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  while (true) {
    const int n = ::poll(&p, 1, ms);
    // A signal restarts the wait with the full `ms`, so a call can last longer than asked.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::make_unexpected(fmt::format("wait for terminal input: {}", std::strerror(errno)));
    return n > 0;
  }
}

tl::expected<std::string, std::string> read_input(int fd) {
  char buffer[64];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::make_unexpected(fmt::format("read terminal input: {}", std::strerror(errno)));
    // End of input has to be an error: poll keeps reporting a closed input as ready, and a caller
    // that took it for an empty read would loop without end.
    if (n == 0) return tl::make_unexpected("read terminal input: end of input");
    return std::string(buffer, static_cast<std::size_t>(n));
  }
}

// Length of the escape sequence at the start of `bytes` (which starts with
// ESC and has more bytes): ESC [ or ESC O and parameters up to the final
// byte, or ESC and one character.
std::size_t escape_sequence_length(std::string_view bytes) {
  if (bytes.size() >= 2 && (bytes[1] == '[' || bytes[1] == 'O')) {
    // For ESC [ 1 ; 5 C the scan passes `1`, `;` and `5`, which lie below 0x40, stops at `C`
    // (index 5) and gives 6. With no final byte in sight the result is capped at the bytes there
    // are.
    std::size_t i = 2;
    while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7e)) ++i;
    return std::min(i + 1, bytes.size());
  }
  return 2;
}

std::string content_of(std::string_view line) {
  // The order matters: the `\r` of a CRLF ending is last only after the `\n` is gone. Both line
  // endings thus compare equal to the marker.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

UninstallFacts uninstall_facts() {
  const auto vars = runtime::config_home_variables();
  UninstallFacts facts;
  facts.executable = current_executable();
  if (vars.config_home) facts.config_dir = *vars.config_home;
  else if (vars.home) facts.config_dir = *vars.home + "/.tarvik";
  else if (vars.user_profile) facts.config_dir = *vars.user_profile + "\\.tarvik";
  else facts.config_dir = "~/.tarvik";
  facts.rc_home = vars.home ? *vars.home : vars.user_profile.value_or("");
  return facts;
}

std::optional<std::string> remove_path_block(std::string_view text, std::string_view exe_dir) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::size_t len = end == std::string_view::npos ? text.size() : end + 1;
    // Each piece keeps its own line ending, so joining the kept pieces gives back the original
    // bytes. The pieces point into the caller's text, which must outlive them.
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  const std::string export_line = fmt::format("export PATH=\"{}:$PATH\"", exe_dir);
  std::vector<bool> drop(lines.size(), false);
  bool found = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (content_of(lines[i]) != kMarker) continue;
    found = true;
    drop[i] = true;
    // With the lines `a`, empty, marker, export, `b`, the marker at index 2 drops 2, then 3, then
    // the empty line at 1, leaving `a` and `b`. An export line for another directory stays, though
    // its marker goes.
    if (i + 1 < lines.size() && content_of(lines[i + 1]) == export_line) drop[i + 1] = true;
    if (i > 0 && !drop[i - 1] && content_of(lines[i - 1]).empty()) drop[i - 1] = true;
  }
  if (!found) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!drop[i]) out += lines[i];
  }
  return out;
}

tl::expected<bool, std::string> read_confirmation(int fd) {
  // Raw mode comes before the draining loop, since in line mode a half-typed line is not reported
  // as readable until Enter. From here each return restores the terminal through the destructor.
  auto raw = RawMode::enter(fd);
  if (!raw) return tl::make_unexpected(raw.error());
  // Keys typed before the question was shown don't answer it.
  while (true) {
    auto ready = wait_input(fd, 50);
    if (!ready) return tl::make_unexpected(ready.error());
    // 50 ms without input counts as drained; each key that arrives sooner starts the wait anew.
    if (!*ready) break;
    if (auto dropped = read_input(fd); !dropped) return tl::make_unexpected(dropped.error());
  }
  while (true) {
    auto ready = wait_input(fd, 200);
    if (!ready) return tl::make_unexpected(ready.error());
    if (!*ready) continue;
    auto bytes = read_input(fd);
    if (!bytes) return tl::make_unexpected(bytes.error());
    std::size_t i = 0;
    while (i < bytes->size()) {
      const char c = (*bytes)[i];
      if (c == 'y' || c == 'Y') return true;
      // Raw mode delivers Ctrl+C as byte 0x03 instead of raising a signal, and Enter as `\r`, so
      // both have to be handled as plain bytes.
      if (c == 'n' || c == 'N' || c == '\r' || c == '\n' || c == 0x03) return false;
      if (c != 0x1b) {
        ++i;
        continue;
      }
      // A lone Escape is a key; an arrow key arrives as ESC and more bytes,
      // at once or a moment later.
      if (i + 1 == bytes->size()) {
        auto more = wait_input(fd, 30);
        if (!more) return tl::make_unexpected(more.error());
        if (!*more) return false;
        auto rest = read_input(fd);
        if (!rest) return tl::make_unexpected(rest.error());
        *bytes += *rest;
      }
      // Skips the sequence whole, so that none of its letters is taken for an answer: ESC [ A
      // moves on by 3 bytes. Keys that came in the same read are then still looked at.
      i += escape_sequence_length(std::string_view(*bytes).substr(i));
    }
  }
}

std::vector<std::string> remove_path_blocks(const fs::path& rc_home, std::string_view exe_dir) {
  std::vector<std::string> failed;
  // Start-up writes `.profile` too, so it is cleaned with the others.
  for (const char* name : {".zshrc", ".bashrc", ".bash_profile", ".profile"}) {
    const fs::path file = rc_home / name;
    auto text = support::read_regular_file(file);
    if (!text || !*text) continue;
    auto cleaned = remove_path_block(**text, exe_dir);
    // No block means no write, which leaves the file's contents and its modification time alone.
    if (!cleaned) continue;
    // The user's own file: rewritten in place, so a link to it stays one.
    if (auto written = support::write_file_in_place(file, *cleaned); !written) {
      failed.push_back(fmt::format("{}: {}", support::utf8_lossy(file.string()), support::os_error_text(written.error())));
    }
  }
  return failed;
}

RunResult run_uninstall(const UninstallFacts& facts, int in_fd, std::FILE* out) {
  const std::string exe_text = facts.executable ? support::utf8_lossy(facts.executable->string()) : "";
  fmt::print(out, "\n  \x1b[38;5;45m\x1b[1mTarvik CLI \x1b[0m\x1b[2m— Uninstall\x1b[0m\n\n");
  fmt::print(out, "  This will remove:\n");
  fmt::print(out, "    \x1b[2m•\x1b[0m Binary:  {}\n", exe_text);
  fmt::print(out, "    \x1b[2m•\x1b[0m Config:  {}\n", facts.config_dir);
  fmt::print(out, "\n  \x1b[38;5;208mAre you sure? [y/N]\x1b[0m ");
  // The question ends without a newline, so a buffered stream could hold it back while the program
  // already waits for the key.
  if (std::fflush(out) != 0) return tl::make_unexpected(failure(fmt::format("flush standard output: {}", std::strerror(errno))));

  const auto answer = read_confirmation(in_fd);
  // Makes the cursor visible, whichever way the reading ended.
  fmt::print(out, "\x1b[?25h");
  std::fflush(out);
  if (!answer) return tl::make_unexpected(failure(answer.error()));
  if (!*answer) {
    fmt::print(out, "\n\n  \x1b[2mUninstall cancelled.\x1b[0m\n\n");
    return 0;
  }
  // Raw mode turns echo off, so the accepted key is printed here by hand.
  fmt::print(out, "y\n\n");

  std::error_code ec;
  const fs::path config_dir(facts.config_dir);
  if (fs::exists(config_dir, ec)) {
    fs::remove_all(config_dir, ec);
    if (ec) {
      fmt::print(out, "  \x1b[38;5;208m⚠\x1b[0m Could not remove {}: {}\n", facts.config_dir, ec.message());
    } else {
      fmt::print(out, "  \x1b[38;5;46m✓\x1b[0m Removed {}\n", facts.config_dir);
    }
  }

  if (facts.executable && facts.executable->has_parent_path()) {
    const std::string exe_dir = support::utf8_lossy(facts.executable->parent_path().string());
    const auto failed = remove_path_blocks(facts.rc_home, exe_dir);
    for (const auto& failure : failed) {
      fmt::print(out, "  \x1b[38;5;208m⚠\x1b[0m Could not remove the PATH entry from {}\n", failure);
    }
    if (failed.empty()) fmt::print(out, "  \x1b[38;5;46m✓\x1b[0m Removed PATH entry\n");
  }

  if (facts.executable && fs::exists(*facts.executable, ec)) {
    // POSIX lets a running program's file be unlinked; the process goes on from the image it has
    // open and can still print the closing lines.
    if (fs::remove(*facts.executable, ec) && !ec) {
      fmt::print(out, "  \x1b[38;5;46m✓\x1b[0m Removed {}\n", exe_text);
    } else {
      fmt::print(out, "  \x1b[38;5;208m⚠\x1b[0m Could not remove binary: {}\n", ec.message());
    }
  }

  fmt::print(out, "\n  \x1b[38;5;45mTarvik CLI has been uninstalled.\x1b[0m\n");
  fmt::print(out, "  \x1b[2mTo reinstall:\x1b[0m\n");
  fmt::print(out, "  \x1b[38;5;45mcurl -fsSL {} | bash\x1b[0m\n\n", kInstallScriptUrl);
  std::fflush(out);
  return 0;
}

}  // namespace tarvik
