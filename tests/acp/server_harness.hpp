#pragma once

// Runs the protocol server on a thread over pipes, with the test standing
// in for the orchestrator: it reads the Actions the server sends and writes
// the UiEvents it answers with.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/acp_server.hpp"
#include "poll.hpp"
#include "support/fd.hpp"
#include "support/process.hpp"

namespace acp_test {

class ServerHarness {
 public:
  ServerHarness() : diag_(std::tmpfile()) { support::ignore_sigpipe(); }
  ~ServerHarness() {
    finish();
    if (diag_) std::fclose(diag_);
  }
  ServerHarness(const ServerHarness&) = delete;
  ServerHarness& operator=(const ServerHarness&) = delete;

  void start(std::optional<runtime::acp_server::AcpPersistence> persistence = std::nullopt,
             std::size_t max_line_bytes = runtime::acp_server::kMaxLineBytes) {
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    server_in_.reset(in[0]);
    in_.reset(in[1]);
    out_.reset(out[0]);
    server_out_.reset(out[1]);
    runtime::acp_server::ServerIo io{server_in_.get(), server_out_.get(), diag_, max_line_bytes};
    thread_ = std::thread([this, io, ui_rx = ui.receiver, action_tx = actions.sender,
                           persistence = std::move(persistence)]() mutable {
      auto result = runtime::acp_server::run(std::move(ui_rx), std::move(action_tx), std::move(persistence), io);
      std::lock_guard lock(done_mu_);
      result_ = std::move(result);
      done_ = true;
      done_changed_.notify_all();
    });
  }

  /// Writes `line` and a line end to the server's input.
  void send(const std::string& line) {
    const std::string data = line + "\n";
    ASSERT_EQ(::write(in_.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }

  void close_input() { in_.reset(); }
  void close_output() { out_.reset(); }

  /// The next line the server wrote, without its line end; none when
  /// nothing came within `timeout`.
  // Waits that hold are far above what a loaded machine needs; a test that
  // means "nothing within this time" passes its own, short, limit.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = testing_support::kPollLimit) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{out_.get(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::string expect_line() {
    auto line = read_line();
    EXPECT_TRUE(line) << "the server wrote no line";
    return line.value_or("");
  }

  nlohmann::json expect_json() { return nlohmann::json::parse(expect_line()); }

  /// True when the server writes nothing within a short while.
  bool quiet(std::chrono::milliseconds wait = std::chrono::milliseconds(150)) {
    auto line = read_line(wait);
    if (line) ADD_FAILURE() << "unexpected line: " << *line;
    return !line;
  }

  /// The next Action the server sent.
  std::optional<events::Action> next_action(std::chrono::milliseconds timeout = testing_support::kPollLimit) {
    auto got = actions.receiver.recv_for(timeout);
    return std::move(got.value);
  }

  void emit(events::UiEvent event) { ASSERT_TRUE(ui.sender.send(std::move(event))); }

  /// Waits for the server to return and gives its result. Only a server
  /// that never ends waits out the limit, which is far above what a loaded
  /// machine needs.
  tl::expected<void, support::IoError> wait_done() {
    {
      std::unique_lock lock(done_mu_);
      done_changed_.wait_for(lock, testing_support::kPollLimit, [&] { return done_.load(); });
    }
    EXPECT_TRUE(done_) << "the server did not end";
    if (thread_.joinable() && done_) thread_.join();
    return result_;
  }

  bool done() const { return done_; }

  std::string diagnostics() {
    std::fflush(diag_);
    std::string text;
    std::rewind(diag_);
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, diag_)) > 0) text.append(chunk, n);
    return text;
  }

  support::ChannelEnds<events::UiEvent> ui = support::make_channel<events::UiEvent>(256);
  support::ChannelEnds<events::Action> actions = support::make_channel<events::Action>(64);

 private:
  void finish() {
    in_.reset();
    ui.sender.close();
    if (thread_.joinable()) thread_.join();
  }

  std::FILE* diag_;
  support::UniqueFd in_, server_in_, out_, server_out_;
  std::string buffer_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::mutex done_mu_;
  std::condition_variable done_changed_;
  tl::expected<void, support::IoError> result_;
};

}  // namespace acp_test
