// MCP client figures: sequential tool calls to a small stdio echo server,
// beside a minimal Python client driving the same server, and the start of
// several configured servers in one bootstrap.
//
//   mcp_bench [calls] [servers]

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp/bootstrap.hpp"
#include "mcp/connection.hpp"
#include "support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The interpreter itself rather than a version manager's shim on PATH, whose
// start-up would be measured instead of the client's.
std::string python() {
  static const std::string path = [] {
    auto run = support::run_process(support::Command{{"python3", "-c", "import sys; print(sys.executable)"}, std::nullopt, {}});
    if (!run || run->exit_code != 0 || run->out.empty()) return std::string("python3");
    return run->out.substr(0, run->out.find('\n'));
  }();
  return path;
}

runtime::ScopedMcpServerConfig echo_server() {
  return {runtime::ConfigSource::Project,
          runtime::McpStdioServerConfig{python(), {std::string(MCP_BENCH_DIR) + "/mcp_echo_server.py"}, {}}};
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::stoi(argv[1]) : 1000;
  const int servers = argc > 2 ? std::stoi(argv[2]) : 5;

  auto connections = runtime::mcp_bridge::bootstrap_mcp_servers({{"echo", echo_server()}});
  if (connections.size() != 1) {
    std::fprintf(stderr, "echo server did not start\n");
    return 1;
  }
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    const std::string text = fmt::format("call {}", i);
    auto out = runtime::mcp_bridge::call_tool(connections[0], "echo", nlohmann::json{{"text", text}});
    if (!out || *out != text) {
      std::fprintf(stderr, "call %d failed: %s\n", i, out ? out->c_str() : out.error().c_str());
      return 1;
    }
  }
  const double ours = calls / seconds_since(start);
  connections.clear();

  auto python_client = support::run_process(support::Command{{python(), std::string(MCP_BENCH_DIR) + "/mcp_bench_client.py",
                                                       std::to_string(calls), python(),
                                                       std::string(MCP_BENCH_DIR) + "/mcp_echo_server.py"},
                                                      std::nullopt,
                                                      {}});
  const std::string theirs = python_client && python_client->exit_code == 0
                                 ? python_client->out.substr(0, python_client->out.find('\n'))
                                 : "failed";

  runtime::McpConfigCollection many;
  for (int i = 0; i < servers; ++i) many.emplace(fmt::format("echo{}", i), echo_server());
  start = Clock::now();
  auto started = runtime::mcp_bridge::bootstrap_mcp_servers(many);
  const double bootstrap_ms = seconds_since(start) * 1000;
  const std::size_t started_count = started.size();
  const auto stop_start = Clock::now();
  started.clear();
  const double stop_ms = seconds_since(stop_start) * 1000;

  fmt::print("{} sequential echo calls over stdio\n", calls);
  fmt::print("  tarvik client   {:>8.0f} calls/s\n", ours);
  fmt::print("  python client   {:>8} calls/s\n", theirs);
  fmt::print("bootstrap of {} stdio servers: {:.0f} ms ({} started); stopping them: {:.0f} ms\n", servers,
             bootstrap_ms, started_count, stop_ms);
  return 0;
}
