#include "loopback_server.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace testing_support {

struct LoopbackServer::State {
  httplib::Server server;
  std::thread thread;
  std::mutex mutex;
  std::vector<httplib::Request> requests;
};

LoopbackServer::LoopbackServer() : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.server.set_pre_routing_handler([&state](const httplib::Request& req, httplib::Response&) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.requests.push_back(req);
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

LoopbackServer::~LoopbackServer() {
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

httplib::Server& LoopbackServer::server() { return state_->server; }

void LoopbackServer::start() {
  port_ = state_->server.bind_to_any_port("127.0.0.1");
  state_->thread = std::thread([this] { state_->server.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!state_->server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<httplib::Request> LoopbackServer::requests() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

}  // namespace testing_support
