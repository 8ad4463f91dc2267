#include "loopback_server.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "poll.hpp"

namespace testing_support {

struct LoopbackServer::State {
  httplib::Server server;
  std::thread thread;
  std::mutex mutex;
  std::vector<httplib::Request> requests;
};

LoopbackServer::LoopbackServer() : state_(std::make_unique<State>()) {
  State& state = *state_;
  // Unhandled passes the request on to the routes, so one that matches no route is logged too.
  state.server.set_pre_routing_handler([&state](const httplib::Request& req, httplib::Response&) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.requests.push_back(req);
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

LoopbackServer::~LoopbackServer() {
  // Stopping first ends the listen loop, without which the join would block; a server never
  // started has no thread to join.
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

httplib::Server& LoopbackServer::server() { return state_->server; }

void LoopbackServer::start() {
  // Bound before the thread starts, so the port is known once this returns.
  port_ = state_->server.bind_to_any_port("127.0.0.1");
  state_->thread = std::thread([this] { state_->server.listen_after_bind(); });
  EXPECT_TRUE(testing_support::poll_until([this] { return state_->server.is_running(); }))
      << "the loopback server never ran";
}

std::vector<httplib::Request> LoopbackServer::requests() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

}  // namespace testing_support
