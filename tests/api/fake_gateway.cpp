/*
 * Runs a scripted HTTP server on a loopback port, and separately a socket that listens without
 * ever accepting. Tests queue replies and read back the recorded requests while the server's
 * threads add to the record and take replies in order, so one mutex guards both lists. A request
 * that finds the queue empty gets status 599.
 */
#include "fake_gateway.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <httplib.h>

#include "poll.hpp"

namespace api_test {

namespace {

// Changes only ASCII letters, so the result does not depend on the locale.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

}  // namespace

// The name is lowered because serve() stores header names in lower case.
bool Received::has_header(const std::string& name) const { return headers.find(lower(name)) != headers.end(); }

std::string Received::header(const std::string& name) const {
  const auto it = headers.find(lower(name));
  return it == headers.end() ? "<absent>" : it->second;
}

Reply reply_with(int status, std::string body, std::multimap<std::string, std::string> headers,
                 std::string content_type) {
  // Captures by value, since the reply runs later on a server thread, after the arguments are
  // gone.
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    for (const auto& [name, value] : headers) res.set_header(name, value);
    res.set_content(body, content_type);
  };
}

// Sends the wire text in pieces of slice bytes, so 10 bytes with a slice of 4 go out as 4, 4 and
// 2. The slice must be above zero or the loop would not advance.
Reply sse_reply(std::string wire, std::size_t slice, bool cut, std::multimap<std::string, std::string> headers) {
  return [=](const httplib::Request&, httplib::Response& res) {
    for (const auto& [name, value] : headers) res.set_header(name, value);
    res.set_chunked_content_provider("text/event-stream", [=](std::size_t, httplib::DataSink& sink) {
      for (std::size_t i = 0; i < wire.size(); i += slice) {
        if (!sink.write(wire.data() + i, std::min(slice, wire.size() - i))) return false;
      }
      if (cut) return false;  // no terminating chunk: the body breaks off
      sink.done();
      return true;
    });
  };
}

struct FakeGateway::Server {
  void serve(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      // Held only while recording and taking a reply; the reply runs unlocked, so a slow one does
      // not block queue() or received().
      std::lock_guard lock(mu);
      Received seen{req.method, req.path, {}, req.body, Clock::now(), req.remote_port};
      for (const auto& [name, value] : req.headers) seen.headers.emplace(lower(name), value);
      received.push_back(std::move(seen));
      if (!replies.empty()) {
        reply = std::move(replies.front());
        replies.pop_front();
      }
    }
    if (reply) {
      reply(req, res);
    } else {
      res.status = 599;
      res.set_content("no scripted reply", "text/plain");
    }
  }

  httplib::Server http;
  int port = 0;
  std::thread thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::deque<Reply> replies;
  std::vector<Received> received;
};

FakeGateway::FakeGateway() : server_(std::make_unique<Server>()) {
  Server& s = *server_;
  s.http.set_tcp_nodelay(true);
  const auto handle = [&s](const httplib::Request& req, httplib::Response& res) { s.serve(req, res); };
  s.http.Get(".*", handle);
  s.http.Post(".*", handle);
  // Binding before the thread starts means the port is already known when url() is first called.
  s.port = s.http.bind_to_any_port("127.0.0.1");
  s.thread = std::thread([&s] { s.http.listen_after_bind(); });
  EXPECT_TRUE(testing_support::poll_until([&s] { return s.http.is_running(); })) << "the fake gateway never ran";
}

FakeGateway::~FakeGateway() {
  // Set before stopping the server, so a reply that watches this flag can return and let the join
  // finish.
  server_->stopping = true;
  server_->http.stop();
  // The thread uses the Server object, so it has to end before that object is freed.
  server_->thread.join();
}

std::string FakeGateway::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(server_->port) + path;
}

void FakeGateway::queue(Reply reply) {
  std::lock_guard lock(server_->mu);
  server_->replies.push_back(std::move(reply));
}

std::vector<Received> FakeGateway::received() const {
  std::lock_guard lock(server_->mu);
  return server_->received;
}

const std::atomic<bool>& FakeGateway::stopping() const { return server_->stopping; }

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which lets the kernel choose a free one; getsockname reads it back below.
  // The kernel completes connections up to the backlog by itself, so a client connects and then
  // hears nothing.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 8);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace api_test
