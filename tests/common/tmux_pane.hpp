#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/process.hpp"

namespace testing_support {

// A tmux server of the test's own (a private socket in a temporary
// directory), running a shell script in a pane of a fixed size; the server
// is killed when the pane object goes.
class TmuxPane {
 public:
  // How long a wait lasts before it counts as failed: a program that works
  // is seen long before, one that hangs is caught after it. Generous, since
  // a loaded machine runs the program, tmux and the test all slowly.
  static constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(30);

  static bool available() {
    auto result = support::run_process(support::Command{{"tmux", "-V"}});
    return result && result->exit_code == 0;
  }

  /// `make_script` is given the path of a file the program may write its
  /// pid to and returns the script the pane runs.
  explicit TmuxPane(const std::function<std::string(const std::string& pid_file)>& make_script,
                    int width = 80, int height = 24)
      : dir_(support::TempDir::create("repl-tmux").value()) {
    socket_ = (dir_.path() / "sock").string();
    pid_file_ = (dir_.path() / "pid").string();
    auto started = tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(width), "-y", std::to_string(height),
                         "sh", "-c", make_script(pid_file_)});
    EXPECT_TRUE(started) << "tmux did not start";
  }

  ~TmuxPane() { tmux({"kill-server"}); }

  bool tmux(std::vector<std::string> args, std::string* out = nullptr) {
    std::vector<std::string> argv = {"tmux", "-S", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    support::RunOptions options;
    // A tmux client is quick, but not on a machine busy with other tests.
    options.deadline = std::chrono::seconds(30);
    auto result = support::run_process(support::Command{argv}, options);
    if (!result || result->exit_code != 0) {
      ADD_FAILURE() << "tmux " << args[0] << ": " << (result ? result->err : result.error().message);
      return false;
    }
    if (out) *out = result->out;
    return true;
  }

  void keys(std::vector<std::string> keys) {
    keys.insert(keys.begin(), {"send-keys", "-t", "t"});
    EXPECT_TRUE(tmux(keys));
  }

  std::string screen() {
    std::string out;
    tmux({"capture-pane", "-p", "-t", "t"}, &out);
    return out;
  }

  // Waits up to `limit` for the screen to show `text`.
  bool shows(const std::string& text, std::chrono::milliseconds limit = kPatience) {
    return wait_for([&] { return screen().find(text) != std::string::npos; }, limit);
  }

  // The last `count` lines of the screen that hold anything, joined by
  // newlines: the input being edited.
  std::string last_lines(std::size_t count) {
    std::vector<std::string> lines;
    std::istringstream in(screen());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
    std::string out;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
      out += (out.empty() ? "" : "\n") + lines[i];
    }
    return out;
  }

  bool editing(const std::string& input, std::size_t lines = 1) {
    return wait_for([&] { return last_lines(lines) == input; });
  }

  pid_t probe_pid() {
    pid_t pid = 0;
    wait_for([&] {
      std::ifstream(pid_file_) >> pid;
      return pid > 0;
    });
    return pid;
  }

  std::string stty() {
    std::string tty;
    tmux({"display-message", "-p", "-t", "t", "#{pane_tty}"}, &tty);
    while (!tty.empty() && tty.back() == '\n') tty.pop_back();
    auto result = support::run_process(support::Command{{"stty", "-a", "-F", tty}});
    return result ? result->out : "";
  }

  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

 private:
  support::TempDir dir_;
  std::string socket_;
  std::string pid_file_;
};

}  // namespace testing_support
