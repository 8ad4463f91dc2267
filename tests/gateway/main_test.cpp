/*
 * Runs the built gateway executable as a child process and judges it from outside, by its stderr,
 * port file, HTTP answer and exit code. The serving test depends on its order: write the script,
 * spawn, wait for the base URL on stderr, read the port file, send one request, then terminate.
 * The refusal test runs bad command lines to their end and compares code and message exactly.
 */
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "poll.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the executable; collects stderr until `done` says enough or time runs out.
template <class Done>
std::string read_stderr_until(support::Child& child, Done done) {
  std::string err;
  const auto deadline = Clock::now() + testing_support::kPollLimit;
  while (!done(err) && Clock::now() < deadline) {
    // Short reads bring control back to the loop condition, so a silent child cannot hold the test
    // past the deadline.
    auto got = child.read_some(100ms);
    if (!got) break;
    err += got->err;
    // Checked after the append, so the last bytes written before the stream closed are kept.
    if (got->err_closed) break;
  }
  return err;
}

TEST(GatewayMain, ServesUntilTerminatedAndWritesThePortFile) {
  auto temp = support::TempDir::create("gateway-main");
  ASSERT_TRUE(temp);
  const auto port_file = temp->path() / "port";
  const auto script = temp->path() / "script.json";
  ASSERT_TRUE(support::write_file_atomic(script, R"({"replies":[{"kind":"turn","content":[{"type":"text","text":"ok"}]}]})"));

  auto child = support::Child::spawn({{TARVIK_GATEWAY_BIN, "--script", script.string(), "--prefix", "/api",
                                       "--port-file", port_file.string()}},
                                     support::ChildInput::null);
  ASSERT_TRUE(child) << child.error().message;
  const auto err = read_stderr_until(*child, [](const std::string& text) {
    return text.find("[gateway] base URL") != std::string::npos;
  });

  // Two checks in one: the read must succeed, and it must have found a file. The collected stderr
  // is printed on failure.
  auto port_text = support::read_file(port_file);
  ASSERT_TRUE(port_text && *port_text) << err;
  // The port is the first line of the file; without a newline, find gives npos and substr takes
  // the whole text.
  const std::string port = port_text->value().substr(0, port_text->value().find('\n'));
  EXPECT_NE(err.find("[gateway] listening on http://127.0.0.1:" + port + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[gateway] base URL http://127.0.0.1:" + port + "/api\n"), std::string::npos) << err;

  support::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + port + "/api/v1/messages";
  request.headers = {{"content-type", "application/json"}};
  request.body = R"({"model":"tarvik-beta","max_tokens":10,"messages":[]})";
  auto response = support::send(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(nlohmann::json::parse(response->body)["content"][0]["text"], "ok");

  child->kill_group(SIGTERM);
  auto status = child->wait_for(10s);
  ASSERT_TRUE(status);
  // Exit code 0 shows that the gateway handles SIGTERM and ends in an orderly way.
  EXPECT_EQ(status->code, 0);
}

TEST(GatewayMain, RefusesABadScriptOrArgument) {
  auto temp = support::TempDir::create("gateway-main");
  ASSERT_TRUE(temp);
  const auto script = temp->path() / "bad.json";
  ASSERT_TRUE(support::write_file_atomic(script, R"({"replies":[{"kind":"nap"}]})"));

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // A script that cannot be used exits with 1, a faulty command line with 2. Column 25 is the
  // closing quote of "nap" in the script text.
  const Case cases[] = {
      {{"--script", script.string()},
       1,
       "[gateway] script " + script.string() +
           ": unknown variant `nap`, expected one of `turn`, `error`, `stall` at line 1 column 25\n"},
      {{"--port", "70000"}, 2, "[gateway] --port wants a number from 0 to 65535, not 70000\n"},
      {{"--port"}, 2, "[gateway] --port needs a value\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    support::Command command;
    command.argv = {TARVIK_GATEWAY_BIN};
    command.argv.insert(command.argv.end(), c.args.begin(), c.args.end());
    // The deadline ends the run if the executable starts serving instead of refusing.
    auto result = support::run_process(command, {.deadline = 20s});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->exit_code, c.code);
    EXPECT_EQ(result->err, c.err);
  }
}

}  // namespace
