#pragma once

// A server started in-process on a free loopback port, with a private home
// and a captured log, and an HTTP client pointed at it.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "config/environment.hpp"
#include "poll.hpp"
#include "server/server.hpp"
#include "support/files.hpp"

namespace server_test {

inline std::string read_all(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) out.append(buffer, n);
  return out;
}

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = support::make_private_temp_dir("server-test");
    ASSERT_TRUE(dir);
    home_ = *dir;
    // Secrets are sealed under a fixed key, never the developer's own.
    env_.set("TARVIK_SECRET_KEY", "server-test-secret").unset("TARVIK_HOSTED_USER_LOGIN");
    log_ = std::tmpfile();
  }

  void TearDown() override {
    server_.reset();
    if (log_) std::fclose(log_);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  server::ServeOptions options() const {
    server::ServeOptions o;
    o.config_home = home_;
    o.port = 0;
    o.log = log_;
    o.default_cwd = home_.string();
    o.keep_alive = std::chrono::milliseconds(200);
    o.hosted = hosted_;
    return o;
  }

  void start(server::ServeOptions o) {
    auto started = server::Server::start(std::move(o));
    ASSERT_TRUE(started) << started.error().message;
    server_ = std::move(*started);
  }
  void start() { start(options()); }

  void hosted() {
    env_.set("TARVIK_HOSTED_USER_LOGIN", "1");
    hosted_ = true;
  }

  // A loaded machine can hold an answer for seconds; only one that never
  // comes should run into the read limit.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(testing_support::kPollLimit);
    return c;
  }

  std::string log() const { return read_all(log_); }

  std::filesystem::path home_;
  runtime::EnvOverride env_;
  std::FILE* log_ = nullptr;
  std::unique_ptr<server::Server> server_;
  bool hosted_ = false;
};

/// Follows an event stream on a thread of its own and keeps what arrives.
class StreamReader {
 public:
  StreamReader(std::uint16_t port, std::string path, httplib::Headers headers = {})
      : thread_([this, port, path = std::move(path), headers = std::move(headers)] {
          httplib::Client c("127.0.0.1", port);
          c.set_read_timeout(testing_support::kPollLimit);
          auto result = c.Get(
              path, headers,
              [this](const httplib::Response& response) {
                std::lock_guard lock(mu_);
                status_ = response.status;
                changed_.notify_all();
                return true;
              },
              [this](const char* data, std::size_t size) {
                std::lock_guard lock(mu_);
                text_.append(data, size);
                changed_.notify_all();
                return !stop_;
              });
          std::lock_guard lock(mu_);
          if (result && status_ == 0) status_ = result->status;
          ended_ = true;
          changed_.notify_all();
        }) {}

  ~StreamReader() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    thread_.join();
  }

  // The waits' limits are far above what a loaded machine needs, so only a
  // state that never comes runs into them; a test that means "not within
  // this time" passes its own, short, limit.

  /// Waits until the received text holds `needle` (false on time-out).
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = testing_support::kPollLimit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
  }
  /// Waits until the server ends the stream.
  bool wait_ended(std::chrono::milliseconds timeout = testing_support::kPollLimit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
  }
  bool wait_status(std::chrono::milliseconds timeout = testing_support::kPollLimit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return status_ != 0 || ended_; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  int status() {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
  int status_ = 0;
  bool ended_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace server_test
