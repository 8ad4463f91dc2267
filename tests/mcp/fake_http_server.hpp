/*
 * Records each JSON-RPC message posted to /mcp and answers it from a script chosen by the test.
 * The handler copies the request into a Seen, stores it under the mutex, then runs the Script and
 * turns its Answer into the HTTP response. standard_server supplies a Script good for a whole
 * handshake, which tests wrap when they want to change one method. httplib runs handlers on its
 * own threads, so seen() returns a copy taken under the same mutex.
 */
#pragma once

// A remote MCP server on loopback for the client's tests: ready before the
// client starts, so a test's time limits never have to cover its start.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "loopback_server.hpp"

namespace mcp_test {

using nlohmann::json;

// An optional left empty means the header was not sent at all, which differs from a header sent
// with an empty value. Content types are a list so that a repeated header shows up.
struct Seen {
  std::string method;  // the JSON-RPC method
  std::vector<std::string> content_types;
  std::optional<std::string> accept;
  std::optional<std::string> authorization;
  std::optional<std::string> session_id;
  std::optional<std::string> protocol_version;
  std::string body;
};

struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::map<std::string, std::string> headers = {};
};

// `answer` decides the reply to each JSON-RPC method; every request is
// recorded.
class FakeHttpServer {
 public:
  using Script = std::function<Answer(const std::string& method, const json& message)>;

  explicit FakeHttpServer(Script answer) : answer_(std::move(answer)) {
    server_.server().Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      // The body must be a JSON object: parsing throws on anything else, before the request is
      // recorded.
      const json message = json::parse(req.body);
      Seen seen;
      seen.method = message.value("method", "");
      seen.body = req.body;
      const auto range = req.headers.equal_range("Content-Type");
      for (auto it = range.first; it != range.second; ++it) seen.content_types.push_back(it->second);
      if (req.has_header("Accept")) seen.accept = req.get_header_value("Accept");
      if (req.has_header("Authorization")) seen.authorization = req.get_header_value("Authorization");
      if (req.has_header("Mcp-Session-Id")) seen.session_id = req.get_header_value("Mcp-Session-Id");
      if (req.has_header("MCP-Protocol-Version")) seen.protocol_version = req.get_header_value("MCP-Protocol-Version");
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the script runs, with the lock already released by then, so a script may
        // call seen() without deadlock and finds its own request there.
        seen_.push_back(seen);
      }
      const Answer a = answer_(seen.method, message);
      res.status = a.status;
      for (const auto& [name, value] : a.headers) res.set_header(name, value);
      res.set_content(a.body, a.content_type);
    });
    // Started last, so the route is in place for the first request.
    server_.start();
  }

  std::string url() const { return server_.url("/mcp"); }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  Script answer_;
  testing_support::LoopbackServer server_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// The id is the caller's choice, so a test can build a reply to some other request.
inline std::string reply(const json& id, const json& result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump();
}

inline const json kTools = json::parse(R"({"tools":[{"name":"echo","description":"Echoes","inputSchema":{"type":"object"}}]})");

// A well-behaved server: initialize answered as an event stream whose first
// event is a notification, the tool list as JSON, calls by `on_call`.
inline FakeHttpServer::Script standard_server(std::function<Answer(const json&)> on_call = nullptr) {
  // on_call is captured by value because the script outlives this function. Without one, a
  // tools/call falls through to the 404 at the end.
  return [on_call](const std::string& method, const json& message) -> Answer {
    if (method == "initialize") {
      return {200, "text/event-stream",
              "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n"
              "event: message\ndata: " + reply(message["id"], json{{"protocolVersion", "2024-11-05"}}) + "\n\n"};
    }
    if (method == "notifications/initialized") return {202, "text/plain", ""};
    if (method == "tools/list") return {200, "application/json", reply(message["id"], kTools)};
    if (method == "tools/call" && on_call) return on_call(message);
    return {404, "text/plain", "no"};
  };
}

}  // namespace mcp_test
