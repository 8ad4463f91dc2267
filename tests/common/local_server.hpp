#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "support/process.hpp"

namespace agent_test {

// Reads what `server` prints on standard error into `err` until it names
// the address it serves (`tarvik --serve 0` picks its port); its port, or
// 0 and a failure when it ends or stays silent past `limit`.
inline int wait_for_served_port(support::Child& server, std::string& err, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const std::regex address(R"(running at http://[0-9.]+:([0-9]+))");
  std::smatch port;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!std::regex_search(err, port, address)) {
    auto got = server.read_some(100ms);
    if (got) err += got->err;
    if (!got || got->err_closed || std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the server printed no address: " << err;
      return 0;
    }
  }
  return std::stoi(port[1]);
}

// `tarvik --serve 0` started in `cwd` with only the gateway's environment
// (plus `extra`), and what it printed on standard error until it named its
// address. Stopped when this goes.
class LocalServer {
 public:
  LocalServer(const std::string& exe, const IsolatedGateway& gateway, const std::filesystem::path& cwd,
              const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    using namespace std::chrono_literals;
    const auto command = gateway.tarvik_command(exe, {"--serve", "0"}, cwd, extra);
    auto server = support::Child::spawn(command, support::ChildInput::null);
    if (!server) {
      ADD_FAILURE() << server.error().message;
      return;
    }
    server_.emplace(std::move(*server));
    port_ = wait_for_served_port(*server_, err_, 60s);
  }
  ~LocalServer() {
    if (server_) server_->terminate(std::chrono::seconds(5));
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // One chat turn; false (and a failure) when it was not answered.
  bool chat(const std::string& message) {
    if (port_ == 0) return false;
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(90));
    auto answer = client.Post("/v1/chat", nlohmann::json{{"message", message}}.dump(), "application/json");
    const bool ok = answer && answer->status == 200;
    EXPECT_TRUE(ok) << (answer ? answer->body : httplib::to_string(answer.error())) << err_;
    return ok;
  }

  const std::string& err() const { return err_; }

 private:
  std::optional<support::Child> server_;
  std::string err_;
  int port_ = 0;
};

}  // namespace agent_test
