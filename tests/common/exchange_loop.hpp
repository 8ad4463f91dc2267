#pragma once

// What another session's shell does to a turn's folder, over and over: the
// folder and a link exchange names (renameat2 with RENAME_EXCHANGE), on a
// thread of the test's own, until the test stops it.

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/fd.hpp"

namespace test_support {

class ExchangeLoop {
 public:
  /// A turn's shell asks for the loop by writing a line to the FIFO `asked`
  /// and waits for the loop's line on the FIFO `answered`
  /// (`echo go > asked; read x < answered`), so the loop runs from a
  /// moment of the turn on, not from the front end's start.
  struct Handshake {
    std::filesystem::path asked;
    std::filesystem::path answered;
  };

  /// Exchanges `a` and `b`, waiting up to `pace` on the stop between two
  /// exchanges (zero: as fast as it goes), from now or, with `handshake`,
  /// from the turn's ask on.
  ExchangeLoop(std::filesystem::path a, std::filesystem::path b, std::chrono::microseconds pace,
               std::optional<Handshake> handshake = std::nullopt)
      : a_(std::move(a)), b_(std::move(b)), pace_(pace), stop_(::eventfd(0, EFD_CLOEXEC)) {
    EXPECT_TRUE(stop_);
    if (handshake) {
      // Opened both ways now, before the turn can ask: the shell's opens
      // find this end there and never block, and what is written stays in
      // the FIFO until it is read.
      for (const auto& fifo : {handshake->asked, handshake->answered}) {
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      }
      asked_ = support::UniqueFd(::open(handshake->asked.c_str(), O_RDWR | O_CLOEXEC));
      answered_ = support::UniqueFd(::open(handshake->answered.c_str(), O_RDWR | O_CLOEXEC));
      EXPECT_TRUE(asked_ && answered_);
    }
    thread_ = std::thread([this] { run(); });
  }
  ExchangeLoop(const ExchangeLoop&) = delete;
  ExchangeLoop& operator=(const ExchangeLoop&) = delete;
  ~ExchangeLoop() { stop(); }

  /// Stops the loop and puts the names back as they were; the number of
  /// exchanges it made.
  long stop() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      EXPECT_EQ(::write(stop_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
      thread_.join();
      if (exchanges_.load() % 2 != 0) {
        EXPECT_TRUE(exchange());
      }
    }
    return exchanges_.load();
  }

 private:
  bool exchange() const {
    return ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0;
  }

  // Waits until the stop, for `pace` at the most (none: for ever), or, with
  // `also`, until `also` can be read; true when stopped.
  bool stopped_within(std::optional<std::chrono::microseconds> pace, int also = -1) const {
    pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {also, POLLIN, 0}};
    timespec limit{};
    if (pace) {
      limit.tv_sec = static_cast<time_t>(pace->count() / 1000000);
      limit.tv_nsec = static_cast<long>(pace->count() % 1000000) * 1000;
    }
    for (;;) {
      const int ready = ::ppoll(fds, also >= 0 ? 2 : 1, pace ? &limit : nullptr, nullptr);
      if (ready < 0 && errno == EINTR) continue;
      return ready < 0 || (fds[0].revents & POLLIN) != 0;
    }
  }

  void run() {
    if (asked_) {
      if (stopped_within(std::nullopt, asked_.get())) return;
      char line[64];
      [[maybe_unused]] const ssize_t got = ::read(asked_.get(), line, sizeof line);
      [[maybe_unused]] const ssize_t put = ::write(answered_.get(), "looping\n", 8);
    }
    for (;;) {
      if (exchange()) ++exchanges_;
      if (stopped_within(pace_)) return;
    }
  }

  std::filesystem::path a_, b_;
  std::chrono::microseconds pace_;
  support::UniqueFd stop_;
  support::UniqueFd asked_, answered_;
  std::atomic<long> exchanges_{0};
  std::thread thread_;
};

}  // namespace test_support
