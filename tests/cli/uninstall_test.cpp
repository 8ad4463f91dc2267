// `tarvik uninstall`: the PATH block it takes out of the shell start-up
// files, the raw-mode answer, and the whole command driven on a real
// terminal under tmux, on a copy of the executable in a private home.
#include <pty.h>
#include <termios.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/uninstall.hpp"
#include "poll.hpp"
#include "scratch_disk.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "tarvik_exe.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RemovePathBlock, TakesOutOnlyWhatStartupWrote) {
  const std::string block = "\n# Tarvik CLI\nexport PATH=\"/opt/t:$PATH\"\n";
  struct Case {
    const char* name;
    std::string dir;
    std::string before;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"appended to an empty file", "/opt/t", block, ""},
      {"other lines naming the directory stay", "/opt/t",
       "alias t=/opt/t/tarvik\nexport PATH=\"/opt/t/tools:$PATH\"\n" + block,
       "alias t=/opt/t/tarvik\nexport PATH=\"/opt/t/tools:$PATH\"\n"},
      {"a root directory leaves every other line", "/", "cd /\nls /tmp\n\n# Tarvik CLI\nexport PATH=\"/:$PATH\"\n",
       "cd /\nls /tmp\n"},
      {"after a last line without a newline", "/opt/t", "x=1" + block, "x=1\n"},
      {"crlf lines stay as they were", "/opt/t", "a\r\nb\r\n" + block, "a\r\nb\r\n"},
      {"another directory's export line stays", "/opt/t", "# Tarvik CLI\nexport PATH=\"/elsewhere:$PATH\"\n",
       "export PATH=\"/elsewhere:$PATH\"\n"},
      {"no block", "/opt/t", "export PATH=\"/opt/t:$PATH\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remove_path_block(c.before, c.dir), c.after);
  }
}

// On a home whose disk is full, a start file whose cleaning needs room (its
// text runs over a hole) is reported and left as it was; one that needs
// none is cleaned.
TEST(RemovePathBlocks, AStartFileThatCannotBeRewrittenIsReportedAndLeftAsItWas) {
  auto dir = support::TempDir::create("tarvik-uninstall-test");
  ASSERT_TRUE(dir) << dir.error().message;
  auto [home, why] = testing_support::ScratchDisk::mount(dir->path() / "home", "tmpfs", "size=1m");
  if (!home) GTEST_SKIP() << why;
  const std::string block = "\n# Tarvik CLI\nexport PATH=\"/opt/t:$PATH\"\n";
  ASSERT_TRUE(support::write_file_atomic(home->path() / ".zshrc", "setopt autocd\n" + block));
  {
    std::ofstream(home->path() / ".bashrc", std::ios::binary) << "umask 022\n";
    const int fd = ::open((home->path() / ".bashrc").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 256 * 1024), static_cast<ssize_t>(block.size()));
    ::close(fd);
  }
  const auto bashrc = support::read_file(home->path() / ".bashrc");
  ASSERT_TRUE(bashrc && *bashrc);
  ASSERT_TRUE(home->fill());

  const auto failed = remove_path_blocks(home->path(), "/opt/t");
  EXPECT_EQ(failed, std::vector<std::string>{(home->path() / ".bashrc").string() +
                                             ": No space left on device (os error 28); the file was left unchanged"});
  EXPECT_EQ(support::read_file(home->path() / ".bashrc").value(), *bashrc);
  EXPECT_EQ(support::read_file(home->path() / ".zshrc").value(), "setopt autocd\n");
}

bool canonical_mode(int fd) {
  termios t{};
  EXPECT_EQ(::tcgetattr(fd, &t), 0);
  return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0;
}

TEST(ReadConfirmation, KeysDecideAndTheTerminalModeComesBack) {
  struct Case {
    const char* name;
    std::string keys;
    bool yes;
  };
  const Case cases[] = {
      {"x then Y", "xY", true},
      {"Enter", "\r", false},
      {"an arrow key is no Escape", "\x1b[Ay", true},
      {"Escape", "\x1b", false},
      {"Ctrl+C", "\x03", false},
      {"c without Ctrl is ignored", "cn", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::atomic<bool> answered{false};
    std::thread typist([&] {
      // Keys that come while the question still drops earlier input are
      // lost, and on a busy machine that can last: the keys are typed once
      // the terminal is raw and again until they have answered.
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (canonical_mode(slave) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      while (!answered && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(150ms);
        if (answered) break;
        ASSERT_EQ(::write(master, c.keys.data(), c.keys.size()), static_cast<ssize_t>(c.keys.size()));
      }
    });
    const auto answer = read_confirmation(slave);
    answered = true;
    typist.join();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.yes);
    EXPECT_TRUE(canonical_mode(slave));
    ::close(master);
    ::close(slave);
  }
}

TEST(ReadConfirmation, AFailedReadRestoresTheTerminal) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // A terminal opened for writing only: raw mode can be set on it, and the
  // read of a pending key fails.
  const int write_only = ::open(::ttyname(slave), O_WRONLY | O_NOCTTY);
  ASSERT_GE(write_only, 0);
  ASSERT_EQ(::write(master, "y", 1), 1);
  const auto answer = read_confirmation(write_only);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("read terminal input: ")) << answer.error();
  EXPECT_TRUE(canonical_mode(slave));
  ::close(write_only);
  ::close(master);
  ::close(slave);
}

// The command itself under tmux, which gives it a real terminal.
class UninstallTmuxTest : public testing_support::TarvikExeTest {
 protected:
  void SetUp() override {
    TarvikExeTest::SetUp();
    fs::create_directories(bin_dir());
    fs::create_directories(dir_.path() / "tmux");
    fs::copy_file(TARVIK_EXE, exe());
  }
  void TearDown() override { (void)tmux({"kill-server"}); }

  fs::path bin_dir() const { return dir_.path() / "bin"; }
  fs::path exe() const { return bin_dir() / "tarvik"; }

  support::ProcessResult tmux(std::vector<std::string> args) {
    support::Command command;
    command.argv = {"tmux", "-L", "uninstall-test", "-f", "/dev/null"};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.env.set = {{"TMUX_TMPDIR", (dir_.path() / "tmux").string()}};
    command.env.unset = {"TMUX"};
    return support::run_process(command, {.deadline = 10s}).value_or(support::ProcessResult{});
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "t"}).out; }
  bool wait_for(const std::string& text) {
    return testing_support::poll_until([&] { return screen().find(text) != std::string::npos; });
  }
  // Keys that arrive while the prompt still drains earlier input are
  // dropped, so a loaded machine may need the key more than once: `key` is
  // pressed until the command has ended.
  bool press_until_exit(const std::string& key) {
    for (int attempt = 0; attempt < 40; ++attempt) {
      tmux({"send-keys", "-t", "t", key});
      const auto deadline = std::chrono::steady_clock::now() + 500ms;
      while (std::chrono::steady_clock::now() < deadline) {
        if (screen().find("EXIT=0") != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
      }
    }
    return false;
  }
  void start_uninstall() {
    std::string script = "env -i";
    for (const auto& [name, value] : base_env()) script += " " + name + "='" + value + "'";
    script += " TERM=xterm " + exe().string() + " uninstall; echo EXIT=$?; sleep 60";
    const auto started = tmux({"new-session", "-d", "-s", "t", "-x", "160", "-y", "50", "-c",
                               workspace().string(), script});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_TRUE(wait_for("Are you sure? [y/N]")) << screen();
  }
};

TEST_F(UninstallTmuxTest, AnsweredYesRemovesOnlyWhatTarvikWrote) {
  const std::string dir = bin_dir().string();
  const std::string bashrc = "alias t=" + dir + "/tarvik\nexport PATH=\"" + dir + "/tools:$PATH\"\n";
  ASSERT_TRUE(support::write_file_atomic(home() / ".bashrc", bashrc));
  ASSERT_TRUE(support::write_file_atomic(home() / ".profile", "umask 022\n"));
  ASSERT_TRUE(support::write_file_atomic(home() / ".zshrc", "setopt autocd\n"));
  // Start-up writes its PATH block into each of them.
  const auto first = tarvik({"--version"}, {}, exe().string());
  ASSERT_EQ(first.exit_code, 0);
  ASSERT_NE(support::read_file(home() / ".profile").value()->find("# Tarvik CLI"), std::string::npos);

  start_uninstall();
  tmux({"send-keys", "-t", "t", "-l", "x"});
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(screen().find("Are you sure? [y/N]"), std::string::npos);
  EXPECT_TRUE(fs::exists(exe()));
  ASSERT_TRUE(press_until_exit("Y")) << screen();

  const std::string shown = screen();
  EXPECT_NE(shown.find("Removed " + config_home().string()), std::string::npos) << shown;
  EXPECT_NE(shown.find("Removed PATH entry"), std::string::npos);
  EXPECT_NE(shown.find("Tarvik CLI has been uninstalled."), std::string::npos);
  EXPECT_FALSE(fs::exists(config_home()));
  EXPECT_FALSE(fs::exists(exe()));
  EXPECT_EQ(support::read_file(home() / ".bashrc").value(), bashrc);
  EXPECT_EQ(support::read_file(home() / ".profile").value(), "umask 022\n");
  EXPECT_EQ(support::read_file(home() / ".zshrc").value(), "setopt autocd\n");
}

TEST_F(UninstallTmuxTest, EnterCancels) {
  start_uninstall();
  ASSERT_TRUE(press_until_exit("Enter")) << screen();
  EXPECT_NE(screen().find("Uninstall cancelled."), std::string::npos);
  EXPECT_TRUE(fs::exists(exe()));
  EXPECT_TRUE(fs::exists(config_home()));
}

}  // namespace
}  // namespace tarvik
