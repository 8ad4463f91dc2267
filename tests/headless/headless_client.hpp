#pragma once

// A small stand-in for the terminal UI: starts the built `tarvik --headless`
// with pipes on all three streams, writes action lines, and reads event
// lines and diagnostics as they come.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace headless_test {

using namespace std::chrono_literals;

/// The environment a headless run gets in tests: a private home and
/// configuration folder, a fixed secret key, and every service pointed at
/// `gateway_url`, or at a closed loopback port while no gateway runs.
inline std::map<std::string, std::string> headless_env(const std::filesystem::path& home,
                                                       const std::filesystem::path& config_home,
                                                       const std::string& gateway_url,
                                                       const std::string& path = "/usr/local/bin:/usr/bin:/bin") {
  std::map<std::string, std::string> out = {{"HOME", home.string()},
                                            {"TARVIK_CONFIG_HOME", config_home.string()},
                                            {"TARVIK_SECRET_KEY", "headless-test-key"},
                                            {"TARVIK_RELEASE_API_BASE", "http://127.0.0.1:9"},
                                            {"PATH", path},
                                            {"TARVIK_API_KEY", "demo-key"}};
  const std::string base = gateway_url.empty() ? "http://127.0.0.1:9" : gateway_url;
  for (const char* name : {"TARVIK_BASE_URL", "TARVIK_AUTH_URL", "TARVIK_ACCOUNT_API_URL", "TARVIK_BILLING_URL"}) {
    out[name] = base;
  }
  return out;
}

class HeadlessClient {
 public:
  /// How long a write to the engine may take: far above what a loaded
  /// machine needs to take in even a 16 MiB line, so only an engine that
  /// stopped reading waits it out.
  static constexpr std::chrono::milliseconds kWriteLimit = 120s;
  /// How long an event or the engine's end is waited for unless a test
  /// says otherwise: only a fault waits it out.
  static constexpr std::chrono::milliseconds kWaitLimit = 60s;

  /// Starts `tarvik --headless` plus `args` in `cwd` with exactly `env`,
  /// through `launcher` (a program and its arguments that runs the rest, as
  /// `setpriv` runs it as another user) when one is given.
  HeadlessClient(const std::filesystem::path& cwd, const std::map<std::string, std::string>& env,
                 const std::vector<std::string>& args = {}, const std::vector<std::string>& launcher = {}) {
    support::Command command;
    command.argv = launcher;
    command.argv.insert(command.argv.end(), {TARVIK_EXE, "--headless"});
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.cwd = cwd;
    command.env.replace = true;
    command.env.set = env;
    auto child = support::Child::spawn(command);
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return;
    }
    child_.emplace(std::move(*child));
  }

  bool started() const { return child_.has_value(); }

  /// Writes `text` and a line end.
  void send_line(const std::string& text) {
    ASSERT_TRUE(child_);
    auto written = child_->write_all(text + "\n", kWriteLimit);
    ASSERT_TRUE(written) << written.error().message;
  }
  void send(const nlohmann::json& action) { send_line(action.dump()); }
  void send_raw(const std::string& bytes) {
    ASSERT_TRUE(child_);
    ASSERT_TRUE(child_->write_all(bytes, kWriteLimit));
  }

  void close_input() {
    if (child_) child_->close_stdin();
  }

  /// Reads until an event satisfies `done`; returns it, or none after `limit`.
  std::optional<nlohmann::json> until(const std::function<bool(const nlohmann::json&)>& done,
                                      std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t checked = 0;
    for (;;) {
      for (; checked < events_.size(); ++checked) {
        if (done(events_[checked])) return events_[checked++];
      }
      if (std::chrono::steady_clock::now() >= deadline || out_closed_) return std::nullopt;
      pump(50ms);
    }
  }
  std::optional<nlohmann::json> until_type(const std::string& type, std::chrono::milliseconds limit = kWaitLimit) {
    return until([&](const nlohmann::json& e) { return e.value("type", "") == type; }, limit);
  }

  /// Waits for the engine to end, reading everything it still writes;
  /// none when it is still running after `limit`.
  std::optional<support::ExitStatus> wait_exit(std::chrono::milliseconds limit = kWaitLimit) {
    if (!child_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!err_closed_ || (reading_ && !out_closed_)) {
        pump(20ms);
      } else if (auto status = child_->wait_for(20ms)) {
        return status;
      }
    }
    return std::nullopt;
  }

  const std::vector<nlohmann::json>& events() const { return events_; }
  const std::vector<std::string>& out_lines() const { return out_lines_; }
  const std::string& err() const { return err_; }

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.value("type", ""));
    return out;
  }

  /// Reads from both streams once (up to `wait`); standard output is left
  /// unread while the client pauses its reading.
  void pump(std::chrono::milliseconds wait) {
    if (!child_) return;
    pollfd fds[2] = {{reading_ && !out_closed_ ? child_->stdout_fd() : -1, POLLIN, 0},
                     {err_closed_ ? -1 : child_->stderr_fd(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return;
    char buf[65536];
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(fds[0].fd, buf, sizeof buf);
      if (n <= 0) {
        out_closed_ = true;
      } else {
        out_partial_.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::read(fds[1].fd, buf, sizeof buf);
      if (n <= 0) {
        err_closed_ = true;
      } else {
        err_.append(buf, static_cast<std::size_t>(n));
      }
    }
    for (std::size_t nl; (nl = out_partial_.find('\n')) != std::string::npos;) {
      std::string line = out_partial_.substr(0, nl);
      out_partial_.erase(0, nl + 1);
      out_lines_.push_back(line);
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << "not JSON on stdout: " << line;
      if (!parsed.is_discarded()) events_.push_back(std::move(parsed));
    }
  }

  /// Stops taking the engine's output (the pipe fills up), or takes it again.
  void pause_reading(bool paused) { reading_ = !paused; }

  /// Waits, reading diagnostics meanwhile, until the engine has filled its
  /// output pipe (while reading is paused): from then on it cannot write
  /// until the client reads, however long it took to get there. False when
  /// the pipe still has room after `limit`.
  bool wait_output_full(std::chrono::milliseconds limit = 120s) {
    if (!child_) return false;
    // A write end of the same pipe, opened only to ask whether it has room;
    // it never writes.
    const int probe = ::open(("/proc/self/fd/" + std::to_string(child_->stdout_fd())).c_str(),
                             O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) {
      ADD_FAILURE() << "cannot open the output pipe for writing: " << std::strerror(errno);
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool full = false;
    while (!full && std::chrono::steady_clock::now() < deadline) {
      pollfd room{probe, POLLOUT, 0};
      full = ::poll(&room, 1, 0) == 0;
      if (!full) pump(20ms);
    }
    ::close(probe);
    return full;
  }

  support::Child* child() { return child_ ? &*child_ : nullptr; }

 private:
  std::optional<support::Child> child_;
  std::vector<nlohmann::json> events_;
  std::vector<std::string> out_lines_;
  std::string out_partial_;
  std::string err_;
  bool out_closed_ = false;
  bool err_closed_ = false;
  bool reading_ = true;
};

}  // namespace headless_test
