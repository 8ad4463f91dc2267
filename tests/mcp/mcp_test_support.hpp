#pragma once

// What the MCP client tests share: a private directory, a file standing in
// for standard error, the fake stdio server's definition, and a check that a
// process is gone (exited and reaped, not a zombie).

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "poll.hpp"
#include "support/process.hpp"

namespace mcp_test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mcp-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class CapturedFile {
 public:
  CapturedFile() : file_(std::tmpfile()) {}
  ~CapturedFile() { std::fclose(file_); }
  CapturedFile(const CapturedFile&) = delete;
  CapturedFile& operator=(const CapturedFile&) = delete;
  std::FILE* file() const { return file_; }
  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

inline std::string fake_server_script() { return std::string(MCP_TEST_DIR) + "/fake_stdio_server.py"; }

/// The interpreter behind `python3`, found once: a version manager's shim
/// on PATH can take a second to start each server, which the tests' short
/// time limits would count against the server.
inline std::string python_executable() {
  static const std::string path = [] {
    auto run = support::run_process(support::Command{{"python3", "-c", "import sys; print(sys.executable)"}, std::nullopt, {}});
    if (!run || run->exit_code != 0 || run->out.empty()) return std::string("python3");
    return run->out.substr(0, run->out.find('\n'));
  }();
  return path;
}

/// The fake stdio server with these options.
inline runtime::ScopedMcpServerConfig fake_server(std::vector<std::string> options) {
  std::vector<std::string> args{fake_server_script()};
  args.insert(args.end(), options.begin(), options.end());
  return {runtime::ConfigSource::Project, runtime::McpStdioServerConfig{python_executable(), args, {}}};
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// The pids the fake server wrote to its pid file (itself, then the
/// grandchild or 0), waiting for the file to appear; empty if it never does.
inline std::vector<pid_t> read_pids(const std::filesystem::path& file) {
  std::vector<pid_t> pids;
  testing_support::poll_until([&] {
    std::istringstream in(read_file(file));
    pid_t a = 0;
    pid_t b = 0;
    if (!(in >> a >> b)) return false;
    pids = {a, b};
    return true;
  });
  return pids;
}

/// True when no process (not even a zombie) has this pid, waiting for an
/// orphan's reaping by init.
inline bool process_gone(pid_t pid) {
  return testing_support::poll_until([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

/// True once `pid` has been killed: gone, or a zombie that is not ours to
/// reap (an orphaned grandchild waits for init).
inline bool process_dead(pid_t pid) {
  return testing_support::poll_until([pid] {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
  });
}

}  // namespace mcp_test
