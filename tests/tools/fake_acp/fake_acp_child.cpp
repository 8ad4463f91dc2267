// A stand-in for an engine child in agent protocol mode.
// Usage: fake_acp_child MODE RECORD_DIR [engine arguments...]
// It writes its pid, its engine arguments and every request line it reads
// into RECORD_DIR, and answers as MODE says.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

void out(const std::string& line) { std::cout << line << "\n" << std::flush; }
void send(const json& message) { out(message.dump()); }

void chunk(const std::string& text, const std::string& kind = "agent_message_chunk") {
  send({{"jsonrpc", "2.0"},
        {"method", "session_update"},
        {"params", {{"sessionId", "x"}, {"update", {{"type", kind}, {"content", {{{"type", "text"}, {"text", text}}}}}}}}});
}

void linger() { std::this_thread::sleep_for(std::chrono::seconds(60)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string record = argv[2];
  const std::vector<std::string> args(argv + 3, argv + argc);
  std::ofstream(record + "/pid") << ::getpid();
  std::ofstream(record + "/args") << json(args).dump();

  if (mode == "exit_unanswered") {
    // Ends without a reply, but only once the first request is in: a child
    // gone before the engine wrote it would fail the write instead, as a
    // busy machine may decide.
    std::string first;
    std::getline(std::cin, first);
    return 3;
  }
  if (mode == "silent") linger();

  std::ofstream requests(record + "/requests");
  for (std::string raw; std::getline(std::cin, raw);) {
    requests << raw << "\n" << std::flush;
    const json message = json::parse(raw);
    const json id = message.value("id", json());
    const std::string method = message.value("method", "");
    if (method == "initialize") {
      chunk("early ");  // text before the prompt is not the agent's answer
      if (mode == "init_error") {
        send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32603}, {"message", "boom"}}}});
      } else {
        send({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"protocolVersion", 1}}}});
      }
    } else if (method == "newSession") {
      send({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"sessionId", args.at(2)}, {"conversationId", args.at(4)}}}});
    } else if (method == "prompt") {
      if (mode == "hang_in_prompt") linger();
      if (mode == "cancellable_prompt") {
        // Works until told to cancel, as an engine does.
        for (std::string next; std::getline(std::cin, next);) {
          requests << next << "\n" << std::flush;
          const json request = json::parse(next);
          if (request.value("method", "") != "cancel") continue;
          send({{"jsonrpc", "2.0"}, {"id", request.value("id", json())}, {"result", {{"cancelled", true}}}});
          break;
        }
        send({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"stopReason", "error: Cancelled by user"}}}});
        continue;
      }
      out("");
      out("not json at all");
      chunk("ignored tool output", "tool_call");
      send({{"jsonrpc", "2.0"}, {"id", 99}, {"result", json::object()}});
      if (mode == "huge_line") {
        chunk(std::string(4096, 'x'));
      } else if (mode == "whitespace") {
        chunk("  \n ");
      } else if (mode != "tools_only") {
        chunk("Hello, ");
        chunk("world");
      }
      send({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"stopReason", "end_turn"}}}});
    } else if (method == "shutdown") {
      if (mode == "ignores_shutdown") linger();
      send({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"ok", true}}}});
      break;
    }
  }
  // Reached only by a child that was let end on its own.
  std::ofstream(record + "/ended") << "ended";
  return 0;
}
